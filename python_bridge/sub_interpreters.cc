// Interpreters of an algorithm's own, each with its own GIL, on the thread
// of its lane.

#include "python_bridge/sub_interpreters.h"

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "python_bridge/call_events.h"
#include "python_bridge/failure_text.h"
#include "python_bridge/invoke_runner.h"
#include "python_bridge/isolated_start.h"
#include "python_bridge/python_runtime.h"
#include "python_bridge/script_modules.h"
#include "python_bridge/script_runner.h"
#include "python_bridge/search_path.h"

namespace py = pybind11;

namespace korvel {
namespace bridge {

namespace {

// korvel.Interrupted as the main interpreter has it, but raised by its
// class (as PyThreadState_SetAsyncExc raises): its message is the class's
// `reason`, set before each raise.
constexpr char kInterruptedSource[] = R"py(
class Interrupted(BaseException):
    """Raised in a korvel call that ran past its time limit or was cancelled."""
    reason = ""
    def __init__(self, *args):
        BaseException.__init__(self, *(args or (type(self).reason,)))
Interrupted.__module__ = "korvel"
)py";
constexpr char kNoMainInterpreter[] =
    "the main interpreter is not running: an own interpreter needs it first";
constexpr char kCannotCreate[] = "could not create an own interpreter";
constexpr char kUnknownFailure[] = "unknown failure";
// CPython's words for an extension module refused by an own interpreter.
constexpr char kRefusedExtension[] =
    "does not support loading in subinterpreters";
// The line that names it and says what to do, around its name.
constexpr char kUseSharedBefore[] = "korvel: the extension module ";
constexpr char kUseSharedAfter[] =
    " cannot load in an algorithm's own interpreter; call the algorithm with "
    "\"interpreter\": \"shared\"";
// Where a failure's traceback begins (failure_text.h).
constexpr char kTracebackStart[] = "\n\nAt:";

// The sys.path of the interpreter whose GIL the calling thread holds.
py::object CurrentSysPath() {
  PyObject* path = PySys_GetObject("path");
  if (path == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(path);
}

// The class of kInterruptedSource, in the interpreter whose GIL is held.
py::object MakeInterruptedType() {
  py::object globals = py::reinterpret_steal<py::object>(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.ptr(), "__builtins__",
                                       PyEval_GetBuiltins()) != 0) {
    throw py::error_already_set();
  }
  py::object done = py::reinterpret_steal<py::object>(PyRun_String(
      kInterruptedSource, Py_file_input, globals.ptr(), globals.ptr()));
  if (!done) throw py::error_already_set();
  PyObject* type = PyDict_GetItemString(globals.ptr(), "Interrupted");
  if (type == nullptr) throw std::runtime_error(kCannotCreate);
  return py::reinterpret_borrow<py::object>(type);
}

}  // namespace

// One own interpreter and the state of its calls' interruptions, as the
// main interpreter's (python_runtime.cc has the table), but raised by
// PyThreadState_SetAsyncExc at the lane thread: CPython's pending calls
// reach only the main interpreter's main thread.
struct SubInterpreter {
  // The lane thread, with no Python thread state. Throws std::exception
  // (nothing is left made then).
  explicit SubInterpreter(const std::string& python_folder) {
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 1;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 1;
    config.gil = PyInterpreterConfig_OWN_GIL;
    // Without a current thread state it copies the main interpreter's
    // configuration: the same isolated start.
    const PyStatus status = Py_NewInterpreterFromConfig(&lane_state, &config);
    if (PyStatus_Exception(status) || lane_state == nullptr) {
      lane_state = nullptr;
      throw std::runtime_error(status.err_msg != nullptr ? status.err_msg
                                                         : kCannotCreate);
    }
    std::string failure;
    try {
      internal::ReplaceMissingStandardStreams();
      internal::PrependRuntimeFolder(python_folder);
      interrupted_type = MakeInterruptedType();
      events = internal::InstallKorvelModule(interrupted_type.ptr());
      modules = std::make_unique<internal::ScriptModules>();
      search_path = std::make_unique<internal::AlgorithmSearchPath>();
      sites = internal::NewScriptSites();
      lane_thread = PyThread_get_thread_ident();
      interpreter = lane_state->interp;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      ReleasePythonObjects();
      PyErr_Clear();
      Py_EndInterpreter(lane_state);
      lane_state = nullptr;
      throw std::runtime_error(failure);
    }
    PyEval_SaveThread();
    interrupter = std::thread([this] { InterrupterMain(); });
  }

  // Ends the interpreter on the lane thread, with its GIL released.
  ~SubInterpreter() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (interrupter.joinable()) interrupter.join();
    PyEval_RestoreThread(lane_state);
    ReleasePythonObjects();
    Py_EndInterpreter(lane_state);
  }

  SubInterpreter(const SubInterpreter&) = delete;
  SubInterpreter& operator=(const SubInterpreter&) = delete;

