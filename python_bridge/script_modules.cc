#include "python_bridge/script_modules.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

std::atomic<std::uint64_t> last_generation{0};

// The ScriptModules of each interpreter (the main one and those of their
// own, each with its own GIL) by the slot of its watcher's callback: a dict
// watcher's callback is told no context, so each slot has a callback of its
// own. Taken under slots_mutex; read by the callbacks without a lock.
constexpr int kWatchSlots = 64;
std::atomic<ScriptModules*> watching[kWatchSlots];
std::mutex slots_mutex;
bool slot_taken[kWatchSlots] = {};

template <int Slot>
int OnDictEventIn(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                  PyObject* new_value) {
  ScriptModules* const self = watching[Slot].load(std::memory_order_acquire);
  if (self == nullptr) return 0;
  return ScriptModules::OnDictEvent(*self, event, dict, key, new_value);
}

template <int... Slots>
constexpr std::array<PyDict_WatchCallback, sizeof...(Slots)> MakeCallbacks(
    std::integer_sequence<int, Slots...>) {
  return {&OnDictEventIn<Slots>...};
}

constexpr std::array<PyDict_WatchCallback, kWatchSlots> kCallbacks =
    MakeCallbacks(std::make_integer_sequence<int, kWatchSlots>());

// A free slot for `modules`, or -1.
int TakeSlot(ScriptModules* modules) {
  std::lock_guard<std::mutex> lock(slots_mutex);
  for (int slot = 0; slot < kWatchSlots; ++slot) {
    if (!slot_taken[slot]) {
      slot_taken[slot] = true;
      watching[slot].store(modules, std::memory_order_release);
      return slot;
    }
  }
  return -1;
}

void GiveBackSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(slots_mutex);
  watching[slot].store(nullptr, std::memory_order_release);
  slot_taken[slot] = false;
}

}  // namespace

ScriptModules::ScriptModules() : generation_(last_generation.fetch_add(1) + 1) {
  py::dict globals = RunEmbeddedSource(kLoaderSource, kLoaderFileName);
  loader_ = globals["load"];
  suffixes_ = globals["suffixes"];
  PyObject* process_name = PyUnicode_InternFromString("process");
  if (process_name == nullptr) throw py::error_already_set();
  process_name_ = py::reinterpret_steal<py::object>(process_name);
  // Without a watcher (all taken by other code, or every slot by other
  // interpreters) `process` is looked up on every call, as before it was
  // kept.
  slot_ = TakeSlot(this);
  watcher_ = slot_ < 0 ? -1 : PyDict_AddWatcher(kCallbacks[slot_]);
  if (watcher_ < 0) {
    PyErr_Clear();
    GiveBackSlot(slot_);
    slot_ = -1;
  }
}

ScriptModules::~ScriptModules() {
  if (watcher_ < 0) return;
  // The dicts keep their mark, which refers to no callback any more.
  if (PyDict_ClearWatcher(watcher_) != 0) PyErr_Clear();
  GiveBackSlot(slot_);
}

int ScriptModules::OnDictEvent(ScriptModules& self, PyDict_WatchEvent event,
                               PyObject* dict, PyObject* key,
                               PyObject* /*new_value*/) {
  // Called before every change of a watched module's globals: most are
  // other names, told apart by the interned name's identity first.
  if (key != nullptr && key != self.process_name_.ptr()) {
    // A script's global names are str; its stores of other names than
    // "process" end at the length, without a comparison of the text.
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) != 7 ||
        PyUnicode_CompareWithASCIIString(key, "process") != 0) {
      return 0;
    }
  }
  // Adding, changing or deleting `process`, or clearing, replacing or
  // freeing the whole dict.
  const auto found = self.by_dict_.find(dict);
  if (found == self.by_dict_.end()) return 0;
  found->second->process = nullptr;
  if (event == PyDict_EVENT_DEALLOCATED) {
    found->second->watched = false;
    self.by_dict_.erase(found);
  }
  return 0;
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

ScriptModules::Script& ScriptModules::Get(const std::filesystem::path& location,
                                          const std::string& key,
                                          const py::handle& own_entries) {
  auto cached = by_file_.find(key);
  if (cached != by_file_.end()) return *cached->second;
  // Another name of a file loaded before. An identity whose first name now
  // names something else, or nothing, is of a file that is gone: its number
  // may have been given to this one.
  const std::optional<FileIdentity> identity =
      FileIdentityOf(PathFromUtf8(key));
  if (identity) {
    auto same = by_identity_.find(*identity);
    if (same != by_identity_.end()) {
      if (FileIdentityOf(PathFromUtf8(same->second.key)) == identity) {
        by_file_.emplace(key, same->second.script);
        return *same->second.script;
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
  auto loaded = std::make_shared<Script>();
  loaded->module = py::reinterpret_steal<py::object>(module);
  by_file_.emplace(key, loaded);
  if (identity) by_identity_.emplace(*identity, Loaded{key, loaded});
  return *loaded;
}

py::object ScriptModules::Process(Script& script) {
  PyObject* const module = script.module.ptr();
  // A plain module's attribute is its dict's entry: the module type has no
  // attribute of that name to come first. Another class may have one.
  if (script.process != nullptr && PyModule_CheckExact(module)) {
    return py::reinterpret_borrow<py::object>(script.process);
  }
  PyObject* process = PyObject_GetAttr(module, process_name_.ptr());
  if (process == nullptr) throw py::error_already_set();
  py::object found = py::reinterpret_steal<py::object>(process);
  if (watcher_ < 0 || !PyModule_CheckExact(module)) return found;
  PyObject* const dict = PyModule_GetDict(module);
  // Kept only when it came from the dict, not from a module __getattr__.
  PyObject* const held = PyDict_GetItemWithError(dict, process_name_.ptr());
  if (held == nullptr) {
    PyErr_Clear();
    return found;
  }
  if (held != process) return found;
  if (!script.watched) {
    if (PyDict_Watch(watcher_, dict) != 0) {
      PyErr_Clear();
      return found;
    }
    by_dict_[dict] = &script;
    script.watched = true;
  }
  script.process = process;
  return found;
}

}  // namespace korvel::internal
