#ifndef PYTHON_BRIDGE_INVOKE_RUNNER_H_
#define PYTHON_BRIDGE_INVOKE_RUNNER_H_

// One structured call of a script's `process` in a given interpreter: the
// process's main one (bridge::Invoke) or an algorithm's own
// (sub_interpreters).

#include "python_bridge/python_invoke.h"
#include "python_bridge/script_runner.h"

namespace korvel::internal {

// bridge::Invoke's work, in the interpreter of `parts`, whose GIL the calling
// thread holds (and keeps) throughout, finding its sites in `sites` (that
// interpreter's): the same loading, conversions, failures and codes, but
// without the interruption's bookkeeping and the log line, which are the
// caller's. Throws nothing.
bridge::InvokeOutcome InvokeHoldingGil(ScriptSites& sites,
                                       const InterpreterParts& parts,
                                       const bridge::InvokeCall& call);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_INVOKE_RUNNER_H_
