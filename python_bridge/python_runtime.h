#ifndef PYTHON_BRIDGE_PYTHON_RUNTIME_H_
#define PYTHON_BRIDGE_PYTHON_RUNTIME_H_

// What the script invocation needs of the interpreter that Start started.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <thread>

#include "python_bridge/python_bridge.h"

namespace korvel::internal {

class AlgorithmSearchPath;
class ScriptModules;

// Puts the four entries of the runtime folder `python_folder` in front of
// the current interpreter's sys.path, as Start describes. With that
// interpreter's GIL held; throws pybind11::error_already_set or PathError.
void PrependRuntimeFolder(const std::string& python_folder);

// Whether Start has succeeded and Finalize has not run since.
bool IsPythonReady();

// The module cache of the running interpreter. Only while IsPythonReady(),
// with the GIL held.
ScriptModules& RunningScriptModules();

// The algorithm folders on the running interpreter's sys.path. Only while
// IsPythonReady(), with the GIL held. Throws pybind11::error_already_set when
// its finder cannot be set up (then the next request tries again).
AlgorithmSearchPath& RunningSearchPath();

// The event state of the running interpreter's calls (call_events.h). Only
// while IsPythonReady(), with the GIL held.
struct CallEventState;
CallEventState& RunningCallEvents();

// The running interpreter's sys.path as it is now (a script may have
// replaced it). Raises pybind11::error_already_set when there is none. Only
// while IsPythonReady(), with the GIL held.
pybind11::object SearchPath();

// Holds the GIL for its life. On the thread that started the interpreter,
// which holds no GIL now, through the plain C API with the thread state that
// Start released (no lookup of the thread's state, as pybind11's guard
// makes); on any other thread, or when the thread holds it already, through
// pybind11's guard. Only while IsPythonReady(). Throws nothing.
class PythonThreadGil {
 public:
  PythonThreadGil();
  ~PythonThreadGil();
  PythonThreadGil(const PythonThreadGil&) = delete;
  PythonThreadGil& operator=(const PythonThreadGil&) = delete;

 private:
  PyThreadState* restored_ = nullptr;
  std::optional<pybind11::gil_scoped_acquire> other_;
};

// Marks call `id` as the one running, so that Interrupt reaches it. Returns
// the interruption's message instead when it was interrupted before it
// began. Python thread, before it takes the GIL for the call.
std::optional<std::string> BeginCall(bridge::CallId id);

// Marks that no call runs. Returns the interruption's message when Interrupt
// named the call that ended (its result is then void). Python thread, with
// or without the GIL.
std::optional<std::string> EndCall(bridge::CallId id);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_PYTHON_RUNTIME_H_
