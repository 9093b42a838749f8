/*
 * Sends bytes to Dart through the engine's C API: both senders hold the messenger's lock from the
 * availability check to the send, so that the engine cannot go in between, and ReplyTo binds one
 * response handle to a shared hold on the messenger.
 */
#include "plugin/engine_replies.h"

#include <utility>

namespace korvel {

EngineReplies::EngineReplies(FlutterDesktopMessengerRef messenger)
    : messenger_(FlutterDesktopMessengerAddRef(messenger)) {}

EngineReplies::~EngineReplies() { FlutterDesktopMessengerRelease(messenger_); }

void EngineReplies::Respond(const FlutterDesktopMessageResponseHandle* handle,
                            const uint8_t* data, size_t size) const {
  FlutterDesktopMessengerLock(messenger_);
  if (FlutterDesktopMessengerIsAvailable(messenger_)) {
    FlutterDesktopMessengerSendResponse(messenger_, handle, data, size);
  }
  FlutterDesktopMessengerUnlock(messenger_);
}

void EngineReplies::Send(const char* channel, const uint8_t* data,
                         size_t size) const {
  FlutterDesktopMessengerLock(messenger_);
  if (FlutterDesktopMessengerIsAvailable(messenger_)) {
    FlutterDesktopMessengerSend(messenger_, channel, data, size);
  }
  FlutterDesktopMessengerUnlock(messenger_);
}

flutter::BinaryReply ReplyTo(
    std::shared_ptr<const EngineReplies> replies,
    const FlutterDesktopMessageResponseHandle* handle) {
  return [replies = std::move(replies), handle](const uint8_t* data,
                                                size_t size) mutable {
    // A null handle marks a reply already given: the first call takes the handle out of the
    // closure before it responds, so a second returns here.
    if (handle == nullptr) return;
    const FlutterDesktopMessageResponseHandle* once = handle;
    handle = nullptr;
    replies->Respond(once, data, size);
  };
}

}  // namespace korvel
