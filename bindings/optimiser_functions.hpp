// The Python generalized swap loop and add-sites Monte Carlo: single
// optimisation runs on dictionaries, with the interpreter lock held; a pending
// interrupt ends them at the next cancel check.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

namespace py = pybind11;

py::dict wrap_compute_generalized_swap_loop(py::dict const& ready, py::dict const& options);

py::dict wrap_run_add_sites_monte_carlo(py::dict const& structure, py::dict const& spec, py::dict const& options);

}  // namespace zel::bindings
