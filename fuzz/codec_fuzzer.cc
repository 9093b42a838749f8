// The standard codec on any bytes: read as a message (one value), as a
// method call and as a reply envelope. Whatever decodes is encoded again, and
// that must decode to the same thing and encode to the same bytes once more.
// Reads outside the input, unbounded recursion and leaks are the sanitizers'
// to catch.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using flutter::EncodableValue;
using korvel_fuzz::Check;
using korvel_fuzz::SameValue;
using Bytes = std::vector<uint8_t>;

// Compares the second encoding with the first, not with the input, because different inputs may
// decode to one value. An oversized integer sent as decimal text, for example, has a type byte
// that the encoder never writes.
void RoundTripMessage(const uint8_t* data, size_t size) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  std::unique_ptr<EncodableValue> value = codec.DecodeMessage(data, size);
  // Input that does not decode is an ordinary outcome, not a failure.
  if (!value) return;
  const std::unique_ptr<Bytes> encoded = codec.EncodeMessage(*value);
  const std::unique_ptr<EncodableValue> again = codec.DecodeMessage(*encoded);
  Check(again != nullptr, "message: a decoded value, encoded, does not decode");
  // Uses SameValue because a NaN would not equal itself under ==, and a lost sign on -0.0 would go
  // unnoticed.
  Check(SameValue(*value, *again),
        "message: a decoded value, encoded, decodes to another value");
  Check(*codec.EncodeMessage(*again) == *encoded,
        "message: a value encodes to other bytes the second time");
}

void RoundTripMethodCall(const uint8_t* data, size_t size) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const auto call = codec.DecodeMethodCall(data, size);
  if (!call) return;
  // A handler reads the arguments without checking for null first.
  Check(call->arguments() != nullptr, "call: decoded without arguments");
  const std::unique_ptr<Bytes> encoded = codec.EncodeMethodCall(*call);
  const auto again = codec.DecodeMethodCall(*encoded);
  Check(again != nullptr, "call: a decoded call, encoded, does not decode");
  // Checked after the null check above, since Check does not return on failure and the pointer can
  // then be used.
  Check(again->method_name() == call->method_name(),
        "call: the method name changed on the way round");
  Check(again->arguments() != nullptr &&
            SameValue(*again->arguments(), *call->arguments()),
        "call: the arguments changed on the way round");
  Check(*codec.EncodeMethodCall(*again) == *encoded,
        "call: a call encodes to other bytes the second time");
}

// A reply envelope as the codec reported it.
struct Envelope {
  enum class Kind { kNone, kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNone;
  // Counts callbacks rather than noting that one came, so that a double report shows up.
  int reports = 0;
  EncodableValue value;  // the success value or the error details
  // Keeps an error without details apart from one whose details were reported, as `value` is a
  // null value by default.
  bool has_details = false;
  std::string code;
  std::string message;
};

// Returns whether the codec accepted the bytes, and fills `envelope` through whichever callback it
// runs. Pass a fresh Envelope: the count is not reset, so a reused one would reach 2 and fail the
// check.
bool ReadEnvelope(const uint8_t* data, size_t size, Envelope& envelope) {
  flutter::MethodResultFunctions<EncodableValue> result(
      [&envelope](const EncodableValue* value) {
        ++envelope.reports;
        envelope.kind = Envelope::Kind::kSuccess;
        // A success without a value leaves the default null value in place.
        if (value != nullptr) envelope.value = *value;
      },
      [&envelope](const std::string& code, const std::string& message,
                  const EncodableValue* details) {
        ++envelope.reports;
        envelope.kind = Envelope::Kind::kError;
        envelope.code = code;
        envelope.message = message;
        envelope.has_details = details != nullptr;
        if (details != nullptr) envelope.value = *details;
      },
      [&envelope]() {
        ++envelope.reports;
        envelope.kind = Envelope::Kind::kNotImplemented;
      });
  const bool decoded =
      flutter::StandardMethodCodec::GetInstance()
          .DecodeAndProcessResponseEnvelope(data, size, &result);
  // Accepted bytes must give exactly one report, and rejected bytes none.
  Check(envelope.reports == (decoded ? 1 : 0),
        "envelope: reported other than once when decoded, or when not");
  return decoded;
}

void RoundTripEnvelope(const uint8_t* data, size_t size) {
  Envelope envelope;
  if (!ReadEnvelope(data, size, envelope)) return;
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  std::unique_ptr<Bytes> encoded;
  switch (envelope.kind) {
    case Envelope::Kind::kSuccess:
      // A success that came without a value is encoded as an explicit null, which SameValue treats
      // as the same.
      encoded = codec.EncodeSuccessEnvelope(&envelope.value);
      break;
    case Envelope::Kind::kError:
      // Passing nullptr keeps missing details missing on the second read.
      encoded = codec.EncodeErrorEnvelope(
          envelope.code, envelope.message,
          envelope.has_details ? &envelope.value : nullptr);
      break;
    case Envelope::Kind::kNotImplemented:
      // An empty reply is how the protocol says "not implemented", so there is nothing to encode
      // and the round trip ends here.
      Check(size == 0, "envelope: not implemented from a non-empty reply");
      return;
    case Envelope::Kind::kNone:
      // Fail does not return, so past the switch `encoded` has been set.
      korvel_fuzz::Fail("envelope: decoded without a report");
  }
  Envelope again;
  Check(ReadEnvelope(encoded->data(), encoded->size(), again),
        "envelope: a decoded envelope, encoded, does not decode");
  // One comparison serves both kinds: for a success, the code and message are empty on both sides
  // and has_details is false.
  Check(again.kind == envelope.kind && again.code == envelope.code &&
            again.message == envelope.message &&
            again.has_details == envelope.has_details &&
            SameValue(again.value, envelope.value),
        "envelope: a decoded envelope, encoded, decodes to another one");
}

}  // namespace

// libFuzzer calls this once, before it runs any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::KeepFailureStream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes go through all three readings, since an input may be valid as more than one of
  // them.
  RoundTripMessage(data, size);
  RoundTripMethodCall(data, size);
  RoundTripEnvelope(data, size);
  return 0;
}
