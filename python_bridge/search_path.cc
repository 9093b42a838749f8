// The algorithm folders on sys.path: the running call's entries in front,
// the earlier algorithms' behind one finder at the end of sys.meta_path.

#include "python_bridge/search_path.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "python_bridge/embedded_source.h"
#include "python_bridge/python_text.h"

namespace py = pybind11;

namespace korvel::internal {
namespace {

constexpr char kFinderFileName[] = "<korvel algorithm folders>";
constexpr Py_ssize_t kVenvPackagesIndex = 9;

// An import that the finders in front of this one did not find is looked
// for in the folders of the algorithm whose code made it: the innermost
// frame whose file lies inside a script's folder or a .venv that korvel put
// on sys.path once. So a thread that an algorithm started imports from its
// own folder and .venv while other algorithms' calls run. The algorithm
// whose entries stand on sys.path now is left to sys.path's own search,
// which has just missed. Submodules are found through their package's
// __path__ and are not this finder's.
constexpr char kFinderSource[] = R"py(
import sys as _sys
from importlib.machinery import PathFinder as _PathFinder
from os.path import dirname as _dirname

class AlgorithmFolders:
    def __init__(self, owners, current):
        self._owners = owners
        self._current = current

    def find_spec(self, name, path=None, target=None):
        if path is not None:
            return None
        entries = self._entries_of_importer()
        if entries is None or entries is self._current[0]:
            return None
        return _PathFinder.find_spec(name, list(entries), target)

    def invalidate_caches(self):
        pass

    def _entries_of_importer(self):
        owners = self._owners
        frame = _sys._getframe(1)
        while frame is not None:
            file = frame.f_code.co_filename
            if isinstance(file, str) and not file.startswith("<"):
                folder = _dirname(file)
                while folder:
                    entries = owners.get(folder)
                    if entries is not None:
                        return entries
                    parent = _dirname(folder)
                    if parent == folder:
                        break
                    folder = parent
            frame = frame.f_back
        return None
)py";

// Whether the first entry of `list` equal to `entry` is at `place`, told
// without making a str of `entry`: only when the entries up to `place` are
// all plain ASCII str, whose comparison runs no code of a script. False when
// unsure.
bool AlreadyInPlace(PyObject* list, const std::string& entry,
                    Py_ssize_t place) {
  if (place < 0) return false;
  for (Py_ssize_t i = 0; i <= place; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_ASCII(item)) return false;
    const bool equal =
        static_cast<size_t>(PyUnicode_GET_LENGTH(item)) == entry.size() &&
        std::memcmp(PyUnicode_DATA(item), entry.data(), entry.size()) == 0;
    if (equal != (i == place)) return false;
  }
  return true;
}

}  // namespace

AlgorithmSearchPath::AlgorithmSearchPath() {
  py::dict globals = RunEmbeddedSource(kFinderSource, kFinderFileName);
  owners_ = py::dict();
  py::list cell;
  cell.append(py::none());
  current_cell_ = cell;
  current_entries_ = py::tuple();
  py::object finder = globals["AlgorithmFolders"](owners_, current_cell_);
  py::module_::import("sys").attr("meta_path").attr("append")(finder);
}

void AlgorithmSearchPath::Place(const py::handle& search_path,
                                const SearchPathEntries& entries,
                                bool with_venv) {
  const bool same_as_last =
      placed_any_ && with_venv == placed_venv_ &&
      placed_[kFolder].text == entries.folder &&
      (!with_venv || (placed_[kVenvScripts].text == entries.venv_scripts &&
                      placed_[kVenvPackages].text == entries.venv_packages));
  if (same_as_last && StillInPlace(search_path)) return;
  if (!same_as_last) {
    placed_any_ = false;
    TakeOffPrevious(search_path);
    Register(entries, with_venv);
  }
  // The str objects of the registered tuple: sys.path order.
  PyObject* const* texts = &PyTuple_GET_ITEM(current_entries_.ptr(), 0);
  if (with_venv) {
    PlaceEntry(search_path, entries.folder, texts[1], 0, placed_[kFolder]);
    PlaceEntry(search_path, entries.venv_scripts, texts[0], 0,
               placed_[kVenvScripts]);
    PlaceEntry(search_path, entries.venv_packages, texts[2], kVenvPackagesIndex,
               placed_[kVenvPackages]);
  } else {
    PlaceEntry(search_path, entries.folder, texts[0], 0, placed_[kFolder]);
  }
  placed_venv_ = with_venv;
  placed_any_ = true;
}

bool AlgorithmSearchPath::StillInPlace(const py::handle& search_path) const {
  PyObject* list = search_path.ptr();
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t size = PyList_GET_SIZE(list);
  const auto at = [&](Py_ssize_t index, const Placed& slot) {
    return size > 0 && PyList_GET_ITEM(list, std::min(index, size - 1)) ==
                           slot.object.ptr();
  };
  if (!placed_venv_) return at(0, placed_[kFolder]);
  return size > 2 && at(0, placed_[kVenvScripts]) && at(1, placed_[kFolder]) &&
         at(kVenvPackagesIndex, placed_[kVenvPackages]);
}

