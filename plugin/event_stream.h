#ifndef PLUGIN_EVENT_STREAM_H_
#define PLUGIN_EVENT_STREAM_H_

// The event channel "korvel/events" of one engine, in Flutter's event
// channel protocol: Dart's "listen" and "cancel" method calls start and stop
// the stream; each event goes to Dart as a success envelope of the standard
// method codec, and an empty message ends the stream. korvel sends on it
// what calls made with a "callId" tell while they run: one event is a map
//
//   {"callId": id, "output": [{"stream": "stdout"|"stderr", "text": line},
//    ...], "progress": {"value": 0..1 or null, "text": text or null}}
//
// with "output" and "progress" each present only when there is some. A
// call's events go out at most once per kEventInterval: what comes between
// is merged into the next event (lines in order, the latest progress), sent
// when the interval has passed (by a thread of this object's when the call
// says nothing more), or when the call ends, before its reply. No line is
// lost; a call whose merged lines exceed kMaxPendingBytes waits, in the
// write, for its next event. Nothing of a call goes out after End.
//
// Events go out through the engine's C API under the messenger's lock, as
// replies do (engine_replies.h), from the thread that tells them.

#include <flutter_messenger.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin/engine_replies.h"
#include "plugin/python_thread.h"
#include "python_bridge/python_bridge.h"

namespace korvel {

inline constexpr std::chrono::milliseconds kEventInterval{20};
// The UTF-8 bytes of lines one call may have waiting for its next event.
inline constexpr size_t kMaxPendingBytes = 1 << 20;

class EventStream {
 public:
  // Sends through `replies`' messenger. Throws nothing.
  explicit EventStream(std::shared_ptr<const EngineReplies> replies);
  // Stops the thread that sends late events. Any thread but that one.
  ~EventStream();

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Answers a message on "korvel/events": "listen" and "cancel" with an
  // empty success, anything else as not implemented. Platform thread.
  // Throws std::bad_alloc.
  void HandleMessage(const uint8_t* message, size_t message_size,
                     const FlutterDesktopMessageResponseHandle* handle);

  // Takes call `id`'s events from now on; false when a call numbered `id`
  // has not ended yet. Any thread; throws std::bad_alloc.
  bool Begin(DartCallId id);

  // One event of call `id` (see above); none once End has run for it. Any
  // thread (the Python thread with the GIL held). Throws nothing: an event
  // that cannot be held for lack of memory is lost.
  void Add(DartCallId id, const bridge::CallEvent& event);

  // Sends what call `id` has waiting and takes no more of its events. Any
  // thread, before the call's reply. Throws nothing.
  void End(DartCallId id);

  // Ends the stream for a listening Dart side (an empty message). Platform
  // thread, at the plugin's end. Throws nothing.
  void Close();

 private:
  struct Pending;
  using Clock = std::chrono::steady_clock;

  // Sends call `id`'s waiting events as one event, if Dart listens, and
  // empties them. mutex_ held.
  void SendLocked(DartCallId id, Pending& pending);
  // Starts the sender of late events once. mutex_ held.
  void EnsureSender();
  void SenderMain();

  const std::shared_ptr<const EngineReplies> replies_;
  std::mutex mutex_;
  // Tells the sender of what is waiting, and a waiting writer of a send.
  std::condition_variable changed_;
  std::map<DartCallId, std::unique_ptr<Pending>> calls_;
  bool listening_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace korvel

#endif  // PLUGIN_EVENT_STREAM_H_
