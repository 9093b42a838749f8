#ifndef PYTHON_BRIDGE_ISOLATED_START_H_
#define PYTHON_BRIDGE_ISOLATED_START_H_

// The interpreter's start-up from CPython's isolated configuration: it is
// the app's own, whatever the user's environment and the working folder.
// bridge::Start starts korvel's interpreter this way.

// CPython through pybind11's wrapper, which hides _DEBUG from it: an MSVC
// Debug build then still compiles against, and links, the release runtime.
#include <pybind11/conduit/wrap_include_python_h.h>

#include <filesystem>

namespace korvel::internal {

// CPython's isolated configuration as korvel starts it: no environment
// variables (PYTHONPATH, PYTHONHOME, ...), no registry entries of installed
// CPythons, no user site-packages, no working folder or program folder on
// sys.path, no signal handlers (the host owns its signals), no command line,
// no bytecode written (sys.dont_write_bytecode); and UTF-8 mode: file names,
// open()'s default encoding and the standard streams are UTF-8 whatever the
// locale or the ANSI code page. The first IsolatedConfig of a runtime
// pre-initialises it so; a later one, until the interpreter's end, finds it
// pre-initialised and keeps that.
// `home` is the runtime's folder for a full installation; empty for the
// embeddable package, whose ._pth beside the loaded library then names the
// search path (a home would disable it). Paths reach CPython as wide text on
// Windows, never through a code page. Needs no GIL; throws
// std::runtime_error with CPython's reason when a setting is refused.
class IsolatedConfig {
 public:
  explicit IsolatedConfig(const std::filesystem::path& home);
  ~IsolatedConfig();

  IsolatedConfig(const IsolatedConfig&) = delete;
  IsolatedConfig& operator=(const IsolatedConfig&) = delete;

  PyConfig* get() { return &config_; }

 private:
  PyConfig config_;
};

// The home to give IsolatedConfig for the CPython runtime this process has
// loaded. On POSIX the folder above the loaded libpython's lib folder when
// that holds the runtime's standard library (lib/python3.13/os.py): CPython's
// own search starts from the executable, which is the app's, not Python's.
// Empty when no such folder is found, and always on Windows, where CPython
// finds its runtime from the loaded python313.dll itself (the ._pth beside
// it, else Lib\os.py beside it). Any thread, no GIL needed; throws nothing.
std::filesystem::path LoadedRuntimeHome();

// Starts the interpreter from IsolatedConfig(home), then gives it standard
// streams (ReplaceMissingStandardStreams). The calling thread holds the GIL
// afterwards. Throws std::runtime_error with CPython's reason when it cannot
// start; nothing is left started then.
void StartIsolatedInterpreter(const std::filesystem::path& home);

// Replaces sys.stdout and sys.stderr (and their __stdout__ / __stderr__
// twins) where they are None, as in an app started without a console, by
// text streams that accept and discard everything written. Needs the GIL;
// throws std::runtime_error when the streams cannot be made.
void ReplaceMissingStandardStreams();

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_ISOLATED_START_H_
