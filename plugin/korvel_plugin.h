#ifndef PLUGIN_KORVEL_PLUGIN_H_
#define PLUGIN_KORVEL_PLUGIN_H_

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter_messenger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugin/engine_replies.h"
#include "plugin/event_stream.h"
#include "plugin/python_call_message.h"
#include "plugin/python_thread.h"

namespace korvel {

// The plugin object of one engine. "getPlatformVersion", "pythonCancel" and
// refused calls are answered at once on the calling (platform) thread; a
// "pythonCall" is queued for the process's one Python thread, which answers
// it later, from another thread. The plugin instances of all engines share
// that thread and its interpreter.
//
// A well-formed "pythonCall" is read straight from its message's bytes and
// its success reply written straight from the script's output; every other
// message takes the client wrapper's road (the standard method codec and
// HandleMethodCall), so that its reply is the wrapper's own.
class KorvelPlugin : public flutter::Plugin {
 public:
  // Sets the handler of the channel "korvel" on `messenger`, the engine's
  // messenger of `registrar`, forwarding to a new KorvelPlugin that the
  // registrar then owns. The handler is set through the engine's C API, so
  // that the replies need no more of its calls than they must (see
  // engine_replies.h). Platform thread; throws std::bad_alloc.
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar,
                                    FlutterDesktopMessengerRef messenger);

  // Counts as a live instance. Throws nothing.
  KorvelPlugin();
  // Answers its queued and running calls "CANCELLED" before it returns; the
  // last live instance also shuts the Python thread down, waiting for the
  // interpreter's finalisation at most kShutdownWait. Platform thread.
  ~KorvelPlugin() override;

  KorvelPlugin(const KorvelPlugin&) = delete;
  KorvelPlugin& operator=(const KorvelPlugin&) = delete;

  // Answers the message whose response handle is `handle` with exactly one
  // reply, as HandleMethodCall does: queues a well-formed "pythonCall" or
  // "pythonInvoke" read straight from `message`, and hands anything else to the
  // client wrapper's handling of the channel's method calls. Platform thread.
  // Throws only what the wrapper's road throws.
  void HandleMessage(const uint8_t* message, size_t message_size,
                     const FlutterDesktopMessageResponseHandle* handle);

  // Answers one call with exactly one reply: before returning, except a
  // well-formed "pythonCall", whose reply comes from another thread later.
  // Throws nothing.
  void HandleMethodCall(
      const flutter::MethodCall<flutter::EncodableValue>& method_call,
      std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);

 private:
  // Refuses a malformed call at once, or queues it with `result`, which is
  // then moved out. Throws std::bad_alloc or std::system_error (the threads
  // could not start) with `result` still in place.
  void QueuePythonCall(
      const flutter::EncodableValue* arguments,
      std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>>& result);

  // Queues the call that kMakeCall builds from `read` and the owner (a
  // function named at compile time, so that it is inlined on this hot path)
  // for a "pythonCall" or a "pythonInvoke" read from its message here, whose
  // reply goes to `handle`: the envelope its ending carries, else what
  // `answer` makes of the ending. Refuses a "callId" in use ("BAD_ARGS",
  // naming the call's method), and answers "INTERNAL_ERROR" when the call
  // cannot be built or queued. Platform thread. Throws nothing.
  // Defined, and only used, in korvel_plugin.cc.
  template <auto kMakeCall, typename View>
  void QueueReadCall(
      const View& read, const FlutterDesktopMessageResponseHandle* handle,
      void (*answer)(flutter::MethodResult<flutter::EncodableValue>& result,
                     CallEnding ending));

  // The engine's callback for the channel's messages: `user_data` is the
  // plugin. Platform thread; lets no exception out (a message whose handling
  // throws is left unanswered, and the failure written to standard error).
  static void OnMessage(FlutterDesktopMessengerRef messenger,
                        const FlutterDesktopMessage* message, void* user_data);
  // The same for the channel "korvel/events".
  static void OnEventsMessage(FlutterDesktopMessengerRef messenger,
                              const FlutterDesktopMessage* message,
                              void* user_data);

  // Gives `call` the events of the Dart call numbered `call_id` (when it
  // has one) and wraps its reply so that they all go before it. False when
  // that number is in use. Throws std::bad_alloc.
  bool TakeEvents(std::optional<int64_t> call_id, bool capture_output,
                  QueuedCall& call);
  // What "pythonCancel" with `arguments` cancels: the call named by a
  // "callId" in a map, else all of this plugin's calls; how many, or 0 and
  // `problem` set for a "callId" that is not an integer. Platform thread.
  size_t CancelCalls(const flutter::EncodableValue* arguments,
                     std::string& problem);

  const std::uint64_t owner_;
  // The client wrapper's handling of the channel's method calls.
  flutter::BinaryMessageHandler wrapper_road_;
  // Shared with every reply still to come.
  std::shared_ptr<const EngineReplies> replies_;
  // The channel "korvel/events", shared with every call that sends on it.
  std::shared_ptr<EventStream> events_;
};

}  // namespace korvel

#endif  // PLUGIN_KORVEL_PLUGIN_H_
