// Module start-up: documentation and the function table, in table order.
#include <pybind11/pybind11.h>

#include "bindings/error_translation.hpp"
#include "bindings/functions.hpp"

namespace py = pybind11;

namespace {

void define_module_functions(py::module_& m) {
  m.doc() = "Python bindings for zel core";
  zel::bindings::register_error_translation();
  zel::bindings::register_functions(m);
}

}  // namespace

// Multi-phase initialisation; the exec slot runs the body once per interpreter.
PYBIND11_MODULE(_zelpy, m, py::multiple_interpreters::not_supported()) { define_module_functions(m); }
