#include "python_bridge/call_events.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

namespace py = pybind11;

namespace korvel::internal {

// With the GIL of its interpreter held.
struct CallEventState {
  // The call whose events go out, and its number, which its writers carry:
  // a writer of an earlier call finds another number.
  const bridge::CallHooks* hooks = nullptr;
  std::uint64_t current_call = 0;
  std::uint64_t last_call = 0;
};

namespace {

constexpr char kModuleName[] = "korvel";

// The writers, in Python: a write is split into lines here, each handed to
// _emit; a writer of a call that has ended writes where the stream led
// before. flush() sends nothing: a line goes once it is ended (or at the
// call's end), so that a line written in parts arrives as one.
constexpr char kModuleSource[] = R"py(
import io as _io

class _Writer:
    """sys.stdout or sys.stderr while a korvel call captures its output."""
    encoding = "utf-8"
    errors = "replace"
    newlines = None
    line_buffering = True

    def __init__(self, call, kind, fallback):
        self._call = call
        self._kind = kind
        self._fallback = fallback
        self._part = ""
        # The line being written was long, and its start has gone.
        self._cut = False

    def write(self, s):
        if not isinstance(s, str):
            raise TypeError("write() argument must be str, not " + type(s).__name__)
        if not _emit(self._call, self._kind, None):
            fallback = self._fallback
            return fallback.write(s) if fallback is not None else len(s)
        if "\n" not in s:
            self._part += s
            if len(self._part) >= _LONG:
                part, self._part = self._part, ""
                self._cut = True
                _emit(self._call, self._kind, part)
            return len(s)
        lines = (self._part + s).split("\n")
        self._part = lines.pop()
        if self._cut and not lines[0]:
            del lines[0]
        self._cut = False
        for line in lines:
            _emit(self._call, self._kind, line)
        return len(s)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def writable(self):
        return True

    def readable(self):
        return False

    def seekable(self):
        return False

    def isatty(self):
        return False

    def fileno(self):
        raise _io.UnsupportedOperation("korvel's captured output has no file descriptor")

    @property
    def closed(self):
        return False
)py";

constexpr char kProgressDoc[] =
    "progress(value=None, text=None)\n--\n\n"
    "Tells the app how far the running korvel call has come: value from 0 to "
    "1, or None when that is not known, and an optional text. Does nothing "
    "outside a call, or for a call made without a call id.";

// The name of the capsule that owns an interpreter's CallEventState.
constexpr char kStateCapsule[] = "korvel._events";

// `text` as UTF-8 bytes (lone surrogates replaced), or null with a Python
// error raised.
py::object Utf8Of(PyObject* text) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text, "utf-8", "replace"));
}

void Deliver(const CallEventState& state, bridge::CallEvent event) {
  if (state.hooks != nullptr && state.hooks->event != nullptr) {
    state.hooks->event(state.hooks->context, event);
  }
}

// The state that a function of the module was made with: its `self`.
CallEventState& StateOf(PyObject* self) {
  return *static_cast<CallEventState*>(
      PyCapsule_GetPointer(self, kStateCapsule));
}

// Hands `line` on in pieces of kMaxEventLine bytes at most, each cut at the
// start of a character.
void EmitLine(const CallEventState& state, bridge::CallEvent::Kind kind,
              std::string_view line) {
  bridge::CallEvent event;
  event.kind = kind;
  event.has_text = true;
  do {
    size_t cut = line.size();
    if (cut > bridge::kMaxEventLine) {
      cut = bridge::kMaxEventLine;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
      if (cut == 0) cut = bridge::kMaxEventLine;
    }
    event.text = line.substr(0, cut);
    Deliver(state, event);
    line.remove_prefix(cut);
  } while (!line.empty());
}

// Emits a str as one output line; false (and nothing raised) when it is
// not text.
bool EmitText(const CallEventState& state, bridge::CallEvent::Kind kind,
              PyObject* text) {
  py::object bytes = Utf8Of(text);
  if (!bytes) return false;
  EmitLine(state, kind,
           std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                            PyBytes_GET_SIZE(bytes.ptr())));
  return true;
}

// _emit(call, kind, line): whether `call` is the current call; with a line
// (a str), hands it on as an output event of `kind` (1 stdout, 2 stderr).
PyObject* Emit(PyObject* self, PyObject* args) {
  const CallEventState& state = StateOf(self);
  unsigned long long call = 0;
  int kind = 0;
  PyObject* line = nullptr;
  if (!PyArg_ParseTuple(args, "KiO:_emit", &call, &kind, &line)) {
    return nullptr;
  }
  const bool current = state.hooks != nullptr && call == state.current_call;
  if (current && line != Py_None) {
    if (!PyUnicode_Check(line)) {
      PyErr_SetString(PyExc_TypeError, "_emit: the line must be a str");
      return nullptr;
    }
    if (!EmitText(state,
                  kind == 2 ? bridge::CallEvent::Kind::kStderr
                            : bridge::CallEvent::Kind::kStdout,
                  line)) {
      return nullptr;
    }
  }
  return PyBool_FromLong(current ? 1 : 0);
}

