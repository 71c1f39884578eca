/*
 * Reads the ready model and its recipes from Python dictionaries into core records, checks that a
 * read model can be priced, and writes a model back out as a dictionary. Every reader takes a
 * KeyPath and extends it per key and list item, so a failure names its place in the input.
 * read_priceable_ready_dict runs read_ready_dict and then check_ready_can_be_priced, whose
 * position check a template shares with structures. Values leave as Python floats cast from long
 * double, so written numbers are rounded to double precision.
 */
#include "bindings/ready_dicts.hpp"

#include <cmath>
#include <optional>
#include <sstream>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/number_text.hpp"
#include "core/model/site_coincidence.hpp"

namespace zel::bindings {

namespace {

// All five keys are required; the first missing or ill-typed one raises under the atom's own path.
zel::ReadyAtom read_atom_dict(py::dict const& d, KeyPath const& at) {
  zel::ReadyAtom atom;
  atom.kind = require_string_key(d, "kind", at);
  atom.oxidation = require_charge_key(d, "oxidation", at);
  atom.x = require_long_double_key(d, "x", at);
  atom.y = require_long_double_key(d, "y", at);
  atom.z = require_long_double_key(d, "z", at);
  return atom;
}

// With from_and_to_only `to` is required; otherwise, when `to` is not read, `kind` must be present
// instead, so {"kind": "Li", "oxidation": 1, "count": 2} yields to = "Li".
zel::ReadyRecipeModification read_modification_dict(py::dict const& d, RecipeKeys keys, KeyPath const& at) {
  zel::ReadyRecipeModification modification;
  if (keys == RecipeKeys::from_and_to_only) {
    modification.to = require_string_key(d, "to", at);
  } else if (!read_optional_key(d, "to", modification.to, at)) {
    modification.to = cast_at<std::string>(lookup_key(d, "kind", at), at.key("kind"));
  }
  modification.oxidation = require_charge_key(d, "oxidation", at);
  modification.count = require_int_key(d, "count", at);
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

// Writes `from` and `to` whichever keys were read, so the output reads back under either
// RecipeKeys mode.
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

// Finite fractional coordinates, no two on one place: atoms of a ready model
// or sites of a structure, `noun` naming them in the message.
template <typename Record>
void check_positions_can_be_priced(zel::Lattice const& lattice, std::vector<Record> const& records, char const* noun,
                                   KeyPath const& list_at) {
  // Positions are kept in record order, so the indices of a coincident pair point straight back
  // into `records` for the kinds in the message.
  std::vector<zel::Vec3> positions;
  positions.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record const& record = records[i];
    KeyPath const record_at = list_at.item(i);
    check_finite(record.x, "Coordinate", record_at.key("x"));
    check_finite(record.y, "Coordinate", record_at.key("y"));
    check_finite(record.z, "Coordinate", record_at.key("z"));
    positions.push_back({record.x, record.y, record.z});
  }
  zel::CancelPoll poll = make_reader_poll();
  std::optional<zel::SiteCoincidence> const pair = zel::find_coincident_sites(lattice, positions, poll);
  // No pair means the positions can be priced; otherwise the first pair found fails at the list
  // path, naming both records' kinds and positions.
  if (!pair) return;
  fail_at(list_at, zel::coincident_sites_text(noun, *pair, records[pair->first].kind, positions[pair->first],
                                              records[pair->second].kind, positions[pair->second]));
}

// The checks run in a fixed order: expansion, lattice, chop level, atom count, positions. The
// first failure is the one reported, and an empty atom list fails before the coincidence search
// runs.
void check_ready_can_be_priced(zel::ReadyModel const& ready, KeyPath const& at) {
  KeyPath const expansion_at = at.key("supercell_expansion");
  for (std::size_t i = 0; i < 3; ++i) {
    if (ready.supercell_expansion[i] < 1) fail_at(expansion_at.item(i), "supercell_expansion values must be positive");
  }
  check_lattice_finite(ready.lattice, at.key("lattice"));
  check_chop_level(ready.chop_level, at.key("chop_level"));
  KeyPath const atoms_at = at.key("atoms");
  if (ready.atoms.empty()) fail_at(atoms_at, "a ready model needs at least one atom");
  check_positions_can_be_priced(ready.lattice, ready.atoms, "atom", atoms_at);
}

}  // namespace

zel::ReadyRecipe read_ready_recipe_dict(py::dict const& d, RecipeKeys keys, KeyPath const& at) {
  zel::ReadyRecipe recipe;
  // Under with_alternatives `from_kind` is tried first and `from` is required only when it is
  // absent; under from_and_to_only the `||` short-circuits, so `from_kind` is never looked at.
  if (keys == RecipeKeys::from_and_to_only || !read_optional_key(d, "from_kind", recipe.from, at)) {
    recipe.from = require_string_key(d, "from", at);
  }
  recipe.oxidation = require_charge_key(d, "oxidation", at);
  recipe.random_pickup = require_int_key(d, "random_pickup", at);
  recipe.random_pickup_trial = require_int_key(d, "random_pickup_trial", at);
  // The mode is captured so that each modification is read under the same key rule as its recipe.
  recipe.modifications =
      read_dict_items(lookup_list(d, "modifications", at), at.key("modifications"),
                      [keys](py::dict const& m, KeyPath const& m_at) { return read_modification_dict(m, keys, m_at); });
  return recipe;
}

zel::ReadyModel read_ready_dict(py::dict const& d, KeyPath const& at) {
  zel::ReadyModel ready;
  ready.lattice = read_lattice_dict(lookup_dict(d, "lattice", at), at.key("lattice"));
  KeyPath const expansion_at = at.key("supercell_expansion");
  // The key is looked up and turned into a number sequence once per component, and item i is cast
  // to int under its own path, such as supercell_expansion[2]. Items past the third are ignored.
  for (size_t i = 0; i < 3; ++i) {
    // Indexed afresh per item, as a plain lookup each time.
    py::object const value = lookup_key(d, "supercell_expansion", at);
    py::sequence const expansion = as_number_sequence(value, expansion_at);
    ready.supercell_expansion[i] = at_place(expansion_at.item(i), [&] { return cast_value<int>(expansion[i]); });
  }
  ready.rg_find_factor = require_int_key(d, "rg_find_factor", at);
  // chop_level may be absent and then keeps the record's default.
  read_optional_key(d, "chop_level", ready.chop_level, at);
  ready.output_prefix = require_string_key(d, "output_prefix", at);
  if (d.contains("poscar_species_counts")) {
    ready.poscar_species_counts = read_dict_items(lookup_key(d, "poscar_species_counts", at),
                                                  at.key("poscar_species_counts"), read_composition_entry_dict);
  }
  ready.atoms = read_dict_items(lookup_key(d, "atoms", at), at.key("atoms"), read_atom_dict);
  ready.recipes =
      read_dict_items(lookup_key(d, "recipes", at), at.key("recipes"), [](py::dict const& r, KeyPath const& r_at) {
        return read_ready_recipe_dict(r, RecipeKeys::with_alternatives, r_at);
      });
  return ready;
}

zel::ReadyModel read_priceable_ready_dict(py::dict const& d, KeyPath const& at) {
  zel::ReadyModel ready = read_ready_dict(d, at);
  check_ready_can_be_priced(ready, at);
  return ready;
}

void check_fractional_structure_can_be_priced(zel::StructureModel const& structure, KeyPath const& at) {
  check_lattice_finite(structure.lattice, at.key("lattice"));
  check_positions_can_be_priced(structure.lattice, structure.sites, "site", at.key("sites"));
}

// poscar_species_counts is written on every call, even when it was absent on reading, so a round
// trip adds that key.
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
