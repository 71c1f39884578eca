/*
 * Exposes two single guide steps to Python: the supercell expansion of a lattice dictionary and
 * the allocation of recipes over primitive cell ions. Each wrapper reads its Python arguments with
 * the shared dictionary readers, where the key paths name the argument so an error points at it.
 * It then calls the core step once and builds the result dictionary from the returned struct, its
 * log included. The helpers in the unnamed namespace convert one item each, to or from a
 * dictionary.
 */
#include "bindings/guide_step_functions.hpp"

#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/guide_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/guide/recipe_allocation.hpp"
#include "core/guide/supercell_expansion.hpp"
#include "core/model/cancel_poll.hpp"

namespace zel::bindings {

namespace {

// `kind` and `n` are required keys; `oxidation` is read only when the dictionary has it.
zel::guide_steps::PrimitiveCellIon read_primitive_cellion_dict(py::dict const& d, KeyPath const& at) {
  zel::guide_steps::PrimitiveCellIon ion;
  ion.kind = require_string_key(d, "kind", at);
  ion.n = require_int_key(d, "n", at);
  read_optional_charge_key(d, "oxidation", ion.oxidation, at);
  return ion;
}

// One dictionary per allocated ion, its flags passed through as Python booleans and its oxidation
// as a double-precision float.
py::dict cellion_to_dict(zel::guide_steps::AllocatedCellIon const& ion) {
  py::dict out;
  out["kind"] = py::str(ion.kind);
  out["n_primitive"] = ion.n_primitive;
  out["oxidation"] = static_cast<double>(ion.oxidation);
  out["need"] = ion.need;
  out["delta_need"] = ion.delta_need;
  out["skipped_in_other_recipe"] = ion.skipped_in_other_recipe;
  out["has_recipe"] = ion.has_recipe;
  return out;
}

// The modifications keep the order of `recipe.modifications`, each with its target, oxidation and
// count.
py::dict final_recipe_to_dict(zel::guide_steps::FinalRecipe const& recipe) {
  py::list modifications;
  for (zel::guide_steps::FinalRecipeModification const& modification : recipe.modifications) {
    py::dict m;
    m["to"] = py::str(modification.to);
    m["oxidation"] = static_cast<double>(modification.oxidation);
    m["number"] = modification.number;
    modifications.append(m);
  }
  py::dict out;
  out["from"] = py::str(recipe.from);
  out["oxidation"] = static_cast<double>(recipe.oxidation);
  out["random_pickup"] = recipe.random_pickup;
  out["random_pickup_trial"] = recipe.random_pickup_trial;
  out["vac"] = recipe.vac;
  out["modifications"] = modifications;
  return out;
}

}  // namespace

py::dict wrap_compute_supercell_expansion(py::dict const& lattice, int n_atom_config, int n_target_sites) {
  // A NaN edge length would grow one axis no test ever prefers.
  KeyPath const lattice_at("lattice");
  zel::Lattice const cell = read_lattice_dict(lattice, lattice_at);
  // The finiteness check comes before the poll is made and before the core call, so a bad lattice
  // fails without starting the growth.
  check_lattice_finite(cell, lattice_at);
  // Ctrl-C ends a long growth.
  zel::CancelPoll poll = make_python_poll("compute_supercell_expansion cancelled");
  zel::guide_steps::SupercellExpansionResult const result =
      zel::guide_steps::compute_supercell_expansion(cell, n_atom_config, n_target_sites, poll);
  py::list expansion;
  // One Python int per entry of `result.expansion`, in the order the core returns them.
  for (int r : result.expansion) expansion.append(r);
  py::dict out;
  out["expansion"] = expansion;
  out["expanded_n_atom_config"] = result.expanded_n_atom_config;
  out["log"] = to_list(result.log);
  return out;
}

py::dict wrap_compute_recipe_allocation(py::list const& primitive_cellions, py::list const& target_counts,
                                        int supercell_exp, bool strict_no_added_sites, py::list const& recipes,
                                        py::dict const& charges) {
  // Each list is rooted at its argument's name, so a bad item is reported under that name and its
  // position.
  std::vector<zel::guide_steps::PrimitiveCellIon> const ions =
      read_dict_items(primitive_cellions, KeyPath("primitive_cellions"), read_primitive_cellion_dict);
  std::vector<zel::CompositionEntry> const targets =
      read_dict_items(target_counts, KeyPath("target_counts"), read_composition_entry_dict);
  std::vector<zel::RecipeSpec> const recipe_specs = read_dict_items(recipes, KeyPath("recipes"), read_recipe_spec_dict);
  zel::ChargeMap const charge_map = read_charges_dict(charges, KeyPath("charges"));

  // No poll is passed here, unlike the expansion; this call runs to completion once started.
  zel::guide_steps::RecipeAllocationResult const result =
      zel::guide_steps::compute_recipe_allocation(ions, targets, supercell_exp, strict_no_added_sites, recipe_specs,
                                                  charge_map);
  py::list cellions;
  for (auto const& ion : result.cellions) cellions.append(cellion_to_dict(ion));
  py::list final_recipes;
  for (auto const& recipe : result.final_recipes) final_recipes.append(final_recipe_to_dict(recipe));
  py::dict out;
  out["cellions"] = cellions;
  out["final_recipes"] = final_recipes;
  // `need_wyc` is copied straight from the core result.
  out["need_wyc"] = result.need_wyc;
  out["log"] = to_list(result.log);
  return out;
}

}  // namespace zel::bindings
