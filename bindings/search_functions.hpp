// Candidate decoding and search-space analysis offered to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/solve/search_space.hpp"

namespace zel::bindings {

namespace py = pybind11;

// {indices, labels} of one candidate of a single recipe dictionary.
py::dict wrap_decode_candidate_assignment(py::dict const& recipe, std::uint64_t index);
py::dict wrap_decode_candidate_assignment_ld(py::dict const& recipe, long double index);

// {total_candidate_count_log10, primary_recipe_index, entries} of a ready dictionary.
py::dict wrap_analyze_search_space(py::dict const& ready);

// One recipe's entry of a search-space summary, keys in field order.
py::dict search_space_entry_to_dict(zel::SearchSpaceEntry const& entry);

}  // namespace zel::bindings
