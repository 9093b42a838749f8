#include "plugin/reply_sender.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "plugin/cpu_pause.h"
#include "plugin/ring_queue.h"

namespace korvel {

struct ReplySender::State {
  struct Handed {
    Handed(CallReply&& handed_reply, CallEnding&& handed_ending)
        : reply(std::move(handed_reply)), ending(std::move(handed_ending)) {}
    CallReply reply;
    CallEnding ending;
  };

  std::mutex mutex;
  // For the sending thread: a reply queued, or the end.
  std::condition_variable has_reply;
  // For Send: room below kMaxUnsent.
  std::condition_variable has_room;
  // mutex.
  RingQueue<Handed> queue;
  bool finishing = false;
  // Handed over and not returned yet: the queue and the one being sent.
  std::atomic<size_t> unanswered{0};
  std::atomic<bool> abandoned{false};
};

ReplySender::ReplySender() : state_(std::make_shared<State>()) {}

ReplySender::~ReplySender() { Finish(); }

bool ReplySender::Busy() const noexcept {
  return state_->unanswered.load(std::memory_order_acquire) != 0;
}

void ReplySender::Send(CallReply&& reply, CallEnding&& ending) {
  if (!sending_.joinable()) {
    sending_ = std::thread([state = state_] { SendReplies(*state); });
  }
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.has_room.wait(lock, [&] { return state.queue.size() < kMaxUnsent; });
  state.queue.EmplaceBack(std::move(reply), std::move(ending));
  state.unanswered.fetch_add(1, std::memory_order_release);
  lock.unlock();
  // A sending thread still spinning is not waiting: no system call then.
  state.has_reply.notify_one();
}

void ReplySender::Finish() {
  if (!sending_.joinable()) return;
  if (state_->abandoned.load(std::memory_order_acquire)) {
    sending_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->finishing = true;
  }
  state_->has_reply.notify_one();
  sending_.join();
  // Ready for a later Send's thread.
  state_->finishing = false;
}

void ReplySender::Abandon() noexcept {
  state_->abandoned.store(true, std::memory_order_release);
}

void ReplySender::SendReplies(State& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (state.queue.empty() && !state.finishing) {
      lock.unlock();
      SpinUntil([&state] {
        return state.unanswered.load(std::memory_order_acquire) != 0;
      });
      lock.lock();
    }
    state.has_reply.wait(
        lock, [&state] { return state.finishing || !state.queue.empty(); });
    if (state.abandoned.load(std::memory_order_acquire)) {
      // Touch nothing more, and let the process end around this thread.
      state.has_reply.wait(lock, [] { return false; });
    }
    if (state.queue.empty()) return;
    const bool was_full = state.queue.size() == kMaxUnsent;
    CallReply reply = std::move(state.queue.Front().reply);
    CallEnding ending = std::move(state.queue.Front().ending);
    state.queue.PopFront();
    lock.unlock();
    if (was_full) state.has_room.notify_one();
    // What the reply held is gone before it counts as returned.
    Answer(reply, std::move(ending));
    state.unanswered.fetch_sub(1, std::memory_order_release);
    lock.lock();
  }
}

}  // namespace korvel
