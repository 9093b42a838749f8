// Runs one algorithm script's `process` function in the embedded interpreter.

#include "python_bridge/script_runner.h"

#include <pybind11/pybind11.h>

#include <cstdint>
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

#include "python_bridge/call_events.h"
#include "python_bridge/failure_text.h"
#include "python_bridge/python_bridge.h"
#include "python_bridge/python_runtime.h"
#include "python_bridge/python_text.h"
#include "python_bridge/script_loading.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/search_path.h"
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
constexpr char kUnknownFailure[] = "unknown failure";

// What a call puts on sys.path and the module cache's key, all in the
// normal form of NormalPath: one folder is one entry however it is spelled.
struct SiteEntries {
  internal::SearchPathEntries search_path;
  std::string module_key;
};

SiteEntries EntriesOf(const std::filesystem::path& script_path,
                      const std::filesystem::path& venv) {
  SiteEntries entries;
  entries.search_path.folder =
      Utf8FromPath(NormalPath(script_path.parent_path()));
  const std::filesystem::path normal_venv = NormalPath(venv);
  entries.search_path.venv = Utf8FromPath(normal_venv);
  entries.search_path.venv_scripts = Utf8FromPath(normal_venv / "Scripts");
  entries.search_path.venv_packages =
      Utf8FromPath(normal_venv / "Lib" / "site-packages");
  entries.module_key = internal::ScriptModules::KeyOf(script_path);
  return entries;
}

}  // namespace

// What a call's three texts name: the script file, the algorithm's .venv
// and the entries the call puts on sys.path. Worked out from the texts alone
// (a relative folder against the working folder when a call with these texts
// first comes), so it is the same for every call with the same texts.
struct internal::ScriptSite {
  // The texts it was made from.
  std::string algorithm_name;
  std::string script_name;
  std::string algorithm_folder;

  // Both absolute.
  std::filesystem::path script_path;
  std::filesystem::path venv;
  SiteEntries entries;
  // What the last full examination of script_path found. Locks itself, as
  // calls on the same site may run at once.
  mutable EntryKindMemo script_kind;
  // The module the last call loaded from script_path, with the generation
  // of the ScriptModules it belongs to: a later call finds it without
  // looking its key up. Read and written with the GIL held.
  mutable internal::ScriptModules::Script* script = nullptr;
  mutable std::uint64_t script_generation = 0;
};

namespace {

using internal::ScriptSite;

// `folder`, made absolute against the working folder of the moment when it
// is relative. Throws PathError when the working folder cannot be had.
std::filesystem::path AbsoluteFolder(const std::filesystem::path& folder) {
  return folder.is_absolute() ? folder : NormalPath(folder);
}

std::shared_ptr<const ScriptSite> MakeScriptSite(
    const std::string& algorithm_name, const std::string& script_name,
    const std::string& algorithm_folder) {
  // Converted in this order, so that the first invalid text is reported.
  const std::filesystem::path script = PathFromUtf8(script_name);
  const std::filesystem::path name = PathFromUtf8(algorithm_name);
  // A relative folder is resolved here once, not on every call: a later
  // change of the working folder does not move the site.
  const std::filesystem::path algorithm =
      AbsoluteFolder(PathFromUtf8(algorithm_folder)) / name;
  auto site = std::make_shared<ScriptSite>();
  site->algorithm_name = algorithm_name;
  site->script_name = script_name;
  site->algorithm_folder = algorithm_folder;
  site->script_path = algorithm / script;
  site->venv = algorithm / ".venv";
  site->entries = EntriesOf(site->script_path, site->venv);
  return site;
}

// The sites of the calls made so far, so that a call repeats none of the
// path work of an earlier call with the same texts. Holds no Python objects
// and needs no GIL. Bounded: one site goes for each new one when it is full,
// so that texts that are all different (spellings of one path, say) cannot
// grow it.
}  // namespace

