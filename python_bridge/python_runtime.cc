// The process's one embedded interpreter: its start-up, the entries of the
// Python runtime folder on its search path, and its end.

#include "python_bridge/python_runtime.h"

#include <pybind11/embed.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "python_bridge/call_events.h"
#include "python_bridge/isolated_start.h"
#include "python_bridge/python_bridge.h"
#include "python_bridge/python_text.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/search_path.h"
#include "python_bridge/text_paths.h"

namespace py = pybind11;

namespace korvel {
namespace {

constexpr char kInterruptedName[] = "korvel.Interrupted";
constexpr char kInterruptedDoc[] =
    "Raised in a korvel call that ran past its time limit or was cancelled.";

#if !defined(_WIN32)
// Extension modules on POSIX do not link libpython: they expect its symbols
// to be global in the process. A host that loaded this library with
// RTLD_LOCAL has them local, so make them global before Python starts.
void MakePythonSymbolsGlobal() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) != 0 &&
      info.dli_fname != nullptr) {
    // The handle is kept open on purpose: libpython stays for the process.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  }
}
#endif

// The interpreter the bridge started, and the objects tied to it. The GIL
// is released between calls (so that threads a script starts keep running)
// and taken back to finalise.
class EmbeddedInterpreter {
 public:
  // Starts the interpreter from CPython's isolated configuration (see
  // internal::IsolatedConfig) with the home of the loaded runtime: the
  // user's environment, the registry and the working folder play no part,
  // no signal handlers are installed, nothing goes in front of the runtime's
  // own sys.path entries, and standard streams that are missing discard what
  // is written. Throws when it cannot start; the calling thread holds the
  // GIL afterwards.
  EmbeddedInterpreter() {
    internal::IsolatedConfig config(internal::LoadedRuntimeHome());
    guard_.emplace(config.get(), 0, nullptr,
                   /*add_program_dir_to_path=*/false);
    internal::ReplaceMissingStandardStreams();
    FindSysDict();
    PyObject* type = PyErr_NewExceptionWithDoc(
        kInterruptedName, kInterruptedDoc, PyExc_BaseException, nullptr);
    if (type == nullptr) throw py::error_already_set();
    interrupted_type_ = py::reinterpret_steal<py::object>(type);
    events_ = internal::InstallKorvelModule(interrupted_type_.ptr());
    WatchSysDict();
  }

  // Finalises the interpreter: joins the non-daemon threads, runs the atexit
  // handlers, flushes the files.
  ~EmbeddedInterpreter() {
    if (gil_released_) PyGILState_Ensure();
    if (path_watcher_ >= 0 && PyDict_ClearWatcher(path_watcher_) != 0) {
      PyErr_Clear();
    }
    if (watching_sys == this) watching_sys = nullptr;
    modules_.reset();
    algorithm_paths_.reset();
    interrupted_type_ = py::object();
    events_.Release();
  }

  EmbeddedInterpreter(const EmbeddedInterpreter&) = delete;
  EmbeddedInterpreter& operator=(const EmbeddedInterpreter&) = delete;

  // Releases the GIL that the calling thread holds since the interpreter
  // started; returns that thread's state, which takes it again.
  PyThreadState* ReleaseGil() {
    PyThreadState* state = PyEval_SaveThread();
    gil_released_ = true;
    return state;
  }

  internal::ScriptModules& modules() {
    if (!modules_) modules_ = std::make_unique<internal::ScriptModules>();
    return *modules_;
  }

  internal::AlgorithmSearchPath& algorithm_paths() {
    if (!algorithm_paths_) {
      algorithm_paths_ = std::make_unique<internal::AlgorithmSearchPath>();
    }
    return *algorithm_paths_;
  }

  // korvel.Interrupted, the exception an interruption raises.
  PyObject* interrupted_type() const { return interrupted_type_.ptr(); }

  // The event state of this interpreter's calls.
  internal::CallEventState& events() const { return events_.state(); }

