// Allocation of supercell sites to the species of the target composition.
#pragma once

#include <string>
#include <vector>

#include "core/model/guide_records.hpp"
#include "core/model/records.hpp"

namespace zel::guide_steps {

// One run of equal kinds in the primitive cell.
struct PrimitiveCellIon {
  std::string kind;
  int n = 0;                     // sites of this run in the primitive cell
  long double oxidation = 0.0L;  // charge in e
};

struct AllocatedCellIon {
  std::string kind;
  int n_primitive = 0;                   // 0 for a kind only the composition names
  long double oxidation = 0.0L;          // charge in e
  int need = 0;                          // supercell sites this species or its pool must provide
  int delta_need = 0;                    // need minus supercell_exp * n_primitive
  bool skipped_in_other_recipe = false;  // no recipe of its own, target of another recipe
  bool has_recipe = false;               // source of some recipe
};

struct FinalRecipeModification {
  std::string to;
  long double oxidation = 0.0L;  // charge in e
  int number = 0;                // pool sites it takes
};

struct FinalRecipe {
  std::string from;              // pool label
  long double oxidation = 0.0L;  // charge of the pool label in e
  int random_pickup = 0;         // pool size: current count of the source species
  int random_pickup_trial = 1;
  int vac = 0;                                         // pool sites left vacant; negative when sites are missing
  std::vector<FinalRecipeModification> modifications;  // in the recipe's target order
};

struct RecipeAllocationResult {
  std::vector<AllocatedCellIon> cellions;
  std::vector<FinalRecipe> final_recipes;
  bool need_wyc = false;  // some species needs more sites than the supercell holds
  std::vector<std::string> log;
};

// supercell_exp is the number of primitive cells in the supercell. A
// negative target count is refused. With strict_no_added_sites every count
// must be met from the existing sites, and any mismatch throws a
// "StrictNoAddedSites ..." runtime error.
RecipeAllocationResult compute_recipe_allocation(std::vector<PrimitiveCellIon> const& primitive_cellions,
                                                 std::vector<zel::CompositionEntry> const& target_counts,
                                                 int supercell_exp, bool strict_no_added_sites,
                                                 std::vector<zel::RecipeSpec> const& recipes,
                                                 zel::ChargeMap const& charges);

}  // namespace zel::guide_steps
