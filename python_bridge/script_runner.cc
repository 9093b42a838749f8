// Runs one algorithm script's `process` function in the embedded interpreter.

#include <pybind11/pybind11.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "python_bridge/python_bridge.h"
#include "python_bridge/python_runtime.h"
#include "python_bridge/python_text.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/text_paths.h"

namespace py = pybind11;

namespace korvel {
namespace {

constexpr char kScriptNotFound[] = "Python script not found: ";
constexpr char kNotRunning[] =
    "The interpreter is not running: EnsurePythonReady must succeed first";
constexpr char kTupleFailed[] = "Could not allocate tuple object!";
constexpr Py_ssize_t kVenvPackagesIndex = 9;

// Puts `entry` at `index` of the search path (or at its end when it is
// shorter). An entry that is already there is moved rather than added again,
// so that the search path stays as long as the number of distinct folders.
// An earlier copy never changes what an import finds, since the moved entry
// stands in front of it or takes its place.
void PlaceOnSearchPath(const py::handle& search_path, const std::string& entry,
                       Py_ssize_t index) {
  py::str text = internal::DecodeUtf8(entry);
  PyObject* list = search_path.ptr();
  if (PyList_CheckExact(list)) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < size; ++i) {
      const int equal =
          PyObject_RichCompareBool(PyList_GET_ITEM(list, i), text.ptr(), Py_EQ);
      if (equal < 0) throw py::error_already_set();
      if (equal == 0) continue;
      if (i == std::min(index, size - 1)) return;  // already in its place
      if (PyList_SetSlice(list, i, i + 1, nullptr) != 0) {
        throw py::error_already_set();
      }
      break;
    }
    if (PyList_Insert(list, index, text.ptr()) != 0) {
      throw py::error_already_set();
    }
    return;
  }
  // Something else than a plain list: go through its own methods.
  const int present = PySequence_Contains(list, text.ptr());
  if (present < 0) throw py::error_already_set();
  if (present == 1) search_path.attr("remove")(text);
  search_path.attr("insert")(py::int_(index), text);
}

py::object SearchPath() {
  // A borrowed reference from the interpreter's own sys module, which sees a
  // search path that a script has replaced.
  PyObject* path = PySys_GetObject("path");
  if (path == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(path);
}

std::string RunScript(const std::string& algorithm_name,
                      const std::string& script_name, const std::string& input,
                      const std::string& algorithm_folder) {
  const std::filesystem::path script = PathFromUtf8(script_name);
  const std::filesystem::path name = PathFromUtf8(algorithm_name);
  const std::filesystem::path algorithm = PathFromUtf8(algorithm_folder) / name;
  const std::filesystem::path script_path = algorithm / script;
  if (!EntryExists(script_path)) {
    throw std::runtime_error(kScriptNotFound + Utf8FromPath(script_path));
  }
  const std::string module_name = Utf8FromPath(ModuleStem(script_path));

  py::gil_scoped_acquire gil;
  py::object search_path = SearchPath();
  PlaceOnSearchPath(search_path, Utf8FromPath(script_path.parent_path()), 0);
  const std::filesystem::path venv = algorithm / ".venv";
  if (EntryExists(venv)) {
    PlaceOnSearchPath(search_path, Utf8FromPath(venv / "Scripts"), 0);
    PlaceOnSearchPath(search_path, Utf8FromPath(venv / "Lib" / "site-packages"),
                      kVenvPackagesIndex);
  }

  py::object module =
      internal::RunningScriptModules().Get(module_name, script_path);
  py::object process = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(module.ptr(), "process"));
  if (!process) throw py::error_already_set();

  py::str argument = internal::DecodeUtf8(input);
  py::object arguments = py::reinterpret_steal<py::object>(PyTuple_New(1));
  if (!arguments) throw std::runtime_error(kTupleFailed);
  PyTuple_SET_ITEM(arguments.ptr(), 0, argument.release().ptr());

  py::object result = py::reinterpret_steal<py::object>(
      PyObject_CallObject(process.ptr(), arguments.ptr()));
  if (!result) throw py::error_already_set();
  return result.cast<std::string>();
}

}  // namespace

std::string RunPythonScript(const std::string& algorithmName,
                            const std::string& scriptName,
                            const std::string& input,
                            const std::string& algorithmFolder) {
  std::string failure;
  try {
    if (!internal::IsPythonReady()) throw std::logic_error(kNotRunning);
    return RunScript(algorithmName, scriptName, input, algorithmFolder);
  } catch (const std::exception& e) {
    // The GIL guard has ended here; pybind11 takes the GIL itself to render
    // a Python error.
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  std::cerr << "Python call failed: " << failure << std::endl;
  return failure;
}

}  // namespace korvel
