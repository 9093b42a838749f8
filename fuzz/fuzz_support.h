#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

// What the fuzz targets share: a way to report a broken expectation that
// libFuzzer records as a crash, and a comparison of decoded values.

#include <flutter/encodable_value.h>

#include <string>

namespace korvel_fuzz {

// Keeps a descriptor of standard error for Report and Fail. Call it from
// LLVMFuzzerInitialize: libFuzzer's -close_fd_mask=2 sends standard error to
// /dev/null only after that, so the targets' own chatter goes away while a
// failure still shows.
void KeepFailureStream();

// Writes "fuzz check failed: <what>" and aborts; libFuzzer then saves the
// input as a crash.
[[noreturn]] void Fail(const std::string& what);

// Writes `text` where Fail writes.
void Report(const std::string& text);

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Whether `a` and `b` hold the same alternative and the same contents, with
// floating-point numbers compared by their bits: a NaN is the same as
// itself, -0.0 is not 0.0. EncodableValue's own == says neither.
bool SameValue(const flutter::EncodableValue& a,
               const flutter::EncodableValue& b);

}  // namespace korvel_fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
