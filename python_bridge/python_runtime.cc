// The process's one embedded interpreter: its start-up, the entries of the
// Python runtime folder on its search path, and its end.

#include "python_bridge/python_runtime.h"

#include <pybind11/embed.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "python_bridge/python_bridge.h"
#include "python_bridge/python_text.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/text_paths.h"

namespace py = pybind11;

namespace korvel {
namespace {

#if !defined(_WIN32)
// Extension modules on POSIX do not link libpython: they expect its symbols
// to be global in the process. A host that loaded this library with
// RTLD_LOCAL has them local, so make them global before Python starts.
void MakePythonSymbolsGlobal() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) != 0 &&
      info.dli_fname != nullptr) {
    // The handle is kept open on purpose: libpython stays for the process.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  }
}
#endif

// The interpreter this library started, and the objects tied to it. The GIL
// is released between calls (so that threads a script starts keep running)
// and taken back to finalise.
class EmbeddedInterpreter {
 public:
  // Starts the interpreter with pybind11's defaults: the regular preset,
  // signal handlers installed, no program arguments, the program folder (here
  // an empty entry) in front of sys.path. Throws std::runtime_error when it
  // cannot start; the calling thread holds the GIL afterwards.
  EmbeddedInterpreter() { FindSysDict(); }

  ~EmbeddedInterpreter() {
    if (gil_released_) PyGILState_Ensure();
    modules_.reset();
  }

  EmbeddedInterpreter(const EmbeddedInterpreter&) = delete;
  EmbeddedInterpreter& operator=(const EmbeddedInterpreter&) = delete;

  void ReleaseGil() {
    PyEval_SaveThread();
    gil_released_ = true;
  }

  internal::ScriptModules& modules() {
    if (!modules_) modules_ = std::make_unique<internal::ScriptModules>();
    return *modules_;
  }

  // sys.path, looked up on every call since a script may replace it. Found
  // in the sys module's dict with a name made once: PySys_GetObject, which
  // looks in the same dict, makes a str of its name on every call.
  py::object SearchPath() const {
    PyObject* path =
        sys_dict_ ? PyDict_GetItemWithError(sys_dict_.ptr(), path_name_.ptr())
                  : PySys_GetObject("path");
    if (path == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
      }
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(path);
  }

 private:
  // Takes the dict of the sys module that sys.modules holds when it is the
  // interpreter's own, which PySys_GetObject reads: its "path" and "modules"
  // are the interpreter's. Otherwise (or when anything fails) leaves
  // sys_dict_ empty, and SearchPath asks PySys_GetObject. Throws nothing: a
  // Python error must not outlive the interpreter of a failed start.
  void FindSysDict() {
    py::object sys =
        py::reinterpret_steal<py::object>(PyImport_ImportModule("sys"));
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_InternFromString("path"));
    PyObject* dict = sys ? PyModule_GetDict(sys.ptr()) : nullptr;
    if (name && dict != nullptr &&
        PyDict_GetItemWithError(dict, name.ptr()) == PySys_GetObject("path") &&
        PyDict_GetItemString(dict, "modules") == PyImport_GetModuleDict()) {
      path_name_ = std::move(name);
      sys_dict_ = py::reinterpret_borrow<py::object>(dict);
    }
    PyErr_Clear();
  }

  // Declared first, so destroyed last: it finalises the interpreter after
  // the members below have let go of their Python objects.
  py::scoped_interpreter guard_;
  std::unique_ptr<internal::ScriptModules> modules_;
  py::object path_name_;
  py::object sys_dict_;
  bool gil_released_ = false;
};

bool ready = false;
std::unique_ptr<EmbeddedInterpreter> interpreter;

void FinalizeAtExit() { interpreter.reset(); }

bool RegisterFinalizeAtExit() {
  // Finalisation reads pybind11's function-local statics; made before the
  // clean-up is registered, they are destroyed only after it has run.
  pybind11::detail::get_internals_pp_manager();
  pybind11::detail::get_local_internals_pp_manager();
  return std::atexit(&FinalizeAtExit) == 0;
}

// Defined after `interpreter`, so the clean-up runs before the holder's own
// destructor when the library is unloaded.
[[maybe_unused]] const bool at_exit_registered = RegisterFinalizeAtExit();

// Puts the runtime folder's four entries in front of sys.path, so that sys.path
// then begins with Scripts, Lib/site-packages, Lib and the folder itself, in
// the normal form of the script entries. All four are made before any goes
// in: a text that is no path (a NUL in it, say) leaves sys.path alone.
void PrependRuntimeFolder(const std::string& python_folder) {
  const std::filesystem::path folder = NormalPath(PathFromUtf8(python_folder));
  const std::string entries[] = {
      Utf8FromPath(folder),
      Utf8FromPath(folder / "Lib"),
      Utf8FromPath(folder / "Lib" / "site-packages"),
      Utf8FromPath(folder / "Scripts"),
  };
  py::object sys = py::reinterpret_steal<py::object>(
      PyImport_ImportModule("sys"));
  if (!sys) throw py::error_already_set();
  py::object path = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(sys.ptr(), "path"));
  if (!path) throw py::error_already_set();
  if (!PyList_Check(path.ptr())) {
    // Entries then go into a copy that is not stored back.
    path = py::reinterpret_steal<py::object>(PySequence_List(path.ptr()));
    if (!path) throw py::error_already_set();
  }
  for (const std::string& entry : entries) {
    py::str text = internal::DecodeUtf8(entry);
    if (PyList_Insert(path.ptr(), 0, text.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace

bool EnsurePythonReady(const std::string& pythonFolder, std::string& error) {
  if (ready) return true;
  std::string failure;
  try {
    if (!interpreter) {
#if !defined(_WIN32)
      MakePythonSymbolsGlobal();
#endif
      interpreter = std::make_unique<EmbeddedInterpreter>();
    }
    {
      py::gil_scoped_acquire gil;
      PrependRuntimeFolder(pythonFolder);
    }
    interpreter->ReleaseGil();
    ready = true;
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The exception, which may hold Python objects, is gone before the
  // interpreter is finalised.
  error = failure;
  std::cerr << "Python init failed: " << failure << std::endl;
  interpreter.reset();
  return false;
}

namespace internal {

bool IsPythonReady() { return ready; }

ScriptModules& RunningScriptModules() { return interpreter->modules(); }

py::object SearchPath() { return interpreter->SearchPath(); }

}  // namespace internal
}  // namespace korvel
