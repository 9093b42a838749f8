/*
 * Keeps the one Python thread, and the lanes beside it, in step with the number of live plugin
 * instances. A session is the set current_, lanes_, main_start_ and keep_main_: ForCalls and
 * LanesForCalls fill it under mutex_, and RemovePlugin detaches it when the last instance goes.
 * Cancelling and shutting down work on copies of the shared pointers after mutex_ is released. A
 * lane reaches the main interpreter through StartMain, which queues a call that only starts it and
 * waits on MainStart.
 */
#include "plugin/python_thread_registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "plugin/reply_texts.h"

namespace korvel {

// Shared by the lanes waiting in StartMain, the main thread's start hook and RemovePlugin. Both
// flags only ever go from false to true.
struct PythonThreadRegistry::MainStart {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopping = false;

  void Note(bool* flag) {
    {
      // Written under the mutex, so that a waiter between testing its condition and falling asleep
      // can't miss the change.
      std::lock_guard<std::mutex> lock(mutex);
      *flag = true;
    }
    changed.notify_all();
  }
};

namespace {

constexpr char kMainDidNotStart[] =
    "the main interpreter did not start: the engine shut down first";

// What an own interpreter's lane waits for: the start of the main
// interpreter, asked of `main` by a call that only starts it.
bridge::Outcome StartMain(
    const std::shared_ptr<PythonThreadRegistry::MainStart>& state,
    const std::weak_ptr<PythonThread>& weak_main,
    const std::string& python_folder) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Tested before stopping, because a session kept by KeepMainForNextSession can carry both
    // flags, and its new lanes must still find the interpreter running.
    if (state->started) return bridge::Outcome();
    if (state->stopping) {
      return {bridge::OutcomeKind::kStartUpFailure, kMainDidNotStart};
    }
  }
  std::shared_ptr<PythonThread> main = weak_main.lock();
  if (!main) return {bridge::OutcomeKind::kStartUpFailure, kMainDidNotStart};
  struct Answer {
    bool given = false;
    CallEnding ending;
  };
  // Shared with the reply, which may come after this function has returned, for instance when
  // stopping ended the wait.
  auto answer = std::make_shared<Answer>();
  try {
    QueuedCall call;
    bridge::Call texts;
    texts.python_folder = python_folder;
    call.texts = CallTexts(texts);
    call.start_only = true;
    call.reply = [state, answer](CallEnding ending) {
      {
        // The answer is guarded by the state's mutex too, so one condition variable covers all
        // three reasons to wake.
        std::lock_guard<std::mutex> lock(state->mutex);
        answer->ending = std::move(ending);
        answer->given = true;
      }
      state->changed.notify_all();
    };
    main->Queue(std::move(call));
  } catch (...) {
    // A call that Queue threw on is never answered, so there is nothing to wait for.
    return {bridge::OutcomeKind::kStartUpFailure, kMainDidNotStart};
  }
  // Lets go before the wait, which would otherwise keep the PythonThread alive for as long as it
  // lasts.
  main.reset();
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(
      lock, [&] { return state->started || answer->given || state->stopping; });
  if (state->started) return bridge::Outcome();
  if (answer->given && answer->ending.kind == CallEnding::Kind::kOutput) {
    return bridge::Outcome();
  }
  // Only a start-up failure has a text worth passing on; a cancelled call, say, gets the general
  // message below.
  if (answer->given &&
      answer->ending.kind == CallEnding::Kind::kStartUpFailure) {
    return {bridge::OutcomeKind::kStartUpFailure, answer->ending.text};
  }
  return {bridge::OutcomeKind::kStartUpFailure, kMainDidNotStart};
}

}  // namespace

PythonThreadRegistry& PythonThreadRegistry::Get() {
  static PythonThreadRegistry* const registry = new PythonThreadRegistry();
  return *registry;
}

CallOwner PythonThreadRegistry::AddPlugin() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_plugins_;
  // Incremented first, so owners count from 1 and none gets 0, the default owner of a QueuedCall.
  return ++last_owner_;
}

void PythonThreadRegistry::RemovePlugin(CallOwner owner) {
  std::shared_ptr<PythonThread> thread;
  std::shared_ptr<InterpreterLanes> lanes;
  std::shared_ptr<MainStart> main_start;
  std::shared_ptr<std::atomic<bool>> keep_main;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_plugins_ > 0) --live_plugins_;
    thread = current_;
    lanes = lanes_;
    main_start = main_start_;
    keep_main = keep_main_;
    last = live_plugins_ == 0;
    // Moves the thread to previous_ in the same locked step, so that a session begun from here on
    // waits for this one's finalisation.
    if (last && current_) {
      previous_ = std::move(current_);
      current_.reset();
      lanes_.reset();
      main_start_.reset();
      keep_main_.reset();
    }
  }
  // Without a thread no session was begun. With one, main_start and keep_main are set as well,
  // since ForCalls sets them together, and are used below without a check.
  if (!thread) return;
  if (lanes) lanes->Cancel(owner, kShutdownMessage);
  thread->Cancel(owner, kShutdownMessage);
  if (!last) return;
  // One bound for all: the lanes' interpreters end first, each on its own
  // thread, and then the main one, whose runtime they use, in what is left.
  std::chrono::milliseconds bound = kShutdownWait;
  if (lanes && lanes->used()) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    // Comes before the lanes' shutdown, so that a lane still waiting in StartMain wakes up at once
    // instead of using up the bound.
    main_start->Note(&main_start->stopping);
    if (!lanes->Shutdown(deadline)) keep_main->store(true);
    const auto now = std::chrono::steady_clock::now();
    // With the 5 s of kShutdownWait, lanes that end after 3.2 s leave 1.8 s for the main thread;
    // lanes that take all of it leave 0, never a negative wait.
    bound = now >= deadline
                ? std::chrono::milliseconds(0)
                : std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - now);
  }
  // Once kept, for every later session too.
  if (keep_main->load() &&
      KeepMainForNextSession(thread, main_start, keep_main)) {
    return;
  }
  // Also reached with keep_main set, when another session began meanwhile: the thread then ends,
  // but its finalize wrapper from ForCalls skips the finalisation.
  thread->Shutdown(bound);
}

