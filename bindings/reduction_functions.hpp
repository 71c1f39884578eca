// Combination of the `local_reduction` dictionaries of per-rank solve
// results, offered to Python.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/dict_conventions.hpp"
#include "core/solve/reductions.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Every key optional over the record's defaults. The structure keys are read
// only with `with_structures` and when their value is not None.
zel::LocalReductionSummary read_local_reduction_dict(py::dict const& d, bool with_structures, KeyPath const& at);

py::dict local_reduction_scalars_to_dict(zel::solve_steps::LocalReductionScalars const& s);

// The lists are merged in their own order, which decides ties.
py::dict wrap_combine_local_reductions(py::list const& inputs);
py::dict wrap_extract_local_reduction_scalars(py::dict const& summary);
py::dict wrap_combine_local_reduction_scalars(py::list const& inputs);

}  // namespace zel::bindings
