#ifndef PYTHON_BRIDGE_CALL_EVENTS_H_
#define PYTHON_BRIDGE_CALL_EVENTS_H_

// The module `korvel` that scripts import, and what a running call tells its
// caller through it: korvel.progress(value, text=None), and the lines the
// script writes to sys.stdout and sys.stderr while a call that captures
// output runs (CallHooks::event and ::capture_output in python_bridge.h).

// CPython through pybind11, which keeps a Debug build off the debug CPython.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "python_bridge/python_bridge.h"

namespace korvel::internal {

// The event state of one interpreter: the call whose events go out now, and
// the numbers its writers carry. Each interpreter has its own (the main one
// and every own one), so that the calls of interpreters with GILs of their
// own tell their events at once without sharing anything. Read and written
// with that interpreter's GIL held.
struct CallEventState;

// An interpreter's event state, with the object that owns it (the module's
// functions hold that object too). Kept while the interpreter runs, and
// released with its GIL held.
class InstalledEvents {
 public:
  InstalledEvents() = default;
  InstalledEvents(pybind11::object owner, CallEventState* state)
      : owner_(std::move(owner)), state_(state) {}

  // Only while installed. Needs no GIL; throws nothing.
  CallEventState& state() const { return *state_; }
  // Lets the owner go. With the interpreter's GIL held.
  void Release() {
    state_ = nullptr;
    owner_ = pybind11::object();
  }

 private:
  pybind11::object owner_;
  // The owner's, kept beside it so that a call finds it without a look-up.
  CallEventState* state_ = nullptr;
};

// Makes the module `korvel` in sys.modules of the interpreter whose GIL the
// calling thread holds, with `interrupted_type` as korvel.Interrupted, and
// `progress`, both bound to a new event state of that interpreter, and
// returns that state with its owner. Once per interpreter, at its start.
// Throws pybind11::error_already_set.
InstalledEvents InstallKorvelModule(PyObject* interrupted_type);

// The events of one call while it lives: from its construction to its
// destruction, korvel.progress and (with hooks.capture_output) the writes to
// sys.stdout and sys.stderr reach hooks.event; a line not ended by then
// comes as the destructor runs, which puts back the streams it replaced.
// Outside its life both do what they do without a call: progress nothing,
// and the writes go where the streams led before. With the GIL of the
// interpreter of `state` held, on its thread, one at a time in that
// interpreter. The constructor throws
// pybind11::error_already_set (the writers could not be made); the
// destructor throws nothing and keeps a raised Python exception raised.
class CallEvents {
 public:
  CallEvents(CallEventState& state, const bridge::CallHooks& hooks);
  ~CallEvents();

  CallEvents(const CallEvents&) = delete;
  CallEvents& operator=(const CallEvents&) = delete;

 private:
  // What the destructor does; the constructor's failure does it too.
  void End();

  CallEventState& state_;
  // The writers made for this call and the streams they replaced; null
  // without capture.
  PyObject* writers_[2] = {nullptr, nullptr};
  PyObject* replaced_[2] = {nullptr, nullptr};
};

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_CALL_EVENTS_H_
