#ifndef PYTHON_BRIDGE_PYTHON_BRIDGE_H_
#define PYTHON_BRIDGE_PYTHON_BRIDGE_H_

// The embedded Python bridge: one CPython interpreter for the whole process,
// and the invocation of an algorithm script's `process` function in it.
//
// All texts are UTF-8 byte strings. Both functions are meant to be called from
// one thread at a time (a host's platform thread); neither throws.

#include <string>

namespace korvel {

// Starts the process's interpreter on first success and puts four entries made
// from `pythonFolder` at the front of `sys.path`: the folder's Scripts,
// Lib/site-packages, Lib and the folder itself. Later calls return true at
// once. On failure returns false, replaces `error` with the reason, writes
// "Python init failed: <reason>" to standard error, and leaves nothing
// started, so that the next call tries again from the beginning.
bool EnsurePythonReady(const std::string& pythonFolder, std::string& error);

// Runs algorithmFolder/algorithmName/scriptName: loads that file as a module
// (once per file; later calls reuse the module and its state) with the
// script's folder and the algorithm's .venv on `sys.path`, calls its
// `process` with `input`, and returns the `str` (as UTF-8), `bytes` or
// `bytearray` it returns. Any failure comes back as its message instead, and
// is written to standard error as "Python call failed: <message>".
// EnsurePythonReady must have returned true before.
std::string RunPythonScript(const std::string& algorithmName,
                            const std::string& scriptName,
                            const std::string& input,
                            const std::string& algorithmFolder);

}  // namespace korvel

#endif  // PYTHON_BRIDGE_PYTHON_BRIDGE_H_
