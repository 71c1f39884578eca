/*
 * Checks compute_recipe_allocation, which takes primitive-cell ions, target counts, a supercell
 * factor, a strict flag, recipes and a charge map, and returns per-kind cell ions, final recipes,
 * a need_wyc flag and log lines. An ion's current sites are its primitive count times the factor.
 * A recipe pools the targets of its listed kinds into its source's need, and its other kinds are
 * marked skipped. Kinds without an ion take their oxidation from the charge map. expect_cellions
 * and expect_final_recipes compare every field against compact tables.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/guide/recipe_allocation.hpp"

namespace {

using zel::guide_steps::AllocatedCellIon;
using zel::guide_steps::compute_recipe_allocation;
using zel::guide_steps::FinalRecipe;
using zel::guide_steps::PrimitiveCellIon;
using zel::guide_steps::RecipeAllocationResult;

// Mirrors AllocatedCellIon; skipped stands for skipped_in_other_recipe.
struct ExpectedIon {
  char const* kind;
  int n_primitive;
  long double oxidation;
  int need;
  int delta_need;
  bool skipped;
  bool has_recipe;
};

struct ExpectedModification {
  char const* to;
  long double oxidation;
  int number;
};

// In every case here random_pickup is the source's current site count and vac is that count minus
// the need, so a shortfall shows as a negative vac.
struct ExpectedRecipe {
  char const* from;
  long double oxidation;
  int random_pickup;
  int vac;
  std::vector<ExpectedModification> modifications;
};

void expect_cellions(RecipeAllocationResult const& result, std::vector<ExpectedIon> const& expected) {
  ASSERT_EQ(result.cellions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].kind);
    AllocatedCellIon const& ion = result.cellions[i];
    EXPECT_EQ(ion.kind, expected[i].kind);
    EXPECT_EQ(ion.n_primitive, expected[i].n_primitive);
    EXPECT_EQ(ion.oxidation, expected[i].oxidation);
    EXPECT_EQ(ion.need, expected[i].need);
    EXPECT_EQ(ion.delta_need, expected[i].delta_need);
    EXPECT_EQ(ion.skipped_in_other_recipe, expected[i].skipped);
    EXPECT_EQ(ion.has_recipe, expected[i].has_recipe);
  }
}

void expect_final_recipes(RecipeAllocationResult const& result, std::vector<ExpectedRecipe> const& expected) {
  ASSERT_EQ(result.final_recipes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].from);
    FinalRecipe const& recipe = result.final_recipes[i];
    EXPECT_EQ(recipe.from, expected[i].from);
    EXPECT_EQ(recipe.oxidation, expected[i].oxidation);
    EXPECT_EQ(recipe.random_pickup, expected[i].random_pickup);
    // Every final recipe in these cases carries a pickup trial of 1.
    EXPECT_EQ(recipe.random_pickup_trial, 1);
    EXPECT_EQ(recipe.vac, expected[i].vac);
    ASSERT_EQ(recipe.modifications.size(), expected[i].modifications.size());
    for (std::size_t m = 0; m < recipe.modifications.size(); ++m) {
      EXPECT_EQ(recipe.modifications[m].to, expected[i].modifications[m].to);
      EXPECT_EQ(recipe.modifications[m].oxidation, expected[i].modifications[m].oxidation);
      EXPECT_EQ(recipe.modifications[m].number, expected[i].modifications[m].number);
    }
  }
}

// Wraps kind and oxidation pairs into a ChargeMap, keeping their order and any duplicates.
zel::ChargeMap charge_map(std::vector<std::pair<std::string, long double>> values) {
  zel::ChargeMap charges;
  charges.values = std::move(values);
  return charges;
}

TEST(RecipeAllocation, PoolSharesItsSitesAndItsTargetIsSkipped) {
  // Li's recipe pools Li 3 and Mg 1 into a need of 4, equal to its 2 × 2 current sites, so its
  // delta is 0. Mg has no ion, is marked skipped, is left out of the final recipes and appears
  // only as Li's modification with number 1.
  auto const result = compute_recipe_allocation({{"Li", 2, 1.0L}, {"Mn", 2, 3.0L}, {"O", 4, -2.0L}},
                                                {{"Li", 3}, {"Mn", 4}, {"O", 8}, {"Mg", 1}}, 2, false,
                                                {{"Li", {"Li", "Mg"}}},
                                                charge_map({{"Li", 1.0L}, {"Mn", 3.0L}, {"O", -2.0L}, {"Mg", 2.0L}}));
  expect_cellions(result, {{"Li", 2, 1.0L, 4, 0, false, true},
                           {"Mn", 2, 3.0L, 4, 0, false, false},
                           {"O", 4, -2.0L, 8, 0, false, false},
                           {"Mg", 0, 2.0L, 0, 0, true, false}});
  expect_final_recipes(result, {{"Li", 1.0L, 4, 0, {{"Mg", 2.0L, 1}}}, {"Mn", 3.0L, 4, 0, {}}, {"O", -2.0L, 8, 0, {}}});
  // need_wyc stays false when every delta is 0.
  EXPECT_FALSE(result.need_wyc);
  EXPECT_EQ(result.log, (std::vector<std::string>{"For n(Li)= 4: Needs 0 (currently, 4)", "... n(Mg)= 1",
                                                  "For n(Mn)= 4: Needs 0 (currently, 4)",
                                                  "For n(O)= 8: Needs 0 (currently, 8)"}));
}

TEST(RecipeAllocation, NeedsAndVacanciesOfPoolsAndPlainSpecies) {
  // O's recipe omits O, so its pool keeps only the F sites; Mn lists Co twice;
  // Li and Zn are short of sites.
  auto const result = compute_recipe_allocation(
      {{"O", 4, -2.0L}, {"Li", 1, 1.0L}, {"Mn", 2, 4.0L}},
      {{"O", 6}, {"F", 1}, {"Li", 3}, {"Mn", 2}, {"Co", 1}, {"Zn", 2}}, 2, false,
      {{"O", {"F"}}, {"Mn", {"Mn", "Co", "Co"}}},
      charge_map({{"F", -1.0L}, {"Co", 3.0L}, {"Zn", 2.0L}, {"Co", 9.0L}}));
  // O's need is only F's 1, so with 4 × 2 = 8 sites its delta is 1 − 8 = −7. Mn counts Co's target
  // once per listing, 2 + 1 + 1 = 4. Zn has no ion, so it starts from 0 sites and needs its full
  // 2. Co takes oxidation 3, the first of its two charge entries.
  expect_cellions(result, {{"O", 4, -2.0L, 1, -7, false, true},
                           {"Li", 1, 1.0L, 3, 1, false, false},
                           {"Mn", 2, 4.0L, 4, 0, false, true},
                           {"F", 0, -1.0L, 0, 0, true, false},
                           {"Co", 0, 3.0L, 0, 0, true, false},
                           {"Zn", 0, 2.0L, 2, 2, false, false}});
  // vac is the negated delta: 7 spare O sites, and −1 and −2 for Li and Zn.
  expect_final_recipes(result, {{"O", -2.0L, 8, 7, {{"F", -1.0L, 1}}},
                                {"Li", 1.0L, 2, -1, {}},
                                {"Mn", 4.0L, 4, 0, {{"Co", 3.0L, 1}, {"Co", 3.0L, 1}}},
                                {"Zn", 2.0L, 0, -2, {}}});
  // Any nonzero delta sets need_wyc; here the deltas are −7, 1 and 2.
  EXPECT_TRUE(result.need_wyc);
  // An [INFO] line precedes a kind's summary only when its delta is positive, so O's −7 gets none;
  // each modification follows its source as a "... n(kind)= number" line.
  EXPECT_EQ(result.log, (std::vector<std::string>{
                            "For n(O)= 1: Needs -7 (currently, 8)",
                            "... n(F)= 1",
                            "[INFO] Additional sites are required for Li: DNeed=1 (Need=3, current=2)",
                            "For n(Li)= 3: Needs 1 (currently, 2)",
                            "For n(Mn)= 4: Needs 0 (currently, 4)",
                            "... n(Co)= 1",
                            "... n(Co)= 1",
                            "[INFO] Additional sites are required for Zn: DNeed=2 (Need=2, current=0)",
                            "For n(Zn)= 2: Needs 2 (currently, 0)",
                        }));
}

TEST(RecipeAllocation, WithoutRecipesEveryKindIsPlain) {
  // Two runs of O stay two cell ions, each asked for O's whole target.
  auto const result = compute_recipe_allocation({{"O", 2, -2.0L}, {"Li", 1, 1.0L}, {"O", 2, -2.0L}},
                                                {{"Li", 1}, {"O", 8}, {"Mg", 1}}, 2, false, {},
                                                charge_map({{"Mg", 2.0L}}));
  // Each O run has need 8 against 2 × 2 = 4 sites, giving delta 4 and vac −4; Li has 2 sites for a
  // target of 1, giving delta −1 and vac 1.
  expect_cellions(result, {{"O", 2, -2.0L, 8, 4, false, false},
                           {"Li", 1, 1.0L, 1, -1, false, false},
                           {"O", 2, -2.0L, 8, 4, false, false},
                           {"Mg", 0, 2.0L, 1, 1, false, false}});
  expect_final_recipes(result,
                       {{"O", -2.0L, 4, -4, {}}, {"Li", 1.0L, 2, 1, {}}, {"O", -2.0L, 4, -4, {}}, {"Mg", 2.0L, 0, -1, {}}});
  EXPECT_TRUE(result.need_wyc);
  EXPECT_EQ(result.log.size(), 7u);  // For n( lines of all four, [INFO] lines of both O and Mg
}

TEST(RecipeAllocation, StrictModeFillsPoolsFromTheSpareSites) {
  auto const result = compute_recipe_allocation({{"O", 4, -2.0L}, {"Li", 1, 1.0L}}, {{"O", 6}, {"F", 2}, {"Li", 2}},
                                                2, true, {{"O", {"O", "F"}}}, charge_map({{"F", -1.0L}}));
  // The strict pool of O and F, 6 + 2 = 8, exactly uses O's 4 × 2 sites, so every delta is 0 and F
  // enters as a modification of 2.
  expect_cellions(result, {{"O", 4, -2.0L, 8, 0, false, true},
                           {"Li", 1, 1.0L, 2, 0, false, false},
                           {"F", 0, -1.0L, 0, 0, true, false}});
  expect_final_recipes(result, {{"O", -2.0L, 8, 0, {{"F", -1.0L, 2}}}, {"Li", 1.0L, 2, 0, {}}});
  EXPECT_FALSE(result.need_wyc);
  EXPECT_EQ(result.log, (std::vector<std::string>{"For n(O)= 8: Needs 0 (currently, 8)", "... n(F)= 2",
                                                  "For n(Li)= 2: Needs 0 (currently, 2)"}));
}

TEST(RecipeAllocation, StrictModeRefusesMismatches) {
  struct Case {
    char const* message;
    std::vector<PrimitiveCellIon> ions;
    std::vector<zel::CompositionEntry> targets;
    std::vector<zel::RecipeSpec> recipes;
  } const cases[] = {
      {"StrictNoAddedSites requires an exact target count for non-recipe species Li. Delta=1.",
       {{"Li", 1, 1.0L}},
       {{"Li", 3}},
       {}},
      {"StrictNoAddedSites requires an exact target count for non-recipe species Mg. Delta=-2.",
       {{"Mg", 1, 2.0L}},
       {},
       {}},
      {"StrictNoAddedSites could not fully distribute the available source sites for O. Remaining capacity=1.",
       {{"O", 4, -2.0L}},
       {{"O", 6}, {"F", 1}},
       {{"O", {"O", "F"}}}},
      // No target entry for O: nothing is spare, so F stays unsatisfied.
      {"StrictNoAddedSites could not satisfy the target count for F. Remaining=2.",
       {{"O", 4, -2.0L}},
       {{"F", 2}},
       {{"O", {"F"}}}},
      // The first run of O covers the target, so the second run's sites are spare.
      {"StrictNoAddedSites could not fully distribute the available source sites for O. Remaining capacity=2.",
       {{"O", 4, -2.0L}, {"O", 1, -2.0L}},
       {{"O", 8}},
       {{"O", {"O"}}}},
  };
  // Each case must throw runtime_error with exactly the message. Delta is the target minus the
  // current sites, e.g. Li 3 − 2 = 1 and Mg 0 − 2 = −2, and O's targets 6 + 1 leave 8 − 7 = 1 site
  // of capacity.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      compute_recipe_allocation(c.ions, c.targets, 2, true, c.recipes, {});
      // Reaching this line means the call returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(RecipeAllocation, RefusesCountsBeyondTheIntegerRange) {
  // 2^30 primitive sites times 4 is 2^32, past the int range, so the call throws instead of
  // wrapping.
  EXPECT_THROW(compute_recipe_allocation({{"O", 1 << 30, -2.0L}}, {{"O", 1}}, 4, false, {}, {}), std::runtime_error);
}

}  // namespace
