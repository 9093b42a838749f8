#ifndef PLUGIN_ENGINE_REPLIES_H_
#define PLUGIN_ENGINE_REPLIES_H_

// The replies to one engine's messages, sent from any thread through the
// engine's C API with the least calls: one reference to the messenger is
// held for as long as any reply may still come (not one per message), and
// each reply takes the messenger's lock, asks whether the engine is still
// there, responds and unlocks.

#include <flutter/binary_messenger.h>
#include <flutter_messenger.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel {

class EngineReplies {
 public:
  // Takes a reference to `messenger` (released by the destructor). The
  // engine's platform thread; throws nothing.
  explicit EngineReplies(FlutterDesktopMessengerRef messenger);
  ~EngineReplies();

  EngineReplies(const EngineReplies&) = delete;
  EngineReplies& operator=(const EngineReplies&) = delete;

  // Sends `size` bytes (none: `data` may be null) as the response to
  // `handle`, unless the engine has gone meanwhile. Any thread; under the
  // messenger's lock, which orders it against the engine's shutdown. Throws
  // nothing.
  void Respond(const FlutterDesktopMessageResponseHandle* handle,
               const uint8_t* data, size_t size) const;

  // Sends `size` bytes (none: `data` may be null) on `channel` to Dart, with
  // no reply, unless the engine has gone meanwhile. Any thread; under the
  // messenger's lock, as Respond. Throws nothing.
  void Send(const char* channel, const uint8_t* data, size_t size) const;

  FlutterDesktopMessengerRef messenger() const { return messenger_; }

 private:
  const FlutterDesktopMessengerRef messenger_;
};

// The reply to the message whose response handle is `handle`, as the client
// wrapper's handlers take it: the first call responds, any later one is
// ignored. Holds `replies` for as long as it lives. Throws std::bad_alloc.
flutter::BinaryReply ReplyTo(std::shared_ptr<const EngineReplies> replies,
                             const FlutterDesktopMessageResponseHandle* handle);

}  // namespace korvel

#endif  // PLUGIN_ENGINE_REPLIES_H_
