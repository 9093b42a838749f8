#ifndef PYTHON_BRIDGE_SCRIPT_MODULES_H_
#define PYTHON_BRIDGE_SCRIPT_MODULES_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "python_bridge/file_identity.h"

namespace korvel::internal {

// The modules loaded from script files, one per file. A script is loaded from
// the file it names, never looked up by its module name on sys.path, so two
// algorithms' main.py, or a script named like a module that is already
// loaded, each get their own module. All members need the GIL.
class ScriptModules {
 public:
  // One loaded module and what a call needs of it. Lives as long as its
  // ScriptModules, at the same address, so that a caller may keep a pointer
  // to it (with generation(), to tell that it is still this one's).
  struct Script {
    pybind11::object module;
    // The module's `process` as its dict holds it, borrowed: set by
    // Process, and cleared by the dict's watcher before the dict changes
    // that entry (a rebinding, a deletion, a reload, a clear), so that a
    // kept function is never one the module no longer has. Null when not
    // known.
    PyObject* process = nullptr;
    // Whether the module's dict is watched, so that `process` may be kept.
    bool watched = false;
  };

  // Registers the dict watcher that keeps each module's `process` (when the
  // interpreter has a watcher left; otherwise `process` is looked up on
  // every call). Throws pybind11::error_already_set.
  ScriptModules();
  // Unregisters the watcher. Needs the GIL.
  ~ScriptModules();

  ScriptModules(const ScriptModules&) = delete;
  ScriptModules& operator=(const ScriptModules&) = delete;

  // The key of the file at `location` in the cache: its path in the normal
  // form of NormalPath, as UTF-8. For a relative `location` it depends on the
  // working folder at the time. Needs no GIL. Throws PathError.
  static std::string KeyOf(const std::filesystem::path& location);

  // The module loaded from the file whose key is `key` (a file, or a folder
  // with an __init__.py), loading it on first request under the name
  // ModuleStem gives `location` with the interpreter's own suffixes
  // (importlib.machinery.all_suffixes()). A later request for the same file,
  // however it is spelled, returns the same module object: the key finds it
  // at once, and another key of the same file (a link, another letter case,
  // a drive alias) by the file's identity, as long as the key it was loaded
  // under still names that file. A failed load raises
  // pybind11::error_already_set (or PathError) and is retried by the next
  // request.
  //
  // The module is entered into sys.modules under its name only when the
  // name is free there, an ordinary import of it, as sys.meta_path and
  // sys.path stand (the script's folder at their front), would load this
  // very file, and none would find the name with `own_entries` (a tuple of
  // str: the call's own sys.path entries) taken off sys.path. Otherwise it
  // stays out: korvel's entry never differs from what an import of the name
  // finds, and never hides from other algorithms a module they would find.
  //
  // The Script returned keeps its address for this object's life.
  Script& Get(const std::filesystem::path& location, const std::string& key,
              const pybind11::handle& own_entries);

  // The module's attribute "process", as a new reference. Looked up once
  // and kept while the module's dict holds the same object under that name
  // (rebinding it, deleting it or reloading the module takes effect at the
  // next call); looked up on every call when the module is not a plain
  // module (its class was changed, it has a module __getattr__ that
  // supplies `process`) or its dict cannot be watched. Raises
  // pybind11::error_already_set when absent.
  pybind11::object Process(Script& script);

  // A number that no other ScriptModules of the process has had: a pointer
  // to a Script together with it tells whether the Script is this one's.
  std::uint64_t generation() const { return generation_; }

  // The watcher's callback for `self`, the interpreter's own ScriptModules:
  // clears the kept `process` of the module whose dict is about to change
  // it. With that interpreter's GIL held.
  static int OnDictEvent(ScriptModules& self, PyDict_WatchEvent event,
                         PyObject* dict, PyObject* key, PyObject* new_value);

 private:
  // The module name for `location` (see Get).
  std::string ModuleNameOf(const std::filesystem::path& location) const;

  const std::uint64_t generation_;
  // The dict watcher's id, or -1 when none could be had.
  int watcher_ = -1;
  // The slot of the watcher's callback (script_modules.cc), or -1.
  int slot_ = -1;
  // The watched dicts' Scripts, for the watcher.
  std::unordered_map<PyObject*, Script*> by_dict_;
  pybind11::object loader_;
  pybind11::object suffixes_;
  // The interned attribute name, made once rather than on every call.
  pybind11::object process_name_;
  // Keyed by the file's absolute, normalised path as UTF-8. Every key of
  // one file shares its Script.
  std::unordered_map<std::string, std::shared_ptr<Script>> by_file_;
  // The module first loaded from a file, with the key it was loaded under.
  struct Loaded {
    std::string key;
    std::shared_ptr<Script> script;
  };
  std::unordered_map<FileIdentity, Loaded, FileIdentityHash> by_identity_;
};

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_SCRIPT_MODULES_H_
