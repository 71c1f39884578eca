// The Python `solve` function and the dictionaries of its result.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/dict_conventions.hpp"
#include "core/solve/solve_records.hpp"
#include "core/solve/window_evaluation.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Reads the solve input, runs the search with the interpreter lock released
// and returns the nine-key result dictionary.
py::dict wrap_solve(py::dict const& input);

py::dict solve_result_to_dict(zel::SolveResult const& result);

// Raises UnicodeDecodeError for a text that is not valid UTF-8, as writing
// it into a result would.
void decode_as_result_would(std::string const& text);

// Decodes every text of the input that can reach the result, so that a bad
// one fails before the search rather than after it.
void decode_result_texts_early(zel::SolveInput const& input);

// The hooks solve and run hand the core: the cancel check always, the MPI
// exchanges when the options ask for them (empty with one process).
void install_python_hooks(zel::SolveOptions& options, zel::ParallelRuntimeOptions const& runtime);

// For an input that failed to read: when its options (under `options_key`)
// and runtime still read and ask for MPI exchanges, this rank meets the
// others in their first exchange as a rank that stops, so that they fail
// naming it instead of waiting. Never raises.
void tell_other_ranks_input_failed(py::dict const& input, char const* options_key);

// count, sum_e, sum_e2, min_e, max_e.
py::dict energy_table_to_dict(zel::EnergyStats const& table);
// Every key optional, starting from zeros (not infinities).
zel::EnergyStats read_energy_table_dict(py::dict const& d, KeyPath const& at);

// structure, energy, label.
py::dict candidate_snapshot_to_dict(zel::StructureSnapshot const& snapshot);

}  // namespace zel::bindings
