/*
 * Tests the two steps that turn a window of primary-recipe candidates into energies.
 * build_candidate_ready is checked for folding the supercell expansion into a one-cell model and
 * for relabelling each recipe pool from a candidate entry, or from the recipe's first candidate.
 * evaluate_primary_slice_window is checked entry by entry against full_energy of each snapshot,
 * and its statistics against add_energy reduced by hand. Every summary comes from
 * window_test::window_summary, which runs search space, work slice, first enumeration and window,
 * in that order.
 */
#include "core/solve/window_evaluation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/ready_structure.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/work_slice.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

using window_test::full_energy;
using window_test::recipe;
using window_test::window_summary;

// A 3×4×5 cell expanded {2, 1, 1}: a doubles to 6, so each fractional x halves (O at 0.5 goes to
// 0.25). A copy of both atoms follows at x + 0.5, which gives the order Li 0, O 0.25, Li 0.5, O
// 0.75.
TEST(BuildCandidateReady, ExpandsTheSupercellAsItsOwnPrimitiveCell) {
  ReadyModel ready;
  ready.lattice.a = {3.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 4.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 5.0L};
  ready.atoms = {{"Li", 1.0L, 0.0L, 0.0L, 0.0L}, {"O", -2.0L, 0.5L, 0.25L, 0.75L}};
  ready.supercell_expansion = {2, 1, 1};
  ready.rg_find_factor = 3;
  ready.chop_level = 12.0L;
  ready.output_prefix = "LiO";
  // With no recipes and no entries nothing is relabelled. Only the geometry changes;
  // rg_find_factor, chop_level and the prefix carry over.
  ReadyModel const built = build_candidate_ready(ready, SearchSpaceSummary{}, std::vector<CandidateWindowEntry>{});
  EXPECT_EQ(built.lattice.a[0], 6.0L);
  EXPECT_EQ(built.lattice.b[1], 4.0L);
  // The expansion now lives in the lattice and the atom list, so the result reports a single cell.
  EXPECT_EQ(built.supercell_expansion, (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(built.rg_find_factor, 3);
  EXPECT_EQ(built.chop_level, 12.0L);
  EXPECT_EQ(built.output_prefix, "LiO");
  EXPECT_TRUE(built.recipes.empty());
  ASSERT_EQ(built.atoms.size(), 4u);
  struct Expected {
    char const* kind;
    long double x;
  };
  Expected const expected[] = {{"Li", 0.0L}, {"O", 0.25L}, {"Li", 0.5L}, {"O", 0.75L}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(built.atoms[i].kind, expected[i].kind);
    EXPECT_EQ(built.atoms[i].x, expected[i].x);
  }
  // c is not expanded, so z keeps its value.
  EXPECT_EQ(built.atoms[3].z, 0.75L);

  // A zero along any axis leaves no cell copies and therefore no atoms.
  ready.supercell_expansion = {0, 1, 1};
  EXPECT_TRUE(build_candidate_ready(ready, SearchSpaceSummary{}, std::vector<CandidateWindowEntry>{}).atoms.empty());
}

// Three O sites with charge -1.5 and two Li sites. The O recipe picks two O positions, and the Cl
// recipe matches no atom.
TEST(BuildCandidateReady, RelabelsPoolsByCandidateOrFirstCandidate) {
  ReadyModel ready;
  ready.lattice.a = {3.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 3.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 3.0L};
  ready.atoms = {{"O", -1.5L, 0.0L, 0.0L, 0.0L}, {"O", -1.5L, 0.5L, 0.0L, 0.0L}, {"Li", 1.0L, 0.0L, 0.5L, 0.0L},
                 {"Li", 1.0L, 0.5L, 0.5L, 0.0L}, {"O", -1.5L, 0.0L, 0.0L, 0.5L}};
  // Two O positions of the pool of three; the recipe's own charge differs from the atom's.
  ready.recipes = {recipe("O", -2.0L, 2, {{"N", -3.0L, 1}, {"vac", 0.0L, 1}}), recipe("Cl", -1.0L, 1, {})};
  SearchSpaceSummary const summary = analyze_search_space(ready);

  CandidateWindowEntry explicit_candidate{2, {1, 0}, {"N", "O"}};
  // The one entry covers recipe 0 only, so the Cl recipe falls back to its first candidate, which
  // has no modifications.
  ReadyModel built = build_candidate_ready(ready, summary, std::vector<CandidateWindowEntry>{explicit_candidate});
  std::vector<std::string> kinds;
  for (auto const& atom : built.atoms) kinds.push_back(atom.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"N", "O", "Li", "Li", "O"}));
  // Each relabelled site takes its label's charge from the recipe: N -3 from the modification, and
  // O -2 from the recipe rather than the atom's -1.5. The O site outside the pick keeps -1.5.
  EXPECT_EQ(built.atoms[0].oxidation, -3.0L);
  EXPECT_EQ(built.atoms[1].oxidation, -2.0L);
  EXPECT_EQ(built.atoms[4].oxidation, -1.5L);
  // Counts are grouped by kind in order of first appearance: N, O, Li. The O count joins the
  // relabelled O with the untouched one.
  ASSERT_EQ(built.poscar_species_counts.size(), 3u);
  EXPECT_EQ(built.poscar_species_counts[0].kind, "N");
  EXPECT_EQ(built.poscar_species_counts[0].count, 1);
  EXPECT_EQ(built.poscar_species_counts[1].kind, "O");
  EXPECT_EQ(built.poscar_species_counts[1].count, 2);
  EXPECT_EQ(built.poscar_species_counts[2].kind, "Li");
  EXPECT_EQ(built.poscar_species_counts[2].count, 2);

  // Missing and empty elements take the first candidate, O then N.
  ReadyModel const first = build_candidate_ready(ready, summary, std::vector<CandidateWindowEntry>{{}});
  // Even as the first candidate's O, the site takes the recipe's -2.
  EXPECT_EQ(first.atoms[0].kind, "O");
  EXPECT_EQ(first.atoms[0].oxidation, -2.0L);
  EXPECT_EQ(first.atoms[1].kind, "N");

  // The single-entry form puts the entry at the window's recipe, if it names one.
  SearchSpaceSummary windowed = summary;
  windowed.primary_slice_window.recipe_index = 0;
  EXPECT_EQ(build_candidate_ready(ready, windowed, explicit_candidate).atoms[0].kind, "N");
  // Index 5 is beyond the two recipes, so the entry is placed nowhere and recipe 0 falls back to
  // its first candidate, O.
  windowed.primary_slice_window.recipe_index = 5;
  EXPECT_EQ(build_candidate_ready(ready, windowed, explicit_candidate).atoms[0].kind, "O");
}

