#ifndef PLUGIN_PYTHON_THREAD_REGISTRY_H_
#define PLUGIN_PYTHON_THREAD_REGISTRY_H_

// The process's one PythonThread and the plugin instances that share it: it
// is started by the first "pythonCall" of any instance and shut down when the
// last live instance goes, so that a later registration starts afresh.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "plugin/interpreter_lanes.h"
#include "plugin/python_thread.h"

namespace korvel {

class PythonThreadRegistry {
 public:
  // What the lanes of one session know of its main interpreter's start.
  struct MainStart;

  // The process's registry. Never destroyed, so that clean-up at exit finds
  // it whatever else has been destroyed by then.
  static PythonThreadRegistry& Get();

  // A new live plugin instance; returns the owner number of its calls.
  // Platform thread. Throws nothing.
  CallOwner AddPlugin();

  // The end of a plugin instance: its queued and running calls are answered
  // kCancelled before this returns; for the last live instance the Python
  // thread is shut down, waiting for the interpreter's finalisation at most
  // kShutdownWait. When an own interpreter does not end within that bound,
  // the main interpreter and its Python thread stay, unfinalised, for the
  // next session (KeepMainForNextSession). Platform thread. Throws nothing.
  void RemovePlugin(CallOwner owner);

  // The PythonThread for calls, started with `bridge` at the first request
  // after the registry's start or the last shutdown. Platform thread. Throws
  // std::system_error when the threads cannot start.
  std::shared_ptr<PythonThread> ForCalls(const BridgeFunctions& bridge);

  // The lanes of the calls with an interpreter of their own, made with
  // `lane_bridge` at the first request after the registry's start or the
  // last shutdown, beside the PythonThread of ForCalls(bridge), whose
  // interpreter they start when it does not run yet. Platform thread.
  // Throws std::system_error or std::bad_alloc.
  std::shared_ptr<InterpreterLanes> LanesForCalls(
      const BridgeFunctions& bridge, const LaneBridgeFunctions& lane_bridge);

  // Cancel on the current PythonThread and its lanes; 0 when there is none.
  size_t Cancel(CallOwner owner);
  // CancelCall on the current PythonThread and then its lanes; 0 when
  // neither has the call.
  size_t CancelCall(CallOwner owner, DartCallId dart_id);

 private:
  PythonThreadRegistry() = default;

  // When an own interpreter did not end at the shutdown (a thread of its
  // script runs on), the main interpreter cannot be finalised, and no other
  // thread can take it over: CPython runs the main interpreter's pending
  // calls, which interrupt its calls, only on the thread that started it.
  // So `thread` (previous_ since the session's end, not shut down) stays
  // running, idle, as current_ for the next session, unless a session began
  // meanwhile. Returns whether it stays. Throws nothing.
  bool KeepMainForNextSession(
      const std::shared_ptr<PythonThread>& thread,
      const std::shared_ptr<MainStart>& main_start,
      const std::shared_ptr<std::atomic<bool>>& keep_main);

  // Registered with std::atexit once the interpreter has first started: at
  // exit or unload, ShutdownIfSafe on the current PythonThread.
  static void AtExit();

  std::mutex mutex_;
  CallOwner last_owner_ = 0;
  size_t live_plugins_ = 0;
  std::shared_ptr<PythonThread> current_;
  // The last one shut down, which a new one waits for.
  std::shared_ptr<PythonThread> previous_;

  // Whether the main interpreter of current_ has started, for the lanes
  // that wait for it.
  std::shared_ptr<MainStart> main_start_;
  std::shared_ptr<InterpreterLanes> lanes_;
  // Set when a lane's interpreter did not end at the shutdown: the main
  // interpreter, whose runtime it still uses, is then not finalised.
  std::shared_ptr<std::atomic<bool>> keep_main_;
};

}  // namespace korvel

#endif  // PLUGIN_PYTHON_THREAD_REGISTRY_H_
