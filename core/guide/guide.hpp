// The guide: from a primitive structure, a target composition and recipes
// to the ready model a solve enumerates.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/model/guide_records.hpp"
#include "core/model/records.hpp"

namespace zel {

// How one final recipe's pool is shared among its target species.
struct RecipeAssignment {
  std::string from;                               // the pool's source kind
  std::vector<CompositionEntry> assigned_counts;  // {to, number} per modification; no vacancy entry
};

struct GuideResult {
  ReadyModel ready;
  int n_atom_config = 0;                               // sites of the primitive cell (added sites included)
  std::array<int, 3> supercell_expansion{1, 1, 1};     // copy of the ready model's expansion
  int rg_find_factor = 1;                              // chosen image factor
  std::vector<RecipeAssignment> resolved_assignments;  // one per final recipe
  std::vector<std::string> messages;                   // every step's log, in order
};

// The sites of one kind form one primitive ion, in order of first appearance.
// Cartesian sites (fractional_coordinates false) are first converted into
// fractions of the lattice, as the POSCAR reader converts them; a lattice
// without volume cannot take them and is refused.
// Fails with "explicit supercell expansion does not match n_target_sites", on
// a structure with a non-finite number or two sites on one place, on a model
// without atoms, on a kind with sites but no charge, on a negative target
// count, on counts adding up to more than n_target_sites when no operations
// can add sites, on a recipe or species asking for more sites than its pool
// (with the sites added) holds, and when a cell ion
// short of d supercell sites would need sites added while d is no multiple of
// the cells (each added position gives one site per cell); passes the errors
// of the allocation, the added-ion search and the Ewald evaluations through.
GuideResult guide(GuideInput const& input);

}  // namespace zel