  Outcome Run(const Call& call, CallId id) {
    if (std::optional<std::string> reason = Begin(id)) {
      return Outcome{OutcomeKind::kInterrupted, std::move(*reason)};
    }
    Outcome outcome{OutcomeKind::kOutput, std::string()};
    try {
      try {
        outcome.text = internal::RunScriptHoldingGil(*sites, Parts(), call);
      } catch (const py::error_already_set& e) {
        outcome = Outcome{OutcomeKind::kFailure, internal::PythonErrorText(e)};
      } catch (const std::exception& e) {
        outcome = Outcome{OutcomeKind::kFailure, e.what()};
        internal::BoundFailureText(outcome.text);
      }
    } catch (...) {
      outcome = Outcome{OutcomeKind::kFailure, kUnknownFailure};
    }
    if (std::optional<std::string> reason = End(id)) {
      return Outcome{OutcomeKind::kInterrupted, std::move(*reason)};
    }
    if (outcome.kind == OutcomeKind::kFailure) {
      AddRefusalHint(outcome.text);
      std::cerr << "Python call failed: " << outcome.text << std::endl;
    }
    return outcome;
  }

  InvokeOutcome Invoke(const InvokeCall& call, CallId id) {
    if (std::optional<std::string> reason = Begin(id)) {
      return InvokeOutcome{
          OutcomeKind::kInterrupted, {}, std::move(*reason), {}};
    }
    InvokeOutcome outcome = internal::InvokeHoldingGil(*sites, Parts(), call);
    if (std::optional<std::string> reason = End(id)) {
      return InvokeOutcome{
          OutcomeKind::kInterrupted, {}, std::move(*reason), {}};
    }
    if (outcome.kind == OutcomeKind::kFailure) {
      try {
        AddRefusalHint(outcome.text);
      } catch (...) {
        // The hint could not be added: the failure stands without it.
      }
      std::cerr << "Python call failed: " << outcome.code << ": "
                << outcome.text << std::endl;
    }
    return outcome;
  }

  void Interrupt(CallId id, const std::string& why) {
    if (id == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (requested == id) return;  // the first reason stands
      requested = id;
      reason = why;
      if (running != id) return;
      raised = false;
      raise_wanted = true;
    }
    wake.notify_all();
  }

 private:
  // Marks call `id` as running and takes the GIL for it; or returns the
  // interruption's message when it was asked for before it began (the GIL
  // is then not taken).
  std::optional<std::string> Begin(CallId id) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (id != 0 && requested == id) return reason;
      running = id;
      raised = false;
    }
    PyEval_RestoreThread(lane_state);
    return std::nullopt;
  }

  // Marks that no call runs and releases the GIL; returns the interruption's
  // message when the call was interrupted (its outcome is then void).
  std::optional<std::string> End(CallId id) {
    std::optional<std::string> interrupted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = 0;
      if (id != 0 && requested == id) interrupted = reason;
    }
    // With the GIL held, so that the interrupter, which raises only with it
    // and only while `running` names the call, cannot strike the next call.
    PyThreadState_SetAsyncExc(lane_thread, nullptr);
    PyErr_Clear();
    PyEval_SaveThread();
    return interrupted;
  }

  // What a call needs of this interpreter. With its GIL held.
  internal::InterpreterParts Parts() const {
    internal::InterpreterParts parts;
    parts.modules = modules.get();
    parts.search_path = search_path.get();
    parts.sys_path = &CurrentSysPath;
    parts.events = &events.state();
    return parts;
  }

  // Says what to do when an extension module refused to load here: a line
  // naming it at the end of the failure's message, before its traceback.
  static void AddRefusalHint(std::string& text) {
    size_t message_end = text.find(kTracebackStart);
    if (message_end == std::string::npos) message_end = text.size();
    const size_t refusal = text.rfind(kRefusedExtension, message_end);
    if (refusal == std::string::npos) return;
    // "module <name> does not support ...".
    const size_t name_end = text.rfind(' ', refusal);
    const size_t name_start = name_end == std::string::npos || name_end == 0
                                  ? std::string::npos
                                  : text.rfind(' ', name_end - 1);
    const std::string name =
        name_start == std::string::npos
            ? std::string()
            : text.substr(name_start + 1, name_end - name_start - 1);
    text.insert(message_end,
                std::string("\n") + kUseSharedBefore + name + kUseSharedAfter);
    internal::BoundFailureText(text);
  }

  // With the GIL held.
  void ReleasePythonObjects() {
    sites.reset();
    modules.reset();
    search_path.reset();
    interrupted_type = py::object();
    events.Release();
  }

  // Raises the running call's interruption at the lane thread once it was
  // asked for: with the interpreter's GIL, which it waits for here (the lane
  // thread gives it up at its next switch interval, or when its C code
  // returns), and only while `running` still names the asked-for call.
  void InterrupterMain() {
    PyThreadState* own = PyThreadState_New(interpreter);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || raise_wanted; });
      if (stopping) break;
      raise_wanted = false;
      lock.unlock();
      PyEval_RestoreThread(own);
      lock.lock();
      if (running != 0 && requested == running && !raised) {
        raised = true;
        PyObject* text = PyUnicode_DecodeUTF8(
            reason.data(), static_cast<Py_ssize_t>(reason.size()), "replace");
        if (text == nullptr || PyObject_SetAttrString(interrupted_type.ptr(),
                                                      "reason", text) != 0) {
          PyErr_Clear();  // raised without its message
        }
        // CPython's function rather than the inline macro: the lane thread
        // reads this count next, under the GIL, which ThreadSanitizer
        // cannot see.
        if (text != nullptr) Py_DecRef(text);
        PyThreadState_SetAsyncExc(lane_thread, interrupted_type.ptr());
      }
      lock.unlock();
      PyEval_SaveThread();
      lock.lock();
    }
    lock.unlock();
    PyEval_RestoreThread(own);
    PyThreadState_Clear(own);
    PyThreadState_DeleteCurrent();
  }

 public:
  PyThreadState* lane_state = nullptr;
  PyInterpreterState* interpreter = nullptr;
  unsigned long lane_thread = 0;
  py::object interrupted_type;
  // The event state of its module `korvel` (call_events.h).
  internal::InstalledEvents events;
  std::unique_ptr<internal::ScriptModules> modules;
  std::unique_ptr<internal::AlgorithmSearchPath> search_path;
  std::unique_ptr<internal::ScriptSites, void (*)(internal::ScriptSites*)>
      sites{nullptr, nullptr};

  std::mutex mutex;
  std::condition_variable wake;
  // The call whose Run has begun and not ended; 0 for none.
  CallId running = 0;
  // The call Interrupt named last, with its message.
  CallId requested = 0;
  std::string reason;
  // The running call's interruption was raised (once only).
  bool raised = false;
  // The interrupter is to raise it.
  bool raise_wanted = false;
  bool stopping = false;
  std::thread interrupter;
};

