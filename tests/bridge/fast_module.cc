// An extension module that is an algorithm script: its file is copied under
// the tagged names that setuptools and pybind11 builds give such modules.

#include <pybind11/pybind11.h>

#include <string>

PYBIND11_MODULE(fast, module) {
  module.def("process",
             [](const std::string& text) { return "extension:" + text; });
}
