#include "python_bridge/script_modules.h"

#include <filesystem>
#include <string>
#include <vector>

#include "python_bridge/embedded_source.h"
#include "python_bridge/python_text.h"
#include "python_bridge/text_paths.h"

namespace py = pybind11;

namespace korvel::internal {
namespace {

constexpr char kLoaderFileName[] = "<korvel script loader>";

// Loads through the interpreter's own import machinery, from a module spec
// made from the file's location: .py, .pyc and extension modules load as
// import would load them, any other file as Python source, and a folder as a
// package. The module is entered into sys.modules only when its name is free,
// an import of the name would load this very file, and an import without the
// call's own entries on sys.path would find nothing. A package's
// __init__.py or a bytecode cache that is no file is refused, not read.
constexpr char kLoaderSource[] = R"py(
import os as _os
import sys as _sys
from importlib import machinery as _machinery, util as _util

def suffixes():
    return tuple(s for s in _machinery.all_suffixes() if isinstance(s, str))

def _same_file(first, second):
    try:
        return _os.path.samefile(first, second)
    except (OSError, TypeError, ValueError):
        return False

def _import_finds(name, spec):
    # A dotted name imports its parent package first, never this file.
    if "." in name or spec.origin is None:
        return False
    try:
        for finder in list(_sys.meta_path):
            find_spec = getattr(finder, "find_spec", None)
            found = find_spec(name, None) if find_spec is not None else None
            if found is not None:
                return (isinstance(found.origin, str) and
                        _same_file(found.origin, spec.origin))
    except Exception:
        pass
    return False

def _found_without(name, own):
    # What the import of another algorithm, whose call does not have this
    # one's entries on sys.path, would find.
    rest = [e for e in _sys.path if not (isinstance(e, str) and e in own)]
    try:
        for finder in list(_sys.meta_path):
            if finder is _machinery.PathFinder:
                found = finder.find_spec(name, rest)
            else:
                find_spec = getattr(finder, "find_spec", None)
                found = find_spec(name, None) if find_spec is not None else None
            if found is not None:
                return True
    except Exception:
        return True
    return False

def _refuse_if_no_file(name, path):
    # A pipe or a device would be read for ever.
    if path is not None and _os.path.exists(path) and not _os.path.isfile(path):
        raise ImportError(f"Cannot load {name!r}: {path!r} is not a file",
                          name=name, path=path)

def load(name, location, own):
    if _os.path.isdir(location):
        init = _os.path.join(location, "__init__.py")
        _refuse_if_no_file(name, init)
        if not _os.path.isfile(init):
            raise ModuleNotFoundError(
                f"No module named {name!r}: the folder {location!r} has no __init__.py",
                name=name, path=location)
        spec = _util.spec_from_file_location(
            name, init, submodule_search_locations=[location])
    else:
        loader = None
        if not location.endswith(tuple(_machinery.all_suffixes())):
            loader = _machinery.SourceFileLoader(name, location)
        spec = _util.spec_from_file_location(name, location, loader=loader)
    if spec is None:
        raise ModuleNotFoundError(
            f"No module named {name!r} can be made from {location!r}",
            name=name, path=location)
    # The bytecode cache that a source loader reads first.
    _refuse_if_no_file(name, spec.cached)
    module = _util.module_from_spec(spec)
    entered = (name not in _sys.modules and _import_finds(name, spec) and
               not _found_without(name, own))
    if entered:
        _sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if entered and _sys.modules.get(name) is module:
            del _sys.modules[name]
        raise
    return module
)py";

}  // namespace

ScriptModules::ScriptModules() {
  py::dict globals = RunEmbeddedSource(kLoaderSource, kLoaderFileName);
  loader_ = globals["load"];
  suffixes_ = globals["suffixes"];
  PyObject* process_name = PyUnicode_InternFromString("process");
  if (process_name == nullptr) throw py::error_already_set();
  process_name_ = py::reinterpret_steal<py::object>(process_name);
}

std::string ScriptModules::KeyOf(const std::filesystem::path& location) {
  return Utf8FromPath(NormalPath(location));
}

std::string ScriptModules::ModuleNameOf(
    const std::filesystem::path& location) const {
  // A tuple of our own, which no other code holds: walking it runs none.
  const py::object found =
      py::reinterpret_steal<py::object>(PyObject_CallNoArgs(suffixes_.ptr()));
  if (!found) throw py::error_already_set();
  if (!PyTuple_Check(found.ptr())) {
    PyErr_SetString(PyExc_TypeError, "the module suffixes are not a tuple");
    throw py::error_already_set();
  }
  std::vector<std::filesystem::path> suffixes;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(found.ptr()); ++i) {
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(found.ptr(), i), &size);
    if (text == nullptr) throw py::error_already_set();
    try {
      suffixes.push_back(
          PathFromUtf8(std::string(text, static_cast<size_t>(size))));
    } catch (const PathError&) {
      // No file name ends with a suffix that no path can hold.
    }
  }
  return Utf8FromPath(ModuleStem(location, suffixes));
}

py::object ScriptModules::Get(const std::filesystem::path& location,
                              const std::string& key,
                              const py::handle& own_entries) {
  auto cached = by_file_.find(key);
  if (cached != by_file_.end()) return cached->second;
  // Another name of a file loaded before. An identity whose first name now
  // names something else, or nothing, is of a file that is gone: its number
  // may have been given to this one.
  const std::optional<FileIdentity> identity =
      FileIdentityOf(PathFromUtf8(key));
  if (identity) {
    auto same = by_identity_.find(*identity);
    if (same != by_identity_.end()) {
      if (FileIdentityOf(PathFromUtf8(same->second.key)) == identity) {
        by_file_.emplace(key, same->second.module);
        return same->second.module;
      }
      by_identity_.erase(same);
    }
  }

  const std::string module_name = ModuleNameOf(location);
  if (module_name.empty()) {
    // The interpreter's own words for an import of "".
    PyErr_SetString(PyExc_ValueError, "Empty module name");
    throw py::error_already_set();
  }
  py::str name = DecodeUtf8(module_name);
  py::str file = DecodeUtf8(key);
  PyObject* module = PyObject_CallFunctionObjArgs(
      loader_.ptr(), name.ptr(), file.ptr(), own_entries.ptr(), nullptr);
  if (module == nullptr) throw py::error_already_set();
  py::object loaded = py::reinterpret_steal<py::object>(module);
  by_file_.emplace(key, loaded);
  if (identity) by_identity_.emplace(*identity, Loaded{key, loaded});
  return loaded;
}

py::object ScriptModules::Process(const py::handle& module) const {
  PyObject* process = PyObject_GetAttr(module.ptr(), process_name_.ptr());
  if (process == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(process);
}

}  // namespace korvel::internal