// Primary recipe of 20 candidates over the A sites; the O recipe stays at its
// first candidate.
ReadyModel two_recipe_model() {
  ReadyModel ready = window_test::twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
                   recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}})};
  return ready;
}

// Of equal energies the first candidate stays best and worst: the tie row
// relabels without changing a charge, so every candidate has the same bits.
TEST(EvaluatePrimarySliceWindow, ReducesFullEnergiesOfEveryWindowCandidate) {
  // Each modification gets its own recipe's charge, so every candidate carries the same charges
  // and energy.
  ReadyModel tie = two_recipe_model();
  for (ReadyRecipe& r : tie.recipes) {
    for (ReadyRecipeModification& m : r.modifications) m.oxidation = r.oxidation;
  }
  for (bool const ties : {false, true}) {
    SCOPED_TRACE(ties ? "tie" : "distinct");
    ReadyModel const ready = ties ? tie : two_recipe_model();
    // A window of up to six primary candidates, starting at candidate offset 3.
    SearchSpaceSummary const summary = window_summary(ready, 6, 3);
    ASSERT_EQ(summary.primary_slice_window.candidates.size(), 6u);
    WindowEvaluation const ev = evaluate_primary_slice_window(ready, summary, 1, 8.0L, false);
    // The final flag set to true drops the per-candidate entries but not the reduction; both
    // results are checked against the same statistics below.
    WindowEvaluation const bare = evaluate_primary_slice_window(ready, summary, 1, 8.0L, true);
    EXPECT_EQ(ev.recipe_index, 0);
    ASSERT_EQ(ev.entries.size(), 6u);
    EXPECT_TRUE(bare.entries.empty());

    EnergyStats expected;
    // The sentinels are replaced by the first energy. Because the comparisons are strict, an equal
    // later energy never displaces the earlier candidate, which the tie branch checks.
    long double lowest = 1e30L, highest = -1e30L;
    std::uint64_t best_index = 0, worst_index = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      CandidateWindowEntry const& candidate = summary.primary_slice_window.candidates[i];
      long double const e = full_energy(ev.entries[i].snapshot.structure);
      // The same full sum over the same sites: bit for bit.
      EXPECT_EQ(ev.entries[i].energy, e);
      EXPECT_EQ(ev.entries[i].candidate_index, candidate.candidate_index);
      EXPECT_EQ(ev.entries[i].candidate_labels, candidate.candidate_labels);
      EXPECT_EQ(ev.entries[i].snapshot.label, "T12::candidate_" + std::to_string(candidate.candidate_index));
      add_energy(expected, e);
      if (e < lowest) lowest = e, best_index = candidate.candidate_index;
      if (e > highest) highest = e, worst_index = candidate.candidate_index;
    }
    for (WindowEvaluation const* w : {&ev, &bare}) {
      EXPECT_EQ(w->local_count_total, 6u);
      EXPECT_EQ(w->stats.count, 6u);
      EXPECT_EQ(w->stats.sum_e, expected.sum_e);
      EXPECT_EQ(w->stats.sum_e2, expected.sum_e2);
      EXPECT_EQ(w->local_e_min, lowest);
      EXPECT_EQ(w->local_e_max, highest);
      EXPECT_EQ(w->local_best_candidate_index, best_index);
      EXPECT_EQ(w->local_worst_candidate_index, worst_index);
      ASSERT_TRUE(w->best_present && w->worst_present);
      // The kept best and worst structures, evaluated again from scratch, give the extreme
      // energies exactly.
      EXPECT_EQ(full_energy(w->best.structure), lowest);
      EXPECT_EQ(full_energy(w->worst.structure), highest);
      EXPECT_EQ(w->best.label, "T12::candidate_" + std::to_string(best_index));
    }
    if (ties) {
      EXPECT_EQ(lowest, highest);
      EXPECT_EQ(best_index, summary.primary_slice_window.candidates[0].candidate_index);
      EXPECT_EQ(worst_index, best_index);
    } else {
      EXPECT_LT(lowest, highest);
    }
  }
}

