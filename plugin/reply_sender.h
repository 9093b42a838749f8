#ifndef PLUGIN_REPLY_SENDER_H_
#define PLUGIN_REPLY_SENDER_H_

// Replies sent from a thread of their own, in the order they were handed
// over. While calls wait, the Python thread hands its replies here and starts
// the next call at once: the engine's part of a reply (the messenger's lock,
// a copy of the bytes, the wake-up of the thread that waits for them) then
// no longer counts against the one thread that runs Python. A call with
// nothing behind it is still answered on the Python thread, which a hand-off
// would only delay.

#include <cstddef>
#include <memory>
#include <thread>

#include "plugin/call_ending.h"

namespace korvel {

class ReplySender {
 public:
  // Replies handed over and not sent yet, at most: Send waits for room
  // beyond them, so that a slow engine cannot make the outputs of many calls
  // wait here at once.
  static constexpr size_t kMaxUnsent = 64;

  // Starts no thread: the first Send does. Throws std::bad_alloc.
  ReplySender();
  // Finish; once abandoned, leaves the sending thread to the process's end.
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  // Whether a reply handed over has not returned yet: a reply answered
  // elsewhere now might come before it. Any thread; throws nothing.
  bool Busy() const noexcept;

  // Hands `reply` over with `ending`: the sending thread calls it after
  // every reply handed over before it, and swallows what it throws. Waits
  // while kMaxUnsent are unsent. Throws std::system_error when the sending
  // thread cannot start, and std::bad_alloc; both before it takes `reply`
  // and `ending`, which are then unchanged. One thread at a time, never a
  // reply.
  void Send(CallReply&& reply, CallEnding&& ending);

  // Returns once every reply handed over has returned, and ends the sending
  // thread (a later Send starts another). At once when abandoned. As Send.
  void Finish();

  // Answers nothing more: a reply that the sending thread has not begun is
  // kept, neither called nor destroyed (a reply destroyed unanswered may
  // answer by itself), to the process's end. For the process's end, when the
  // engine may be gone. Any thread; takes no lock; throws nothing.
  void Abandon() noexcept;

 private:
  struct State;

  // The sending thread's loop: sends until finishing with none queued.
  static void SendReplies(State& state);

  // Shared with the sending thread, which may outlive this object once
  // abandoned.
  std::shared_ptr<State> state_;
  std::thread sending_;
};

}  // namespace korvel

#endif  // PLUGIN_REPLY_SENDER_H_
