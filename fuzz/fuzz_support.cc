/*
 * Gives fuzz targets a failure path that ends in an abort, and an exact comparison of decoded
 * values. Fail writes through Report to a descriptor that KeepFailureStream may have duplicated
 * beforehand. SameValue walks lists and maps recursively and hands floating-point contents to
 * SameBits.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvel_fuzz {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Starts as plain standard error, so reports work even if KeepFailureStream was not called or its
// dup failed.
int failure_fd = STDERR_FILENO;

template <typename Number>
bool SameBits(const Number& a, const Number& b) {
  return std::memcmp(&a, &b, sizeof(Number)) == 0;
}

template <typename Number>
bool SameBits(const std::vector<Number>& a, const std::vector<Number>& b) {
  // The sizes are compared first, and empty vectors skip memcmp, because their data() may be null.
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(Number)) == 0);
}

}  // namespace

void KeepFailureStream() {
  const int kept = dup(STDERR_FILENO);
  if (kept >= 0) failure_fd = kept;
}

void Report(const std::string& text) {
  // One write, so that lines of parallel jobs do not interleave.
  [[maybe_unused]] const ssize_t written =
      write(failure_fd, text.data(), text.size());
}

void Fail(const std::string& what) {
  Report("fuzz check failed: " + what + "\n");
  std::abort();
}

bool SameValue(const EncodableValue& a, const EncodableValue& b) {
  // With equal indexes, each std::get on `b` below is sure to find its type.
  if (a.index() != b.index()) return false;
  if (const auto* number = std::get_if<double>(&a)) {
    return SameBits(*number, std::get<double>(b));
  }
  if (const auto* numbers = std::get_if<std::vector<double>>(&a)) {
    return SameBits(*numbers, std::get<std::vector<double>>(b));
  }
  if (const auto* numbers = std::get_if<std::vector<float>>(&a)) {
    return SameBits(*numbers, std::get<std::vector<float>>(b));
  }
  if (const auto* list = std::get_if<EncodableList>(&a)) {
    const auto& other = std::get<EncodableList>(b);
    // Given both ends, std::equal also returns false when the lengths differ.
    return std::equal(list->begin(), list->end(), other.begin(), other.end(),
                      SameValue);
  }
  if (const auto* map = std::get_if<EncodableMap>(&a)) {
    const auto& other = std::get<EncodableMap>(b);
    // Maps are ordered, so entries are compared pairwise in key order, keys included.
    return std::equal(map->begin(), map->end(), other.begin(), other.end(),
                      [](const auto& x, const auto& y) {
                        return SameValue(x.first, y.first) &&
                               SameValue(x.second, y.second);
                      });
  }
  // No floating point in the other alternatives: their == is exact.
  return a == b;
}

}  // namespace korvel_fuzz
