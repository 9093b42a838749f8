#ifndef PYTHON_BRIDGE_EMBEDDED_SOURCE_H_
#define PYTHON_BRIDGE_EMBEDDED_SOURCE_H_

#include <pybind11/pybind11.h>

namespace korvel::internal {

// Runs Python source that korvel carries in its own code, as a module of
// its own named `file_name` in tracebacks, and returns the globals it
// defined (with the builtins). Call with the GIL held; a syntax error or an
// exception of the source is thrown as pybind11::error_already_set.
inline pybind11::dict RunEmbeddedSource(const char* source,
                                        const char* file_name) {
  pybind11::object code = pybind11::reinterpret_steal<pybind11::object>(
      Py_CompileString(source, file_name, Py_file_input));
  if (!code) throw pybind11::error_already_set();
  pybind11::dict globals;
  globals["__builtins__"] = pybind11::module_::import("builtins");
  pybind11::object result = pybind11::reinterpret_steal<pybind11::object>(
      PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
  if (!result) throw pybind11::error_already_set();
  return globals;
}

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_EMBEDDED_SOURCE_H_