  // sys.path, as a script may have replaced it. Found in the sys module's
  // dict with a name made once (PySys_GetObject, which looks in the same
  // dict, makes a str of its name on every call), and kept while that dict
  // is watched: its watcher forgets it before the dict's "path" changes.
  py::object SearchPath() {
    if (path_ != nullptr) return py::reinterpret_borrow<py::object>(path_);
    PyObject* path =
        sys_dict_ ? PyDict_GetItemWithError(sys_dict_.ptr(), path_name_.ptr())
                  : PySys_GetObject("path");
    if (path != nullptr && sys_dict_ && path_watcher_ >= 0) path_ = path;
    if (path == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
      }
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(path);
  }

 private:
  // Takes the dict of the sys module that sys.modules holds when it is the
  // interpreter's own, which PySys_GetObject reads: its "path" and "modules"
  // are the interpreter's. Otherwise (or when anything fails) leaves
  // sys_dict_ empty, and SearchPath asks PySys_GetObject. Throws nothing: a
  // Python error must not outlive the interpreter of a failed start.
  void FindSysDict() {
    py::object sys =
        py::reinterpret_steal<py::object>(PyImport_ImportModule("sys"));
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_InternFromString("path"));
    PyObject* dict = sys ? PyModule_GetDict(sys.ptr()) : nullptr;
    if (name && dict != nullptr &&
        PyDict_GetItemWithError(dict, name.ptr()) == PySys_GetObject("path") &&
        PyDict_GetItemString(dict, "modules") == PyImport_GetModuleDict()) {
      path_name_ = std::move(name);
      sys_dict_ = py::reinterpret_borrow<py::object>(dict);
    }
    PyErr_Clear();
  }

  // Watches the sys module's dict (when found), so that SearchPath may keep
  // sys.path. Without a free watcher it looks sys.path up on every call.
  // Throws nothing.
  void WatchSysDict() {
    if (!sys_dict_) return;
    const int watcher = PyDict_AddWatcher(&OnSysDictEvent);
    if (watcher < 0) {
      PyErr_Clear();
      return;
    }
    if (PyDict_Watch(watcher, sys_dict_.ptr()) != 0) {
      PyErr_Clear();
      if (PyDict_ClearWatcher(watcher) != 0) PyErr_Clear();
      return;
    }
    path_watcher_ = watcher;
    watching_sys = this;
  }

  // Forgets the kept sys.path before the sys dict changes its "path" entry,
  // or is cleared or replaced as a whole.
  static int OnSysDictEvent(PyDict_WatchEvent /*event*/, PyObject* /*dict*/,
                            PyObject* key, PyObject* /*new_value*/) {
    EmbeddedInterpreter* const self = watching_sys;
    if (self == nullptr) return 0;
    if (key != nullptr && key != self->path_name_.ptr() &&
        (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) != 4 ||
         PyUnicode_CompareWithASCIIString(key, "path") != 0)) {
      return 0;
    }
    self->path_ = nullptr;
    return 0;
  }

  // The interpreter whose sys dict is watched. With the GIL held.
  static inline EmbeddedInterpreter* watching_sys = nullptr;

  // Declared first, so destroyed last: it finalises the interpreter after
  // the members below have let go of their Python objects. Engaged by the
  // constructor; empty only while its configuration is made.
  std::optional<py::scoped_interpreter> guard_;
  std::unique_ptr<internal::ScriptModules> modules_;
  std::unique_ptr<internal::AlgorithmSearchPath> algorithm_paths_;
  py::object path_name_;
  py::object sys_dict_;
  py::object interrupted_type_;
  // The event state of the module `korvel` (call_events.h).
  internal::InstalledEvents events_;
  bool gil_released_ = false;
  // sys.path, borrowed from the sys dict while path_watcher_ watches it.
  PyObject* path_ = nullptr;
  int path_watcher_ = -1;
};

