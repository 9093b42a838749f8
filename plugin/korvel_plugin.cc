#include "plugin/korvel_plugin.h"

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
#include "plugin/heap_bytes.h"
#include "plugin/interpreter_choice.h"
#include "plugin/platform_version.h"
#include "plugin/python_call_arguments.h"
#include "plugin/python_call_message.h"
#include "plugin/python_invoke.h"
#include "plugin/python_thread.h"
#include "plugin/python_thread_registry.h"
#include "python_bridge/python_bridge.h"

namespace korvel {
namespace {

using flutter::EncodableValue;
using Result = flutter::MethodResult<EncodableValue>;

constexpr char kUnknownFailure[] = "unknown failure";
constexpr char kInvokeArgumentsProblem[] =
    "pythonInvoke takes a map with the texts algorithmFolder, pythonFolder, "
    "algorithmName and scriptName (without a NUL), an input of any value, "
    "and optionally a timeoutMs > 0, an integer callId, a bool captureOutput "
    "and an interpreter \"own\" or \"shared\"";

// What is wrong with a "pythonInvoke" that was not read from its message:
// its "interpreter", named, when that is what is wrong, else the whole form.
std::string InvokeArgumentsProblem(const EncodableValue* arguments) {
  const auto* map = arguments != nullptr
                        ? std::get_if<flutter::EncodableMap>(arguments)
                        : nullptr;
  if (map != nullptr) {
    auto entry = map->find(EncodableValue(kInterpreterKey));
    if (entry != map->end()) {
      const auto* text = std::get_if<std::string>(&entry->second);
      if (text == nullptr ||
          (*text != kOwnInterpreter && *text != kSharedInterpreter)) {
        return std::string(kPythonInvokeMethod) + ": \"" + kInterpreterKey +
               "\" must be \"own\" or \"shared\"";
      }
    }
  }
  return kInvokeArgumentsProblem;
}

// The reason for refusing a call of `method` whose "callId" is taken.
std::string CallIdInUse(int64_t id, const char* method = kPythonCallMethod) {
  return std::string(method) + ": \"callId\" " + std::to_string(id) +
         " is in use by a call that has not ended";
}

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

// The reply to a "pythonInvoke" that did not end with its envelope made: an
// ending of the Python thread itself (a limit, a cancel, a start-up failure)
// as for "pythonCall", or an error where the text would be a success.
void ReplyToInvoke(Result& result, CallEnding ending) {
  if (ending.kind == CallEnding::Kind::kOutput ||
      ending.kind == CallEnding::Kind::kFailure) {
    result.Error(kInternalErrorCode,
                 ending.text.empty() ? kUnknownFailure : ending.text);
    return;
  }
  if (ending.kind == CallEnding::Kind::kTimeout ||
      ending.kind == CallEnding::Kind::kCancelled) {
    ending.text = ForMethod(kPythonInvokeMethod, ending.text);
  }
  Reply(result, std::move(ending));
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
// beforehand, sent as they are. It sees, as the wrapper's ReplyManager does
// and with its words, that exactly one reply goes out (and says so when
// there is a second or none). It keeps the engine's replies alive while its
// reply may still go.
class MessageResult : public Result {
 public:
  MessageResult(std::shared_ptr<const EngineReplies> replies,
                const FlutterDesktopMessageResponseHandle* handle)
      : replies_(std::move(replies)), handle_(handle) {}
  ~MessageResult() override {
    if (!replied_) {
      std::cerr << "Warning: Failed to respond to a message. This is a memory "
                   "leak."
                << std::endl;
    }
  }

  // Sends `envelope`, the bytes of a whole reply.
  void SendEnvelope(const HeapBytes& envelope) {
    Send(envelope.data(), envelope.size());
  }

 protected:
  void SuccessInternal(const EncodableValue* value) override {
    SendVector(Codec().EncodeSuccessEnvelope(value).get());
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue* details) override {
    SendVector(Codec().EncodeErrorEnvelope(code, message, details).get());
  }
  void NotImplementedInternal() override { Send(nullptr, 0); }

 private:
  void SendVector(const std::vector<uint8_t>* bytes) {
    bytes != nullptr ? Send(bytes->data(), bytes->size()) : Send(nullptr, 0);
  }
  // An empty reply goes as none, as the wrapper sends it.
  void Send(const uint8_t* data, size_t size) {
    if (replied_) {
      std::cerr << "Error: Only one of Success, Error, or NotImplemented can "
                   "be called, and it can be called exactly once. Ignoring "
                   "duplicate result."
                << std::endl;
      return;
    }
    replied_ = true;
    replies_->Respond(handle_, size != 0 ? data : nullptr, size);
  }

  const std::shared_ptr<const EngineReplies> replies_;
  const FlutterDesktopMessageResponseHandle* const handle_;
  bool replied_ = false;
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

// Where a call goes: the main interpreter's queue, or, for an interpreter
// of its own, the lanes.
struct CallQueue {
  std::shared_ptr<PythonThread> thread;
  std::shared_ptr<InterpreterLanes> lanes;
};

// The queue for calls with `own` (starting it at the first call). Throws as
// the registry does.
CallQueue QueueFor(bool own) {
  if (!own) return {PythonThreadRegistry::Get().ForCalls(LoadedBridge()), {}};
  return {{},
          PythonThreadRegistry::Get().LanesForCalls(LoadedBridge(),
                                                    LoadedLaneBridge())};
}

// Queues `call` on `queue`: on the lanes, on the lane of its algorithm.
// Throws as PythonThread::Queue and InterpreterLanes::Queue do.
void QueueOn(const CallQueue& queue, QueuedCall&& call) {
  if (queue.thread) {
    queue.thread->Queue(std::move(call));
    return;
  }
  const bridge::Call& texts = call.texts.call();
  std::string key = AlgorithmKey(texts.algorithm_folder, texts.algorithm_name);
  queue.lanes->Queue(key, std::move(call));
}

// A "pythonCall" read from its message, as the call to queue. Throws
// std::bad_alloc.
QueuedCall PythonCallOf(const PythonCallView& read, CallOwner owner) {
  QueuedCall call = QueuedCallOf(read, owner);
  call.encode_output = &WriteTextSuccessEnvelope;
  return call;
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
  plugin->events_ = std::make_shared<EventStream>(plugin->replies_);
  // Replaces the handler of an earlier plugin of this registrar, which the
  // registrar still owns, as the wrapper's messenger would.
  FlutterDesktopMessengerSetCallback(messenger, kChannelName,
                                     &KorvelPlugin::OnMessage, plugin.get());
  FlutterDesktopMessengerSetCallback(messenger, kEventsChannelName,
                                     &KorvelPlugin::OnEventsMessage,
                                     plugin.get());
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

void KorvelPlugin::OnEventsMessage(FlutterDesktopMessengerRef /*messenger*/,
                                   const FlutterDesktopMessage* message,
                                   void* user_data) {
  auto& plugin = *static_cast<KorvelPlugin*>(user_data);
  try {
    plugin.events_->HandleMessage(message->message, message->message_size,
                                  message->response_handle);
  } catch (const std::exception& e) {
    std::cerr << "korvel: an events message could not be handled: " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "korvel: an events message could not be handled" << std::endl;
  }
}

bool KorvelPlugin::TakeEvents(std::optional<int64_t> call_id,
                              bool capture_output, QueuedCall& call) {
  if (!call_id) return true;
  const DartCallId id = *call_id;
  if (!events_->Begin(id)) return false;
  call.dart_id = id;
  call.capture_output = capture_output;
  call.on_event = [events = events_, id](const bridge::CallEvent& event) {
    events->Add(id, event);
  };
  call.reply = [events = events_, id,
                reply = std::move(call.reply)](CallEnding ending) mutable {
    events->End(id);
    reply(std::move(ending));
  };
  return true;
}

size_t KorvelPlugin::CancelCalls(const EncodableValue* arguments,
                                 std::string& problem) {
  // Anything but a map with "callId" cancels them all, as it always has.
  const auto* map = arguments != nullptr
                        ? std::get_if<flutter::EncodableMap>(arguments)
                        : nullptr;
  auto entry = map != nullptr ? map->find(EncodableValue(kCallIdKey))
                              : flutter::EncodableMap::const_iterator();
  if (map == nullptr || entry == map->end()) {
    return PythonThreadRegistry::Get().Cancel(owner_);
  }
  const std::optional<int64_t> id = IntegerOf(entry->second);
  if (!id) {
    problem =
        std::string(kPythonCancelMethod) + ": \"callId\" must be an integer";
    return 0;
  }
  return PythonThreadRegistry::Get().CancelCall(owner_, *id);
}

KorvelPlugin::KorvelPlugin()
    : owner_(PythonThreadRegistry::Get().AddPlugin()) {}

KorvelPlugin::~KorvelPlugin() {
  PythonThreadRegistry::Get().RemovePlugin(owner_);
  if (events_) events_->Close();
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
  // Started before the reply is taken: a failure to start still has it.
  const CallQueue queue = QueueFor(texts.own_interpreter);
  // From here on the reply belongs to the call, which answers it from
  // whichever thread ends it.
  std::shared_ptr<Result> shared(std::move(result));
  call.reply = [shared](CallEnding ending) {
    Reply(*shared, std::move(ending));
  };
  if (!TakeEvents(texts.call_id, texts.capture_output, call)) {
    shared->Error(kBadArgumentsCode, CallIdInUse(*texts.call_id));
    return;
  }
  QueueOn(queue, std::move(call));
}

template <auto kMakeCall, typename View>
void KorvelPlugin::QueueReadCall(
    const View& read, const FlutterDesktopMessageResponseHandle* handle,
    void (*answer)(Result& result, CallEnding ending)) {
  try {
    QueuedCall call = kMakeCall(read, owner_);
    // Started before the reply is taken: a failure to start still has it.
    const CallQueue queue = QueueFor(read.own_interpreter);
    // From here on the reply belongs to the call, as in QueuePythonCall. It
    // is made only when the call ends, so the call holds no more than the
    // engine's replies, the handle and `answer`, in place.
    call.reply = [replies = replies_, handle,
                  answer](CallEnding ending) mutable {
      MessageResult result(std::move(replies), handle);
      if (!ending.encoded.empty()) {
        result.SendEnvelope(ending.encoded);
        return;
      }
      answer(result, std::move(ending));
    };
    if (!TakeEvents(read.call_id, read.capture_output, call)) {
      MessageResult(replies_, handle)
          .Error(kBadArgumentsCode, CallIdInUse(*read.call_id, call.method));
      return;
    }
    // Queue throws only before it takes the call, which is then unanswered.
    QueueOn(queue, std::move(call));
  } catch (const std::exception& e) {
    MessageResult(replies_, handle).Error(kInternalErrorCode, e.what());
  } catch (...) {
    MessageResult(replies_, handle).Error(kInternalErrorCode, kUnknownFailure);
  }
}

void KorvelPlugin::HandleMessage(
    const uint8_t* message, size_t message_size,
    const FlutterDesktopMessageResponseHandle* handle) {
  std::optional<PythonCallView> read;
  std::optional<PythonInvokeView> invoke;
  try {
    read = ReadPythonCallMessage(message, message_size);
  } catch (...) {
    // Out of memory while skipping an entry: the wrapper's road decides.
  }
  if (!read) {
    try {
      invoke = ReadPythonInvokeMessage(message, message_size);
    } catch (...) {
    }
  }
  if (invoke) {
    QueueReadCall<&InvokeCallOf>(*invoke, handle, &ReplyToInvoke);
    return;
  }
  if (!read) {
    wrapper_road_(message, message_size, ReplyTo(replies_, handle));
    return;
  }
  QueueReadCall<&PythonCallOf>(*read, handle, &Reply);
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
    } else if (method == kPythonInvokeMethod) {
      // A well-formed one never comes here: it was read from its message.
      reply.Error(kBadArgumentsCode,
                  InvokeArgumentsProblem(method_call.arguments()));
    } else if (method == kPythonCancelMethod) {
      std::string problem;
      const size_t cancelled = CancelCalls(method_call.arguments(), problem);
      if (!problem.empty()) {
        reply.Error(kBadArgumentsCode, problem);
      } else {
        reply.Success(EncodableValue(static_cast<int64_t>(cancelled)));
      }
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
