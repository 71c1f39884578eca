/*
 * Converts the small shared records between dictionaries and structs in both directions. Each
 * reader takes a KeyPath and extends it with every key it descends into, so an error names the
 * exact place. Each writer builds a new dict and narrows long double reals to Python floats
 * through real_to_float.
 */
#include "bindings/structure_dicts.hpp"

#include "bindings/dict_conventions.hpp"

namespace zel::bindings {

// All three vectors are required, and lookup_key fails naming the missing key. NaN is not rejected
// here; check_lattice_finite is a separate step.
zel::Lattice read_lattice_dict(py::dict const& d, KeyPath const& at) {
  zel::Lattice lattice;
  lattice.a = read_vec3_sequence(lookup_key(d, "a", at), at.key("a"));
  lattice.b = read_vec3_sequence(lookup_key(d, "b", at), at.key("b"));
  lattice.c = read_vec3_sequence(lookup_key(d, "c", at), at.key("c"));
  return lattice;
}

// Rows are checked in a, b, c order, so only the first bad row is reported.
void check_lattice_finite(zel::Lattice const& lattice, KeyPath const& at) {
  check_finite_row(lattice.a, "Lattice number", at.key("a"));
  check_finite_row(lattice.b, "Lattice number", at.key("b"));
  check_finite_row(lattice.c, "Lattice number", at.key("c"));
}

// Reading "oxidation" is optional, and an absent key keeps the Site default.
zel::Site read_site_dict(py::dict const& d, KeyPath const& at) {
  zel::Site site;
  site.kind = require_string_key(d, "kind", at);
  site.x = require_long_double_key(d, "x", at);
  site.y = require_long_double_key(d, "y", at);
  site.z = require_long_double_key(d, "z", at);
  read_optional_charge_key(d, "oxidation", site.oxidation, at);
  return site;
}

std::vector<zel::Site> read_site_list(py::handle value, KeyPath const& at) {
  return read_dict_items(value, at, read_site_dict);
}

// Keys are read in the order title, lattice, fractional_coordinates, sites, so for a dict with
// several faults the error for the earliest of these is raised.
zel::StructureModel read_structure_dict(py::dict const& d, KeyPath const& at) {
  zel::StructureModel structure;
  structure.title = require_string_key(d, "title", at);
  structure.lattice = read_lattice_dict(lookup_dict(d, "lattice", at), at.key("lattice"));
  read_optional_key(d, "fractional_coordinates", structure.fractional_coordinates, at);
  structure.sites = read_site_list(lookup_key(d, "sites", at), at.key("sites"));
  return structure;
}

zel::CompositionEntry read_composition_entry_dict(py::dict const& d, KeyPath const& at) {
  zel::CompositionEntry entry;
  entry.kind = require_string_key(d, "kind", at);
  entry.count = require_int_key(d, "count", at);
  return entry;
}

py::list composition_entries_to_list(std::vector<zel::CompositionEntry> const& entries) {
  py::list out;
  for (zel::CompositionEntry const& entry : entries) {
    py::dict e;
    e["kind"] = py::str(entry.kind);
    e["count"] = entry.count;
    out.append(e);
  }
  return out;
}

// Each key is optional, and an absent one keeps the ParallelRuntimeOptions default.
zel::ParallelRuntimeOptions read_runtime_dict(py::dict const& d, KeyPath const& at) {
  zel::ParallelRuntimeOptions runtime;
  read_optional_key(d, "use_mpi", runtime.use_mpi, at);
  read_optional_key(d, "world_size", runtime.world_size, at);
  read_optional_key(d, "rank", runtime.rank, at);
  return runtime;
}

py::dict lattice_to_dict(zel::Lattice const& lattice) {
  py::dict out;
  out["a"] = vec3_to_list(lattice.a);
  out["b"] = vec3_to_list(lattice.b);
  out["c"] = vec3_to_list(lattice.c);
  return out;
}

py::float_ real_to_float(long double value) { return py::float_(static_cast<double>(value)); }

// Python dicts keep insertion order, so where "oxidation" is written sets the key order; each enum
// value makes exactly one of the two branches write it.
py::dict site_to_dict(zel::Site const& site, SiteKeys keys) {
  py::dict out;
  out["kind"] = py::str(site.kind);
  if (keys == SiteKeys::charge_second) out["oxidation"] = real_to_float(site.oxidation);
  out["x"] = real_to_float(site.x);
  out["y"] = real_to_float(site.y);
  out["z"] = real_to_float(site.z);
  if (keys == SiteKeys::coordinates_first) out["oxidation"] = real_to_float(site.oxidation);
  return out;
}

// Sites are converted before the outer dict is built, and the keys come out as title, lattice,
// sites, fractional_coordinates.
py::dict structure_to_dict(zel::StructureModel const& structure, SiteKeys keys) {
  py::list sites;
  for (zel::Site const& site : structure.sites) sites.append(site_to_dict(site, keys));
  py::dict out;
  out["title"] = py::str(structure.title);
  out["lattice"] = lattice_to_dict(structure.lattice);
  out["sites"] = sites;
  out["fractional_coordinates"] = structure.fractional_coordinates;
  return out;
}

}  // namespace zel::bindings