// What Interrupt, from any thread, shares with the Python thread: the state
// of one call's interruption. For the call numbered `id`:
//
//   its Run          Interrupt(id)             then
//   -------------------------------------------------------------------------
//   not begun        notes `requested`         BeginCall(id) returns the
//                                              reason: Run ends at once and
//                                              the script never runs
//   begun, not       notes it and adds a       RaiseInterruption raises
//   ended (running)  pending call of the       korvel.Interrupted once, at the
//                    interpreter               next Python instruction on the
//                                              Python thread (the import,
//                                              `process`, korvel's own Python
//                                              code); EndCall(id) returns the
//                                              reason whatever the call did,
//                                              also where it was in C code (a
//                                              sleep, the result's conversion)
//   ended            notes it                  nothing: no later call has its
//                                              number
//
// It serves one call at a time: naming another call forgets the earlier
// request, and Finalize forgets it too, so the plugin names a call only once
// Start has succeeded for it (plugin/python_thread.h has its side). Pending
// calls are handed the state they serve, so that one per running call can
// serve several.
struct Interruptions {
  std::mutex mutex;
  // An interpreter runs that takes pending calls.
  bool accepting = false;
  // korvel.Interrupted while `accepting`; the interpreter owns it.
  PyObject* type = nullptr;
  // The call whose Run has begun and not ended; 0 for none.
  bridge::CallId running = 0;
  // The call Interrupt named last, with its message.
  bridge::CallId requested = 0;
  std::string reason;
  // The running call's interruption has been raised, once and only once, so
  // that it does not strike its `finally` blocks again.
  bool raised = false;
};

// The bridge's one owner: the interpreter and the state of interruptions.
// Made on first use and never destroyed, so that neither depends on an
// order of definition or of destruction: at the process's exit a call may
// still run on the Python thread, and nothing it uses may go from under it.
struct Bridge {
  Interruptions interruptions;
  // Python thread only.
  std::unique_ptr<EmbeddedInterpreter> interpreter;
  bool ready = false;
  // The thread that started the interpreter, and its thread state.
  std::thread::id python_thread;
  PyThreadState* python_state = nullptr;
};

Bridge& TheBridge() {
  static Bridge* const bridge = new Bridge();
  return *bridge;
}

// A pending call of the interpreter, run on the thread that started it
// between two Python instructions with the GIL held: raises the running
// call's interruption in `interruptions` if it has one that was not raised
// yet.
int RaiseInterruption(void* interruptions) {
  Interruptions& state = *static_cast<Interruptions*>(interruptions);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.type == nullptr || state.running == 0 ||
      state.requested != state.running || state.raised) {
    return 0;
  }
  state.raised = true;
  PyErr_SetString(state.type, state.reason.c_str());
  return -1;
}

}  // namespace

namespace bridge {

Outcome Start(const std::string& python_folder) {
  Bridge& bridge = TheBridge();
  if (bridge.ready) return Outcome();
  std::string failure;
  try {
    if (!bridge.interpreter) {
#if !defined(_WIN32)
      MakePythonSymbolsGlobal();
#endif
      bridge.interpreter = std::make_unique<EmbeddedInterpreter>();
    }
    {
      py::gil_scoped_acquire gil;
      internal::PrependRuntimeFolder(python_folder);
    }
    // Made now, before a caller registers a clean-up at exit that finalises:
    // pybind11's finalisation reads these function-local statics, which are
    // then destroyed only after that clean-up has run.
    pybind11::detail::get_internals_pp_manager();
    pybind11::detail::get_local_internals_pp_manager();
    bridge.python_state = bridge.interpreter->ReleaseGil();
    bridge.python_thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(bridge.interruptions.mutex);
      bridge.interruptions.type = bridge.interpreter->interrupted_type();
      bridge.interruptions.accepting = true;
    }
    bridge.ready = true;
    return Outcome();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The exception, which may hold Python objects, is gone before the
  // interpreter is finalised.
  std::cerr << "Python init failed: " << failure << std::endl;
  bridge.interpreter.reset();
  return Outcome{OutcomeKind::kStartUpFailure, std::move(failure)};
}

void Interrupt(CallId id, const std::string& reason) {
  if (id == 0) return;
  Interruptions& state = TheBridge().interruptions;
  try {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.requested == id) return;  // the first reason stands
    state.requested = id;
    state.reason = reason;
    if (state.accepting && state.running == id) {
      state.raised = false;
      // Needs no GIL. A full queue of pending calls (32) means earlier
      // requests are still waiting there, and any of them raises this one.
      Py_AddPendingCall(&RaiseInterruption, &state);
    }
  } catch (...) {
    // Only the reason's copy can fail (memory exhausted): the call then
    // runs on, and the caller has replied already.
  }
}

