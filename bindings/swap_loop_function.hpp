// The Python `compute_swap_loop` function: the swap loop on a ready-model
// dictionary, outside a solve and with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

namespace py = pybind11;

py::dict wrap_compute_swap_loop(py::dict const& ready, py::dict const& options);

}  // namespace zel::bindings
