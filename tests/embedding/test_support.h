#ifndef TESTS_EMBEDDING_TEST_SUPPORT_H_
#define TESTS_EMBEDDING_TEST_SUPPORT_H_

#include <flutter/encodable_value.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel_test {

// The standard codecs, as channels get them.
inline const flutter::StandardMessageCodec& MessageCodec() {
  return flutter::StandardMessageCodec::GetInstance();
}

inline const flutter::StandardMethodCodec& MethodCodec() {
  return flutter::StandardMethodCodec::GetInstance();
}

using Bytes = std::vector<uint8_t>;

// Joins byte runs, so that a long expected message reads as its parts.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

inline Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// What a MethodResult was told, in order.
struct RecordedOutcome {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind;
  // The success value; null when none was given.
  flutter::EncodableValue value;
  std::string code;
  std::string message;
  std::optional<flutter::EncodableValue> details;
};

// A MethodResult that appends every outcome it is told to `outcomes`.
inline std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>>
RecordingResult(std::vector<RecordedOutcome>* outcomes) {
  using Kind = RecordedOutcome::Kind;
  return std::make_unique<
      flutter::MethodResultFunctions<flutter::EncodableValue>>(
      [outcomes](const flutter::EncodableValue* value) {
        outcomes->push_back({Kind::kSuccess,
                             value ? *value : flutter::EncodableValue(), "", "",
                             std::nullopt});
      },
      [outcomes](const std::string& code, const std::string& message,
                 const flutter::EncodableValue* details) {
        outcomes->push_back(
            {Kind::kError, flutter::EncodableValue(), code, message,
             details ? std::optional<flutter::EncodableValue>(*details)
                     : std::nullopt});
      },
      [outcomes]() {
        outcomes->push_back({Kind::kNotImplemented, flutter::EncodableValue(),
                             "", "", std::nullopt});
      });
}

}  // namespace korvel_test

#endif  // TESTS_EMBEDDING_TEST_SUPPORT_H_
