// Single guide steps offered to Python: supercell expansion and recipe allocation.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

namespace py = pybind11;

// {expansion, expanded_n_atom_config, log} for a lattice dictionary.
py::dict wrap_compute_supercell_expansion(py::dict const& lattice, int n_atom_config, int n_target_sites);

// {cellions, final_recipes, need_wyc, log}; the arguments are read in the
// order primitive_cellions, target_counts, recipes, charges.
py::dict wrap_compute_recipe_allocation(py::list const& primitive_cellions, py::list const& target_counts,
                                        int supercell_exp, bool strict_no_added_sites, py::list const& recipes,
                                        py::dict const& charges);

}  // namespace zel::bindings
