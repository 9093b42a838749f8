#ifndef PYTHON_BRIDGE_SCRIPT_RUNNER_H_
#define PYTHON_BRIDGE_SCRIPT_RUNNER_H_

// One call of an algorithm script's `process` in a given interpreter: the
// process's main one (bridge::Run) or an algorithm's own (sub_interpreters).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "python_bridge/python_bridge.h"

namespace korvel::internal {

class AlgorithmSearchPath;
struct CallEventState;
class ScriptModules;
class ScriptSites;

// The paths worked out from a call's texts, kept between calls so that a
// call repeats none of the path work of an earlier one with the same texts.
// One per interpreter: what it remembers of a loaded module belongs to that
// interpreter. Needs no GIL; throws std::bad_alloc.
std::unique_ptr<ScriptSites, void (*)(ScriptSites*)> NewScriptSites();

// What a call needs of the interpreter it runs in. All with its GIL held.
struct InterpreterParts {
  ScriptModules* modules = nullptr;
  AlgorithmSearchPath* search_path = nullptr;
  // sys.path of that interpreter, as a script may have replaced it.
  pybind11::object (*sys_path)() = nullptr;
  // The event state of that interpreter's calls (call_events.h).
  CallEventState* events = nullptr;
};

// Runs `call` as bridge::Run describes, in the interpreter of `parts`, whose
// GIL the calling thread holds (and keeps) throughout. Returns the output,
// or an empty text when call.hooks took it. Throws
// pybind11::error_already_set for a failure of the script (to be worded with
// the GIL still held) and std::exception for one around it.
std::string RunScriptHoldingGil(ScriptSites& sites,
                                const InterpreterParts& parts,
                                const bridge::Call& call);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_SCRIPT_RUNNER_H_
