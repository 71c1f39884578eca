// Solve options dictionary, the progress dictionary and the Python-backed
// cancel and progress hooks of a solve.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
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

// That check as the poll of a long step of a call: asked before the step's
// first unit of work too, so that a signal taken while the call read its
// arguments is answered there, and then every tenth of a second.
template <std::size_t N>
zel::CancelPoll make_python_poll(char const (&message)[N]) {
  return zel::CancelPoll(make_python_cancel_callback(), message,
                         zel::PollTiming{std::chrono::steady_clock::duration::zero()});
}

}  // namespace zel::bindings
