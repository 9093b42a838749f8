#include "plugin/python_thread.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include "plugin/cpu_pause.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Call numbers are unique in the process, across PythonThreads, so that an
// interruption meant for a call of an earlier one can never reach a call of
// a later one.
std::atomic<bridge::CallId> last_call_id{0};

CallEnding EndingOf(bridge::Outcome outcome) {
  switch (outcome.kind) {
    case bridge::OutcomeKind::kOutput:
      return {CallEnding::Kind::kOutput, std::move(outcome.text)};
    case bridge::OutcomeKind::kFailure:
      return {CallEnding::Kind::kFailure, std::move(outcome.text)};
    case bridge::OutcomeKind::kStartUpFailure:
      return {CallEnding::Kind::kStartUpFailure, std::move(outcome.text)};
    case bridge::OutcomeKind::kInterrupted:
      break;
  }
  // Only reached when the call was answered already.
  return {CallEnding::Kind::kCancelled, std::move(outcome.text)};
}

std::string TimeoutText(std::chrono::milliseconds limit) {
  return kTimeoutMessage + std::to_string(limit.count()) + kMillisecondsUnit;
}

// `now` + `timeout`, or none when that is beyond what the clock holds.
std::optional<Clock::time_point> DeadlineAfter(
    Clock::time_point now, std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (*timeout >= room) return std::nullopt;
  return now + *timeout;
}

// The context of a running call's hooks.
struct RunningCall {
  QueuedCall* call;
  // The texts' block, shrunk, for the envelope.
  HeapBytes storage;
  std::optional<HeapBytes> encoded;
};

// Texts from this size on keep their block for the envelope. Below it a new
// block from the Python thread's own cache costs less than resizing one of
// another thread's heap, twice, under that heap's lock; and blocks that
// small do not make glibc map a heap of its own.
constexpr size_t kKeptTextsSize = 64 * 1024;

// The input is a `str` now: its bytes go before the script makes its
// output. A call with an encoder and large texts keeps the block, shrunk,
// for its envelope.
void ReleaseTexts(void* context) {
  auto& running = *static_cast<RunningCall*>(context);
  if (running.call->encode_output &&
      running.call->texts.size() >= kKeptTextsSize) {
    running.storage = running.call->texts.TakeStorage();
  } else {
    running.call->texts.Release();
  }
}

bool EncodeOutput(void* context, std::string_view output) {
  auto& running = *static_cast<RunningCall*>(context);
  // Empty unless the texts' block was kept: a new block then.
  HeapBytes envelope = std::move(running.storage);
  if (!running.call->encode_output(output, envelope)) return false;
  running.encoded = std::move(envelope);
  return true;
}

void ForwardEvent(void* context, const bridge::CallEvent& event) {
  static_cast<RunningCall*>(context)->call->TellEvent(event);
}

// A call's own run; its failure ends the call, as any.
CallEnding RunOwnWay(QueuedCall& call, bridge::CallId id,
                     const BridgeFunctions& bridge) {
  try {
    try {
      return call.run(call, id, bridge);
    } catch (const std::exception& e) {
      return {CallEnding::Kind::kFailure, e.what()};
    }
  } catch (...) {
    // Not an exception of ours, or no memory even for its text.
    return {CallEnding::Kind::kFailure, std::string()};
  }
}

}  // namespace

CallTexts::CallTexts(const bridge::Call& texts) {
  std::string_view bridge::Call::*const fields[] = {
      &bridge::Call::algorithm_folder, &bridge::Call::python_folder,
      &bridge::Call::algorithm_name, &bridge::Call::script_name,
      &bridge::Call::input};
  size_t size = 0;
  for (auto field : fields) size += (texts.*field).size();
  // Not zeroed: each byte is written once, by the copy.
  bytes_ = HeapBytes(size);
  auto* next = reinterpret_cast<char*>(bytes_.data());
  for (auto field : fields) {
    const std::string_view text = texts.*field;
    if (!text.empty()) std::memcpy(next, text.data(), text.size());
    call_.*field = std::string_view(next, text.size());
    next += text.size();
  }
}

