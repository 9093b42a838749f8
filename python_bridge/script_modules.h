#ifndef PYTHON_BRIDGE_SCRIPT_MODULES_H_
#define PYTHON_BRIDGE_SCRIPT_MODULES_H_

#include <pybind11/pybind11.h>

#include <filesystem>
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
  ScriptModules();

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
  pybind11::object Get(const std::filesystem::path& location,
                       const std::string& key,
                       const pybind11::handle& own_entries);

  // `module`'s attribute "process", looked up anew on every call since a
  // script may rebind it. Raises pybind11::error_already_set when absent.
  pybind11::object Process(const pybind11::handle& module) const;

 private:
  // The module name for `location` (see Get).
  std::string ModuleNameOf(const std::filesystem::path& location) const;

  pybind11::object loader_;
  pybind11::object suffixes_;
  // The interned attribute name, made once rather than on every call.
  pybind11::object process_name_;
  // Keyed by the file's absolute, normalised path as UTF-8.
  std::unordered_map<std::string, pybind11::object> by_file_;
  // The module first loaded from a file, with the key it was loaded under.
  struct Loaded {
    std::string key;
    pybind11::object module;
  };
  std::unordered_map<FileIdentity, Loaded, FileIdentityHash> by_identity_;
};

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_SCRIPT_MODULES_H_
