#ifndef PYTHON_BRIDGE_PYTHON_TEXT_H_
#define PYTHON_BRIDGE_PYTHON_TEXT_H_

#include <pybind11/pybind11.h>

#include <string_view>

namespace korvel::internal {

// A UTF-8 byte string as a Python `str`, decoded strictly: invalid UTF-8
// raises the interpreter's UnicodeDecodeError as pybind11::error_already_set.
// Call with the GIL held.
inline pybind11::str DecodeUtf8(std::string_view text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_PYTHON_TEXT_H_