void CallTexts::Release() {
  bytes_.Clear();
  call_ = bridge::Call();
}

HeapBytes CallTexts::TakeStorage() {
  HeapBytes storage = std::move(bytes_);
  call_ = bridge::Call();
  try {
    storage.Resize(0);
  } catch (const std::bad_alloc&) {
    // Kept as it is: the envelope grows it, or it goes with the call.
  }
  return storage;
}

PythonThread::PythonThread(const BridgeFunctions& bridge,
                           std::function<void()> after_start,
                           std::chrono::milliseconds previous_wait)
    : bridge_(bridge),
      after_start_(std::move(after_start)),
      previous_wait_(previous_wait) {}

std::shared_ptr<PythonThread> PythonThread::Start(
    const BridgeFunctions& bridge, std::shared_ptr<PythonThread> previous,
    std::function<void()> after_start,
    std::chrono::milliseconds previous_wait) {
  std::shared_ptr<PythonThread> self(
      new PythonThread(bridge, std::move(after_start), previous_wait));
  // Each thread holds the object, so that it outlives a Shutdown that
  // stopped waiting for it.
  self->timer_thread_ = std::thread([self] { self->TimerMain(); });
  try {
    self->python_thread_ =
        std::thread([self, previous = std::move(previous)]() mutable {
          self->PythonThreadMain(std::move(previous));
        });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->stopping_ = true;
      self->finished_ = true;
    }
    self->timer_.notify_all();
    self->timer_thread_.join();
    throw;
  }
  return self;
}

PythonThread::~PythonThread() {
  // Joined by Shutdown, or detached when it stopped waiting: here only when
  // the last holder is one of the threads themselves, or at a failed start.
  if (python_thread_.joinable()) python_thread_.detach();
  if (timer_thread_.joinable()) timer_thread_.detach();
}

void PythonThread::Queue(QueuedCall call) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    lock.unlock();
    Answer(call.reply, {CallEnding::Kind::kCancelled, kShutdownMessage});
    return;
  }
  const bridge::CallId id = last_call_id.fetch_add(1) + 1;
  if (call.start_only) {
    queue_.EmplaceFront(id, std::move(call));
  } else {
    queue_.EmplaceBack(id, std::move(call));
  }
  NoteWork();
  lock.unlock();
  // A Python thread still spinning is not waiting: no system call then.
  work_.notify_one();
}

size_t PythonThread::Cancel(CallOwner owner, const char* text) {
  return CancelWhere(
      owner, [](const std::optional<DartCallId>&) { return true; }, text);
}

size_t PythonThread::CancelCall(CallOwner owner, DartCallId dart_id) {
  // Call ids are unique among an owner's unanswered calls: one at most.
  return CancelWhere(
      owner,
      [dart_id](const std::optional<DartCallId>& id) { return id == dart_id; },
      kCancelledMessage);
}

size_t PythonThread::CancelWhere(
    CallOwner owner,
    const std::function<bool(const std::optional<DartCallId>&)>& matches,
    const char* text) {
  std::vector<CallReply> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.RemoveIf(
        [&](const QueueEntry& entry) {
          return entry.second.owner == owner && matches(entry.second.dart_id);
        },
        [&](QueueEntry&& entry) {
          replies.push_back(std::move(entry.second.reply));
        });
    NoteWork();
    if (running_ && running_->owner == owner && running_->reply &&
        matches(running_->dart_id)) {
      replies.push_back(std::move(running_->reply));
      InterruptRunning(text);
    }
  }
  for (auto& reply : replies) {
    Answer(reply, {CallEnding::Kind::kCancelled, text});
  }
  return replies.size();
}

bool PythonThread::Shutdown(std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> shutting(shutdown_mutex_);
  return ShutdownLocked(bound);
}

