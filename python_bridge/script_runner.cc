// Runs one algorithm script's `process` function in the embedded interpreter.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python_bridge/python_bridge.h"
#include "python_bridge/python_runtime.h"
#include "python_bridge/python_text.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/text_paths.h"

namespace py = pybind11;

namespace korvel {
namespace {

constexpr char kScriptNotFound[] = "Python script not found: ";
// "Python script is a pipe, not a file or a folder: <path>"
constexpr char kScriptIs[] = "Python script is ";
constexpr char kNotFileOrFolder[] = ", not a file or a folder: ";
constexpr char kNotRunning[] =
    "The interpreter is not running: Start must succeed first";
constexpr Py_ssize_t kVenvPackagesIndex = 9;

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

// Puts `entry` at `index` of the search path (or at its end when it is
// shorter). An entry that is already there is moved rather than added again,
// so that the search path stays as long as the number of distinct folders.
// An earlier copy never changes what an import finds, since the moved entry
// stands in front of it or takes its place.
//
// Comparing an entry may run a script's code (an entry's __eq__, or a
// thread that runs while it waits), which may change the list in any way.
// So, as list.remove does, the size is read afresh at every step, the entry
// is held while it is compared, and an error the comparison raises is the
// call's failure.
void PlaceOnSearchPath(const py::handle& search_path, const std::string& entry,
                       Py_ssize_t index) {
  PyObject* list = search_path.ptr();
  // The common case, a call like the one before it, makes no str.
  if (PyList_CheckExact(list) &&
      AlreadyInPlace(list, entry, std::min(index, PyList_GET_SIZE(list) - 1))) {
    return;
  }
  py::str text = internal::DecodeUtf8(entry);
  if (PyList_CheckExact(list)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      const py::object item =
          py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
      const int equal = PyObject_RichCompareBool(item.ptr(), text.ptr(), Py_EQ);
      if (equal < 0) throw py::error_already_set();
      if (equal == 0) continue;
      const Py_ssize_t size = PyList_GET_SIZE(list);
      // The comparison may have moved the entry: then it stays where it is
      // now, and the new one goes in front of it.
      if (i >= size || PyList_GET_ITEM(list, i) != item.ptr()) break;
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

// What a call puts on sys.path and the module cache's key, all in the
// normal form of NormalPath: one folder is one entry however it is spelled.
struct SiteEntries {
  std::string folder;
  std::string venv_scripts;
  std::string venv_packages;
  std::string module_key;
};

SiteEntries EntriesOf(const std::filesystem::path& script_path,
                      const std::filesystem::path& venv) {
  SiteEntries entries;
  entries.folder = Utf8FromPath(NormalPath(script_path.parent_path()));
  const std::filesystem::path normal_venv = NormalPath(venv);
  entries.venv_scripts = Utf8FromPath(normal_venv / "Scripts");
  entries.venv_packages = Utf8FromPath(normal_venv / "Lib" / "site-packages");
  entries.module_key = internal::ScriptModules::KeyOf(script_path);
  return entries;
}

// What a call's three texts name: the script file, the algorithm's .venv
// and, when both are absolute paths, the entries the call puts on sys.path.
// Worked out from the texts alone, so it is the same for every call with the
// same texts.
struct ScriptSite {
  // The texts it was made from.
  std::string algorithm_name;
  std::string script_name;
  std::string algorithm_folder;

  std::filesystem::path script_path;
  std::filesystem::path venv;
  // Empty when a path is relative, since the entries then depend on the
  // working folder of the moment: each call makes them.
  std::optional<SiteEntries> entries;
};

std::shared_ptr<const ScriptSite> MakeScriptSite(
    const std::string& algorithm_name, const std::string& script_name,
    const std::string& algorithm_folder) {
  // Converted in this order, so that the first invalid text is reported.
  const std::filesystem::path script = PathFromUtf8(script_name);
  const std::filesystem::path name = PathFromUtf8(algorithm_name);
  const std::filesystem::path algorithm = PathFromUtf8(algorithm_folder) / name;
  auto site = std::make_shared<ScriptSite>();
  site->algorithm_name = algorithm_name;
  site->script_name = script_name;
  site->algorithm_folder = algorithm_folder;
  site->script_path = algorithm / script;
  site->venv = algorithm / ".venv";
  if (site->script_path.is_absolute() && site->venv.is_absolute()) {
    site->entries = EntriesOf(site->script_path, site->venv);
  }
  return site;
}

// The sites of the calls made so far, so that a call repeats none of the
// path work of an earlier call with the same texts. Holds no Python objects
// and needs no GIL. Bounded: it starts over when full, so that texts that
// are all different (spellings of one path, say) cannot grow it.
class ScriptSites {
 public:
  std::shared_ptr<const ScriptSite> Find(const std::string& algorithm_name,
                                         const std::string& script_name,
                                         const std::string& algorithm_folder) {
    // Keyed by a hash of the texts, so that finding one copies none.
    size_t hash = 0;
    for (const std::string* text :
         {&algorithm_name, &script_name, &algorithm_folder}) {
      hash = hash * 31 + std::hash<std::string_view>()(*text);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto [found, end] = sites_.equal_range(hash);
    for (; found != end; ++found) {
      const ScriptSite& site = *found->second;
      if (site.algorithm_name == algorithm_name &&
          site.script_name == script_name &&
          site.algorithm_folder == algorithm_folder) {
        return found->second;
      }
    }
    std::shared_ptr<const ScriptSite> site =
        MakeScriptSite(algorithm_name, script_name, algorithm_folder);
    if (sites_.size() >= kMaxSites) sites_.clear();
    sites_.emplace(hash, site);
    return site;
  }

 private:
  static constexpr size_t kMaxSites = 256;

  std::mutex mutex_;
  std::unordered_multimap<size_t, std::shared_ptr<const ScriptSite>> sites_;
};

// Never destroyed: at the process's exit a call may still be using it.
ScriptSites& Sites() {
  static ScriptSites* const sites = new ScriptSites();
  return *sites;
}

std::string RunScript(const std::string& algorithm_name,
                      const std::string& script_name, const std::string& input,
                      const std::string& algorithm_folder) {
  const std::shared_ptr<const ScriptSite> site =
      Sites().Find(algorithm_name, script_name, algorithm_folder);
  // Both status queries run on every call: files come and go.
  const EntryKind kind = KindOfEntry(site->script_path);
  if (kind == EntryKind::kAbsent) {
    throw std::runtime_error(kScriptNotFound + DisplayPath(site->script_path));
  }
  // Reading anything else could wait for ever (a pipe) or without end (a
  // device).
  if (kind != EntryKind::kFile && kind != EntryKind::kFolder) {
    throw std::runtime_error(kScriptIs + std::string(EntryKindName(kind)) +
                             kNotFileOrFolder + DisplayPath(site->script_path));
  }
  std::optional<SiteEntries> made_now;
  if (!site->entries) made_now = EntriesOf(site->script_path, site->venv);
  const SiteEntries& entries = site->entries ? *site->entries : *made_now;

  py::gil_scoped_acquire gil;
  py::object search_path = internal::SearchPath();
  PlaceOnSearchPath(search_path, entries.folder, 0);
  if (EntryExists(site->venv)) {
    PlaceOnSearchPath(search_path, entries.venv_scripts, 0);
    PlaceOnSearchPath(search_path, entries.venv_packages, kVenvPackagesIndex);
  }

  internal::ScriptModules& modules = internal::RunningScriptModules();
  py::object module = modules.Get(site->script_path, entries.module_key);
  py::object process = modules.Process(module);

  py::str argument = internal::DecodeUtf8(input);
  py::object result = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(process.ptr(), argument.ptr()));
  if (!result) throw py::error_already_set();
  return result.cast<std::string>();
}

}  // namespace

namespace bridge {

Outcome Run(const Call& call, CallId id) {
  if (std::optional<std::string> reason = internal::BeginCall(id)) {
    return Outcome{OutcomeKind::kInterrupted, std::move(*reason)};
  }
  Outcome outcome{OutcomeKind::kOutput, std::string()};
  try {
    if (!internal::IsPythonReady()) throw std::logic_error(kNotRunning);
    outcome.text = RunScript(call.algorithm_name, call.script_name, call.input,
                             call.algorithm_folder);
  } catch (const std::exception& e) {
    // The GIL guard has ended here; pybind11 takes the GIL itself to render
    // a Python error.
    outcome = Outcome{OutcomeKind::kFailure, e.what()};
  } catch (...) {
    outcome = Outcome{OutcomeKind::kFailure, "unknown failure"};
  }
  if (std::optional<std::string> reason = internal::EndCall(id)) {
    return Outcome{OutcomeKind::kInterrupted, std::move(*reason)};
  }
  if (outcome.kind == OutcomeKind::kFailure) {
    std::cerr << "Python call failed: " << outcome.text << std::endl;
  }
  return outcome;
}

}  // namespace bridge
}  // namespace korvel
