#include "bindings/ready_dicts.hpp"

#include "bindings/dict_conventions.hpp"
#include "bindings/structure_dicts.hpp"

namespace zel::bindings {

namespace {

zel::ReadyAtom read_atom_dict(py::dict const& d) {
  zel::ReadyAtom atom;
  atom.kind = require_string_key(d, "kind");
  atom.oxidation = require_long_double_key(d, "oxidation");
  atom.x = require_long_double_key(d, "x");
  atom.y = require_long_double_key(d, "y");
  atom.z = require_long_double_key(d, "z");
  return atom;
}

zel::ReadyRecipeModification read_modification_dict(py::dict const& d, RecipeKeys keys) {
  zel::ReadyRecipeModification modification;
  if (keys == RecipeKeys::from_and_to_only) {
    modification.to = require_string_key(d, "to");
  } else if (!read_optional_key(d, "to", modification.to)) {
    modification.to = lookup_key(d, "kind").cast<std::string>();
  }
  modification.oxidation = require_long_double_key(d, "oxidation");
  modification.count = require_int_key(d, "count");
  return modification;
}

py::dict atom_to_dict(zel::ReadyAtom const& atom) {
  py::dict out;
  out["kind"] = py::str(atom.kind);
  out["oxidation"] = static_cast<double>(atom.oxidation);
  out["x"] = static_cast<double>(atom.x);
  out["y"] = static_cast<double>(atom.y);
  out["z"] = static_cast<double>(atom.z);
  return out;
}

py::dict recipe_to_dict(zel::ReadyRecipe const& recipe) {
  py::list modifications;
  for (zel::ReadyRecipeModification const& modification : recipe.modifications) {
    py::dict m;
    m["to"] = py::str(modification.to);
    m["oxidation"] = static_cast<double>(modification.oxidation);
    m["count"] = modification.count;
    modifications.append(m);
  }
  py::dict out;
  out["from"] = py::str(recipe.from);
  out["oxidation"] = static_cast<double>(recipe.oxidation);
  out["random_pickup"] = recipe.random_pickup;
  out["random_pickup_trial"] = recipe.random_pickup_trial;
  out["modifications"] = modifications;
  return out;
}

}  // namespace

zel::ReadyRecipe read_ready_recipe_dict(py::dict const& d, RecipeKeys keys) {
  zel::ReadyRecipe recipe;
  if (keys == RecipeKeys::from_and_to_only || !read_optional_key(d, "from_kind", recipe.from)) {
    recipe.from = require_string_key(d, "from");
  }
  recipe.oxidation = require_long_double_key(d, "oxidation");
  recipe.random_pickup = require_int_key(d, "random_pickup");
  recipe.random_pickup_trial = require_int_key(d, "random_pickup_trial");
  for (py::handle item : lookup_list(d, "modifications")) {
    recipe.modifications.push_back(read_modification_dict(as_dict(item), keys));
  }
  return recipe;
}

zel::ReadyModel read_ready_dict(py::dict const& d) {
  zel::ReadyModel ready;
  ready.lattice = read_lattice_dict(lookup_dict(d, "lattice"));
  for (size_t i = 0; i < 3; ++i) {
    // Indexed afresh per item, as a plain lookup each time.
    py::sequence expansion = lookup_key(d, "supercell_expansion");
    ready.supercell_expansion[i] = expansion[i].cast<int>();
  }
  ready.rg_find_factor = require_int_key(d, "rg_find_factor");
  read_optional_key(d, "chop_level", ready.chop_level);
  ready.output_prefix = require_string_key(d, "output_prefix");
  if (d.contains("poscar_species_counts")) {
    for (py::handle item : lookup_list(d, "poscar_species_counts")) {
      ready.poscar_species_counts.push_back(read_composition_entry_dict(as_dict(item)));
    }
  }
  for (py::handle item : lookup_list(d, "atoms")) ready.atoms.push_back(read_atom_dict(as_dict(item)));
  for (py::handle item : lookup_list(d, "recipes")) ready.recipes.push_back(read_ready_recipe_dict(as_dict(item), RecipeKeys::with_alternatives));
  return ready;
}

py::dict ready_to_dict(zel::ReadyModel const& ready) {
  py::list atoms;
  for (zel::ReadyAtom const& atom : ready.atoms) atoms.append(atom_to_dict(atom));
  py::list expansion;
  for (int n : ready.supercell_expansion) expansion.append(n);
  py::list recipes;
  for (zel::ReadyRecipe const& recipe : ready.recipes) recipes.append(recipe_to_dict(recipe));
  py::dict out;
  out["lattice"] = lattice_to_dict(ready.lattice);
  out["atoms"] = atoms;
  out["poscar_species_counts"] = composition_entries_to_list(ready.poscar_species_counts);
  out["supercell_expansion"] = expansion;
  out["rg_find_factor"] = ready.rg_find_factor;
  out["chop_level"] = static_cast<double>(ready.chop_level);
  out["output_prefix"] = py::str(ready.output_prefix);
  out["recipes"] = recipes;
  return out;
}

}  // namespace zel::bindings
