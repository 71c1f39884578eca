/*
 * Works out, for each cell ion, how many supercell sites its kind needs and builds one final
 * recipe per ion that is not skipped. Cell ions are the primitive ions in their given order,
 * followed by target kinds that no primitive ion has, each charged from the charge map. An ion's
 * current count is supercell_exp times its primitive count. In the default mode, a recipe's need
 * is the sum of the targets in its to-list, and any shortfall is logged and sets need_wyc. In
 * strict mode, existing sites first cover their own kind's target; each pool's leftover is then
 * handed out in order to its recipe's targets, and any capacity or target left over fails.
 */
#include "core/guide/recipe_allocation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/model/fail.hpp"

namespace zel::guide_steps {

namespace {

// Counts are 32-bit; a value outside that range is refused rather than wrapped.
int checked_count(std::int64_t value, std::string const& kind) {
  // Each product and difference is checked here, e.g. supercell_exp 1000 times 3,000,000 primitive
  // sites gives 3e9, which exceeds INT_MAX and fails instead of wrapping.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    zel::fail("compute_recipe_allocation: site count ", value, " for ", kind, " exceeds the 32-bit range");
  }
  return static_cast<int>(value);
}

// Position of the first entry of `kind`, or -1.
std::ptrdiff_t find_target(std::vector<zel::CompositionEntry> const& target_counts, std::string const& kind) {
  // Only the first entry of a kind is found; a later entry of the same kind is never matched by
  // this lookup.
  for (std::size_t i = 0; i < target_counts.size(); ++i) {
    if (target_counts[i].kind == kind) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

int target_of(std::vector<zel::CompositionEntry> const& target_counts, std::string const& kind) {
  std::ptrdiff_t const i = find_target(target_counts, kind);
  // A kind absent from the composition has target 0, so all of its current sites become vacancies.
  return i < 0 ? 0 : target_counts[static_cast<std::size_t>(i)].count;
}

// Returns the first matching charge, or 0 when the kind has no charge.
long double charge_of(zel::ChargeMap const& charges, std::string const& kind) {
  for (auto const& [name, oxidation] : charges.values) {
    if (name == kind) return oxidation;
  }
  return 0.0L;
}

// Only the first recipe with this source is used; a later recipe for the same source is ignored.
zel::RecipeSpec const* recipe_of(std::vector<zel::RecipeSpec> const& recipes, std::string const& kind) {
  for (zel::RecipeSpec const& recipe : recipes) {
    if (recipe.from == kind) return &recipe;
  }
  return nullptr;
}

bool is_target_of_some_recipe(std::vector<zel::RecipeSpec> const& recipes, std::string const& kind) {
  for (zel::RecipeSpec const& recipe : recipes) {
    if (std::find(recipe.to.begin(), recipe.to.end(), kind) != recipe.to.end()) return true;
  }
  return false;
}

void log_missing_sites(std::vector<std::string>& log, AllocatedCellIon const& ion, int current) {
  log.push_back("[INFO] Additional sites are required for " + ion.kind + ": DNeed=" + std::to_string(ion.delta_need) +
                " (Need=" + std::to_string(ion.need) + ", current=" + std::to_string(current) + ")");
}

void log_need(std::vector<std::string>& log, AllocatedCellIon const& ion, int current) {
  log.push_back("For n(" + ion.kind + ")= " + std::to_string(ion.need) + ": Needs " + std::to_string(ion.delta_need) +
                " (currently, " + std::to_string(current) + ")");
}

// random_pickup starts as the current site count and the trial count as 1; the modifications and
// vac are filled in by the caller.
FinalRecipe start_final_recipe(AllocatedCellIon const& ion, int current) {
  FinalRecipe recipe;
  recipe.from = ion.kind;
  recipe.oxidation = ion.oxidation;
  recipe.random_pickup = current;
  recipe.random_pickup_trial = 1;
  return recipe;
}

}  // namespace

RecipeAllocationResult compute_recipe_allocation(std::vector<PrimitiveCellIon> const& primitive_cellions,
                                                 std::vector<zel::CompositionEntry> const& target_counts,
                                                 int supercell_exp, bool strict_no_added_sites,
                                                 std::vector<zel::RecipeSpec> const& recipes,
                                                 zel::ChargeMap const& charges) {
  // A negative count would be priced as a cell short of ions (or holding
  // a negative number of them), never as what the composition meant.
  for (zel::CompositionEntry const& entry : target_counts) {
    // Refused before any allocation, so no log or partial result is produced.
    if (entry.count < 0) zel::fail("Target count of ", entry.kind, " is ", entry.count, ": a count cannot be negative");
  }
  RecipeAllocationResult result;
  for (PrimitiveCellIon const& ion : primitive_cellions) {
    AllocatedCellIon cell;
    cell.kind = ion.kind;
    cell.n_primitive = ion.n;
    cell.oxidation = ion.oxidation;
    result.cellions.push_back(cell);
  }
  // Target kinds that no primitive ion carries still get a cell ion, so that they can be reported
  // or filled.
  for (zel::CompositionEntry const& entry : target_counts) {
    bool const known = std::any_of(result.cellions.begin(), result.cellions.end(),
                                   [&](AllocatedCellIon const& cell) { return cell.kind == entry.kind; });
    if (known) continue;
    AllocatedCellIon cell;
    cell.kind = entry.kind;
    cell.oxidation = charge_of(charges, entry.kind);
    result.cellions.push_back(cell);
  }

  // Indexed like target_counts; in strict mode it holds how much of each target is still
  // uncovered.
  std::vector<int> remaining;
  for (zel::CompositionEntry const& entry : target_counts) remaining.push_back(entry.count);
  auto const current_count = [&](AllocatedCellIon const& cell) {
    return checked_count(static_cast<std::int64_t>(supercell_exp) * cell.n_primitive, cell.kind);
  };

  // Strict mode: existing sites first cover their own kind's target; what is
  // left over is the capacity a pool can hand to its target species.
  std::vector<int> capacity(result.cellions.size(), 0);
  // Example: an ion with 12 current sites and a target of 10 gets capacity 2, with remaining set
  // to 0; a target of 14 leaves remaining 2 and capacity 0.
  if (strict_no_added_sites) {
    for (std::size_t i = 0; i < result.cellions.size(); ++i) {
      std::ptrdiff_t const t = find_target(target_counts, result.cellions[i].kind);
      if (t < 0) continue;
      int const s = current_count(result.cellions[i]);
      int& r = remaining[static_cast<std::size_t>(t)];
      if (r < s) {
        capacity[i] = checked_count(static_cast<std::int64_t>(s) - r, result.cellions[i].kind);
        r = 0;
      } else {
        r = checked_count(static_cast<std::int64_t>(r) - s, result.cellions[i].kind);
      }
    }
  }

  for (std::size_t i = 0; i < result.cellions.size(); ++i) {
    AllocatedCellIon& cell = result.cellions[i];
    int const s = current_count(cell);
    zel::RecipeSpec const* recipe = recipes.empty() ? nullptr : recipe_of(recipes, cell.kind);
    // A kind without its own recipe that appears in another recipe's to-list gets no final recipe;
    // its count is handled through that other recipe.
    if (recipe == nullptr && !recipes.empty() && is_target_of_some_recipe(recipes, cell.kind)) {
      cell.skipped_in_other_recipe = true;
      continue;
    }
    FinalRecipe final_recipe = start_final_recipe(cell, s);

    // Example: 8 current sites with a target of 6 give delta -2 and vac 2; a target of 10 gives
    // delta 2, sets need_wyc and gives vac -2.
    if (recipe == nullptr) {
      cell.need = target_of(target_counts, cell.kind);
      cell.delta_need = checked_count(static_cast<std::int64_t>(cell.need) - s, cell.kind);
      if (strict_no_added_sites && cell.delta_need != 0) {
        zel::fail("StrictNoAddedSites requires an exact target count for non-recipe species ", cell.kind,
                  ". Delta=", cell.delta_need, ".");
      }
      if (cell.delta_need > 0) {
        result.need_wyc = true;
        log_missing_sites(result.log, cell, s);
      }
      log_need(result.log, cell, s);
      final_recipe.vac = checked_count(-static_cast<std::int64_t>(cell.delta_need), cell.kind);
      result.final_recipes.push_back(final_recipe);
      continue;
    }

    cell.has_recipe = true;
    // Capacity is handed out in to-list order, and each target takes min(remaining, capacity).
    // Example: capacity 4 with remaining A=3, B=2 gives A 3 and B 1, leaving B short by 1 for the
    // final check. A target missing from the composition is still listed, with number 0.
    if (strict_no_added_sites) {
      int c = capacity[i];
      for (std::string const& t : recipe->to) {
        if (t == cell.kind) continue;
        int number = 0;
        std::ptrdiff_t const j = find_target(target_counts, t);
        if (j >= 0) {
          int& r = remaining[static_cast<std::size_t>(j)];
          number = std::min(r, c);
          r = checked_count(static_cast<std::int64_t>(r) - number, t);
          c = checked_count(static_cast<std::int64_t>(c) - number, cell.kind);
        }
        final_recipe.modifications.push_back({t, charge_of(charges, t), number});
      }
      if (c != 0) {
        zel::fail("StrictNoAddedSites could not fully distribute the available source sites for ", cell.kind,
                  ". Remaining capacity=", c, ".");
      }
      // In strict mode no sites are added or removed, so need equals the current count and vac is
      // not set here.
      cell.need = s;
      cell.delta_need = 0;
    } else {
      // The source's own kind adds to the sum but gets no modification. Example: 8 Li sites with
      // to {Li, Na}, Li=5 and Na=2 give need 7, delta -1, vac 1 and one Na modification of 2.
      std::int64_t sum = 0;
      for (std::string const& t : recipe->to) {
        int const target = target_of(target_counts, t);
        sum += target;
        if (t != cell.kind) final_recipe.modifications.push_back({t, charge_of(charges, t), target});
      }
      cell.need = checked_count(sum, cell.kind);
      cell.delta_need = checked_count(static_cast<std::int64_t>(cell.need) - s, cell.kind);
      if (cell.delta_need > 0) {
        result.need_wyc = true;
        log_missing_sites(result.log, cell, s);
      }
      final_recipe.vac = checked_count(-static_cast<std::int64_t>(cell.delta_need), cell.kind);
    }
    log_need(result.log, cell, s);
    for (FinalRecipeModification const& modification : final_recipe.modifications) {
      result.log.push_back("... n(" + modification.to + ")= " + std::to_string(modification.number));
    }
    result.final_recipes.push_back(final_recipe);
  }

  // Any target left uncovered fails, including kinds that no pool or existing site could supply.
  if (strict_no_added_sites) {
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (remaining[i] != 0) {
        zel::fail("StrictNoAddedSites could not satisfy the target count for ", target_counts[i].kind,
                  ". Remaining=", remaining[i], ".");
      }
    }
  }
  return result;
}

}  // namespace zel::guide_steps
