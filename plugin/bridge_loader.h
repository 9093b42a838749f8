#ifndef PLUGIN_BRIDGE_LOADER_H_
#define PLUGIN_BRIDGE_LOADER_H_

// The bridge as the plugin reaches it: the bridge library (korvel_bridge),
// loaded by full path from the plugin library's own folder at the first
// start, after the CPython runtime it imports has been found and loaded by
// full path (runtime_loader.h). Until then the plugin imports nothing of
// Python, so that an app whose runtime is missing or broken still starts
// and gets "PY_INIT_FAILED" for its calls.

#include <filesystem>

#include "plugin/interpreter_lanes.h"
#include "plugin/python_thread.h"
#include "python_bridge/python_invoke.h"

namespace korvel {

// The bridge's functions for the Python thread. `start` loads the runtime
// and the bridge library the first time it succeeds in doing so, and then
// starts the interpreter. Its python_folder is taken as RuntimeFolder takes
// it (a relative folder against the executable's, never the working folder)
// for the runtime and for the interpreter's search path alike. A failure to
// load is kStartUpFailure naming what was not found where (also written to
// standard error as "Python init failed: <message>"), and the next start
// tries again. The runtime and the bridge, once loaded, stay for the
// process: later starts use them whatever their python_folder. `interrupt`
// and `caller_holds_gil` do nothing and say false while no bridge is
// loaded. None throws.
const BridgeFunctions& LoadedBridge();

// The loaded bridge's Invoke (python_invoke.h), with its outcome copied;
// kFailure "INTERNAL_ERROR" when no bridge is loaded. Python thread, once
// `start` has succeeded. Throws nothing.
bridge::InvokeOutcome InvokeLoaded(const bridge::InvokeCall& call,
                                   bridge::CallId id);

// The bridge's functions for the interpreters of an algorithm's own, over
// the bridge library that `start` of LoadedBridge loaded (with a
// python_folder taken as it takes it); without one, `create` fails with
// kStartUpFailure and the others do nothing. None throws.
const LaneBridgeFunctions& LoadedLaneBridge();

// The bridge library's file name on this platform.
std::filesystem::path BridgeLibraryName();

}  // namespace korvel

#endif  // PLUGIN_BRIDGE_LOADER_H_
