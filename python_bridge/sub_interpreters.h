#ifndef PYTHON_BRIDGE_SUB_INTERPRETERS_H_
#define PYTHON_BRIDGE_SUB_INTERPRETERS_H_

// Interpreters of an algorithm's own: CPython subinterpreters with a GIL of
// their own, each served by one thread (its "lane"), so that the calls of
// different algorithms run at the same time. Beside the process's main
// interpreter (python_bridge.h), which must run first: they share its
// runtime, its start-up configuration (no environment, no working folder,
// UTF-8) and the runtime folder's entries on sys.path, and nothing else:
// each has its own sys.modules, sys.path and module state. Only plain data
// crosses: texts and encoded values in and out. No function throws.

#include <string>

#include "python_bridge/python_bridge.h"
#include "python_bridge/python_invoke.h"

namespace korvel::bridge {

// Names one interpreter of an algorithm's own. Owned by the bridge from
// NewSubInterpreter to EndSubInterpreter; a handle that was ended (or never
// made) names none, and the functions given it do nothing.
struct SubInterpreter;

// Makes an interpreter of the calling thread's own (its lane), with its own
// GIL, an extension module that does not support subinterpreters refused at
// its import, and the four entries of `python_folder` in front of sys.path
// as Start puts them. The calling thread must hold no Python thread state
// (a fresh thread) and must be the one that runs and ends it. Start must
// have succeeded on the Python thread before. Returns null when it cannot,
// with `outcome` kStartUpFailure and the reason (also written to standard
// error as "Python init failed: <reason>"); else `outcome` kOutput. Returns
// with its GIL released.
SubInterpreter* NewSubInterpreter(const std::string& python_folder,
                                  Outcome& outcome);

// Run, in `interpreter`: the same loading of the script as a module of that
// interpreter, the same `process`, the same failures and interruptions. A
// failed import of an extension module that does not support
// subinterpreters says so, naming the module, and to call the algorithm in
// the shared interpreter; the interpreter serves later calls as before.
// The interpreter's lane thread.
Outcome RunInSubInterpreter(SubInterpreter* interpreter, const Call& call,
                            CallId id);

// Invoke, in `interpreter`: the same loading of the script as
// RunInSubInterpreter, the same conversions, failures with their codes and
// details, and interruptions as bridge::Invoke; a failed import of an
// extension module that does not support subinterpreters says so in the
// text, as there. The interpreter's lane thread.
InvokeOutcome InvokeInSubInterpreter(SubInterpreter* interpreter,
                                     const InvokeCall& call, CallId id);

// Interrupt, for the calls of `interpreter`: its running call (named by
// `id`) gets korvel.Interrupted at its next Python instruction in the lane
// thread, raised by a thread of the interpreter's own that waits for its
// GIL, so the caller waits for nothing; one not begun yet ends at once. Any
// thread; needs no GIL.
void InterruptSubInterpreter(SubInterpreter* interpreter, CallId id,
                             const std::string& reason);

// Ends `interpreter` (Py_EndInterpreter): joins the non-daemon threads of its
// scripts and runs their atexit handlers, so it returns when they have ended.
// The interpreter's lane thread, with no call of it running; the main
// interpreter must still run.
void EndSubInterpreter(SubInterpreter* interpreter);

}  // namespace korvel::bridge

#endif  // PYTHON_BRIDGE_SUB_INTERPRETERS_H_
