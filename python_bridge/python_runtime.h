#ifndef PYTHON_BRIDGE_PYTHON_RUNTIME_H_
#define PYTHON_BRIDGE_PYTHON_RUNTIME_H_

// What the script invocation needs of the interpreter that EnsurePythonReady
// started.

#include <pybind11/pybind11.h>

namespace korvel::internal {

class ScriptModules;

// Whether EnsurePythonReady has succeeded in this process.
bool IsPythonReady();

// The module cache of the running interpreter. Only while IsPythonReady(),
// with the GIL held.
ScriptModules& RunningScriptModules();

// The running interpreter's sys.path as it is now (a script may have
// replaced it). Raises pybind11::error_already_set when there is none. Only
// while IsPythonReady(), with the GIL held.
pybind11::object SearchPath();

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_PYTHON_RUNTIME_H_