namespace {

// The live interpreters by handle, so that a handle that was ended names
// none. Never destroyed: a lane may still end its interpreter at exit.
struct Interpreters {
  std::mutex mutex;
  std::map<SubInterpreter*, std::unique_ptr<SubInterpreter>> live;
};

Interpreters& Live() {
  static Interpreters* const interpreters = new Interpreters();
  return *interpreters;
}

SubInterpreter* Find(SubInterpreter* handle) {
  Interpreters& interpreters = Live();
  std::lock_guard<std::mutex> lock(interpreters.mutex);
  auto found = interpreters.live.find(handle);
  return found == interpreters.live.end() ? nullptr : found->second.get();
}

}  // namespace

SubInterpreter* NewSubInterpreter(const std::string& python_folder,
                                  Outcome& outcome) {
  std::string failure;
  try {
    if (Py_IsInitialized() == 0) throw std::logic_error(kNoMainInterpreter);
    auto made = std::make_unique<SubInterpreter>(python_folder);
    SubInterpreter* handle = made.get();
    Interpreters& interpreters = Live();
    std::lock_guard<std::mutex> lock(interpreters.mutex);
    interpreters.live.emplace(handle, std::move(made));
    outcome = Outcome();
    return handle;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kUnknownFailure;
  }
  std::cerr << "Python init failed: " << failure << std::endl;
  outcome = Outcome{OutcomeKind::kStartUpFailure, std::move(failure)};
  return nullptr;
}

Outcome RunInSubInterpreter(SubInterpreter* interpreter, const Call& call,
                            CallId id) {
  SubInterpreter* found = Find(interpreter);
  if (found == nullptr) {
    return Outcome{OutcomeKind::kFailure, kNoMainInterpreter};
  }
  // Only its own lane ends it, so it stays while this runs.
  return found->Run(call, id);
}

InvokeOutcome InvokeInSubInterpreter(SubInterpreter* interpreter,
                                     const InvokeCall& call, CallId id) {
  SubInterpreter* found = Find(interpreter);
  if (found == nullptr) {
    return InvokeOutcome{OutcomeKind::kFailure,
                         kInvokeInternalErrorCode,
                         kNoMainInterpreter,
                         {}};
  }
  // Only its own lane ends it, so it stays while this runs.
  return found->Invoke(call, id);
}

void InterruptSubInterpreter(SubInterpreter* interpreter, CallId id,
                             const std::string& reason) {
  Interpreters& interpreters = Live();
  std::lock_guard<std::mutex> lock(interpreters.mutex);
  auto found = interpreters.live.find(interpreter);
  if (found != interpreters.live.end()) found->second->Interrupt(id, reason);
}

void EndSubInterpreter(SubInterpreter* interpreter) {
  std::unique_ptr<SubInterpreter> ended;
  {
    Interpreters& interpreters = Live();
    std::lock_guard<std::mutex> lock(interpreters.mutex);
    auto found = interpreters.live.find(interpreter);
    if (found == interpreters.live.end()) return;
    ended = std::move(found->second);
    interpreters.live.erase(found);
  }
  ended.reset();
}

}  // namespace bridge
}  // namespace korvel
