// The text-format readers offered to Python: each takes a path, reads with
// the interpreter lock held and returns a new dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/adapter/add_sites_spec.hpp"

namespace zel::bindings {

namespace py = pybind11;

// The guider text as read, 11 keys in the reader's field order.
py::dict wrap_parse_guider_text_file(std::string const& path);

// {present, n_add_kind, add_meshes, min_distance_between_added_sites,
// n_monte_carlo, monte_carlo_monitor_index, added_kinds}: the spec flattened.
py::dict add_sites_monte_carlo_spec_to_dict(zel::adapter::AddSitesMonteCarloSpecFile const& file);

// The guide-input dictionary that `guide` reads.
py::dict wrap_parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir);

// {guide, solve: {}, runtime: {use_mpi, world_size, rank}}, as `run` reads it.
py::dict wrap_parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir);

// {header_key, declared_n_wyc, entries: [{label, matrix}, ...]}.
py::dict wrap_parse_wyc_file(std::string const& path);

// {space_group, from_spglib, wyc_operations: [3x4 nested lists, ...]}.
py::dict wrap_parse_wyc_file_to_symmetry_model(std::string const& path, int space_group);

}  // namespace zel::bindings