bool PythonThread::ShutdownLocked(std::chrono::milliseconds bound) {
  std::vector<CallReply> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    while (!queue_.empty()) {
      replies.push_back(std::move(queue_.Front().second.reply));
      queue_.PopFront();
    }
    NoteWork();
    if (running_ && running_->reply) {
      replies.push_back(std::move(running_->reply));
    }
    if (running_) InterruptRunning(kShutdownMessage);
  }
  work_.notify_all();
  timer_.notify_all();
  for (auto& reply : replies) {
    Answer(reply, {CallEnding::Kind::kCancelled, kShutdownMessage});
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  const bool ended = WaitFinished(bound);
  if (python_thread_.joinable()) {
    // A thread that does not end in time is left to the process's end; it
    // holds this object, and answers nothing more.
    ended ? python_thread_.join() : python_thread_.detach();
  }
  return ended;
}

void PythonThread::ShutdownIfSafe(std::chrono::milliseconds bound) {
#if defined(_WIN32)
  // The library's clean-up runs under the loader lock after the process has
  // ended every other thread, whatever locks they held.
  static_cast<void>(bound);
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    abandoned_ = true;
    replies_.Abandon();
    NoteWork();
  }
#else
  std::unique_lock<std::mutex> shutting(shutdown_mutex_, std::try_to_lock);
  if (!shutting.owns_lock()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || finished_) return;
    const bool idle = !in_bridge_ && !running_ &&
                      std::this_thread::get_id() != python_thread_id_;
    if (!idle || bridge_.caller_holds_gil()) {
      abandoned_ = true;
      replies_.Abandon();
      NoteWork();
      lock.unlock();
      // The timer answers nothing more either.
      timer_.notify_all();
      return;
    }
  }
  ShutdownLocked(bound);
#endif
}

void PythonThread::Abandon() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  abandoned_ = true;
  replies_.Abandon();
  NoteWork();
  lock.unlock();
  // The timer answers nothing more either.
  timer_.notify_all();
}

void PythonThread::InterruptRunning(const std::string& reason) {
  if (running_->interrupted) return;
  running_->interrupted = true;
  if (running_->bridge_knows_id) {
    bridge_.interrupt(running_->id, ForMethod(running_->method, reason));
  }
}

bool PythonThread::HandOverRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_->bridge_knows_id = !running_->interrupted;
  return running_->bridge_knows_id;
}

bool PythonThread::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool PythonThread::WaitFinished(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_signal_.wait_for(lock, bound, [this] { return finished_; });
}

void PythonThread::NoteWork() {
  has_work_.store(stopping_ || abandoned_ || !queue_.empty(),
                  std::memory_order_release);
}

void PythonThread::SpinForWork() const {
  SpinUntil([this] { return has_work_.load(std::memory_order_acquire); });
}

void PythonThread::Reply(CallReply& reply, CallEnding&& ending) {
  if (!reply) return;
  // A call waits, or replies of earlier calls are still on their way: this
  // one goes after them.
  if (has_work_.load(std::memory_order_relaxed) || replies_.Busy()) {
    try {
      replies_.Send(std::move(reply), std::move(ending));
      return;
    } catch (...) {
      // No sending thread, or no memory for its queue: answered here.
    }
  }
  Answer(reply, std::move(ending));
}

