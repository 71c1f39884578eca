// Registration of the module's Python functions.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

// Adds every function of the table to the module, in table order.
void register_functions(pybind11::module_& m);

}  // namespace zel::bindings