PyObject* Progress(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"value", "text", nullptr};
  PyObject* value = Py_None;
  PyObject* text = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:progress",
                                   const_cast<char**>(names), &value, &text)) {
    return nullptr;
  }
  bridge::CallEvent event;
  event.kind = bridge::CallEvent::Kind::kProgress;
  if (value != Py_None) {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(number >= 0.0 && number <= 1.0)) {
      PyErr_SetString(PyExc_ValueError,
                      "korvel.progress: value must be from 0 to 1, or None");
      return nullptr;
    }
    event.has_value = true;
    event.value = number;
  }
  py::object bytes;
  if (text != Py_None) {
    if (!PyUnicode_Check(text)) {
      PyErr_SetString(PyExc_TypeError,
                      "korvel.progress: text must be a str or None");
      return nullptr;
    }
    bytes = Utf8Of(text);
    if (!bytes) return nullptr;
    event.has_text = true;
    event.text = std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                                  PyBytes_GET_SIZE(bytes.ptr()));
    if (event.text.size() > bridge::kMaxEventLine) {
      event.text = event.text.substr(0, bridge::kMaxEventLine);
    }
  }
  Deliver(StateOf(self), event);
  Py_RETURN_NONE;
}

PyMethodDef kEmitDef = {"_emit", &Emit, METH_VARARGS, nullptr};
PyMethodDef kProgressDef = {
    "progress",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Progress)),
    METH_VARARGS | METH_KEYWORDS, kProgressDoc};

void Check(int status) {
  if (status != 0) throw py::error_already_set();
}

void Check(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
}

constexpr const char* kStreams[2] = {"stdout", "stderr"};

}  // namespace

InstalledEvents InstallKorvelModule(PyObject* interrupted_type) {
  PyObject* module = PyImport_AddModule(kModuleName);  // borrowed
  Check(module);
  PyObject* dict = PyModule_GetDict(module);
  py::object name =
      py::reinterpret_steal<py::object>(PyUnicode_FromString(kModuleName));
  Check(name.ptr());
  Check(PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()));
  Check(PyDict_SetItemString(dict, "Interrupted", interrupted_type));
  auto state = std::make_unique<CallEventState>();
  py::object owner = py::reinterpret_steal<py::object>(
      PyCapsule_New(state.get(), kStateCapsule, [](PyObject* capsule) {
        delete static_cast<CallEventState*>(
            PyCapsule_GetPointer(capsule, kStateCapsule));
      }));
  Check(owner.ptr());
  CallEventState* const installed = state.release();  // the capsule's now
  for (PyMethodDef* def : {&kEmitDef, &kProgressDef}) {
    py::object function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(def, owner.ptr(), name.ptr()));
    Check(function.ptr());
    Check(PyDict_SetItemString(dict, def->ml_name, function.ptr()));
  }
  py::object chars = py::reinterpret_steal<py::object>(
      PyLong_FromSize_t(bridge::kMaxEventLine));
  Check(chars.ptr());
  Check(PyDict_SetItemString(dict, "_LONG", chars.ptr()));
  py::object ran = py::reinterpret_steal<py::object>(
      PyRun_String(kModuleSource, Py_file_input, dict, dict));
  Check(ran.ptr());
  return InstalledEvents(std::move(owner), installed);
}

CallEvents::CallEvents(CallEventState& state, const bridge::CallHooks& hooks)
    : state_(state) {
  if (hooks.event == nullptr) return;
  state_.hooks = &hooks;
  state_.current_call = ++state_.last_call;
  if (!hooks.capture_output) return;
  try {
    PyObject* module = PyImport_AddModule(kModuleName);  // borrowed
    Check(module);
    py::object writer_type = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(module, "_Writer"));
    Check(writer_type.ptr());
    for (int i = 0; i < 2; ++i) {
      PyObject* replaced = PySys_GetObject(kStreams[i]);  // borrowed
      py::object writer = writer_type(
          state_.current_call, i + 1,
          replaced != nullptr ? py::reinterpret_borrow<py::object>(replaced)
                              : py::none());
      Check(PySys_SetObject(kStreams[i], writer.ptr()));
      Py_XINCREF(replaced);
      replaced_[i] = replaced;
      writers_[i] = writer.release().ptr();
    }
  } catch (...) {
    End();
    throw;
  }
}

CallEvents::~CallEvents() { End(); }

void CallEvents::End() {
  if (state_.hooks == nullptr) return;
  // Runs no Python code of the script's: the raised exception (the call's
  // failure, or an interruption) stays as it is.
  PyObject* raised = PyErr_GetRaisedException();
  for (int i = 0; i < 2; ++i) {
    if (writers_[i] == nullptr) continue;
    PyObject* part = PyObject_GetAttrString(writers_[i], "_part");
    if (part != nullptr && PyUnicode_Check(part) &&
        PyUnicode_GET_LENGTH(part) > 0) {
      EmitText(state_,
               i == 0 ? bridge::CallEvent::Kind::kStdout
                      : bridge::CallEvent::Kind::kStderr,
               part);
    }
    Py_XDECREF(part);
    PyErr_Clear();
    if (PySys_GetObject(kStreams[i]) == writers_[i]) {
      if (PySys_SetObject(kStreams[i], replaced_[i]) != 0) PyErr_Clear();
    }
    Py_CLEAR(writers_[i]);
    Py_CLEAR(replaced_[i]);
  }
  state_.hooks = nullptr;
  state_.current_call = 0;
  PyErr_SetRaisedException(raised);
}

}  // namespace korvel::internal
