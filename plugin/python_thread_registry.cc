#include "plugin/python_thread_registry.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace korvel {

PythonThreadRegistry& PythonThreadRegistry::Get() {
  static PythonThreadRegistry* const registry = new PythonThreadRegistry();
  return *registry;
}

CallOwner PythonThreadRegistry::AddPlugin() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_plugins_;
  return ++last_owner_;
}

void PythonThreadRegistry::RemovePlugin(CallOwner owner) {
  std::shared_ptr<PythonThread> thread;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_plugins_ > 0) --live_plugins_;
    thread = current_;
    last = live_plugins_ == 0;
    if (last && current_) {
      previous_ = std::move(current_);
      current_.reset();
    }
  }
  if (!thread) return;
  thread->Cancel(owner, kShutdownMessage);
  if (last) thread->Shutdown(kShutdownWait);
}

std::shared_ptr<PythonThread> PythonThreadRegistry::ForCalls(
    const BridgeFunctions& bridge) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!current_) {
    current_ = PythonThread::Start(bridge, previous_, [] {
      // After the interpreter's start: pybind11's statics, made then, are
      // destroyed only after this clean-up has run.
      static std::atomic<bool> registered{false};
      if (!registered.exchange(true))
        std::atexit(&PythonThreadRegistry::AtExit);
    });
    previous_.reset();
  }
  return current_;
}

size_t PythonThreadRegistry::Cancel(CallOwner owner) {
  std::shared_ptr<PythonThread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = current_;
  }
  return thread ? thread->Cancel(owner) : 0;
}

size_t PythonThreadRegistry::CancelCall(CallOwner owner, DartCallId dart_id) {
  std::shared_ptr<PythonThread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = current_;
  }
  return thread ? thread->CancelCall(owner, dart_id) : 0;
}

void PythonThreadRegistry::AtExit() {
  PythonThreadRegistry& registry = Get();
  std::shared_ptr<PythonThread> thread;
  {
    // Never waits: the thread that holds it may be gone.
    std::unique_lock<std::mutex> lock(registry.mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    thread = registry.current_ ? registry.current_ : registry.previous_;
  }
  if (thread) thread->ShutdownIfSafe(kShutdownWait);
}

}  // namespace korvel
