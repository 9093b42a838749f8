// The direct reading of a "pythonCall" against the client wrapper's road, on
// any bytes: both must take up the same messages, with the same texts and
// timeout, and leave the same ones to the wrapper's replies. The envelope
// written straight from a text must be the codec's bytes for it, for the
// input read and for the message's own bytes as a text.
//
// Inputs that decode as calls are mostly mutated as calls (CallMutator),
// often completed into a "pythonCall" that is taken up, and only now and
// then as bytes, which keep the damaged, truncated and non-canonical forms
// coming.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_method_codec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_mutator.h"
#include "fuzz_support.h"
#include "plugin/heap_bytes.h"
#include "plugin/python_call_message.h"
#include "plugin/python_call_reference.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using flutter::EncodableValue;
using korvel_fuzz::Check;

const std::vector<std::string>& PythonCallKeys() {
  static const std::vector<std::string> keys = {"algorithmFolder",
                                                "pythonFolder", "algorithmName",
                                                "scriptName", "input"};
  return keys;
}

// Method names, keys and values worth trying: the channel's names, names
// that differ from them by a byte, and texts with a NUL or invalid UTF-8.
const std::vector<std::string>& MutationTexts() {
  static const std::vector<std::string> texts = {"pythonCall",
                                                 "getPlatformVersion",
                                                 "algorithmFolder",
                                                 "pythonFolder",
                                                 "algorithmName",
                                                 "scriptName",
                                                 "input",
                                                 "timeoutMs",
                                                 "timeoutms",
                                                 "pythonCal",
                                                 "inpu",
                                                 std::string("input\0", 6),
                                                 "",
                                                 std::string("a\0b", 3),
                                                 "\xFF\xFE",
                                                 std::string(300, 'x')};
  return texts;
}

void CheckEnvelope(std::string_view text) {
  korvel::HeapBytes direct;
  Check(korvel::WriteTextSuccessEnvelope(text, direct),
        "no envelope for a text that fits the wire");
  const EncodableValue value{std::string(text)};
  const auto wrapper =
      flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(&value);
  Check(std::equal(direct.data(), direct.data() + direct.size(),
                   wrapper->begin(), wrapper->end()),
        "the envelope's bytes are not the codec's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::KeepFailureStream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto direct = korvel::ReadPythonCallMessage(data, size);
  const auto wrapper = korvel_test::ReadThroughWrapper(data, size);
  Check(direct.has_value() == wrapper.has_value(),
        direct ? "taken up directly but not by the wrapper's road"
               : "taken up by the wrapper's road but not directly");
  if (direct) {
    Check(korvel_test::TextsOf(*direct) == *wrapper,
          "the direct reading's entries differ from the wrapper's");
    CheckEnvelope(direct->input);
  }
  CheckEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                          size_t max_size, unsigned int seed) {
  korvel_fuzz::CallMutator mutator(seed, MutationTexts());
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const std::unique_ptr<flutter::MethodCall<EncodableValue>> call =
      codec.DecodeMethodCall(data, size);
  if (call == nullptr || mutator.Below(4) == 0) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  std::string method = call->method_name();
  EncodableValue arguments = *call->arguments();
  mutator.Mutate(method, arguments);
  if (mutator.Below(2) == 0) {
    mutator.Complete("pythonCall", PythonCallKeys(), method, arguments);
  }
  const flutter::MethodCall<EncodableValue> mutated(
      method, std::make_unique<EncodableValue>(std::move(arguments)));
  const std::unique_ptr<std::vector<uint8_t>> encoded =
      codec.EncodeMethodCall(mutated);
  if (encoded->size() > max_size) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  std::memcpy(data, encoded->data(), encoded->size());
  return encoded->size();
}
