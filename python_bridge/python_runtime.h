#ifndef PYTHON_BRIDGE_PYTHON_RUNTIME_H_
#define PYTHON_BRIDGE_PYTHON_RUNTIME_H_

// What the script invocation needs of the interpreter that EnsurePythonReady
// started.

namespace korvel::internal {

class ScriptModules;

// Whether EnsurePythonReady has succeeded in this process.
bool IsPythonReady();

// The module cache of the running interpreter. Only while IsPythonReady(),
// with the GIL held.
ScriptModules& RunningScriptModules();

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_PYTHON_RUNTIME_H_
