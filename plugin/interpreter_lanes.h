#ifndef PLUGIN_INTERPRETER_LANES_H_
#define PLUGIN_INTERPRETER_LANES_H_

// The lanes of the calls with "interpreter": "own": each algorithm (its
// algorithm folder and name) gets an interpreter of its own, with its own
// GIL, on a lane of its own: a PythonThread (queue, timer, cancel and
// shutdown as the main one's) whose bridge functions are bound to that
// interpreter. Calls of one algorithm keep their order; calls of different
// algorithms, and those of the main interpreter's queue, run at the same
// time. Nothing here includes CPython.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/python_thread.h"
#include "python_bridge/python_invoke.h"

namespace korvel {

// The bridge's functions for an interpreter of an algorithm's own
// (python_bridge/sub_interpreters.h), its handle as `void*`: `create`, `run`,
// `end` and `invoke` on the lane's thread, `interrupt` from any thread. None
// throws.
struct LaneBridgeFunctions {
  void* (*create)(const std::string& python_folder, bridge::Outcome& outcome);
  bridge::Outcome (*run)(void* interpreter, const bridge::Call& call,
                         bridge::CallId id);
  void (*interrupt)(void* interpreter, bridge::CallId id,
                    const std::string& reason);
  void (*end)(void* interpreter);
  bridge::InvokeOutcome (*invoke)(void* interpreter,
                                  const bridge::InvokeCall& call,
                                  bridge::CallId id) = nullptr;
};

// Makes sure the main interpreter runs, started with `python_folder` when it
// does not: an own interpreter needs it. Returns kOutput when it runs, else
// the outcome to answer (kStartUpFailure). Called on a lane's thread; may
// wait for the main Python thread. Throws nothing.
using MainStarter =
    std::function<bridge::Outcome(const std::string& python_folder)>;

// The default bound on live lanes, and the environment variable that sets
// another (a whole number above 0), read when the lanes of an engine session
// are made.
inline constexpr char kMaxLanesVariable[] = "KORVEL_MAX_LANES";
size_t MaxLanesSetting();

class InterpreterLanes : public std::enable_shared_from_this<InterpreterLanes> {
 public:
  // At most `max_lanes` lanes live at once. `main_bridge` gives the lanes'
  // caller_holds_gil. Throws std::bad_alloc or std::system_error.
  InterpreterLanes(const BridgeFunctions& main_bridge,
                   const LaneBridgeFunctions& lane_bridge, MainStarter starter,
                   size_t max_lanes);
  ~InterpreterLanes();
  InterpreterLanes(const InterpreterLanes&) = delete;
  InterpreterLanes& operator=(const InterpreterLanes&) = delete;

  // Queues `call` on the lane of `algorithm` (a key made of its folder and
  // name), made at its first call. With `max_lanes` lanes live, a call of a
  // new algorithm waits until a lane is idle (none of its calls unanswered):
  // that lane's interpreter is then ended and the lane made anew for the
  // waiting algorithm, whose calls follow in their order. After Shutdown
  // the call is answered kCancelled at once. A call's own run gets the
  // lane's functions, bound to its interpreter. Any thread; throws
  // std::bad_alloc or std::system_error only (the call is then unanswered).
  void Queue(const std::string& algorithm, QueuedCall call);

  // PythonThread::Cancel across every lane and the calls waiting for one.
  size_t Cancel(CallOwner owner, const char* text);
  // PythonThread::CancelCall for the one call of `owner` numbered `dart_id`,
  // on whichever lane it is or among the calls waiting for one: 1 when it
  // answered it, else 0. Any thread.
  size_t CancelCall(CallOwner owner, DartCallId dart_id);

  // Answers every waiting call kCancelled and shuts every lane down at once:
  // each running call is interrupted and each interpreter ended on its own
  // lane's thread. Waits until `deadline` at most; returns whether every
  // lane ended within it (else the main interpreter must not be finalised:
  // an own interpreter still runs). Idempotent. Any thread but a lane's.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // ShutdownIfSafe on every lane, for clean-up at exit; returns whether
  // every lane has finished. Never waits on a lock another thread holds.
  bool ShutdownIfSafe(std::chrono::milliseconds bound);

  // Whether a lane was ever made.
  bool used() const;

 private:
  struct Lane;
  struct Waiting {
    std::string algorithm;
    QueuedCall call;
  };

  // A new lane for `algorithm`. mutex_ held.
  std::shared_ptr<Lane> MakeLane(const std::string& algorithm);
  // Queues `call` on `lane`, counting it until it is answered. Without
  // mutex_.
  void QueueOnLane(const std::shared_ptr<Lane>& lane, QueuedCall call);
  // Ends idle lanes for the algorithms that wait for one; holds `self`.
  void ManagerMain(std::shared_ptr<InterpreterLanes> self);
  // Starts the manager unless it runs. mutex_ held.
  void StartManager();

  const BridgeFunctions main_bridge_;
  const LaneBridgeFunctions lane_bridge_;
  const MainStarter starter_;
  const size_t max_lanes_;

  mutable std::mutex mutex_;
  // Wakes the manager: a lane went idle, a call waits, or the shutdown.
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::vector<Waiting> waiting_;
  // A lane the manager is ending, for Shutdown to wait for too.
  std::shared_ptr<Lane> retiring_;
  bool used_ = false;
  bool stopping_ = false;
  bool manager_done_ = false;
  std::condition_variable manager_finished_;
  std::thread manager_;
  // The order in which lanes were last given a call, for the choice of the
  // lane to end.
  unsigned long long last_use_ = 0;
};

}  // namespace korvel

#endif  // PLUGIN_INTERPRETER_LANES_H_