void AlgorithmSearchPath::PlaceEntry(const py::handle& search_path,
                                     const std::string& text,
                                     PyObject* text_object, Py_ssize_t index,
                                     Placed& slot) {
  // An entry that stands at its place already is korvel's own only when it
  // is the very object korvel put there.
  const auto keep_or_adopt = [&](PyObject* item) {
    if (slot.text == text && slot.object.ptr() == item) return;
    slot = Placed{text, py::reinterpret_borrow<py::object>(item), false};
  };
  PyObject* list = search_path.ptr();
  // The common case, a call like the one before it, makes no str.
  if (PyList_CheckExact(list)) {
    const Py_ssize_t place = std::min(index, PyList_GET_SIZE(list) - 1);
    if (AlreadyInPlace(list, text, place)) {
      keep_or_adopt(PyList_GET_ITEM(list, place));
      return;
    }
  }
  const py::object entry = py::reinterpret_borrow<py::object>(text_object);
  if (!PyList_CheckExact(list)) {
    // Something else than a plain list: go through its own methods, and
    // leave what is placed there for good.
    const int present = PySequence_Contains(list, entry.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 1) search_path.attr("remove")(entry);
    search_path.attr("insert")(py::int_(index), entry);
    slot = Placed{text, entry, false};
    return;
  }
  bool removed_other = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const py::object item =
        py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
    const int equal = PyObject_RichCompareBool(item.ptr(), entry.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal == 0) continue;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    // The comparison may have moved the entry: then it stays where it is
    // now, and the new one goes in front of it.
    if (i >= size || PyList_GET_ITEM(list, i) != item.ptr()) break;
    if (i == std::min(index, size - 1)) {  // already in its place
      keep_or_adopt(item.ptr());
      return;
    }
    removed_other =
        !(slot.added && slot.text == text && slot.object.ptr() == item.ptr());
    if (PyList_SetSlice(list, i, i + 1, nullptr) != 0) {
      throw py::error_already_set();
    }
    break;
  }
  if (PyList_Insert(list, index, entry.ptr()) != 0) {
    throw py::error_already_set();
  }
  // What stood there before must stay when this call's entries go.
  slot = Placed{text, entry, !removed_other};
}

void AlgorithmSearchPath::TakeOffPrevious(const py::handle& search_path) {
  PyObject* list = search_path.ptr();
  for (Placed& slot : placed_) {
    if (slot.object && slot.added) {
      // Compared by identity: no code of a script runs, and an equal entry
      // that a script put there itself stays. What is taken off is held by
      // the slot, so that no object is freed meanwhile.
      if (PyList_CheckExact(list)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
          if (PyList_GET_ITEM(list, i) != slot.object.ptr()) {
            ++i;
          } else if (PyList_SetSlice(list, i, i + 1, nullptr) != 0) {
            throw py::error_already_set();
          }
        }
      }
    }
    slot = Placed{};
  }
}

void AlgorithmSearchPath::Register(const SearchPathEntries& entries,
                                   bool with_venv) {
  // NUL is in no path, so the key tells the two kinds of site apart.
  std::string key = entries.folder;
  if (with_venv) key.append(1, '\0').append(entries.venv);
  auto known = registered_.find(key);
  if (known == registered_.end()) {
    py::str folder = DecodeUtf8(entries.folder);
    py::tuple in_order;
    if (with_venv) {
      in_order = py::make_tuple(DecodeUtf8(entries.venv_scripts), folder,
                                DecodeUtf8(entries.venv_packages));
    } else {
      in_order = py::make_tuple(folder);
    }
    if (PyDict_SetItem(owners_.ptr(), folder.ptr(), in_order.ptr()) != 0) {
      throw py::error_already_set();
    }
    if (with_venv) {
      py::str venv = DecodeUtf8(entries.venv);
      if (PyDict_SetItem(owners_.ptr(), venv.ptr(), in_order.ptr()) != 0) {
        throw py::error_already_set();
      }
    }
    known = registered_.emplace(std::move(key), std::move(in_order)).first;
  } else if (PyDict_SetItem(
                 owners_.ptr(),
                 PyTuple_GET_ITEM(known->second.ptr(), with_venv ? 1 : 0),
                 known->second.ptr()) != 0) {
    // Another site with this folder may have taken it over meanwhile.
    throw py::error_already_set();
  }
  if (PyList_SetItem(current_cell_.ptr(), 0, known->second.inc_ref().ptr()) !=
      0) {
    throw py::error_already_set();
  }
  current_entries_ = known->second;
}

}  // namespace korvel::internal
