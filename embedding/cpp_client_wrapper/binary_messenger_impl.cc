#include "binary_messenger_impl.h"

#include <iostream>
#include <memory>
#include <utility>

namespace flutter {

namespace {

// Holds the engine's messenger lock for as long as it lives.
class ScopedMessengerLock {
 public:
  explicit ScopedMessengerLock(FlutterDesktopMessengerRef messenger)
      : messenger_(FlutterDesktopMessengerLock(messenger)) {}
  ~ScopedMessengerLock() { FlutterDesktopMessengerUnlock(messenger_); }

  ScopedMessengerLock(const ScopedMessengerLock&) = delete;
  ScopedMessengerLock& operator=(const ScopedMessengerLock&) = delete;

 private:
  FlutterDesktopMessengerRef messenger_;
};

// What the reply to one incoming message needs. It keeps the messenger alive,
// since a reply may come after the engine is gone, and is shared by all copies
// of the reply so that a second response is seen as one.
class PendingResponse {
 public:
  PendingResponse(FlutterDesktopMessengerRef messenger,
                  const FlutterDesktopMessageResponseHandle* response_handle)
      : messenger_(FlutterDesktopMessengerAddRef(messenger)),
        response_handle_(response_handle) {}
  ~PendingResponse() { FlutterDesktopMessengerRelease(messenger_); }

  PendingResponse(const PendingResponse&) = delete;
  PendingResponse& operator=(const PendingResponse&) = delete;

  // May run on any thread; the lock orders it against the engine's shutdown.
  void Send(const uint8_t* reply, size_t reply_size) {
    ScopedMessengerLock lock(messenger_);
    if (!FlutterDesktopMessengerIsAvailable(messenger_)) {
      return;
    }
    if (response_handle_ == nullptr) {
      std::cerr << "Error: Response can be set only once. Ignoring duplicate "
                   "response."
                << std::endl;
      return;
    }
    const FlutterDesktopMessageResponseHandle* handle = response_handle_;
    response_handle_ = nullptr;
    FlutterDesktopMessengerSendResponse(messenger_, handle, reply, reply_size);
  }

 private:
  FlutterDesktopMessengerRef messenger_;
  const FlutterDesktopMessageResponseHandle* response_handle_;
};

void ForwardToHandler(FlutterDesktopMessengerRef messenger,
                      const FlutterDesktopMessage* message, void* user_data) {
  auto response =
      std::make_shared<PendingResponse>(messenger, message->response_handle);
  BinaryReply reply = [response](const uint8_t* reply, size_t reply_size) {
    response->Send(reply, reply_size);
  };
  // A copy, so that a handler may replace itself while it runs.
  BinaryMessageHandler handler = *static_cast<BinaryMessageHandler*>(user_data);
  handler(message->message, message->message_size, std::move(reply));
}

// Takes ownership of the reply of one message sent to Dart.
void ReplyFromEngine(const uint8_t* data, size_t data_size, void* user_data) {
  std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  (*reply)(data, data_size);
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(
    FlutterDesktopMessengerRef core_messenger)
    : messenger_(core_messenger) {}

BinaryMessengerImpl::~BinaryMessengerImpl() = default;

void BinaryMessengerImpl::Send(const std::string& channel,
                               const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message,
                                message_size);
    return;
  }
  auto owned_reply = std::make_unique<BinaryReply>(std::move(reply));
  // The engine owns the reply from here until it calls ReplyFromEngine.
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message,
                                           message_size, ReplyFromEngine,
                                           owned_reply.get())) {
    static_cast<void>(owned_reply.release());
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  if (!handler) {
    // The engine lets go of the entry before it goes.
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr,
                                       nullptr);
    handlers_.erase(channel);
    return;
  }
  BinaryMessageHandler& entry = handlers_[channel];
  entry = std::move(handler);
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(),
                                     ForwardToHandler, &entry);
}

}  // namespace flutter
