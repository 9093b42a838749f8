#ifndef PLUGIN_PYTHON_THREAD_H_
#define PLUGIN_PYTHON_THREAD_H_

// The thread that does all of korvel's Python work: it starts the
// interpreter, runs the queued calls one at a time in their order of
// arrival, and finalises the interpreter. A timer beside it ends calls at
// their deadline; while calls wait, a sender beside it sends the replies of
// those that ended (reply_sender.h). Nothing here includes CPython: the bridge
// is reached through a table of its functions (in the plugin,
// bridge_loader.h's, which forward to the loaded bridge library), so that this
// builds (and is tested) for Windows without a Windows CPython, with a stand-in
// bridge.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/call_ending.h"
#include "plugin/heap_bytes.h"
#include "plugin/inline_callback.h"
#include "plugin/reply_sender.h"
#include "plugin/reply_texts.h"
#include "plugin/ring_queue.h"
#include "python_bridge/python_bridge.h"
#include "python_bridge/python_invoke.h"

namespace korvel {

// The bridge's functions, as python_bridge.h and python_invoke.h declare
// them (and with their contracts): the Python thread calls start, run,
// invoke and finalize; any thread calls interrupt and caller_holds_gil.
// Functions rather than plain pointers, so that a lane binds them to its own
// interpreter (interpreter_lanes.h). None may throw.
struct BridgeFunctions {
  std::function<bridge::Outcome(const std::string& python_folder)> start;
  std::function<bridge::Outcome(const bridge::Call& call, bridge::CallId id)>
      run;
  std::function<void(bridge::CallId id, const std::string& reason)> interrupt;
  std::function<void()> finalize;
  std::function<bool()> caller_holds_gil;
  std::function<bridge::InvokeOutcome(const bridge::InvokeCall& call,
                                      bridge::CallId id)>
      invoke;
};

// A call's five texts, copied once into one buffer of their own, and the
// bridge's Call viewing them there. Moving it moves the buffer, so the views
// stay valid; Release lets go of the buffer, and the views with it;
// TakeStorage hands the buffer on, shrunk, for other bytes.
class CallTexts {
 public:
  CallTexts() = default;
  // Copies the five texts of `texts` (its output sink is not kept). Throws
  // std::bad_alloc.
  explicit CallTexts(const bridge::Call& texts);

  CallTexts(CallTexts&&) = default;
  CallTexts& operator=(CallTexts&&) = default;

  // Views into this object's buffer, valid until it is released or
  // destroyed.
  const bridge::Call& call() const { return call_; }
  // The five texts' bytes together; 0 once released.
  size_t size() const { return bytes_.size(); }
  void Release();
  // The buffer, shrunk to nothing (its memory goes back as a release's
  // would) but still a block of the heap it was made in, for the caller to
  // grow; the views go with it. Never throws.
  HeapBytes TakeStorage();