void PythonThread::PythonThreadMain(std::shared_ptr<PythonThread> previous) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    python_thread_id_ = std::this_thread::get_id();
  }
  bool started = false;
  // Whether a call has just ended: the next one may be on its way.
  bool after_call = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (after_call && !has_work_.load(std::memory_order_relaxed)) {
      lock.unlock();
      SpinForWork();
      lock.lock();
    }
    work_.wait(lock,
               [this] { return stopping_ || abandoned_ || !queue_.empty(); });
    if (stopping_ || abandoned_) break;
    const bridge::CallId id = queue_.Front().first;
    QueuedCall call = std::move(queue_.Front().second);
    queue_.PopFront();
    NoteWork();
    // A running interpreter takes the call's id at once. Only a call with a
    // limit reads the clock.
    running_ = Running{
        id,
        call.owner,
        call.dart_id,
        call.method,
        call.timeout ? DeadlineAfter(Clock::now(), call.timeout) : std::nullopt,
        call.timeout,
        std::move(call.reply),
        /*bridge_knows_id=*/started};
    in_bridge_ = true;
    const bool timed = running_->deadline.has_value();
    lock.unlock();
    // The timer sleeps through calls without a deadline.
    if (timed) timer_.notify_all();

    bridge::Outcome outcome;
    bool handed_over = started;
    if (!started) {
      // The process has one interpreter: the last one must be finalised
      // first. A call that finds it still finalising (a script's endless
      // thread) fails to start, and the next call looks again.
      if (previous && !previous->WaitFinished(previous_wait_)) {
        outcome = {bridge::OutcomeKind::kStartUpFailure,
                   kPreviousInterpreterMessage};
        std::cerr << kInitFailedLine << outcome.text << std::endl;
      } else {
        previous.reset();
        outcome = bridge_.start(std::string(call.texts.call().python_folder));
        started = outcome.kind == bridge::OutcomeKind::kOutput;
        if (started && after_start_) after_start_();
        handed_over = started && HandOverRunning();
        if (started && !handed_over) {
          // Answered already: it does not run.
          outcome = {bridge::OutcomeKind::kInterrupted, std::string()};
        }
      }
    }
    RunningCall running{&call, HeapBytes(), std::nullopt};
    std::optional<CallEnding> ran;
    if (handed_over && call.start_only) {
      outcome = {bridge::OutcomeKind::kOutput, std::string()};
    } else if (handed_over && call.run) {
      ran = RunOwnWay(call, id, bridge_);
    } else if (handed_over) {
      bridge::Call texts = call.texts.call();
      texts.hooks.texts_read = &ReleaseTexts;
      if (call.encode_output) texts.hooks.take_output = &EncodeOutput;
      if (call.on_event) texts.hooks.event = &ForwardEvent;
      texts.hooks.capture_output = call.capture_output;
      texts.hooks.context = &running;
      outcome = bridge_.run(texts, id);
    }
    // Not kept while the reply is sent.
    call.texts.Release();

    lock.lock();
    in_bridge_ = false;
    if (abandoned_) break;
    CallReply reply = std::move(running_->reply);
    running_.reset();
    lock.unlock();
    CallEnding ending = ran ? std::move(*ran) : EndingOf(std::move(outcome));
    if (ending.kind == CallEnding::Kind::kOutput && running.encoded) {
      ending.encoded = std::move(*running.encoded);
    }
    running.encoded.reset();
    Reply(reply, std::move(ending));
    after_call = true;
    lock.lock();
  }
  if (abandoned_) {
    // The process is ending: touch nothing more, not even this object's
    // locks after this one, and let the process end around this thread.
    finished_signal_.wait(lock, [] { return false; });
  }
  lock.unlock();
  // The replies of calls that ended go out before the thread has finished.
  replies_.Finish();
  lock.lock();
  in_bridge_ = true;
  lock.unlock();
  if (started) bridge_.finalize();
  lock.lock();
  in_bridge_ = false;
  finished_ = true;
  lock.unlock();
  finished_signal_.notify_all();
}

void PythonThread::TimerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && !abandoned_) {
    if (!running_ || !running_->deadline || !running_->reply) {
      timer_.wait(lock);
      continue;
    }
    const Clock::time_point deadline = *running_->deadline;
    if (Clock::now() < deadline) {
      timer_.wait_until(lock, deadline);
      continue;
    }
    // Answered at once: the script may be in C code that no interruption
    // reaches before it returns.
    CallReply reply = std::move(running_->reply);
    const std::string text = TimeoutText(*running_->timeout);
    InterruptRunning(text);
    lock.unlock();
    Answer(reply, {CallEnding::Kind::kTimeout, text});
    lock.lock();
  }
  if (abandoned_) {
    // As the Python thread: the process ends around it.
    timer_.wait(lock, [] { return false; });
  }
}

}  // namespace korvel
