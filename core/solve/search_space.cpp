#include "core/solve/search_space.hpp"

#include <cmath>
#include <limits>

#include "core/model/cancel_poll.hpp"
#include "core/solve/candidate_decoding.hpp"

namespace zel::solve_steps {
namespace {

constexpr long double kLn10 = 2.302585092994045684L;

// ln(k!) through the reentrant lgammal: the plain one writes the process-wide
// signgam, which races when solves run in several threads.
long double log_factorial(int k) {
  int sign = 0;
  return lgammal_r(static_cast<long double>(k) + 1.0L, &sign);
}

SearchSpaceEntry analyze_recipe(ReadyRecipe const& recipe) {
  SearchSpaceEntry entry;
  entry.from = recipe.from;
  entry.random_pickup = recipe.random_pickup;
  entry.random_pickup_trial = recipe.random_pickup_trial;
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  entry.first_candidate_indices = decode_candidate_assignment_indices(plan, 1);
  entry.first_candidate_labels = decode_candidate_assignment_labels_from_indices(plan, entry.first_candidate_indices);

  int const n = recipe.random_pickup;
  std::vector<int> counts;
  int placed = 0;
  for (auto const& modification : recipe.modifications) {
    if (modification.count <= 0 || modification.to == "vac") continue;
    placed += modification.count;
    counts.push_back(modification.count);
    entry.assigned_counts.push_back({modification.to, modification.count});
  }
  entry.unchanged_count = n - placed;
  if (entry.unchanged_count >= 1) {
    counts.push_back(entry.unchanged_count);
    entry.assigned_counts.push_back({recipe.from, entry.unchanged_count});
  }
  if (!counts.empty()) {
    // ln n! minus the sum of the counts' ln c!: the sum is taken first, so that
    // recipes with the same counts in another order tie exactly.
    long double counts_term = 0.0L;
    for (int const c : counts) counts_term = counts_term + log_factorial(c);
    entry.jobsize_u64 = multinomial_u64(n, counts);
    // Placed species that outnumber the pool leave no candidate, whatever
    // finite value the log-gamma difference would give.
    entry.candidate_count_log10 = entry.jobsize_u64 == 0 ? -std::numeric_limits<long double>::infinity()
                                                         : (log_factorial(n) - counts_term) / kLn10;
    entry.jobsize_ld = multinomial_ld(n, counts);
    entry.jobsize_saturated = (entry.jobsize_u64 >> 63) != 0;
  }
  return entry;
}

// First recipe with the strictly largest logarithm above -1 among those the
// filter admits; -1 when none.
template <typename Admit>
int pick_primary(std::vector<SearchSpaceEntry> const& entries, Admit admit) {
  long double best = -1.0L;
  int primary = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!admit(entries[i])) continue;
    if (entries[i].candidate_count_log10 > best) {
      best = entries[i].candidate_count_log10;
      primary = static_cast<int>(i);
    }
  }
  return primary;
}

}  // namespace

SearchSpaceSummary analyze_search_space(ReadyModel const& ready) { return analyze_search_space(ready, {}); }

SearchSpaceSummary analyze_search_space(ReadyModel const& ready, std::function<bool()> const& cancel) {
  SearchSpaceSummary summary;
  CancelPoll poll(cancel, "search-space analysis cancelled");
  for (auto const& recipe : ready.recipes) {
    poll.check_now();  // a recipe costs about its pool size times its label groups
    summary.entries.push_back(analyze_recipe(recipe));
    summary.total_candidate_count_log10 += summary.entries.back().candidate_count_log10;
  }
  // A recipe with an empty pool and nothing to place counts 0 with the
  // logarithm 0; it is primary only when no recipe has candidates.
  summary.primary_recipe_index =
      pick_primary(summary.entries, [](SearchSpaceEntry const& entry) { return entry.jobsize_u64 != 0; });
  if (summary.primary_recipe_index < 0) {
    summary.primary_recipe_index = pick_primary(summary.entries, [](SearchSpaceEntry const&) { return true; });
  }
  return summary;
}

FirstEnumeration analyze_first_enumeration(ReadyModel const& ready, SearchSpaceSummary const& summary) {
  FirstEnumeration first;
  first.recipe_index = summary.work_slice.primary_recipe_index;
  WorkSliceRange const* primary = find_primary_range(summary.work_slice);
  if (primary == nullptr || static_cast<std::size_t>(first.recipe_index) >= ready.recipes.size()) return first;
  WorkSliceRange const& range = *primary;
  // An empty slice (more ranks than candidates) has no first candidate.
  if (range.start > range.end) return first;
  ReadyRecipe const& recipe = ready.recipes[static_cast<std::size_t>(first.recipe_index)];
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  first.candidate_index = saturating_add_u64(range.start, 1);
  first.candidate_indices = decode_candidate_assignment_indices(plan, first.candidate_index);
  first.candidate_labels = decode_candidate_assignment_labels_from_indices(plan, first.candidate_indices);
  return first;
}

}  // namespace zel::solve_steps
