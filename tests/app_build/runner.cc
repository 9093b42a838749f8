// The app's runner, reduced to what reaches korvel: registers the plugin as
// a Flutter app's generated registrant does (through the plugin's public
// header, which the app finds through korvel_plugin's include folder), then
// sends calls on "korvel" as Dart would and checks the replies.
//
//   app_runner PYTHON_FOLDER EXAMPLES_FOLDER SCRATCH_ALGORITHMS_FOLDER

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_engine.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace korvel_test {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

struct Reply {
  bool success = false;
  std::string text;  // the string value, or "code: message" of an error
};

Reply Send(flutter_test_engine::TestEngine& engine, const std::string& method,
           std::unique_ptr<EncodableValue> arguments) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  flutter::MethodCall<EncodableValue> call(method, std::move(arguments));
  // The reply comes from korvel's Python thread.
  const auto delivery = engine.DeliverAndWait(
      "korvel", *codec.EncodeMethodCall(call), std::chrono::seconds(60));
  Reply reply;
  if (delivery.response_count != 1) {
    reply.text = "replies: " + std::to_string(delivery.response_count);
    return reply;
  }
  flutter::MethodResultFunctions<EncodableValue> result(
      [&reply](const EncodableValue* value) {
        const auto* text = value ? std::get_if<std::string>(value) : nullptr;
        reply.success = text != nullptr;
        reply.text = text ? *text : "(not a string)";
      },
      [&reply](const std::string& code, const std::string& message,
               const EncodableValue*) { reply.text = code + ": " + message; },
      [&reply] { reply.text = "(not implemented)"; });
  if (!codec.DecodeAndProcessResponseEnvelope(
          delivery.response.data(), delivery.response.size(), &result)) {
    reply.text = "(not an envelope)";
  }
  return reply;
}

Reply PythonCall(flutter_test_engine::TestEngine& engine,
                 const std::string& python_folder,
                 const std::string& algorithm_folder,
                 const std::string& algorithm, const std::string& input) {
  EncodableMap arguments{
      {EncodableValue("algorithmFolder"), EncodableValue(algorithm_folder)},
      {EncodableValue("pythonFolder"), EncodableValue(python_folder)},
      {EncodableValue("algorithmName"), EncodableValue(algorithm)},
      {EncodableValue("scriptName"), EncodableValue("main.py")},
      {EncodableValue("input"), EncodableValue(input)},
  };
  return Send(engine, "pythonCall",
              std::make_unique<EncodableValue>(arguments));
}

int failures = 0;

void Expect(bool holds, const std::string& what, const Reply& reply) {
  std::cout << (holds ? "ok    " : "FAIL  ") << what << ": " << reply.text
            << "\n";
  if (!holds) ++failures;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the checks; the result is the exit status of main.
int Run(int argc, char** argv) {
  if (argc != 4) {
    std::cerr
        << "usage: app_runner PYTHON_FOLDER EXAMPLES_FOLDER SCRATCH_FOLDER\n";
    return 2;
  }
  const std::string python_folder = argv[1];
  const std::string examples = argv[2];
  const std::string scratch = argv[3];

  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());

  Reply reply = Send(engine, "getPlatformVersion", nullptr);
  Expect(reply.success && reply.text == "Windows 10+", "version text", reply);

  // The interpreter starts and the example imports its standard modules.
  reply = PythonCall(engine, python_folder, examples, "word_stats",
                     "to be or not to be");
  Expect(reply.success && Contains(reply.text, "\"words\": 6"),
         "example algorithm", reply);

  // A Debug build still gives pybind11's short cast-failure message.
  reply = PythonCall(engine, python_folder, scratch, "untyped", "");
  Expect(reply.success &&
             reply.text.rfind(
                 "Unable to cast Python instance of type <class 'NoneType'> "
                 "to C++ type '?'",
                 0) == 0,
         "cast failure of a None result", reply);

  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) { return korvel_test::Run(argc, argv); }