 private:
  HeapBytes bytes_;
  bridge::Call call_;
};

// Who queued a call: a number each plugin instance draws once.
using CallOwner = std::uint64_t;

// The number the Dart side gave a call ("callId"), unique among its
// owner's calls that have not ended.
using DartCallId = std::int64_t;

// One call for the Python thread.
struct QueuedCall {
  CallTexts texts;
  // How long the call may run once it has started; none for no limit.
  std::optional<std::chrono::milliseconds> timeout;
  CallOwner owner = 0;
  // The channel method that made the call, whose name the korvel.Interrupted
  // of a limit, a cancel or the shutdown carries (a text of static storage).
  const char* method = kPythonCallMethod;
  // The Dart side's number for the call, which Cancel with an id names.
  std::optional<DartCallId> dart_id;
  // Optional: what the script tells during the call (korvel.progress, and
  // its writes to sys.stdout and sys.stderr when `capture_output`), on the
  // Python thread with the GIL held, only while the call runs. Must not
  // throw; must not call the bridge.
  std::function<void(const bridge::CallEvent& event)> on_event;
  bool capture_output = false;
  // Hands `event` to on_event, swallowing what it throws: for the bridge's
  // event hook, through which nothing may cross. on_event's thread.
  void TellEvent(const bridge::CallEvent& event) noexcept {
    try {
      on_event(event);
    } catch (...) {
    }
  }
  // Called exactly once with the call's ending, on whichever thread ends it
  // (the Python thread or its reply sender, the timer, or the thread that
  // cancels). Must not throw; whatever it throws is swallowed. Must not wait
  // for the Python thread's end (Shutdown).
  CallReply reply;
  // Optional: writes the reply's bytes from the script's output into
  // `envelope`, copying them (the output's bytes live only during the call),
  // and returns true, so that a successful call ends with them in
  // CallEnding::encoded. `envelope` comes empty: for texts of 64 KiB and
  // more it is their block, shrunk once the bridge had read them all (before
  // the script ran), for the encoder to resize, so that the reply's block
  // comes from the heap the texts came from (heap_bytes.h); for smaller ones
  // it holds no block. Runs on the Python thread with the GIL
  // held. false declines: the output then comes as CallEnding::text. May
  // throw std::bad_alloc: the call then ends as kFailure.
  std::function<bool(std::string_view output, HeapBytes& envelope)>
      encode_output;
  // Optional: runs the call in place of the bridge's run, once its
  // interpreter has started, with the call itself (whose texts it releases
  // once they are read), its id and the bridge functions of the thread that
  // runs it (so of its interpreter), and returns its ending. Python thread,
  // without the GIL and this file's locks. What it throws ends the call as
  // kFailure.
  std::function<CallEnding(QueuedCall& call, bridge::CallId id,
                           const BridgeFunctions& bridge)>
      run;
  // Only starts the interpreter, unless it runs already, and then ends
  // kOutput with an empty text, running no script: for a lane, whose own
  // interpreter needs the main one first. Queued in front of the calls that
  // wait; `texts` need only the python_folder.
  bool start_only = false;
};

// A call to queue with the five texts (copied), the limit and the owner of
// `view`, a call read from its message (python_call_message.h). Throws
// std::bad_alloc.
template <typename View>
QueuedCall QueuedCallOf(const View& view, CallOwner owner) {
  QueuedCall call;
  bridge::Call texts;
  bridge::ViewTexts(view, texts);
  call.texts = CallTexts(texts);
  if (view.timeout_ms) {
    call.timeout = std::chrono::milliseconds(*view.timeout_ms);
  }
  call.owner = owner;
  return call;
}

// How long Shutdown waits at most for the interpreter's finalisation.
inline constexpr std::chrono::seconds kShutdownWait{5};

class PythonThread {
 public:
  // Starts the Python thread and the timer. Since the process has one
  // interpreter, the Python thread starts none while `previous` (a shut-down
  // PythonThread whose finalisation may still run) has not finished: each
  // call waits for it at most `previous_wait` on the Python thread, and then
  // ends as kStartUpFailure (and the next call looks again). `after_start`
  // (unless empty) runs on the Python thread after each successful start of
  // the interpreter. Throws std::system_error when a thread cannot start.
  static std::shared_ptr<PythonThread> Start(
      const BridgeFunctions& bridge, std::shared_ptr<PythonThread> previous,
      std::function<void()> after_start = nullptr,
      std::chrono::milliseconds previous_wait = kShutdownWait);

  ~PythonThread();
  PythonThread(const PythonThread&) = delete;
  PythonThread& operator=(const PythonThread&) = delete;

  // Puts `call` at the end of the queue and returns at once. After Shutdown
  // the call is answered kCancelled at once instead. Any thread; throws
  // std::bad_alloc only (the call is then not queued and not answered).
  void Queue(QueuedCall call);

  // Answers kCancelled to every queued call of `owner` that has not started,
  // and to its running call, which is interrupted; returns how many calls it
  // answered. The next queued call starts once the interrupted one has
  // stopped. Any thread.
  size_t Cancel(CallOwner owner, const char* text = kCancelledMessage);

  // Cancel for the one call of `owner` numbered `dart_id`, queued or
  // running: returns 1 when it answered it, 0 when there is no such call
  // (never queued, or answered already). Any thread.
  size_t CancelCall(CallOwner owner, DartCallId dart_id);

  // Ends the Python thread: answers every queued and the running call
  // kCancelled before it returns, interrupts the running call, and has the
  // Python thread finalise the interpreter. Waits for that at most `bound`;
  // returns whether it ended within it. Afterwards nothing is answered any
  // more. Idempotent. Any thread but the Python thread and its calls'
  // replies.
  bool Shutdown(std::chrono::milliseconds bound = kShutdownWait);

  // Shutdown, but only where waiting for the Python thread is safe: it is
  // alive, idle (no call starting or running), and the caller does not hold
  // the interpreter's lock; and, on Windows, never (a library's clean-up runs
  // there after the process has ended its other threads). Otherwise leaves
  // the interpreter running to the end of the process, and the Python thread
  // will answer nothing more. Never waits on a lock another thread holds.
  // For clean-up at exit or unload.
  void ShutdownIfSafe(std::chrono::milliseconds bound = kShutdownWait);

  // Leaves the interpreter running to the end of the process, as
  // ShutdownIfSafe does where waiting is not safe: the Python thread answers
  // nothing more. For clean-up at exit while an own interpreter still runs
  // on the same runtime. Never waits on a lock another thread holds.
  void Abandon();