void Finalize() {
  Bridge& bridge = TheBridge();
  if (!bridge.interpreter) return;
  {
    std::lock_guard<std::mutex> lock(bridge.interruptions.mutex);
    bridge.interruptions.accepting = false;
    bridge.interruptions.type = nullptr;
    // No request outlives its interpreter.
    bridge.interruptions.requested = 0;
    bridge.interruptions.reason.clear();
  }
  bridge.ready = false;
  bridge.python_state = nullptr;
  bridge.python_thread = std::thread::id();
  try {
    bridge.interpreter.reset();
  } catch (const std::exception& e) {
    std::cerr << "Python finalisation failed: " << e.what() << std::endl;
  }
}

bool CallerHoldsGil() {
  Interruptions& state = TheBridge().interruptions;
  // Never waits: at exit on Windows the thread that held it may be gone.
  std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return state.accepting && PyGILState_Check() == 1;
}

}  // namespace bridge

namespace internal {

// Puts the runtime folder's four entries in front of sys.path, so that sys.path
// then begins with Scripts, Lib/site-packages, Lib and the folder itself, in
// the normal form of the script entries. All four are made before any goes
// in: a text that is no path (a NUL in it, say) leaves sys.path alone.
void PrependRuntimeFolder(const std::string& python_folder) {
  const std::filesystem::path folder = NormalPath(PathFromUtf8(python_folder));
  const std::string entries[] = {
      Utf8FromPath(folder),
      Utf8FromPath(folder / "Lib"),
      Utf8FromPath(folder / "Lib" / "site-packages"),
      Utf8FromPath(folder / "Scripts"),
  };
  py::object sys =
      py::reinterpret_steal<py::object>(PyImport_ImportModule("sys"));
  if (!sys) throw py::error_already_set();
  py::object path = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(sys.ptr(), "path"));
  if (!path) throw py::error_already_set();
  if (!PyList_Check(path.ptr())) {
    // Entries then go into a copy that is not stored back.
    path = py::reinterpret_steal<py::object>(PySequence_List(path.ptr()));
    if (!path) throw py::error_already_set();
  }
  for (const std::string& entry : entries) {
    py::str text = internal::DecodeUtf8(entry);
    if (PyList_Insert(path.ptr(), 0, text.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

bool IsPythonReady() { return TheBridge().ready; }

ScriptModules& RunningScriptModules() {
  return TheBridge().interpreter->modules();
}

AlgorithmSearchPath& RunningSearchPath() {
  return TheBridge().interpreter->algorithm_paths();
}

py::object SearchPath() { return TheBridge().interpreter->SearchPath(); }

CallEventState& RunningCallEvents() {
  return TheBridge().interpreter->events();
}

PythonThreadGil::PythonThreadGil() {
  const Bridge& bridge = TheBridge();
  if (bridge.python_state != nullptr &&
      bridge.python_thread == std::this_thread::get_id() &&
      PyThreadState_GetUnchecked() == nullptr) {
    restored_ = bridge.python_state;
    PyEval_RestoreThread(restored_);
  } else {
    other_.emplace();
  }
}

PythonThreadGil::~PythonThreadGil() {
  if (restored_ != nullptr) PyEval_SaveThread();
}

std::optional<std::string> BeginCall(bridge::CallId id) {
  Interruptions& state = TheBridge().interruptions;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (id != 0 && state.requested == id) return state.reason;
  state.running = id;
  state.raised = false;
  return std::nullopt;
}

std::optional<std::string> EndCall(bridge::CallId id) {
  Interruptions& state = TheBridge().interruptions;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.running = 0;
  if (id != 0 && state.requested == id) return state.reason;
  return std::nullopt;
}

}  // namespace internal
}  // namespace korvel
