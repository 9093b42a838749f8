#ifndef PYTHON_BRIDGE_SEARCH_PATH_H_
#define PYTHON_BRIDGE_SEARCH_PATH_H_

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

namespace korvel::internal {

// What one call puts on sys.path, each in the normal form of NormalPath, as
// UTF-8.
struct SearchPathEntries {
  // The script's folder: index 0.
  std::string folder;
  // The algorithm's .venv folder; its two entries go on sys.path only when
  // it exists.
  std::string venv;
  // .venv/Scripts: index 0, in front of the script's folder.
  std::string venv_scripts;
  // .venv/Lib/site-packages: index 9.
  std::string venv_packages;
};

// The algorithm folders on sys.path. Only the entries of the call running
// now stand there, so that what an import searches, and what a call for an
// algorithm costs, do not grow with the number of algorithms called. The
// algorithms called earlier stay importable for code of their own (threads
// they started) through one finder at the end of sys.meta_path, which looks
// in the folders of the algorithm whose code made the import. All members
// need the GIL and belong to one interpreter.
class AlgorithmSearchPath {
 public:
  // Appends the finder to sys.meta_path. Throws pybind11::error_already_set.
  AlgorithmSearchPath();

  AlgorithmSearchPath(const AlgorithmSearchPath&) = delete;
  AlgorithmSearchPath& operator=(const AlgorithmSearchPath&) = delete;

  // Makes `search_path` (sys.path) begin as after a first call for
  // `entries`: the entries the previous call put there are taken off (those
  // korvel added, wherever they stand now; not those that stood there
  // already), then the script's folder goes to index 0 and, when
  // `with_venv`, .venv/Scripts to index 0 and .venv/Lib/site-packages to
  // index 9 (or the end). An entry that is already on sys.path is moved
  // rather than added again. A call like the previous one, with its entries
  // still in place, changes nothing and makes no Python object.
  //
  // Comparing entries may run a script's code, which may change the list in
  // any way: as list.remove does, the size is read afresh at every step, the
  // entry is held while compared, and an error the comparison raises is
  // thrown as pybind11::error_already_set, the call's failure.
  void Place(const pybind11::handle& search_path,
             const SearchPathEntries& entries, bool with_venv);

  // The entries of the last Place, in sys.path order, as a tuple of str.
  const pybind11::object& CurrentEntries() const { return current_entries_; }

 private:
  // One entry that Place put on sys.path: the text and the object that
  // stands for it there.
  struct Placed {
    std::string text;
    pybind11::object object;
    // Whether korvel added the object, rather than finding an equal entry
    // there (the runtime's, or a script's own), which must stay.
    bool added = false;
  };
  enum Slot { kFolder, kVenvScripts, kVenvPackages, kSlots };

  // Whether the last Place's objects still stand where it put them, the
  // .venv's Scripts in front of the script's folder. Compares pointers only.
  bool StillInPlace(const pybind11::handle& search_path) const;
  // Places `text`, whose str is `text_object`, at `index`, as Place
  // describes, into `slot`.
  void PlaceEntry(const pybind11::handle& search_path, const std::string& text,
                  PyObject* text_object, Py_ssize_t index, Placed& slot);
  // Takes off sys.path and sys.path_importer_cache what Place added for the
  // previous call.
  void TakeOffPrevious(const pybind11::handle& search_path);
  // Tells the finder the folders and entries of `entries`, and makes them
  // the current ones.
  void Register(const SearchPathEntries& entries, bool with_venv);

  Placed placed_[kSlots];
  bool placed_venv_ = false;
  bool placed_any_ = false;
  // Script folders and .venv folders, each mapped to its algorithm's
  // entries: what the finder searches for code in those folders.
  pybind11::object owners_;
  // A list of one: the tuple of the entries on sys.path now, which the
  // finder leaves to sys.path's own search.
  pybind11::object current_cell_;
  pybind11::object current_entries_;
  // The tuple of entries made for each site, keyed by its folder and .venv:
  // a site that comes back makes no str again.
  std::unordered_map<std::string, pybind11::object> registered_;
};

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_SEARCH_PATH_H_
