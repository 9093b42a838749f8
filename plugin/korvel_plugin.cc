#include "plugin/korvel_plugin.h"

#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "plugin/bridge_loader.h"
#include "plugin/channel_names.h"
#include "plugin/platform_version.h"
#include "plugin/python_call_arguments.h"
#include "plugin/python_thread.h"
#include "plugin/python_thread_registry.h"
#include "python_bridge/python_bridge.h"

namespace korvel {
namespace {

using flutter::EncodableValue;
using Result = flutter::MethodResult<EncodableValue>;

// Sends a call's ending as its reply: a script's result and a script's
// failure are both success replies carrying text.
void Reply(Result& result, CallEnding ending) {
  switch (ending.kind) {
    case CallEnding::Kind::kOutput:
    case CallEnding::Kind::kFailure:
      result.Success(EncodableValue(std::move(ending.text)));
      return;
    case CallEnding::Kind::kStartUpFailure:
      result.Error(kPythonInitFailedCode, ending.text);
      return;
    case CallEnding::Kind::kTimeout:
      result.Error(kTimeoutCode, ending.text);
      return;
    case CallEnding::Kind::kCancelled:
      result.Error(kCancelledCode, ending.text);
      return;
  }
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

KorvelPlugin::KorvelPlugin()
    : owner_(PythonThreadRegistry::Get().AddPlugin()) {}

KorvelPlugin::~KorvelPlugin() {
  PythonThreadRegistry::Get().RemovePlugin(owner_);
}

void KorvelPlugin::QueuePythonCall(const EncodableValue* arguments,
                                   std::unique_ptr<Result>& result) {
  auto read = ReadPythonCallArguments(arguments);
  if (const auto* problem = std::get_if<std::string>(&read)) {
    result->Error(kBadArgumentsCode, *problem);
    return;
  }
  const PythonCallArguments& texts = std::get<PythonCallArguments>(read);
  QueuedCall call;
  call.texts = bridge::Call{*texts.algorithm_folder, *texts.python_folder,
                            *texts.algorithm_name, *texts.script_name,
                            *texts.input};
  if (texts.timeout_ms) {
    call.timeout = std::chrono::milliseconds(*texts.timeout_ms);
  }
  call.owner = owner_;
  std::shared_ptr<PythonThread> thread =
      PythonThreadRegistry::Get().ForCalls(LoadedBridge());
  // From here on the reply belongs to the call, which answers it from
  // whichever thread ends it.
  std::shared_ptr<Result> shared(std::move(result));
  call.reply = [shared](CallEnding ending) {
    Reply(*shared, std::move(ending));
  };
  thread->Queue(std::move(call));
}

void KorvelPlugin::HandleMethodCall(
    const flutter::MethodCall<EncodableValue>& method_call,
    std::unique_ptr<Result> result) {
  if (method_call.method_name() == kPythonCallMethod) {
    try {
      QueuePythonCall(method_call.arguments(), result);
      return;
    } catch (const std::exception& e) {
      // Before the call was queued: the reply is still here.
      if (result) result->Error(kInternalErrorCode, e.what());
      return;
    } catch (...) {
      if (result) result->Error(kInternalErrorCode, "unknown failure");
      return;
    }
  }
  ReplyTracker reply(*result);
  try {
    const std::string& method = method_call.method_name();
    if (method == kGetPlatformVersionMethod) {
      reply.Success(EncodableValue(PlatformVersionText()));
    } else if (method == kPythonCancelMethod) {
      const size_t cancelled = PythonThreadRegistry::Get().Cancel(owner_);
      reply.Success(EncodableValue(static_cast<int64_t>(cancelled)));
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
