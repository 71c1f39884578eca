// The Python `guide`, `run` and `compute_add_ions` functions.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

namespace py = pybind11;

// The argument itself is the guide input dictionary; runs with the lock held.
py::dict wrap_guide(py::dict const& input);

// Reads `guide`, and `solve` and `runtime` when present, runs guide then
// solve with the interpreter lock released, and returns {guide, solve}.
py::dict wrap_run(py::dict const& input);

py::dict wrap_compute_add_ions(py::dict const& lattice, py::list const& existing_fractional,
                               py::list const& wyc_operations, int n_to_add, py::dict const& options);

}  // namespace zel::bindings
