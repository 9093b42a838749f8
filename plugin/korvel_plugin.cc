#include "plugin/korvel_plugin.h"

#include <flutter/engine_method_result.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/bridge_loader.h"
#include "plugin/channel_names.h"
#include "plugin/platform_version.h"
#include "plugin/python_call_arguments.h"
#include "plugin/python_call_message.h"
#include "plugin/python_thread.h"
#include "plugin/python_thread_registry.h"
#include "python_bridge/python_bridge.h"

namespace korvel {
namespace {

using flutter::EncodableValue;
using Result = flutter::MethodResult<EncodableValue>;

constexpr char kUnknownFailure[] = "unknown failure";

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::GetInstance();
}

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

// The reply to a message korvel read itself: the codec's envelopes, as the
// client wrapper's EngineMethodResult sends them, and envelopes made
// beforehand, sent as they are. Its ReplyManager, the wrapper's, sees that
// exactly one reply goes out (and says so when there is a second or none).
// It keeps the engine's replies alive while its reply may still go.
class MessageResult : public Result {
 public:
  MessageResult(std::shared_ptr<const EngineReplies> replies,
                const FlutterDesktopMessageResponseHandle* handle)
      : replies_(std::move(replies)),
        reply_(UnheldReplyTo(replies_.get(), handle)) {}

  // Sends `envelope`, the bytes of a whole reply.
  void SendEnvelope(const std::vector<uint8_t>& envelope) {
    reply_.SendResponseData(&envelope);
  }

 protected:
  void SuccessInternal(const EncodableValue* value) override {
    reply_.SendResponseData(Codec().EncodeSuccessEnvelope(value).get());
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue* details) override {
    reply_.SendResponseData(
        Codec().EncodeErrorEnvelope(code, message, details).get());
  }
  void NotImplementedInternal() override { reply_.SendResponseData(nullptr); }

 private:
  // Declared first: the reply below refers to it.
  const std::shared_ptr<const EngineReplies> replies_;
  flutter::internal::ReplyManager reply_;
};

// A messenger that only keeps the handler set on it. A MethodChannel set up
// on it leaves there the client wrapper's own handling of method calls
// (decode, call the handler, or answer an undecodable message as not
// implemented), which korvel's handler calls for every message it does not
// read itself.
class HandlerCatcher : public flutter::BinaryMessenger {
 public:
  void Send(const std::string& /* channel */, const uint8_t* /* message */,
            size_t /* message_size */,
            flutter::BinaryReply /* reply */) const override {}
  void SetMessageHandler(const std::string& /* channel */,
                         flutter::BinaryMessageHandler handler) override {
    handler_ = std::move(handler);
  }
  flutter::BinaryMessageHandler Take() { return std::move(handler_); }

 private:
  flutter::BinaryMessageHandler handler_;
};

// The five texts as the bridge's Call, viewing where they are.
bridge::Call CallOf(std::string_view algorithm_folder,
                    std::string_view python_folder,
                    std::string_view algorithm_name,
                    std::string_view script_name, std::string_view input) {
  bridge::Call call;
  call.algorithm_folder = algorithm_folder;
  call.python_folder = python_folder;
  call.algorithm_name = algorithm_name;
  call.script_name = script_name;
  call.input = input;
  return call;
}

// The lane key of an algorithm: its folder and name, which hold no NUL.
std::string AlgorithmKey(std::string_view algorithm_folder,
                         std::string_view algorithm_name) {
  std::string key;
  key.reserve(algorithm_folder.size() + 1 + algorithm_name.size());
  key.append(algorithm_folder).push_back('\0');
  key.append(algorithm_name);
  return key;
}

// Queues `call` in the main interpreter's queue, or, for `own`, on the lane
// of its algorithm. Throws as PythonThread::Queue and the registry do.
void QueueCall(QueuedCall call, bool own) {
  if (!own) {
    PythonThreadRegistry::Get()
        .ForCalls(LoadedBridge())
        ->Queue(std::move(call));
    return;
  }
  std::shared_ptr<InterpreterLanes> lanes =
      PythonThreadRegistry::Get().LanesForCalls(LoadedBridge(),
                                                LoadedLaneBridge());
  const bridge::Call& texts = call.texts.call();
  std::string key = AlgorithmKey(texts.algorithm_folder, texts.algorithm_name);
  lanes->Queue(key, std::move(call));
}

}  // namespace