  // Whether the Python thread has finished (finalised, or never started).
  bool finished() const;

 private:
  // The call the Python thread has taken off the queue, until it has ended.
  // An interruption (the timer, Cancel, Shutdown) answers it at once and
  // then stops it by how far it has come:
  //
  //   the call                   bridge_knows_id  the interruption
  //   -----------------------------------------------------------------------
  //   waits for the previous     false            is noted (interrupted): once
  //   interpreter's end, or for                   the start has ended, the
  //   its interpreter's start                     Python thread looks under
  //   (the runtime and the                        mutex_, and does not hand
  //   bridge load, Python                         the call over
  //   starts)
  //   is handed to the bridge:   true             goes to bridge.interrupt
  //   at once when the                            with the call's id: a Run
  //   interpreter runs, else                      not begun yet ends at once,
  //   once it has started; about                  a running one at its next
  //   to enter Run, or in it                      Python instruction (the
  //                                               bridge's table is in
  //                                               python_runtime.cc)
  //
  // A queued call is not running yet: Cancel and Shutdown take it off the
  // queue, and its time limit has not begun. The bridge hears of a call only
  // once its interpreter has started: before, no bridge may be loaded to
  // tell, and the end of an earlier interpreter forgets what it was told.
  struct Running {
    bridge::CallId id = 0;
    CallOwner owner = 0;
    std::optional<DartCallId> dart_id;
    const char* method = kPythonCallMethod;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> timeout;
    // Empty once the call has been answered.
    CallReply reply;
    bool bridge_knows_id = false;
    bool interrupted = false;
  };

  PythonThread(const BridgeFunctions& bridge, std::function<void()> after_start,
               std::chrono::milliseconds previous_wait);

  void PythonThreadMain(std::shared_ptr<PythonThread> previous);
  void TimerMain();
  // Shutdown with shutdown_mutex_ held.
  bool ShutdownLocked(std::chrono::milliseconds bound);
  // Cancel and CancelCall: answers `text` to the queued and the running
  // calls of `owner` whose Dart number `matches`, and interrupts the running
  // one; returns how many it answered.
  size_t CancelWhere(
      CallOwner owner,
      const std::function<bool(const std::optional<DartCallId>&)>& matches,
      const char* text);
  // Stops running_ as its table says; the first reason stands. mutex_ held,
  // running_ engaged.
  void InterruptRunning(const std::string& reason);
  // Hands running_ to the bridge once the interpreter has started for it,
  // unless it was interrupted before; returns whether it did. The Python
  // thread, without mutex_.
  bool HandOverRunning();
  // Waits until finished() or `bound` has passed; returns finished().
  bool WaitFinished(std::chrono::milliseconds bound);
  // Sets has_work_ from the Python thread's wait condition. mutex_ held.
  void NoteWork();
  // Spins for at most kIdleSpin until has_work_ is set. The Python thread,
  // without mutex_.
  void SpinForWork() const;
  // Answers `reply` with `ending` here while no call waits, else hands it to
  // replies_, as reply_sender.h says. The Python thread, without mutex_.
  void Reply(CallReply& reply, CallEnding&& ending);

  const BridgeFunctions bridge_;
  const std::function<void()> after_start_;
  const std::chrono::milliseconds previous_wait_;
  // Serialises Shutdown, which joins the threads.
  std::mutex shutdown_mutex_;
  mutable std::mutex mutex_;
  // Tells the Python thread of work and of the shutdown.
  std::condition_variable work_;
  // Tells the timer of a new running call and of the shutdown.
  std::condition_variable timer_;
  // Tells waiters that the Python thread has finished.
  std::condition_variable finished_signal_;
  using QueueEntry = std::pair<bridge::CallId, QueuedCall>;
  RingQueue<QueueEntry> queue_;
  std::optional<Running> running_;
  bool stopping_ = false;
  // The Python thread answers nothing more and touches nothing after its
  // current bridge call: the process is ending around it.
  bool abandoned_ = false;
  bool finished_ = false;
  // Whether the Python thread has something to do: a queued call, or the
  // shutdown. Written with mutex_ held (NoteWork); read without it by the
  // Python thread's spin, which then still checks under mutex_.
  std::atomic<bool> has_work_{false};
  // The Python thread is inside a bridge call (start, run or finalize).
  bool in_bridge_ = false;
  // The replies the Python thread hands over while calls wait; its own
  // (Abandon: any thread).
  ReplySender replies_;
  std::thread python_thread_;
  std::thread timer_thread_;
  std::thread::id python_thread_id_;
};

}  // namespace korvel

#endif  // PLUGIN_PYTHON_THREAD_H_