// An empty window reports zero extremes and neither best nor worst. A recipe index of -1 is passed
// through and nothing is evaluated.
TEST(EvaluatePrimarySliceWindow, EmptyWindowAndNoPrimaryRecipe) {
  ReadyModel const ready = two_recipe_model();
  SearchSpaceSummary summary = window_summary(ready, 0, 0);
  WindowEvaluation ev = evaluate_primary_slice_window(ready, summary, 1, 8.0L, false);
  EXPECT_EQ(ev.recipe_index, 0);
  EXPECT_EQ(ev.local_count_total, 0u);
  EXPECT_EQ(ev.local_e_min, 0.0L);
  EXPECT_EQ(ev.local_e_max, 0.0L);
  EXPECT_FALSE(ev.best_present || ev.worst_present);

  summary.primary_slice_window.recipe_index = -1;
  ev = evaluate_primary_slice_window(ready, summary, 1, 8.0L, false);
  EXPECT_EQ(ev.recipe_index, -1);
  EXPECT_EQ(ev.local_count_total, 0u);
}

// The first value sets both extremes. Here -5 sets both, then -7 lowers the minimum. The sum is
// -19, and the sum of squares is 25 + 49 + 49 = 123. A lone 3 is both minimum and maximum, which a
// minimum starting at zero would miss.
TEST(EnergyStats, FirstEnergySetsBothExtremes) {
  EnergyStats stats;
  for (long double e : {-5.0L, -7.0L, -7.0L}) add_energy(stats, e);
  EXPECT_EQ(stats.count, 3u);
  EXPECT_EQ(stats.min_e, -7.0L);
  EXPECT_EQ(stats.max_e, -5.0L);
  EXPECT_EQ(stats.sum_e, -19.0L);
  EXPECT_EQ(stats.sum_e2, 123.0L);
  EnergyStats positive;
  add_energy(positive, 3.0L);
  EXPECT_EQ(positive.min_e, 3.0L);
  EXPECT_EQ(positive.max_e, 3.0L);
}

}  // namespace
}  // namespace zel::solve_steps
