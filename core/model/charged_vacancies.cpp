/*
 * Refuses a ready model in which a recipe places a positive number of vacancies on a pool of
 * nonzero charge. The message names the caller, the recipe's source label, the count and the
 * charge.
 */
#include "core/model/charged_vacancies.hpp"

#include "core/model/fail.hpp"

namespace zel {

void require_vacancies_without_charge(ReadyModel const& ready, char const* caller) {
  for (ReadyRecipe const& recipe : ready.recipes) {
    // Vacancies on a pool of charge 0 are allowed; the first offending modification throws.
    if (recipe.oxidation == 0.0L) continue;
    for (ReadyRecipeModification const& modification : recipe.modifications) {
      if (modification.to != "vac" || modification.count <= 0) continue;
      fail(caller, ": recipe '", recipe.from, "' has a vacancy count of ", modification.count, " on sites of charge ",
           recipe.oxidation,
           ": a vacancy keeps its site and charge when priced, so no energy would be that of the cell asked for; "
           "place a kind of charge 0 there instead (a recipe target whose charge is 0), or leave the vacancies out");
    }
  }
}

}  // namespace zel
