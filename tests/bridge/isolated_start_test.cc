// The isolated start-up, in a process of its own for each way a host may be
// started (see tests/bridge/CMakeLists.txt). Its standard streams may be
// closed, so it writes what it finds to a report file instead.
//
//   isolated_start_test <home|-> <prefix> <report> <streams: open|closed>
//
// "-" starts without a home (the embeddable package's ._pth decides);
// <prefix> is where sys.prefix and the standard library must then be.

#include <Python.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "python_bridge/isolated_start.h"

namespace korvel_test {
namespace {

// Each problem found is a line of `problems`; none means the start-up is
// the app's own.
constexpr char kChecks[] = R"py(
import csv, os, sys

problems = []
def expect(condition, what):
    if not condition:
        problems.append(what)

home = os.path.realpath(HOME)
expect(sys.flags.isolated == 1, f"not isolated: {sys.flags}")
expect(sys.flags.ignore_environment == 1, "the environment is honoured")
expect(sys.flags.no_user_site == 1, "user site-packages are on")
expect(sys.flags.safe_path, "the script folder may go on sys.path")
expect(os.path.realpath(sys.prefix) == home, f"sys.prefix is {sys.prefix}, not {home}")
for entry in sys.path:
    expect(entry not in ("", ".", os.getcwd()), f"the working folder is on sys.path: {entry!r}")
    expect("garbage" not in entry, f"an environment entry is on sys.path: {entry!r}")
expect(os.path.realpath(csv.__file__).startswith(home + os.sep),
       f"csv came from {csv.__file__}, not from {home}")
# UTF-8 mode, though this program never called setlocale.
expect(sys.flags.utf8_mode == 1, "UTF-8 mode is off")
expect(sys.getfilesystemencoding() == "utf-8", f"file names are {sys.getfilesystemencoding()}")
with open(os.devnull, "w") as devnull:
    expect(devnull.encoding == "utf-8", f"open() writes {devnull.encoding} by default")
for name in ("stdout", "stderr", "__stdout__", "__stderr__"):
    expect(getattr(sys, name) is not None, f"sys.{name} is None")
    expect(getattr(getattr(sys, name), "encoding", None) == "utf-8",
           f"sys.{name} writes {getattr(getattr(sys, name), 'encoding', None)}")
try:
    print("printed by a script")
    sys.stdout.write("written to stdout\n")
    sys.stderr.write("written to stderr\n")
    sys.stdout.flush()
    sys.stderr.flush()
except Exception as error:
    problems.append(f"writing failed: {error!r}")
if STREAMS == "closed":
    expect(getattr(sys.stdout, "name", None) == os.devnull, f"sys.stdout is {sys.stdout!r}")
else:
    expect(getattr(sys.stdout, "name", None) == "<stdout>", f"sys.stdout was replaced: {sys.stdout!r}")
)py";

// Runs the checks; the result is the exit status of main.
int Run(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string home = std::string(argv[1]) == "-" ? "" : argv[1];
  const std::string prefix = argv[2];
  std::ofstream report(argv[3]);
  const std::string streams = argv[4];
  try {
    // ASCII in these tests: a narrow path is the same text on every platform.
    korvel::internal::StartIsolatedInterpreter(std::filesystem::path(home));
  } catch (const std::exception& e) {
    report << "start-up failed: " << e.what() << "\n";
    return 1;
  }
  // The host's signals are the host's: CPython installed no handler. (A
  // script that imports the signal module still installs its SIGINT
  // handler: CPython's module does that whatever the configuration.)
  int status = 0;
#if !defined(_WIN32)
  for (int signal_number : {SIGINT, SIGPIPE, SIGXFSZ}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0 ||
        action.sa_handler != SIG_DFL) {
      report << "a handler for signal " << signal_number << " was installed\n";
      status = 1;
    }
  }
#endif
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* home_text = PyUnicode_DecodeFSDefault(prefix.c_str());
  PyObject* streams_text = PyUnicode_FromString(streams.c_str());
  PyDict_SetItemString(globals, "HOME", home_text);
  PyDict_SetItemString(globals, "STREAMS", streams_text);
  Py_XDECREF(home_text);
  Py_XDECREF(streams_text);
  PyObject* result = PyRun_String(kChecks, Py_file_input, globals, globals);
  if (result == nullptr) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* text = error != nullptr ? PyObject_Str(error) : nullptr;
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    report << "the checks raised: " << (utf8 != nullptr ? utf8 : "?") << "\n";
    Py_XDECREF(text);
    Py_XDECREF(error);
    status = 1;
  } else {
    PyObject* problems = PyDict_GetItemString(globals, "problems");
    const Py_ssize_t count = problems != nullptr ? PyList_Size(problems) : -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      report << PyUnicode_AsUTF8(PyList_GetItem(problems, i)) << "\n";
    }
    if (count != 0) status = 1;
  }
  Py_XDECREF(result);
  Py_DECREF(globals);
  if (Py_FinalizeEx() != 0) {
    report << "finalisation failed\n";
    status = 1;
  }
  if (status == 0) report << "isolated\n";
  return status;
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) { return korvel_test::Run(argc, argv); }
