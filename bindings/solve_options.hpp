// Solve options dictionary, the progress dictionary and the Python-backed
// cancel and progress hooks of a solve.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "bindings/dict_conventions.hpp"
#include "core/solve/solve_records.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Reads up to 28 keys in a fixed order onto the record's defaults; a Python
// callable under "progress_callback" becomes the progress hook.
zel::SolveOptions parse_solve_options(py::dict const& d, KeyPath const& at);

// All 19 fields of the event, in field order.
py::dict solve_progress_event_to_dict(zel::SolveProgressEvent const& event);

// Takes the interpreter lock, runs pending signal handlers and throws their
// exception (KeyboardInterrupt after Ctrl-C); never asks for cancellation.
std::function<bool()> make_python_cancel_callback();

}  // namespace zel::bindings