bool PythonThreadRegistry::KeepMainForNextSession(
    const std::shared_ptr<PythonThread>& thread,
    const std::shared_ptr<MainStart>& main_start,
    const std::shared_ptr<std::atomic<bool>>& keep_main) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Under mutex_, this tells whether the session's end still stands: a new session would have set
  // current_ and cleared previous_.
  if (current_ || previous_ != thread) return false;
  current_ = std::move(previous_);
  previous_.reset();
  // The old MainStart comes back with its flags, but lanes_ stays empty, so the next LanesForCalls
  // makes new lanes.
  main_start_ = main_start;
  keep_main_ = keep_main;
  return true;
}

std::shared_ptr<PythonThread> PythonThreadRegistry::ForCalls(
    const BridgeFunctions& bridge) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!current_) {
    auto main_start = std::make_shared<MainStart>();
    auto keep_main = std::make_shared<std::atomic<bool>>(false);
    BridgeFunctions functions = bridge;
    // The flag is read when the thread finalises, not when it starts, because RemovePlugin may set
    // it only during the shutdown. The wrapper shares ownership, as the registry drops its own
    // pointer earlier.
    functions.finalize = [finalize = bridge.finalize, keep_main] {
      if (!keep_main->load()) finalize();
    };
    current_ = PythonThread::Start(functions, previous_, [main_start] {
      // After the interpreter's start: pybind11's statics, made then, are
      // destroyed only after this clean-up has run.
      static std::atomic<bool> registered{false};
      // The hook runs for each session's interpreter, but exchange returns false only the first
      // time, so AtExit is registered once per process.
      if (!registered.exchange(true))
        std::atexit(&PythonThreadRegistry::AtExit);
      main_start->Note(&main_start->started);
    });
    // Dropped only after Start has returned: if it throws, the next attempt still has the old
    // thread to wait for.
    previous_.reset();
    main_start_ = std::move(main_start);
    keep_main_ = std::move(keep_main);
  }
  return current_;
}

std::shared_ptr<InterpreterLanes> PythonThreadRegistry::LanesForCalls(
    const BridgeFunctions& bridge, const LaneBridgeFunctions& lane_bridge) {
  // Called before locking, since ForCalls takes mutex_ itself and a std::mutex can't be locked
  // twice by one thread.
  std::shared_ptr<PythonThread> main = ForCalls(bridge);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lanes_) {
    // Weak, so that the lanes don't keep the main thread alive; StartMain reports a failure once
    // it is gone.
    std::weak_ptr<PythonThread> weak_main = main;
    lanes_ = std::make_shared<InterpreterLanes>(
        bridge, lane_bridge,
        [state = main_start_, weak_main](const std::string& python_folder) {
          return StartMain(state, weak_main, python_folder);
        },
        MaxLanesSetting());
  }
  return lanes_;
}

size_t PythonThreadRegistry::Cancel(CallOwner owner) {
  std::shared_ptr<PythonThread> thread;
  std::shared_ptr<InterpreterLanes> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = current_;
    lanes = lanes_;
  }
  size_t cancelled = lanes ? lanes->Cancel(owner, kCancelledMessage) : 0;
  return cancelled + (thread ? thread->Cancel(owner) : 0);
}

size_t PythonThreadRegistry::CancelCall(CallOwner owner, DartCallId dart_id) {
  std::shared_ptr<PythonThread> thread;
  std::shared_ptr<InterpreterLanes> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = current_;
    lanes = lanes_;
  }
  // An id names at most one of the owner's calls, so a hit here makes asking the lanes needless.
  if (thread && thread->CancelCall(owner, dart_id) > 0) return 1;
  return lanes ? lanes->CancelCall(owner, dart_id) : 0;
}

void PythonThreadRegistry::AtExit() {
  PythonThreadRegistry& registry = Get();
  std::shared_ptr<PythonThread> thread;
  std::shared_ptr<InterpreterLanes> lanes;
  {
    // Never waits: the thread that holds it may be gone.
    std::unique_lock<std::mutex> lock(registry.mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // After the last instance has gone, previous_ may still be finalising past its bound, so it is
    // the one to look after.
    thread = registry.current_ ? registry.current_ : registry.previous_;
    lanes = registry.lanes_;
  }
  if (!thread) return;
  // The main interpreter only once no own interpreter runs on its runtime.
  if (lanes && !lanes->ShutdownIfSafe(kShutdownWait)) {
    thread->Abandon();
    return;
  }
  thread->ShutdownIfSafe(kShutdownWait);
}

}  // namespace korvel
