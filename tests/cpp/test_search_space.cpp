/*
 * Checks how analyze_search_space sizes each recipe's candidate space and chooses a primary
 * recipe, and how analyze_first_enumeration decodes the first candidate of one rank's work slice.
 * Helpers build a ReadyModel from recipes, each given as a pool kind, a pool size and the counts
 * placed on it. Each test compares entries, totals and indices against binomials counted by hand.
 * The analysis leaves the work slice and the first enumeration unset, so analyze_work_slice must
 * run on the summary before analyze_first_enumeration.
 */
#include "core/solve/search_space.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/solve/candidate_decoding.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {
namespace {

// Builds a recipe on a pool of n sites of kind from, with the trial count set to n + 1. Each
// modification places count sites of its kind and leaves the middle field at zero.
ReadyRecipe make_recipe(std::string from, int n, std::vector<std::pair<std::string, int>> const& modifications) {
  ReadyRecipe recipe;
  recipe.from = std::move(from);
  recipe.random_pickup = n;
  recipe.random_pickup_trial = n + 1;
  for (auto const& [to, count] : modifications) recipe.modifications.push_back({to, 0.0L, count});
  return recipe;
}

ReadyModel model_of(std::vector<ReadyRecipe> recipes) {
  ReadyModel ready;
  ready.recipes = std::move(recipes);
  return ready;
}

// Flattens the assigned counts to kind/count pairs so that a whole vector compares in one
// assertion.
std::vector<std::pair<std::string, int>> counts_of(SearchSpaceEntry const& entry) {
  std::vector<std::pair<std::string, int>> counts;
  for (auto const& c : entry.assigned_counts) counts.push_back({c.kind, c.count});
  return counts;
}

// log10 through log-gamma differences is off by a few units in the last place.
constexpr long double kLogTolerance = 1e-15L;

TEST(SearchSpace, EntriesCountEveryRecipe) {
  SearchSpaceSummary const summary = analyze_search_space(model_of({
      make_recipe("O", 5, {{"N", 2}, {"vac", 1}, {"F", 0}}),
      make_recipe("Li", 4, {}),
      make_recipe("Mg", 2, {{"N", 3}}),
      make_recipe("Ca", 68, {{"N", 34}}),
  }));
  ASSERT_EQ(summary.entries.size(), 4u);

  SearchSpaceEntry const& vacancy = summary.entries[0];
  EXPECT_EQ(vacancy.from, "O");
  EXPECT_EQ(vacancy.random_pickup, 5);
  EXPECT_EQ(vacancy.random_pickup_trial, 6);
  // Only N takes sites here, so 5 - 2 leaves 3 O. The job size is C(5,2) = 10, and its log10 is 1.
  EXPECT_EQ(vacancy.unchanged_count, 3);
  EXPECT_EQ(counts_of(vacancy), (std::vector<std::pair<std::string, int>>{{"N", 2}, {"O", 3}}));
  EXPECT_EQ(vacancy.jobsize_u64, 10u);
  EXPECT_EQ(vacancy.jobsize_ld, 10.0L);
  EXPECT_FALSE(vacancy.jobsize_saturated);
  EXPECT_NEAR(static_cast<double>(vacancy.candidate_count_log10), 1.0, kLogTolerance);
  // The first candidate puts the unchanged kind (index 0) before N (index 1), which is the lowest
  // arrangement, 00011.
  EXPECT_EQ(vacancy.first_candidate_indices, (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(vacancy.first_candidate_labels, (std::vector<std::string>{"O", "O", "O", "N", "N"}));

  SearchSpaceEntry const& plain = summary.entries[1];
  EXPECT_EQ(counts_of(plain), (std::vector<std::pair<std::string, int>>{{"Li", 4}}));
  EXPECT_EQ(plain.jobsize_u64, 1u);
  EXPECT_EQ(plain.candidate_count_log10, 0.0L);
  EXPECT_EQ(plain.first_candidate_labels, std::vector<std::string>(4, "Li"));

  SearchSpaceEntry const& overfull = summary.entries[2];
  // Placing 3 sites on a pool of 2 leaves -1 unchanged and no candidates.
  EXPECT_EQ(overfull.unchanged_count, -1);
  EXPECT_EQ(counts_of(overfull), (std::vector<std::pair<std::string, int>>{{"N", 3}}));
  EXPECT_EQ(overfull.jobsize_u64, 0u);
  EXPECT_EQ(overfull.jobsize_ld, 0.0L);
  // No candidate: the logarithm of an empty count, in the entry and the total.
  EXPECT_EQ(overfull.candidate_count_log10, -std::numeric_limits<long double>::infinity());

  SearchSpaceEntry const& saturated = summary.entries[3];
  // C(68,34) = 28453041475240576740 is larger than the uint64 maximum of about 1.8e19. The integer
  // size clamps and the flag is set, while the long double keeps the full value.
  EXPECT_EQ(saturated.jobsize_u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(saturated.jobsize_saturated);
  EXPECT_NEAR(static_cast<double>(saturated.jobsize_ld / 28453041475240576740.0L), 1.0, 1e-15);
  EXPECT_NEAR(static_cast<double>(saturated.candidate_count_log10), std::log10(28453041475240576740.0), 1e-13);

  long double total = 0.0L;
  for (auto const& entry : summary.entries) total += entry.candidate_count_log10;
  EXPECT_EQ(summary.total_candidate_count_log10, total);
  // The overfull entry's -infinity makes the sum -infinity. The primary is still entry 3, the
  // largest recipe with candidates.
  EXPECT_EQ(summary.total_candidate_count_log10, -std::numeric_limits<long double>::infinity());
  EXPECT_EQ(summary.primary_recipe_index, 3);
  // analyze_search_space leaves the work slice, the first enumeration and the slice window at
  // their unset values.
  EXPECT_EQ(summary.work_slice.primary_recipe_index, -1);
  EXPECT_TRUE(summary.work_slice.recipe_ranges.empty());
  EXPECT_EQ(summary.first_enumeration.recipe_index, -1);
  EXPECT_EQ(summary.primary_slice_window.recipe_index, -1);
  EXPECT_TRUE(summary.primary_slice_window.decode_toggle);
}

TEST(SearchSpace, PrimaryIsTheFirstLargestRecipeWithCandidates) {
  ReadyRecipe const one = make_recipe("A", 3, {});                        // 1 candidate
  ReadyRecipe const six = make_recipe("B", 4, {{"C", 2}});                // 6 candidates
  ReadyRecipe const ten = make_recipe("D", 5, {{"C", 2}});                // 10 candidates
  ReadyRecipe const overfull = make_recipe("E", 10, {{"C", 6}, {"F", 6}});  // none, not log10(7)
  ReadyRecipe const empty_pool = make_recipe("G", 0, {});                  // counted as none
  ReadyRecipe const three_placed = make_recipe("I", 5, {{"C", 3}});       // counts 3, 2: 10 candidates
  ReadyRecipe const two_placed = make_recipe("J", 5, {{"C", 2}});         // counts 2, 3: 10 candidates
  struct Case {
    std::vector<ReadyRecipe> recipes;
    int expected_primary;
  };
  // A tie keeps the earlier index. A recipe with no candidates, an empty pool included, is never
  // chosen, even over a recipe with a single candidate.
  Case const cases[] = {
      {{}, -1},
      {{one}, 0},
      {{one, one}, 0},
      {{six, ten}, 1},
      {{six, six}, 0},
      {{one, six, six}, 1},
      {{overfull, six}, 1},
      {{overfull, one}, 1},
      {{one, overfull}, 0},
      {{empty_pool, one}, 1},
      {{overfull, make_recipe("H", 2, {{"C", 3}})}, -1},  // nothing has candidates
      {{three_placed, two_placed}, 0},  // the same counts in another order tie
      {{two_placed, three_placed}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SearchSpaceSummary const summary = analyze_search_space(model_of(cases[i].recipes));
    EXPECT_EQ(summary.primary_recipe_index, cases[i].expected_primary) << "case " << i;
  }
  SearchSpaceSummary const swapped = analyze_search_space(model_of({three_placed, two_placed}));
  // C(5,3) and C(5,2) are both 10, so the two logs are equal and the tie keeps index 0.
  EXPECT_EQ(swapped.entries[0].candidate_count_log10, swapped.entries[1].candidate_count_log10);
  SearchSpaceSummary const three = analyze_search_space(model_of({one, six, six}));
  // The total is the sum of the logs, so it matches the product 1 x 6 x 6 = 36. An empty model
  // sums to 0.
  EXPECT_NEAR(static_cast<double>(three.total_candidate_count_log10), std::log10(36.0), kLogTolerance);
  EXPECT_EQ(analyze_search_space(model_of({})).total_candidate_count_log10, 0.0L);
}

TEST(SearchSpace, FirstEnumerationStartsAtTheSlice) {
  ReadyModel const ready = model_of({make_recipe("A", 3, {}), make_recipe("O", 4, {{"N", 2}})});  // 1 and 6
  SearchSpaceSummary summary = analyze_search_space(ready);
  ASSERT_EQ(summary.primary_recipe_index, 1);

  // Two ranks split the 6 candidates, and rank 1 takes the second half.
  summary.work_slice = analyze_work_slice(summary, {false, 2, 1});  // positions 3..5
  FirstEnumeration const first = analyze_first_enumeration(ready, summary);
  EXPECT_EQ(first.recipe_index, 1);
  // Indices count from 1. The fourth arrangement in ascending order (0011, 0101, 0110, 1001)
  // decodes to N O O N.
  EXPECT_EQ(first.candidate_index, 4u);
  EXPECT_EQ(first.candidate_indices, (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(first.candidate_labels, (std::vector<std::string>{"N", "O", "O", "N"}));

  struct Case {
    char const* name;
    int primary;
    std::size_t ranges;
    int world, rank;
    int expected_recipe;
  };
  // While a primary exists, the recipe index is still reported, but no candidate is decoded when
  // the slice has no range for that recipe or the rank gets none of the 6 candidates.
  Case const empty_cases[] = {
      {"no primary", -1, 2, 1, 0, -1},
      {"ranges shorter than the primary index", 1, 1, 1, 0, 1},
      {"more ranks than candidates", 1, 2, 8, 7, 1},
  };
  for (auto const& c : empty_cases) {
    SearchSpaceSummary s = analyze_search_space(ready);
    s.primary_recipe_index = c.primary;
    s.work_slice = analyze_work_slice(s, {false, c.world, c.rank});
    // Resizing after the slice is built cuts the ranges below the primary index in the second
    // case.
    s.work_slice.recipe_ranges.resize(c.ranges);
    FirstEnumeration const none = analyze_first_enumeration(ready, s);
    EXPECT_EQ(none.recipe_index, c.expected_recipe) << c.name;
    EXPECT_EQ(none.candidate_index, 0u) << c.name;
    EXPECT_TRUE(none.candidate_indices.empty()) << c.name;
    EXPECT_TRUE(none.candidate_labels.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zel::solve_steps
