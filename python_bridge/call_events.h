#ifndef PYTHON_BRIDGE_CALL_EVENTS_H_
#define PYTHON_BRIDGE_CALL_EVENTS_H_

// The module `korvel` that scripts import, and what a running call tells its
// caller through it: korvel.progress(value, text=None), and the lines the
// script writes to sys.stdout and sys.stderr while a call that captures
// output runs (CallHooks::event and ::capture_output in python_bridge.h).

// CPython through pybind11, which keeps a Debug build off the debug CPython.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "python_bridge/python_bridge.h"

namespace korvel::internal {

// Makes the module `korvel` in sys.modules of the running interpreter, with
// `interrupted_type` as korvel.Interrupted, and `progress`. With the GIL
// held, once per interpreter, at its start. Throws pybind11::error_already_set.
void InstallKorvelModule(PyObject* interrupted_type);

// The events of one call while it lives: from its construction to its
// destruction, korvel.progress and (with hooks.capture_output) the writes to
// sys.stdout and sys.stderr reach hooks.event; a line not ended by then
// comes as the destructor runs, which puts back the streams it replaced.
// Outside its life both do what they do without a call: progress nothing,
// and the writes go where the streams led before. With the GIL held, on the
// Python thread, one at a time. The constructor throws
// pybind11::error_already_set (the writers could not be made); the
// destructor throws nothing and keeps a raised Python exception raised.
class CallEvents {
 public:
  explicit CallEvents(const bridge::CallHooks& hooks);
  ~CallEvents();

  CallEvents(const CallEvents&) = delete;
  CallEvents& operator=(const CallEvents&) = delete;

 private:
  // What the destructor does; the constructor's failure does it too.
  void End();

  // The writers made for this call and the streams they replaced; null
  // without capture.
  PyObject* writers_[2] = {nullptr, nullptr};
  PyObject* replaced_[2] = {nullptr, nullptr};
};

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_CALL_EVENTS_H_
