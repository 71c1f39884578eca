// Dictionary forms of the small records many functions share: lattice,
// site, structure and the runtime block.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "bindings/dict_conventions.hpp"
#include "core/model/records.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::bindings {

namespace py = pybind11;

zel::Lattice read_lattice_dict(py::dict const& d, KeyPath const& at);
// Refuses a NaN or infinite lattice number: "Lattice number is not a finite
// number: nan (at <at>.a[0])".
void check_lattice_finite(zel::Lattice const& lattice, KeyPath const& at);
zel::Site read_site_dict(py::dict const& d, KeyPath const& at);
zel::StructureModel read_structure_dict(py::dict const& d, KeyPath const& at);

// A value made a list (list()), each item made a dict and read as a site.
std::vector<zel::Site> read_site_list(py::handle value, KeyPath const& at);

// {kind, count} entries: both keys required.
zel::CompositionEntry read_composition_entry_dict(py::dict const& d, KeyPath const& at);
py::list composition_entries_to_list(std::vector<zel::CompositionEntry> const& entries);

// use_mpi, world_size and rank, each optional; no range check here.
zel::ParallelRuntimeOptions read_runtime_dict(py::dict const& d, KeyPath const& at);

// A real as the nearest double.
py::float_ real_to_float(long double value);

// Key orders of a written site: kind, x, y, z, oxidation, or (the swap loop's
// final structure) kind, oxidation, x, y, z.
enum class SiteKeys { coordinates_first, charge_second };

py::dict lattice_to_dict(zel::Lattice const& lattice);
py::dict site_to_dict(zel::Site const& site, SiteKeys keys = SiteKeys::coordinates_first);
py::dict structure_to_dict(zel::StructureModel const& structure, SiteKeys keys = SiteKeys::coordinates_first);

}  // namespace zel::bindings
