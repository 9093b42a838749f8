#ifndef PYTHON_BRIDGE_SCRIPT_LOADING_H_
#define PYTHON_BRIDGE_SCRIPT_LOADING_H_

// The steps by which a call finds its script's `process`, shared by Run and
// Invoke, so that both load scripts alike (the same module cache, sys.path
// entries and texts).

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "python_bridge/script_runner.h"

namespace korvel::internal {

// What a call's three texts name; made once per texts and kept.
struct ScriptSite;

// The script file is not there, or is not a file or a folder (a pipe, a
// device); the message names it.
class ScriptNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The site of the three texts, whose file has just been looked at. Needs no
// GIL. Throws PathError (the texts name no path), ScriptNotFound,
// std::bad_alloc.
std::shared_ptr<const ScriptSite> FindScript(std::string_view algorithm_name,
                                             std::string_view script_name,
                                             std::string_view algorithm_folder);

// How far LoadProcess came.
enum class LoadStep { kImport, kProcess };

// Puts the site's folders on sys.path and returns its module's `process`,
// loading the module on the first call; `step` says how far it came when it
// throws. With the GIL held, while IsPythonReady(). Throws
// pybind11::error_already_set, PathError.
pybind11::object LoadProcess(const ScriptSite& site, LoadStep& step);

// FindScript and LoadProcess for an interpreter of an algorithm's own: the
// sites are `sites` (that interpreter's), and the module, sys.path and
// finder those of `parts`, whose GIL the calling thread holds. Throw as
// those do.
std::shared_ptr<const ScriptSite> FindScriptIn(
    ScriptSites& sites, std::string_view algorithm_name,
    std::string_view script_name, std::string_view algorithm_folder);
pybind11::object LoadProcessIn(const ScriptSite& site,
                               const InterpreterParts& parts, LoadStep& step);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_SCRIPT_LOADING_H_
