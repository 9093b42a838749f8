#ifndef TESTS_PLUGIN_CHANNEL_CLIENT_H_
#define TESTS_PLUGIN_CHANNEL_CLIENT_H_

// Plays Dart's side of the channel "korvel" against a test engine: encodes
// calls with the standard codec, delivers them, and decodes the replies.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_engine.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel_test {

using flutter::EncodableMap;
using flutter::EncodableValue;

// What the client wrapper writes to standard error when a call gets no
// reply, and (either line) when it gets more than one.
inline constexpr char kNoReplyLine[] = "Failed to respond";
inline constexpr char kSecondReplyLines[][48] = {
    "Only one of Success, Error, or NotImplemented",
    "Response can be set only once"};

inline bool IsNoReplyLine(const std::string& text) {
  return text.find(kNoReplyLine) != std::string::npos;
}

inline bool IsSecondReplyLine(const std::string& text) {
  for (const char* line : kSecondReplyLines) {
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

struct Reply {
  enum class Kind { kNone, kSuccess, kError, kNotImplemented, kUndecodable };
  Kind kind = Kind::kNone;
  int response_count = 0;
  // The reply's place among what the plugin sent (SentMessage::sequence).
  uint64_t sequence = 0;
  EncodableValue value;  // success value, or error details
  std::string code;
  std::string message;

  // The success value's text; empty when it is not a string.
  std::string text() const {
    const auto* s = std::get_if<std::string>(&value);
    return s ? *s : std::string();
  }
};

inline std::vector<uint8_t> EncodeCall(
    const std::string& method, std::optional<EncodableValue> arguments) {
  flutter::MethodCall<EncodableValue> call(
      method, arguments
                  ? std::make_unique<EncodableValue>(std::move(*arguments))
                  : nullptr);
  return *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
}

inline Reply Decode(const flutter_test_engine::Delivery& delivery) {
  Reply reply;
  reply.response_count = delivery.response_count;
  reply.sequence = delivery.response_sequence;
  if (delivery.response_count == 0) return reply;
  if (delivery.response.empty()) {
    reply.kind = Reply::Kind::kNotImplemented;
    return reply;
  }
  flutter::MethodResultFunctions<EncodableValue> result(
      [&reply](const EncodableValue* value) {
        reply.kind = Reply::Kind::kSuccess;
        if (value) reply.value = *value;
      },
      [&reply](const std::string& code, const std::string& message,
               const EncodableValue* details) {
        reply.kind = Reply::Kind::kError;
        reply.code = code;
        reply.message = message;
        if (details) reply.value = *details;
      },
      nullptr);
  if (!flutter::StandardMethodCodec::GetInstance()
           .DecodeAndProcessResponseEnvelope(
               delivery.response.data(), delivery.response.size(), &result)) {
    reply.kind = Reply::Kind::kUndecodable;
  }
  return reply;
}

// How long a test waits for a reply that should come. Long, since it only
// bounds a fault: a reply that never comes.
inline constexpr std::chrono::seconds kReplyWait{60};

// Sends a call and waits for its reply, which may come from another thread.
inline Reply Send(flutter_test_engine::TestEngine& engine,
                  const std::string& method,
                  std::optional<EncodableValue> arguments = std::nullopt) {
  return Decode(engine.DeliverAndWait(
      "korvel", EncodeCall(method, std::move(arguments)), kReplyWait));
}

// Sends a call and returns once the plugin's handler has, without waiting for
// the reply; Await gets it.
inline flutter_test_engine::TestEngine::PendingDelivery Post(
    flutter_test_engine::TestEngine& engine, const std::string& method,
    std::optional<EncodableValue> arguments = std::nullopt) {
  return engine.Post("korvel", EncodeCall(method, std::move(arguments)));
}

inline Reply Await(flutter_test_engine::TestEngine& engine,
                   flutter_test_engine::TestEngine::PendingDelivery pending) {
  return Decode(engine.Await(pending, kReplyWait));
}

// The arguments of a "pythonCall"; with a "timeoutMs" when `timeout_ms` is
// not 0.
inline EncodableValue PythonCallArguments(const std::string& algorithm_folder,
                                          const std::string& python_folder,
                                          const std::string& algorithm_name,
                                          const std::string& script_name,
                                          const std::string& input,
                                          int64_t timeout_ms = 0) {
  EncodableValue arguments(EncodableMap{
      {EncodableValue("algorithmFolder"), EncodableValue(algorithm_folder)},
      {EncodableValue("pythonFolder"), EncodableValue(python_folder)},
      {EncodableValue("algorithmName"), EncodableValue(algorithm_name)},
      {EncodableValue("scriptName"), EncodableValue(script_name)},
      {EncodableValue("input"), EncodableValue(input)},
  });
  if (timeout_ms != 0) {
    std::get<EncodableMap>(arguments)[EncodableValue("timeoutMs")] =
        EncodableValue(timeout_ms);
  }
  return arguments;
}

}  // namespace korvel_test

#endif  // TESTS_PLUGIN_CHANNEL_CLIENT_H_