namespace internal {
class ScriptSites {
 public:
  std::shared_ptr<const ScriptSite> Find(std::string_view algorithm_name,
                                         std::string_view script_name,
                                         std::string_view algorithm_folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A call like the one before it hashes nothing.
    if (last_ &&
        IsSiteOf(*last_, algorithm_name, script_name, algorithm_folder)) {
      return last_;
    }
    // Keyed by a hash of the texts, so that finding one copies none.
    size_t hash = 0;
    for (const std::string_view* text :
         {&algorithm_name, &script_name, &algorithm_folder}) {
      hash = hash * 31 + std::hash<std::string_view>()(*text);
    }
    auto [found, end] = sites_.equal_range(hash);
    for (; found != end; ++found) {
      if (IsSiteOf(*found->second, algorithm_name, script_name,
                   algorithm_folder)) {
        last_ = found->second;
        return last_;
      }
    }
    std::shared_ptr<const ScriptSite> site =
        MakeScriptSite(std::string(algorithm_name), std::string(script_name),
                       std::string(algorithm_folder));
    // Any one goes: finding a site must not cost a write of its own.
    if (sites_.size() >= kMaxSites) sites_.erase(sites_.begin());
    sites_.emplace(hash, site);
    last_ = site;
    return site;
  }

 private:
  static bool IsSiteOf(const ScriptSite& site, std::string_view algorithm_name,
                       std::string_view script_name,
                       std::string_view algorithm_folder) {
    return site.algorithm_name == algorithm_name &&
           site.script_name == script_name &&
           site.algorithm_folder == algorithm_folder;
  }

  // Enough for calls that go round a thousand or so algorithms to find
  // every site again: making one costs about as much as a whole call.
  static constexpr size_t kMaxSites = 2048;

  std::mutex mutex_;
  std::unordered_multimap<size_t, std::shared_ptr<const ScriptSite>> sites_;
  // The site found last.
  std::shared_ptr<const ScriptSite> last_;
};
}  // namespace internal

namespace {
using internal::ScriptSites;

// Never destroyed: at the process's exit a call may still be using it.
ScriptSites& Sites() {
  static ScriptSites* const sites = new ScriptSites();
  return *sites;
}

// The site of a call's texts, once its script is known to be a file or a
// folder. Needs no GIL. Throws as FindScript.
std::shared_ptr<const ScriptSite> CheckedSite(
    ScriptSites& sites, std::string_view algorithm_name,
    std::string_view script_name, std::string_view algorithm_folder) {
  std::shared_ptr<const ScriptSite> site =
      sites.Find(algorithm_name, script_name, algorithm_folder);
  // Both status queries run on every call: files come and go.
  const EntryKind kind = KindOfEntry(site->script_path, &site->script_kind);
  if (kind == EntryKind::kAbsent) {
    throw internal::ScriptNotFound(kScriptNotFound +
                                   DisplayPath(site->script_path));
  }
  // Reading anything else could wait for ever (a pipe) or without end (a
  // device).
  if (kind != EntryKind::kFile && kind != EntryKind::kFolder) {
    throw internal::ScriptNotFound(
        kScriptIs + std::string(EntryKindName(kind)) + kNotFileOrFolder +
        DisplayPath(site->script_path));
  }
  return site;
}

// `process` of `site`'s module in the interpreter of `parts`, whose GIL is
// held, as LoadProcess says.
py::object ProcessOf(const ScriptSite& site, bool with_venv,
                     const internal::InterpreterParts& parts,
                     internal::LoadStep& step) {
  step = internal::LoadStep::kImport;
  const SiteEntries& entries = site.entries;
  internal::AlgorithmSearchPath& algorithms = *parts.search_path;
  algorithms.Place(parts.sys_path(), entries.search_path, with_venv);

  internal::ScriptModules& modules = *parts.modules;
  internal::ScriptModules::Script* script = site.script;
  if (script == nullptr || site.script_generation != modules.generation()) {
    script = &modules.Get(site.script_path, entries.module_key,
                          algorithms.CurrentEntries());
    site.script = script;
    site.script_generation = modules.generation();
  }
  step = internal::LoadStep::kProcess;
  return modules.Process(*script);
}

// The main interpreter's parts. With its GIL held.
internal::InterpreterParts MainInterpreterParts() {
  internal::InterpreterParts parts;
  parts.modules = &internal::RunningScriptModules();
  parts.search_path = &internal::RunningSearchPath();
  parts.sys_path = &internal::SearchPath;
  parts.events = &internal::RunningCallEvents();
  return parts;
}

// The output of `process` for `site`, in the interpreter of `parts`, whose
// GIL is held; or an empty text when `hooks` took it. The call's events
// (progress, captured output) go through `hooks`, in that interpreter's
// event state.
std::string RunSite(const ScriptSite& site, bool with_venv,
                    const internal::InterpreterParts& parts,
                    std::string_view input, const bridge::CallHooks& hooks) {
  internal::LoadStep step = internal::LoadStep::kImport;
  py::object process = ProcessOf(site, with_venv, parts, step);

  py::object result;
  {
    // Released as soon as `process` returns: a large text is not kept
    // beside its output.
    py::str argument = internal::DecodeUtf8(input);
    if (hooks.texts_read != nullptr) hooks.texts_read(hooks.context);
    internal::CallEvents events(*parts.events, hooks);
    result = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(process.ptr(), argument.ptr()));
  }
  if (!result) throw py::error_already_set();
  if (hooks.take_output == nullptr) return result.cast<std::string>();
  // The same caster as for std::string, so the same outputs are taken and
  // the same ones refused, but its bytes stay in `result`.
  const auto bytes = result.cast<std::string_view>();
  if (hooks.take_output(hooks.context, bytes)) return std::string();
  return std::string(bytes);
}

