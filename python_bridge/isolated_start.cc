#include "python_bridge/isolated_start.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvel::internal {
namespace {

constexpr char kStreamsFileName[] = "<korvel standard streams>";
// Text streams on the null device: writes succeed and go nowhere, and the
// stream answers what code asks of a file (encoding, fileno, flush).
constexpr char kStreamsSource[] = R"py(
import os as _os
import sys as _sys

for _name in ("stdout", "stderr"):
    if getattr(_sys, _name) is None:
        _stream = open(_os.devnull, "w", encoding="utf-8", errors="backslashreplace")
        setattr(_sys, _name, _stream)
        if getattr(_sys, f"__{_name}__", None) is None:
            setattr(_sys, f"__{_name}__", _stream)
)py";

constexpr char kConfigRefused[] = "Python configuration refused: ";
constexpr char kStartFailed[] = "Python could not start: ";
constexpr char kStreamsFailed[] = "Python's standard streams could not be made";

std::string Reason(const PyStatus& status) {
  std::string reason;
  if (status.func != nullptr) reason = std::string(status.func) + ": ";
  reason += status.err_msg != nullptr ? status.err_msg : "no reason given";
  if (PyStatus_IsExit(status)) {
    reason += " (exit " + std::to_string(status.exitcode) + ")";
  }
  return reason;
}

void Check(const PyStatus& status, const char* what) {
  if (PyStatus_Exception(status)) {
    throw std::runtime_error(what + Reason(status));
  }
}

#if !defined(_WIN32)
// Whether `home` holds the standard library of this CPython version.
bool HoldsStandardLibrary(const std::filesystem::path& home) {
  std::error_code ignored;
  const std::string version = "python" + std::to_string(PY_MAJOR_VERSION) +
                              "." + std::to_string(PY_MINOR_VERSION);
  return std::filesystem::is_regular_file(home / "lib" / version / "os.py",
                                          ignored);
}
#endif

// CPython's pre-initialisation, before any path is decoded: the isolated
// preset with UTF-8 mode on. File names, open()'s default encoding and the
// standard streams are then UTF-8 whatever the locale (a host that never
// called setlocale has the C locale, whose encoding is ASCII) or the
// Windows ANSI code page.
void PreInitialize() {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
#if defined(KORVEL_HONOUR_PYTHONMALLOC)
  // Sanitizer and fuzzing builds only: PYTHONMALLOC=malloc puts every Python
  // object into the sanitizer's heap, where leaks and early frees show. The
  // isolated configuration ignores it with the rest of the environment, so
  // the memory allocator is set here, before anything of Python is allocated.
  const char* wanted = std::getenv("PYTHONMALLOC");
  if (wanted != nullptr && std::string(wanted) == "malloc") {
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  }
#endif
  Check(Py_PreInitialize(&preconfig), kConfigRefused);
}

}  // namespace

std::filesystem::path LoadedRuntimeHome() {
#if defined(_WIN32)
  return {};
#else
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  try {
    // The library as it was loaded (the runtime's own lib folder), then
    // where its links lead (a runtime that links a system's libpython).
    std::error_code ignored;
    const std::filesystem::path loaded =
        std::filesystem::absolute(info.dli_fname, ignored).lexically_normal();
    for (const std::filesystem::path& library :
         {loaded, std::filesystem::canonical(loaded, ignored)}) {
      if (library.empty()) continue;
      const std::filesystem::path home = library.parent_path().parent_path();
      if (HoldsStandardLibrary(home)) return home;
    }
  } catch (const std::exception&) {
    // Memory exhausted: CPython's own search decides.
  }
  return {};
#endif
}

IsolatedConfig::IsolatedConfig(const std::filesystem::path& home) {
  PreInitialize();
  PyConfig_InitIsolatedConfig(&config_);
  // The isolated preset has these already; stated, since they are the point.
  config_.use_environment = 0;
  config_.user_site_directory = 0;
  config_.safe_path = 1;
  config_.install_signal_handlers = 0;
  config_.parse_argv = 0;
  // No bytecode written: an installed app's folder is read-only or must stay
  // as installed, and its install step compiled what it ships. (A pycache
  // prefix outside would hide that bytecode: CPython then reads bytecode only
  // there.)
  config_.write_bytecode = 0;
  try {
    if (!home.empty()) {
#if defined(_WIN32)
      Check(PyConfig_SetString(&config_, &config_.home, home.c_str()),
            kConfigRefused);
#else
      // A POSIX path is bytes; CPython decodes them as it decodes all paths.
      Check(PyConfig_SetBytesString(&config_, &config_.home, home.c_str()),
            kConfigRefused);
#endif
    }
  } catch (...) {
    PyConfig_Clear(&config_);
    throw;
  }
}

IsolatedConfig::~IsolatedConfig() { PyConfig_Clear(&config_); }

void StartIsolatedInterpreter(const std::filesystem::path& home) {
  IsolatedConfig config(home);
  Check(Py_InitializeFromConfig(config.get()), kStartFailed);
  try {
    ReplaceMissingStandardStreams();
  } catch (...) {
    Py_FinalizeEx();
    throw;
  }
}

void ReplaceMissingStandardStreams() {
  PyObject* code =
      Py_CompileString(kStreamsSource, kStreamsFileName, Py_file_input);
  PyObject* globals = code != nullptr ? PyDict_New() : nullptr;
  PyObject* result = nullptr;
  if (globals != nullptr && PyDict_SetItemString(globals, "__builtins__",
                                                 PyEval_GetBuiltins()) == 0) {
    result = PyEval_EvalCode(code, globals, globals);
  }
  const bool made = result != nullptr;
  Py_XDECREF(result);
  Py_XDECREF(globals);
  Py_XDECREF(code);
  if (!made) {
    // The error cannot be shown: stderr may be the stream that is missing.
    PyErr_Clear();
    throw std::runtime_error(kStreamsFailed);
  }
}

}  // namespace korvel::internal
