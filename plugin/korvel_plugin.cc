#include "plugin/korvel_plugin.h"

#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "plugin/channel_names.h"
#include "plugin/platform_version.h"
#include "plugin/python_call_arguments.h"
#include "python_bridge/python_bridge.h"

namespace korvel {
namespace {

using flutter::EncodableValue;
using Result = flutter::MethodResult<EncodableValue>;

void HandlePythonCall(const EncodableValue* arguments, Result& result) {
  auto read = ReadPythonCallArguments(arguments);
  if (const auto* problem = std::get_if<std::string>(&read)) {
    result.Error(kBadArgumentsCode, *problem);
    return;
  }
  const PythonCallArguments& texts = std::get<PythonCallArguments>(read);
  std::string error;
  if (!EnsurePythonReady(*texts.python_folder, error)) {
    result.Error(kPythonInitFailedCode, error);
    return;
  }
  std::string output = RunPythonScript(*texts.algorithm_name, *texts.script_name,
                                       *texts.input, *texts.algorithm_folder);
  result.Success(EncodableValue(std::move(output)));
}

// Tells whether a reply has gone out, so that a failure after it does not
// add a second one.
class ReplyTracker : public Result {
 public:
  explicit ReplyTracker(Result& result) : result_(result) {}
  bool replied() const { return replied_; }

 protected:
  void SuccessInternal(const EncodableValue* value) override {
    value != nullptr ? result_.Success(*value) : result_.Success();
    replied_ = true;
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue* details) override {
    details != nullptr ? result_.Error(code, message, *details)
                       : result_.Error(code, message);
    replied_ = true;
  }
  void NotImplementedInternal() override {
    result_.NotImplemented();
    replied_ = true;
  }

 private:
  Result& result_;
  bool replied_ = false;
};

}  // namespace

void KorvelPlugin::RegisterWithRegistrar(
    flutter::PluginRegistrarWindows* registrar) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  auto channel = std::make_unique<flutter::MethodChannel<EncodableValue>>(
      registrar->messenger(), kChannelName, &codec);
  auto plugin = std::make_unique<KorvelPlugin>();
  channel->SetMethodCallHandler(
      [plugin_pointer = plugin.get()](const auto& call, auto result) {
        plugin_pointer->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

void KorvelPlugin::HandleMethodCall(
    const flutter::MethodCall<EncodableValue>& method_call,
    std::unique_ptr<Result> result) {
  ReplyTracker reply(*result);
  try {
    const std::string& method = method_call.method_name();
    if (method == kGetPlatformVersionMethod) {
      reply.Success(EncodableValue(PlatformVersionText()));
    } else if (method == kPythonCallMethod) {
      HandlePythonCall(method_call.arguments(), reply);
    } else {
      reply.NotImplemented();
    }
  } catch (const std::exception& e) {
    if (!reply.replied()) reply.Error(kInternalErrorCode, e.what());
  } catch (...) {
    if (!reply.replied()) reply.Error(kInternalErrorCode, "unknown failure");
  }
}

}  // namespace korvel