// The output of `process`, or an empty text when `hooks` took it.
std::string RunScript(std::string_view algorithm_name,
                      std::string_view script_name, std::string_view input,
                      std::string_view algorithm_folder,
                      const bridge::CallHooks& hooks) {
  const std::shared_ptr<const ScriptSite> site =
      CheckedSite(Sites(), algorithm_name, script_name, algorithm_folder);
  const bool with_venv = EntryExists(site->venv);

  internal::PythonThreadGil gil;
  return RunSite(*site, with_venv, MainInterpreterParts(), input, hooks);
}

}  // namespace

namespace bridge {

Outcome Run(const Call& call, CallId id) {
  if (std::optional<std::string> reason = internal::BeginCall(id)) {
    return Outcome{OutcomeKind::kInterrupted, std::move(*reason)};
  }
  Outcome outcome{OutcomeKind::kOutput, std::string()};
  try {
    try {
      if (!internal::IsPythonReady()) throw std::logic_error(kNotRunning);
      outcome.text = RunScript(call.algorithm_name, call.script_name,
                               call.input, call.algorithm_folder, call.hooks);
    } catch (const py::error_already_set& e) {
      // The GIL guard of the call has ended here.
      py::gil_scoped_acquire gil;
      outcome = Outcome{OutcomeKind::kFailure, internal::PythonErrorText(e)};
    } catch (const std::exception& e) {
      outcome = Outcome{OutcomeKind::kFailure, e.what()};
      internal::BoundFailureText(outcome.text);
    }
  } catch (...) {
    // Not an exception of ours, or memory ran out even for the text.
    outcome = Outcome{OutcomeKind::kFailure, kUnknownFailure};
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

namespace internal {

std::unique_ptr<ScriptSites, void (*)(ScriptSites*)> NewScriptSites() {
  return {new ScriptSites(), [](ScriptSites* sites) { delete sites; }};
}

std::string RunScriptHoldingGil(ScriptSites& sites,
                                const InterpreterParts& parts,
                                const bridge::Call& call) {
  const std::shared_ptr<const ScriptSite> site = CheckedSite(
      sites, call.algorithm_name, call.script_name, call.algorithm_folder);
  return RunSite(*site, EntryExists(site->venv), parts, call.input, call.hooks);
}

std::shared_ptr<const ScriptSite> FindScript(
    std::string_view algorithm_name, std::string_view script_name,
    std::string_view algorithm_folder) {
  return CheckedSite(Sites(), algorithm_name, script_name, algorithm_folder);
}

py::object LoadProcess(const ScriptSite& site, LoadStep& step) {
  return ProcessOf(site, EntryExists(site.venv), MainInterpreterParts(), step);
}

std::shared_ptr<const ScriptSite> FindScriptIn(
    ScriptSites& sites, std::string_view algorithm_name,
    std::string_view script_name, std::string_view algorithm_folder) {
  return CheckedSite(sites, algorithm_name, script_name, algorithm_folder);
}

py::object LoadProcessIn(const ScriptSite& site, const InterpreterParts& parts,
                         LoadStep& step) {
  return ProcessOf(site, EntryExists(site.venv), parts, step);
}

}  // namespace internal
}  // namespace korvel
