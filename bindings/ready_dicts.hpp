// Dictionary form of the ready model handed from guide to solve.
#pragma once

#include <pybind11/pybind11.h>

#include "core/model/records.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Starts from the record's defaults and overwrites what it reads; stops at
// the first failing key.
zel::ReadyModel read_ready_dict(py::dict const& d);

// All eight keys always, recipes written with `from` and `to`.
py::dict ready_to_dict(zel::ReadyModel const& ready);

}  // namespace zel::bindings