void KorvelPlugin::RegisterWithRegistrar(
    flutter::PluginRegistrarWindows* registrar,
    FlutterDesktopMessengerRef messenger) {
  auto plugin = std::make_unique<KorvelPlugin>();
  HandlerCatcher catcher;
  flutter::MethodChannel<EncodableValue> channel(&catcher, kChannelName,
                                                 &Codec());
  channel.SetMethodCallHandler(
      [plugin_pointer = plugin.get()](const auto& call, auto result) {
        plugin_pointer->HandleMethodCall(call, std::move(result));
      });
  plugin->wrapper_road_ = catcher.Take();
  plugin->replies_ = std::make_shared<EngineReplies>(messenger);
  // Replaces the handler of an earlier plugin of this registrar, which the
  // registrar still owns, as the wrapper's messenger would.
  FlutterDesktopMessengerSetCallback(messenger, kChannelName,
                                     &KorvelPlugin::OnMessage, plugin.get());
  registrar->AddPlugin(std::move(plugin));
}

void KorvelPlugin::OnMessage(FlutterDesktopMessengerRef /*messenger*/,
                             const FlutterDesktopMessage* message,
                             void* user_data) {
  auto& plugin = *static_cast<KorvelPlugin*>(user_data);
  try {
    plugin.HandleMessage(message->message, message->message_size,
                         message->response_handle);
  } catch (const std::exception& e) {
    std::cerr << "korvel: a message could not be handled: " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "korvel: a message could not be handled" << std::endl;
  }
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
  call.texts = CallTexts(CallOf(*texts.algorithm_folder, *texts.python_folder,
                                *texts.algorithm_name, *texts.script_name,
                                *texts.input));
  if (texts.timeout_ms) {
    call.timeout = std::chrono::milliseconds(*texts.timeout_ms);
  }
  call.owner = owner_;
  if (!texts.own_interpreter) {
    // Started before the reply is taken: a failure to start still has it.
    PythonThreadRegistry::Get().ForCalls(LoadedBridge());
  } else {
    PythonThreadRegistry::Get().LanesForCalls(LoadedBridge(),
                                              LoadedLaneBridge());
  }
  // From here on the reply belongs to the call, which answers it from
  // whichever thread ends it.
  std::shared_ptr<Result> shared(std::move(result));
  call.reply = [shared](CallEnding ending) {
    Reply(*shared, std::move(ending));
  };
  QueueCall(std::move(call), texts.own_interpreter);
}

void KorvelPlugin::HandleMessage(
    const uint8_t* message, size_t message_size,
    const FlutterDesktopMessageResponseHandle* handle) {
  std::optional<PythonCallView> read;
  try {
    read = ReadPythonCallMessage(message, message_size);
  } catch (...) {
    // Out of memory while skipping an entry: the wrapper's road decides.
  }
  if (!read) {
    wrapper_road_(message, message_size, ReplyTo(replies_, handle));
    return;
  }
  std::shared_ptr<MessageResult> result;
  try {
    // One allocation for the reply and its count.
    result = std::make_shared<MessageResult>(replies_, handle);
    QueuedCall call;
    call.texts =
        CallTexts(CallOf(read->algorithm_folder, read->python_folder,
                         read->algorithm_name, read->script_name, read->input));
    if (read->timeout_ms) {
      call.timeout = std::chrono::milliseconds(*read->timeout_ms);
    }
    call.owner = owner_;
    call.encode_output = [](std::string_view output) {
      return EncodeTextSuccessEnvelope(output);
    };
    // From here on the reply belongs to the call, as in QueuePythonCall.
    call.reply = [result](CallEnding ending) {
      if (ending.kind == CallEnding::Kind::kOutput && !ending.encoded.empty()) {
        result->SendEnvelope(ending.encoded);
        return;
      }
      Reply(*result, std::move(ending));
    };
    // Queue throws only before it takes the call, which is then unanswered.
    QueueCall(std::move(call), read->own_interpreter);
  } catch (const std::exception& e) {
    if (result) result->Error(kInternalErrorCode, e.what());
  } catch (...) {
    if (result) result->Error(kInternalErrorCode, kUnknownFailure);
  }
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
      if (result) result->Error(kInternalErrorCode, kUnknownFailure);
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
    if (!reply.replied()) reply.Error(kInternalErrorCode, kUnknownFailure);
  }
}

}  // namespace korvel
