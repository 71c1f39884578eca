#include "core/solve/nested_window_evaluation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/site_potential_table.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/candidate_decoding.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"
#include "tests/cpp/cache_test_fixtures.hpp"
#include "tests/cpp/long_double_near.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

using test_compare::near_ld;
using window_test::first_candidate_cache;
using window_test::full_energy;
using window_test::recipe;
using window_test::rock_salt_model;
using window_test::twelve_site_model;
using window_test::window_summary;

// Primary: 5 of the 6 A sites take one B and one C (20 candidates); other:
// 4 of the 6 O sites take one F and one N (12 candidates).
ReadyModel two_recipe_model() {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
                   recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}})};
  return ready;
}

// Every distinct label sequence of a recipe, in lexicographic order of the
// label groups (own label first, then the placed species in recipe order).
std::vector<std::vector<std::string>> all_label_sequences(ReadyRecipe const& r) {
  std::vector<std::string> groups{r.from};
  std::vector<int> left{r.random_pickup};
  for (auto const& m : r.modifications) {
    if (m.count <= 0 || m.to == "vac") continue;
    groups.push_back(m.to);
    left.push_back(m.count);
    left[0] -= m.count;
  }
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::function<void()> place = [&]() {
    if (static_cast<int>(current.size()) == r.random_pickup) {
      out.push_back(current);
      return;
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (left[g] == 0) continue;
      left[g] -= 1;
      current.push_back(groups[g]);
      place();
      current.pop_back();
      left[g] += 1;
    }
  };
  place();
  return out;
}

// Full Ewald energy of every combination, the first recipe outermost, built
// without the evaluators' helpers.
std::vector<long double> brute_force_energies(ReadyModel const& ready) {
  int const na = ready.supercell_expansion[0];
  ReadyModel base;
  base.lattice = ready.lattice;
  for (auto& v : base.lattice.a) v *= na;
  for (int i = 0; i < na; ++i) {
    for (ReadyAtom const& atom : ready.atoms) {
      base.atoms.push_back({atom.kind, atom.oxidation, (i + atom.x) / na, atom.y, atom.z});
    }
  }
  std::vector<std::vector<std::vector<std::string>>> sequences;
  for (auto const& r : ready.recipes) sequences.push_back(all_label_sequences(r));
  std::vector<long double> energies;
  std::vector<std::size_t> pick(ready.recipes.size(), 0);
  for (;;) {
    ReadyModel model = base;
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
      std::map<std::string, long double> charge{{ready.recipes[r].from, ready.recipes[r].oxidation}};
      for (auto const& m : ready.recipes[r].modifications) charge[m.to] = m.oxidation;
      std::size_t p = 0;
      for (std::size_t s = 0; s < base.atoms.size(); ++s) {
        if (base.atoms[s].kind != ready.recipes[r].from || p >= sequences[r][pick[r]].size()) continue;
        model.atoms[s].kind = sequences[r][pick[r]][p];
        model.atoms[s].oxidation = charge[model.atoms[s].kind];
        ++p;
      }
    }
    energies.push_back(evaluate_ready_energy(model, 1, 8.0L).total);
    std::size_t r = ready.recipes.size();
    while (r > 0 && ++pick[r - 1] == sequences[r - 1].size()) pick[--r] = 0;
    if (r == 0) break;
  }
  return energies;
}

// The cache prices within 1e-9 eV of a full Ewald sum: both are the same
// quadratic form in another association, and the drift over a few hundred
// low-rank updates stays many orders below that.
constexpr long double kEnergyTolerance = 1e-9L;

TEST(NestedWindowEvaluation, PricesEveryCombinationAsBruteForce) {
  ReadyModel const ready = two_recipe_model();
  SearchSpaceSummary const summary = window_summary(ready, 100);
  ASSERT_EQ(summary.primary_slice_window.recipe_index, 0);
  ASSERT_EQ(summary.primary_slice_window.candidates.size(), 20u);
  std::vector<long double> const expected = brute_force_energies(ready);
  ASSERT_EQ(expected.size(), 240u);
  long double sum = 0.0L, sum2 = 0.0L, abs_sum = 0.0L;
  for (long double e : expected) {
    sum += e;
    sum2 += e * e;
    abs_sum += std::fabs(e);
  }
  long double const lowest = *std::min_element(expected.begin(), expected.end());
  long double const highest = *std::max_element(expected.begin(), expected.end());

  for (bool with_cache : {true, false}) {
    for (bool no_entries : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cache " << with_cache << " no_entries " << no_entries);
      SwapEnergyCache cache = first_candidate_cache(ready, summary);
      WindowEvaluation const ev =
          evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, with_cache ? &cache : nullptr, no_entries, {});
      EXPECT_EQ(ev.local_count_total, 240u);
      EXPECT_EQ(ev.stats.count, 240u);
      EXPECT_PRED_FORMAT3(near_ld, ev.local_e_min, lowest, kEnergyTolerance);
      EXPECT_PRED_FORMAT3(near_ld, ev.local_e_max, highest, kEnergyTolerance);
      EXPECT_PRED_FORMAT3(near_ld, ev.stats.sum_e, sum, 240 * kEnergyTolerance);
      // d(e^2) = 2|e| de per energy.
      EXPECT_PRED_FORMAT3(near_ld, ev.stats.sum_e2, sum2, 2 * abs_sum * kEnergyTolerance);
      // The snapshots are the structures of their own energies.
      ASSERT_TRUE(ev.best_present && ev.worst_present);
      EXPECT_PRED_FORMAT3(near_ld, full_energy(ev.best.structure), ev.local_e_min, kEnergyTolerance);
      EXPECT_PRED_FORMAT3(near_ld, full_energy(ev.worst.structure), ev.local_e_max, kEnergyTolerance);
      EXPECT_EQ(ev.best.energy, ev.local_e_min);
      EXPECT_EQ(ev.best.label, "T12::candidate_" + std::to_string(ev.local_best_candidate_index));
      EXPECT_EQ(ev.worst.label, "T12::candidate_" + std::to_string(ev.local_worst_candidate_index));
      if (no_entries) {
        EXPECT_TRUE(ev.entries.empty());
        continue;
      }
      ASSERT_EQ(ev.entries.size(), 240u);
      for (std::size_t i = 0; i < ev.entries.size(); ++i) {
        WindowEvaluationEntry const& entry = ev.entries[i];
        CandidateWindowEntry const& primary = summary.primary_slice_window.candidates[i / 12];
        EXPECT_EQ(entry.candidate_index, primary.candidate_index);
        EXPECT_EQ(entry.candidate_labels, primary.candidate_labels);
        EXPECT_EQ(entry.candidate_indices, primary.candidate_indices);
        EXPECT_PRED_FORMAT3(near_ld, entry.energy, expected[i], kEnergyTolerance) << "leaf " << i;
        EXPECT_PRED_FORMAT3(near_ld, full_energy(entry.snapshot.structure), entry.energy, kEnergyTolerance)
            << "leaf " << i;
      }
    }
  }
}

void expect_same_evaluation(WindowEvaluation const& fast, WindowEvaluation const& literal) {
  EXPECT_EQ(fast.local_count_total, literal.local_count_total);
  EXPECT_TRUE(same_bits(fast.local_e_min, literal.local_e_min));
  EXPECT_TRUE(same_bits(fast.local_e_max, literal.local_e_max));
  EXPECT_TRUE(same_bits(fast.stats.sum_e, literal.stats.sum_e));
  EXPECT_TRUE(same_bits(fast.stats.sum_e2, literal.stats.sum_e2));
  EXPECT_EQ(fast.local_best_candidate_index, literal.local_best_candidate_index);
  EXPECT_EQ(fast.local_worst_candidate_index, literal.local_worst_candidate_index);
  ASSERT_EQ(fast.entries.size(), literal.entries.size());
  for (std::size_t i = 0; i < fast.entries.size(); ++i) {
    ASSERT_TRUE(same_bits(fast.entries[i].energy, literal.entries[i].energy)) << "leaf " << i;
    StructureModel const& a = fast.entries[i].snapshot.structure;
    StructureModel const& b = literal.entries[i].snapshot.structure;
    ASSERT_EQ(a.title, b.title);
    ASSERT_EQ(a.sites.size(), b.sites.size());
    for (std::size_t s = 0; s < a.sites.size(); ++s) {
      ASSERT_EQ(a.sites[s].kind, b.sites[s].kind) << "leaf " << i << " site " << s;
      ASSERT_TRUE(same_bits(a.sites[s].oxidation, b.sites[s].oxidation)) << "leaf " << i << " site " << s;
    }
  }
}

void expect_same_cache(SwapEnergyCache const& a, SwapEnergyCache const& b) {
  EXPECT_TRUE(same_bits(a.real_energy, b.real_energy));
  EXPECT_TRUE(same_bits(a.point_energy, b.point_energy));
  EXPECT_TRUE(same_bits(a.recip_energy, b.recip_energy));
  ASSERT_EQ(a.cached_charges.size(), b.cached_charges.size());
  for (std::size_t i = 0; i < a.cached_charges.size(); ++i) {
    EXPECT_TRUE(same_bits(a.cached_charges[i], b.cached_charges[i]));
  }
  ASSERT_EQ(a.structure_factor_cos.size(), b.structure_factor_cos.size());
  for (std::size_t k = 0; k < a.structure_factor_cos.size(); ++k) {
    EXPECT_TRUE(same_bits(a.structure_factor_cos[k], b.structure_factor_cos[k]));
    EXPECT_TRUE(same_bits(a.structure_factor_sin[k], b.structure_factor_sin[k]));
  }
  EXPECT_EQ(a.real_valid, b.real_valid);
  EXPECT_EQ(a.point_valid, b.point_valid);
  EXPECT_EQ(a.recip_valid, b.recip_valid);
  EXPECT_EQ(a.real_for_cached_charges, b.real_for_cached_charges);
  EXPECT_EQ(a.point_for_cached_charges, b.point_for_cached_charges);
  cache_test::expect_same_counters(a.stats, b.stats);
}

// Pool layouts the fast leaves must reproduce, as recipe lists on the twelve sites.
struct LeafCase {
  char const* name;
  std::vector<ReadyRecipe> recipes;
  // The sites the leaves rewrite, where a walk would not afford a table of
  // its own (it judges on every pool's sites): the test builds it.
  std::vector<std::uint64_t> table_sites = {};
};

std::vector<LeafCase> leaf_cases() {
  return {
      {"two recipes", two_recipe_model().recipes},
      // The third recipe writes into the primary's pool after it.
      {"shared pool",
       {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}), recipe("A", 2.5L, 3, {{"D", 4.0L, 1}})}},
      // An enumerated recipe writes into the primary's pool before it.
      {"level before primary on one pool",
       {recipe("A", 2.5L, 3, {{"D", 4.0L, 1}}), recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}})}},
      // More pickup positions than pool sites, a vacancy, a charge-neutral relabelling.
      {"pickup beyond pool",
       {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("O", -2.0L, 8, {{"vac", 0.0L, 1}, {"F", -2.0L, 2}, {"N", -3.0L, 1}})}},
      {"three levels",
       {recipe("O", -2.0L, 3, {{"F", -1.0L, 1}}), recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("Z", 1.0L, 3, {{"Y", 2.0L, 1}}), recipe("O", -1.5L, 2, {{"N", -3.0L, 1}})}},
      // Recipes of one candidate each (no modifications; a modification on
      // every position), at charges of their own, the leaves never rewrite.
      {"unchanged pool",
       {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}), recipe("O", -1.75L, 6, {}),
        recipe("O", -2.0L, 2, {{"F", -1.0L, 2}})},
       {0, 1, 2, 6, 7}},
      // A species placed 0 times: a recipe of no pool sites, one candidate.
      {"empty pool",
       {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}), recipe("O", -2.0L, 0, {{"F", -1.0L, 0}}),
        recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}})}},
      // An unchanged recipe under a stepping one of its pool, and one over it.
      {"unchanged pool shared",
       {recipe("O", -1.75L, 6, {}), recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}), recipe("O", -2.5L, 2, {})},
       {0, 1, 2, 3, 4, 5, 6, 7, 9}},
  };
}

// A leaf case on the twelve sites: two windows of 7 primary candidates (from
// offsets 0 and 9) and the cache a solve builds for them.
struct TwoWindows {
  ReadyModel ready;
  SearchSpaceSummary first;
  SearchSpaceSummary second;
  SwapEnergyCache cache;
};

TwoWindows two_windows(LeafCase const& c) {
  ReadyModel ready = twelve_site_model();
  ready.recipes = c.recipes;
  SearchSpaceSummary first = window_summary(ready, 7, 0);
  SearchSpaceSummary second = window_summary(ready, 7, 9);
  SwapEnergyCache cache = first_candidate_cache(ready, first);
  return {std::move(ready), std::move(first), std::move(second), std::move(cache)};
}

TEST(NestedWindowEvaluation, FastLeavesAreBitIdenticalToLiteralLeaves) {
  for (LeafCase const& c : leaf_cases()) {
    SCOPED_TRACE(c.name);
    auto const [ready, first, second, start] = two_windows(c);
    SwapEnergyCache fast_cache = start;
    SwapEnergyCache literal_cache = start;
    // Two windows on one cache: the second starts from the first one's state.
    for (SearchSpaceSummary const* summary : {&first, &second}) {
      NestedLeafTimings timings;  // only the fast leaves measure
      NestedWindowControl control;
      control.timings = &timings;
      WindowEvaluation const fast =
          evaluate_nested_primary_slice_window(ready, *summary, 1, 8.0L, &fast_cache, false, {}, control);
      EXPECT_EQ(timings.leaves, fast.local_count_total);
      WindowEvaluation const literal =
          evaluate_nested_primary_slice_window_literal(ready, *summary, 1, 8.0L, &literal_cache, false, {});
      ASSERT_GT(fast.local_count_total, 0u);
      expect_same_evaluation(fast, literal);
      expect_same_cache(fast_cache, literal_cache);
      // The window's candidates as indices alone: both walks decode them.
      SearchSpaceSummary const indices = window_test::with_window_of_indices(ready, *summary);
      ASSERT_FALSE(indices.primary_slice_window.lists_decoded);
      SwapEnergyCache fast_indices_cache = start;
      SwapEnergyCache literal_indices_cache = start;
      WindowEvaluation const fast_indices =
          evaluate_nested_primary_slice_window(ready, indices, 1, 8.0L, &fast_indices_cache, false, {});
      expect_same_evaluation(fast_indices, evaluate_nested_primary_slice_window_literal(
                                               ready, indices, 1, 8.0L, &literal_indices_cache, false, {}));
      ASSERT_EQ(fast_indices.entries.size(), fast.entries.size());
      for (std::size_t i = 0; i < fast.entries.size(); ++i) {
        ASSERT_EQ(fast_indices.entries[i].candidate_labels, fast.entries[i].candidate_labels) << i;
        ASSERT_EQ(fast_indices.entries[i].candidate_indices, fast.entries[i].candidate_indices) << i;
      }
    }
    // A level counted beyond its candidates decodes the extra indices (all
    // positions at the recipe's own label) instead of stepping permutations.
    SearchSpaceSummary overcounted = first;
    for (std::size_t r = 0; r < overcounted.entries.size(); ++r) {
      if (static_cast<int>(r) != overcounted.primary_slice_window.recipe_index) {
        overcounted.entries[r].jobsize_u64 += 2;
      }
    }
    SwapEnergyCache fresh_fast = first_candidate_cache(ready, first);
    SwapEnergyCache fresh_literal = fresh_fast;
    expect_same_evaluation(evaluate_nested_primary_slice_window(ready, overcounted, 1, 8.0L, &fresh_fast, false, {}),
                           evaluate_nested_primary_slice_window_literal(ready, overcounted, 1, 8.0L, &fresh_literal,
                                                                        false, {}));
    expect_same_cache(fresh_fast, fresh_literal);
    // Full Ewald leaves without a cache, on a short window.
    SearchSpaceSummary const short_window = window_summary(ready, 2, 3);
    expect_same_evaluation(evaluate_nested_primary_slice_window(ready, short_window, 1, 8.0L, nullptr, false, {}),
                           evaluate_nested_primary_slice_window_literal(ready, short_window, 1, 8.0L, nullptr, false,
                                                                        {}));
  }
}

// A table of the given sites for the leaves of `ready`, built as a walk
// builds its own, on the structure with every recipe at its first candidate.
SitePotentialTable table_for(ReadyModel const& ready, SearchSpaceSummary const& summary, SwapEnergyCache const& cache,
                             std::vector<std::uint64_t> sites) {
  SupercellLayout layout;
  for (std::size_t d = 0; d < 3; ++d) layout.cells[d] = static_cast<std::size_t>(ready.supercell_expansion[d]);
  layout.atoms_per_cell = ready.atoms.size();
  std::vector<CandidateWindowEntry> firsts;
  for (SearchSpaceEntry const& entry : summary.entries) {
    firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
  }
  StructureModel const reference = structure_from_ready(build_candidate_ready(ready, summary, firsts));
  return build_site_potential_table(cache, layout, std::move(sites), reference);
}

// Leaves priced through site potentials against the structure-factor leaves
// of the same walk: the same leaves, structures and counters, energies within
// 1e-12 relative (the same quadratic form in another association; the
// twelve-site totals are O(100 eV) and the rounding stays near 1e-17 eV), and
// extremes that differ only where two leaves tie within that bound.
void expect_equal_up_to_rounding(WindowEvaluation const& potentials, WindowEvaluation const& factors) {
  constexpr long double relative = 1e-12L;
  auto close = [&](long double a, long double b) { return fabsl(a - b) <= relative * fabsl(b); };
  ASSERT_EQ(potentials.local_count_total, factors.local_count_total);
  ASSERT_EQ(potentials.entries.size(), factors.entries.size());
  for (std::size_t i = 0; i < factors.entries.size(); ++i) {
    ASSERT_TRUE(close(potentials.entries[i].energy, factors.entries[i].energy)) << "leaf " << i;
    auto const& a = potentials.entries[i].snapshot.structure.sites;
    auto const& b = factors.entries[i].snapshot.structure.sites;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t s = 0; s < a.size(); ++s) {
      ASSERT_EQ(a[s].kind, b[s].kind) << "leaf " << i << " site " << s;
      ASSERT_TRUE(same_bits(a[s].oxidation, b[s].oxidation)) << "leaf " << i << " site " << s;
    }
  }
  EXPECT_TRUE(close(potentials.local_e_min, factors.local_e_min));
  EXPECT_TRUE(close(potentials.local_e_max, factors.local_e_max));
  EXPECT_TRUE(close(potentials.stats.sum_e, factors.stats.sum_e));
  // The leaf where the potentials found each extreme is an extreme of the
  // structure-factor walk too, up to the same bound: a tie, if not the same leaf.
  auto leaf_of = [&](long double energy) {
    std::size_t i = 0;
    while (i < potentials.entries.size() && !(potentials.entries[i].energy == energy)) ++i;
    return i;
  };
  std::size_t const lowest = leaf_of(potentials.local_e_min);
  std::size_t const highest = leaf_of(potentials.local_e_max);
  ASSERT_LT(lowest, factors.entries.size());
  ASSERT_LT(highest, factors.entries.size());
  EXPECT_TRUE(close(factors.entries[lowest].energy, factors.local_e_min));
  EXPECT_TRUE(close(factors.entries[highest].energy, factors.local_e_max));
  EXPECT_EQ(potentials.local_best_candidate_index, potentials.entries[lowest].candidate_index);
}

TEST(NestedWindowEvaluation, SitePotentialLeavesAgreeWithStructureFactorLeaves) {
  for (LeafCase const& c : leaf_cases()) {
    SCOPED_TRACE(c.name);
    auto const [ready, first, second, start] = two_windows(c);
    SwapEnergyCache factors_cache = start;
    SwapEnergyCache potentials_cache = start;
    SitePotentialTable table;
    if (!c.table_sites.empty()) table = table_for(ready, first, start, c.table_sites);
    NestedWindowControl control;
    control.potentials = &table;
    // Three windows: the table built for the first serves the others, each
    // starting from the state the one before stored into the cache, also
    // when a progress stop ended it between two leaves.
    NestedWindowProgress const stop = [](int, unsigned long long, unsigned long long, unsigned long long counter) {
      return counter < 11;
    };
    std::pair<SearchSpaceSummary const*, NestedWindowProgress> const walks[] = {{&first, {}},
                                                                                {&second, stop},
                                                                                {&first, {}}};
    for (auto const& [summary, progress] : walks) {
      table.loaded = true;  // a walk that takes the table starts it unloaded
      WindowEvaluation const potentials =
          evaluate_nested_primary_slice_window(ready, *summary, 1, 8.0L, &potentials_cache, false, progress, control);
      ASSERT_FALSE(table.sites.empty());
      EXPECT_FALSE(table.loaded);
      WindowEvaluation const factors =
          evaluate_nested_primary_slice_window(ready, *summary, 1, 8.0L, &factors_cache, false, progress);
      expect_equal_up_to_rounding(potentials, factors);
      cache_test::expect_same_counters(potentials_cache.stats, factors_cache.stats);
      EXPECT_EQ(potentials_cache.cached_charges, factors_cache.cached_charges);
    }
  }
}

// The table holds only the sites a leaf may rewrite: pools of recipes with
// one candidate stay out unless a stepping recipe of the same pool comes
// before them and rewrites them after its own writes.
TEST(NestedWindowEvaluation, SitePotentialsLeaveUnchangedPoolsOut) {
  struct Case {
    char const* name;
    std::vector<ReadyRecipe> recipes;
    std::vector<std::uint64_t> table_sites;  // A sites 0-2 and 6-8, O sites 3-5 and 9-11
  } const cases[] = {
      {"unchanged O pool",
       {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}), recipe("O", -1.75L, 6, {})},
       {0, 1, 2, 6, 7}},
      {"unchanged O pool under a stepping one",
       {recipe("O", -1.75L, 6, {}), recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
        recipe("O", -2.0L, 2, {{"F", -1.0L, 1}})},
       {0, 1, 2, 3, 4, 6, 7}},
      {"unchanged O pool over a stepping one",
       {recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}),
        recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}), recipe("O", -1.75L, 6, {})},
       {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const [ready, first, second, start] = two_windows(LeafCase{c.name, c.recipes});
    // A walk takes a given table only when it holds exactly the sites its
    // leaves rewrite, and then starts it unloaded.
    SwapEnergyCache cache = start;
    SitePotentialTable table = table_for(ready, first, start, c.table_sites);
    table.loaded = true;
    NestedWindowControl control;
    control.potentials = &table;
    WindowEvaluation const evaluation =
        evaluate_nested_primary_slice_window(ready, first, 1, 8.0L, &cache, true, {}, control);
    EXPECT_GT(evaluation.local_count_total, 0u);
    EXPECT_FALSE(table.loaded);
  }
}

// Whether a walk builds a table of its own is judged on the sites its leaves
// rewrite: a recipe that changes nothing on another pool neither stops it
// nor moves a bit of the energies.
TEST(NestedWindowEvaluation, SitePotentialsLeaveUnchangedPoolsToTheirCharges) {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}})};
  ReadyModel with_unchanged = ready;
  with_unchanged.recipes.push_back(recipe("O", -2.0L, 6, {}));
  WindowEvaluation evaluations[2];
  ReadyModel const* models[2] = {&ready, &with_unchanged};
  for (int m = 0; m < 2; ++m) {
    SearchSpaceSummary const summary = window_summary(*models[m], 20);
    SwapEnergyCache cache = first_candidate_cache(*models[m], summary);
    SitePotentialTable table;
    NestedWindowControl control;
    control.potentials = &table;
    evaluations[m] = evaluate_nested_primary_slice_window(*models[m], summary, 1, 8.0L, &cache, false, {}, control);
    EXPECT_EQ(table.sites, (std::vector<std::uint64_t>{0, 1, 2, 6, 7}));
  }
  ASSERT_EQ(evaluations[0].entries.size(), 20u);
  ASSERT_EQ(evaluations[1].entries.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(same_bits(evaluations[0].entries[i].energy, evaluations[1].entries[i].energy)) << i;
  }
}

// One varying recipe on random hosts: a walk that carries its leaves from
// window to window (as the solve does) gives the literal walk's bits when both
// price through the cache's structure factors, for windows of every size (1,
// several, one running past the slice's end) on every rank's slice; windows
// built by stepping hold the decoded candidates. Priced through site
// potentials kept loaded across the windows, the same leaves agree within
// rounding, and closing the walk brings the cache to the last leaf.
TEST(NestedWindowEvaluation, OneVaryingRecipeCarriedAcrossWindowsMatchesLiteralWalk) {
  auto twelve_sites = [](std::vector<ReadyRecipe> recipes) {
    ReadyModel ready = twelve_site_model();
    ready.recipes = std::move(recipes);
    return ready;
  };
  struct Host {
    char const* name;
    ReadyModel ready;
  } const hosts[] = {
      {"two B one C on five A", twelve_sites({recipe("A", 2.0L, 5, {{"B", 3.0L, 2}, {"C", 1.0L, 1}})})},
      {"two F on six O, an unchanged A pool",
       twelve_sites({recipe("O", -2.0L, 6, {{"F", -1.0L, 2}}), recipe("A", 2.0L, 6, {})})},
      {"one N one F on four O under an unchanged O recipe",
       twelve_sites({recipe("O", -2.5L, 6, {}), recipe("O", -2.0L, 4, {{"N", -3.0L, 1}, {"F", -1.0L, 1}})})},
      {"rock salt 2x1x1, two F two N on eight O", rock_salt_model({2, 1, 1}, 1)},
  };
  unsigned state = 12345u;  // a small linear congruential generator: the cases repeat
  auto draw = [&](unsigned bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (Host const& host : hosts) {
    ReadyModel const& ready = host.ready;
    for (int const world : {1, 2, 3}) {
      for (int rank = 0; rank < world; ++rank) {
        for (int const most : {1, 3, 7}) {
          SCOPED_TRACE(testing::Message()
                       << host.name << ", rank " << rank << " of " << world << ", windows of " << most);
          SearchSpaceSummary summary = analyze_search_space(ready);
          summary.work_slice = analyze_work_slice(summary, {true, world, rank});
          int const primary = summary.work_slice.primary_recipe_index;
          ASSERT_GE(primary, 0);
          WorkSliceRange const range = summary.work_slice.recipe_ranges[static_cast<std::size_t>(primary)];
          RecipeDecodePlan const plan = build_recipe_decode_plan(ready.recipes[static_cast<std::size_t>(primary)]);
          SwapEnergyCache const start = first_candidate_cache(ready, summary);
          SwapEnergyCache carried_cache = start;
          SwapEnergyCache literal_cache = start;
          SwapEnergyCache table_cache = start;
          NestedWalkCarry carry;
          NestedWalkCarry table_carry;
          SitePotentialTable table;
          std::vector<int> a, b;
          bool toggle = true;
          std::uint64_t offset = draw(3);  // a walk need not start at the slice's start
          std::uint64_t const stride = 1 + draw(2);
          for (int window = 0; window < 40; ++window) {
            summary.primary_slice_window =
                build_primary_slice_window(ready, summary, offset, most, stride, toggle, a, b);
            PrimarySliceWindow const& built = summary.primary_slice_window;
            if (built.candidates.empty()) break;
            for (CandidateWindowEntry const& c : built.candidates) {
              ASSERT_EQ(c.candidate_indices, decode_candidate_assignment_indices(plan, c.candidate_index));
              ASSERT_EQ(c.candidate_labels, decode_candidate_assignment_labels_from_indices(plan, c.candidate_indices));
            }
            NestedWindowControl control;
            control.carry = &carry;
            WindowEvaluation const carried =
                evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &carried_cache, false, {}, control);
            WindowEvaluation const literal =
                evaluate_nested_primary_slice_window_literal(ready, summary, 1, 8.0L, &literal_cache, false, {});
            ASSERT_EQ(carried.local_count_total, built.candidates.size());
            expect_same_evaluation(carried, literal);
            expect_same_cache(carried_cache, literal_cache);

            NestedWindowControl table_control;
            table_control.carry = &table_carry;
            table_control.potentials = &table;
            table_control.walk_leaves = 1000000;  // affords the table from the first window on
            WindowEvaluation const potentials =
                evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &table_cache, false, {}, table_control);
            EXPECT_FALSE(table.sites.empty());
            expect_equal_up_to_rounding(potentials, literal);
            cache_test::expect_same_counters(table_cache.stats, literal_cache.stats);

            offset = built.next_offset;
            toggle = built.decode_toggle;
            if (!built.has_more) {
              EXPECT_EQ(built.candidates.back().candidate_index + stride > range.end + 1, true);
              break;
            }
          }
          close_nested_walk(carry);
          expect_same_cache(carried_cache, literal_cache);
          close_nested_walk(table_carry);
          EXPECT_FALSE(table.loaded);
          EXPECT_EQ(table_cache.cached_charges, literal_cache.cached_charges);
        }
      }
    }
  }
}

// Windows of at least n + 2K leaves reload the carried potentials from the
// cache: a carried walk over them gives, bit for bit, the walk whose windows
// each start afresh from the cache the one before left.
using Call = std::tuple<int, unsigned long long, unsigned long long, unsigned long long>;

TEST(NestedWindowEvaluation, ProgressSequenceAndStops) {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}), recipe("O", -2.0L, 3, {{"F", -1.0L, 1}})};
  SearchSpaceSummary const summary = window_summary(ready, 2);
  std::vector<Call> calls;
  auto record = [&](int j, unsigned long long i, unsigned long long n, unsigned long long c) {
    calls.emplace_back(j, i, n, c);
    return true;
  };
  SwapEnergyCache cache = first_candidate_cache(ready, summary);
  WindowEvaluation ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, record);
  EXPECT_EQ(ev.local_count_total, 6u);
  EXPECT_EQ(calls, (std::vector<Call>{{1, 0, 3, 0},
                                      {1, 1, 3, 1},
                                      {1, 2, 3, 2},
                                      {1, 3, 3, 3},
                                      {1, 0, 3, 3},
                                      {1, 1, 3, 4},
                                      {1, 2, 3, 5},
                                      {1, 3, 3, 6}}));

  struct Stop {
    int stop_at_call;  // 1-based call that returns false
    std::uint64_t energies;
  };
  for (Stop const stop : {Stop{1, 0}, Stop{3, 2}}) {
    int seen = 0;
    auto stopper = [&](int, unsigned long long, unsigned long long, unsigned long long) {
      return ++seen != stop.stop_at_call;
    };
    ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, stopper);
    EXPECT_EQ(ev.local_count_total, stop.energies);
    EXPECT_EQ(ev.entries.size(), stop.energies);
    EXPECT_EQ(seen, stop.stop_at_call);
    if (stop.energies == 0) {
      EXPECT_EQ(ev.local_e_min, 0.0L);
      EXPECT_EQ(ev.local_e_max, 0.0L);
      EXPECT_FALSE(ev.best_present);
    }
  }
}

void expect_same_extremes(WindowEvaluation const& a, WindowEvaluation const& b) {
  ASSERT_EQ(a.best_present, b.best_present);
  ASSERT_EQ(a.worst_present, b.worst_present);
  for (auto const& [x, y] : {std::pair{&a.best, &b.best}, std::pair{&a.worst, &b.worst}}) {
    EXPECT_TRUE(same_bits(x->energy, y->energy));
    EXPECT_EQ(x->label, y->label);
    ASSERT_EQ(x->structure.sites.size(), y->structure.sites.size());
    for (std::size_t s = 0; s < x->structure.sites.size(); ++s) {
      EXPECT_EQ(x->structure.sites[s].kind, y->structure.sites[s].kind) << s;
    }
  }
}

// A walk asked for whole candidates drops the leaves of the candidate a stop
// cut, extremes and entries included: what is left is exactly the walk of the
// window's finished candidates alone.
TEST(NestedWindowEvaluation, StopsKeepWholeCandidatesWhenAsked) {
  ReadyModel const ready = two_recipe_model();  // 12 leaves per primary candidate
  SearchSpaceSummary const summary = window_summary(ready, 4);
  struct Case {
    unsigned long long stop_at;  // counter value whose progress call answers false
    std::size_t finished;
  } const cases[] = {
      {1, 0},              // inside the first candidate
      {12, 0},             // its last leaf: the stop itself still cuts the candidate
      {13, 1},             // the second candidate's first leaf
      {30, 2}, {1000, 4},  // never: the whole window
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.stop_at);
    auto stopper = [&](int, unsigned long long, unsigned long long, unsigned long long counter) {
      return counter != c.stop_at;
    };
    std::size_t finished = 99;
    NestedWindowControl control;
    control.finished_candidates = &finished;
    SwapEnergyCache cut_cache = first_candidate_cache(ready, summary);
    WindowEvaluation const cut =
        evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cut_cache, false, stopper, control);
    EXPECT_EQ(finished, c.finished);

    SearchSpaceSummary whole = summary;
    whole.primary_slice_window.candidates.resize(c.finished);
    SwapEnergyCache whole_cache = first_candidate_cache(ready, summary);
    WindowEvaluation const expected =
        evaluate_nested_primary_slice_window(ready, whole, 1, 8.0L, &whole_cache, false, {});
    EXPECT_EQ(cut.local_count_total, 12u * c.finished);
    expect_same_evaluation(cut, expected);
    EXPECT_EQ(cut.stats.count, expected.stats.count);
    expect_same_extremes(cut, expected);
    // The literal leaves keep the same rule.
    SwapEnergyCache literal_cache = first_candidate_cache(ready, summary);
    expect_same_evaluation(evaluate_nested_primary_slice_window_literal(ready, summary, 1, 8.0L, &literal_cache, false,
                                                                        stopper, control),
                           expected);
  }
}

TEST(NestedWindowEvaluation, ThreeRecipesCountLevelStepsAndSkipEmptyCounts) {
  ReadyModel ready = twelve_site_model();
  // Primary at index 1; others 0 and 2 with 2 and 3 candidates (2 has no sites).
  ready.recipes = {recipe("O", -2.0L, 2, {{"F", -1.0L, 1}}), recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}}),
                   recipe("Z", 1.0L, 3, {{"Y", 2.0L, 1}})};
  SearchSpaceSummary summary = window_summary(ready, 2);
  ASSERT_EQ(summary.primary_slice_window.recipe_index, 1);
  std::vector<unsigned long long> counters;
  auto record = [&](int, unsigned long long, unsigned long long, unsigned long long c) {
    counters.push_back(c);
    return true;
  };
  SwapEnergyCache cache = first_candidate_cache(ready, summary);
  WindowEvaluation ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, record);
  EXPECT_EQ(ev.local_count_total, 12u);
  // 1 + 2 outer calls and 2 * 4 inner calls per primary candidate; the
  // counter is 8 after the first one.
  ASSERT_EQ(counters.size(), 22u);
  EXPECT_EQ(counters[10], 8u);
  EXPECT_EQ(counters.back(), 16u);

  // A count of 0 is enumerated once, with index 1.
  summary.entries[0].jobsize_u64 = 0;
  ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, {});
  EXPECT_EQ(ev.local_count_total, 6u);
}

TEST(NestedWindowEvaluation, SingleRecipeAndDegenerateWindows) {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 5, {{"B", 3.0L, 1}, {"C", 1.0L, 1}})};
  SearchSpaceSummary summary = window_summary(ready, 4);
  SwapEnergyCache cache = first_candidate_cache(ready, summary);
  WindowEvaluation ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, {});
  ASSERT_EQ(ev.entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_PRED_FORMAT3(near_ld, ev.entries[i].energy, full_energy(ev.entries[i].snapshot.structure), kEnergyTolerance);
  }
  EXPECT_GT(cache.stats.diff_evaluations, 0);

  summary.primary_slice_window.candidates.clear();
  ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, {});
  EXPECT_EQ(ev.recipe_index, 0);
  EXPECT_EQ(ev.local_count_total, 0u);
  EXPECT_EQ(ev.local_e_min, 0.0L);
  EXPECT_EQ(ev.local_e_max, 0.0L);
  EXPECT_FALSE(ev.best_present || ev.worst_present);

  summary.primary_slice_window.recipe_index = -1;
  ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, false, {});
  EXPECT_EQ(ev.recipe_index, -1);
  EXPECT_EQ(ev.local_count_total, 0u);
}

// The kinds on a structure's sites, in site order.
std::vector<std::string> site_kinds(StructureModel const& structure) {
  std::vector<std::string> kinds;
  for (Site const& site : structure.sites) kinds.push_back(site.kind);
  return kinds;
}

// Of equal energies the first leaf stays best and worst on the cached walk,
// with its entries kept or not: the tie recipes relabel without changing a
// charge, so every leaf's cached energy has the same bits.
TEST(NestedWindowEvaluation, KeepsTheFirstOfTiedEnergies) {
  ReadyModel ready = two_recipe_model();
  for (ReadyRecipe& r : ready.recipes) {
    for (ReadyRecipeModification& m : r.modifications) m.oxidation = r.oxidation;
  }
  SearchSpaceSummary const summary = window_summary(ready, 6, 3);
  std::uint64_t const first_index = summary.primary_slice_window.candidates.front().candidate_index;
  SwapEnergyCache const start = first_candidate_cache(ready, summary);
  SwapEnergyCache with_entries_cache = start;
  WindowEvaluation const with_entries =
      evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &with_entries_cache, false, {});
  ASSERT_EQ(with_entries.entries.size(), 6u * 12u);
  for (WindowEvaluationEntry const& entry : with_entries.entries) {
    ASSERT_EQ(entry.energy, with_entries.entries.front().energy);
  }
  std::vector<std::string> const first_leaf = site_kinds(with_entries.entries.front().snapshot.structure);
  ASSERT_NE(first_leaf, site_kinds(with_entries.entries.back().snapshot.structure));
  SwapEnergyCache bare_cache = start;
  WindowEvaluation const bare = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &bare_cache, true, {});
  for (WindowEvaluation const* ev : {&with_entries, &bare}) {
    EXPECT_EQ(ev->local_best_candidate_index, first_index);
    EXPECT_EQ(ev->local_worst_candidate_index, first_index);
    ASSERT_TRUE(ev->best_present && ev->worst_present);
    EXPECT_EQ(site_kinds(ev->best.structure), first_leaf);
    EXPECT_EQ(site_kinds(ev->worst.structure), first_leaf);
  }
}

// A clock that moves 100 ms per read.
SolveClock scripted_clock() {
  auto ticks = std::make_shared<int>(0);
  return [ticks]() { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(100 * (*ticks)++); };
}

TEST(NestedWindowEvaluation, CancelIsPolledOnlyInLongWindows) {
  ReadyModel const ready = two_recipe_model();
  SearchSpaceSummary const summary = window_summary(ready, 100);
  int polls = 0;
  NestedWindowControl control;
  control.cancel = [&]() {
    ++polls;
    return false;
  };
  // A short window on the real clock never asks.
  SwapEnergyCache cache = first_candidate_cache(ready, summary);
  evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, {}, control);
  EXPECT_EQ(polls, 0);

  // Reads 100 ms apart keep the poll reading at every one of the 240 leaves:
  // the clock passes one second at the tenth read, then a quarter second
  // every third, so the hook is asked at reads 10, 13, ..., 238.
  control.clock = scripted_clock();
  WindowEvaluation const ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, {}, control);
  EXPECT_EQ(polls, 77);
  EXPECT_EQ(ev.local_count_total, 240u);

  control.clock = scripted_clock();
  control.cancel = []() { return true; };
  try {
    evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, {}, control);
    ADD_FAILURE() << "no cancellation";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "solve cancelled");
  }
  control.clock = scripted_clock();
  control.cancel = []() -> bool { throw std::logic_error("hook failed"); };
  EXPECT_THROW(evaluate_nested_primary_slice_window_literal(ready, summary, 1, 8.0L, &cache, true, {}, control),
               std::logic_error);
}

// One B on four A sites (4 candidates) and then `sharing` recipes of one
// candidate each that all write into the same A pool after it.
ReadyModel shared_pool_model(int sharing) {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 4, {{"B", 1.0L, 1}})};
  for (int r = 0; r < sharing; ++r) {
    ready.recipes.push_back(recipe("A", 2.0L, 1 + r % 3, {{"C" + std::to_string(r), 1.0L + 0.25L * r, 1 + r % 3}}));
  }
  return ready;
}

TEST(NestedWindowEvaluation, ManyRecipesOnOnePoolStayLinear) {
  ReadyModel const ready = shared_pool_model(40);
  SearchSpaceSummary const summary = window_summary(ready, 4);
  SwapEnergyCache fast_cache = first_candidate_cache(ready, summary);
  SwapEnergyCache literal_cache = fast_cache;
  auto const started = std::chrono::steady_clock::now();
  WindowEvaluation const fast = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &fast_cache, false, {});
  std::chrono::duration<double> const took = std::chrono::steady_clock::now() - started;
  // Rewriting the later pools once per leaf takes microseconds; marking them
  // again per earlier sharer doubled with every recipe (seconds at 30, an
  // hour at 40). The bound holds on a loaded two-core machine.
  EXPECT_LT(took.count(), 5.0);
  EXPECT_EQ(fast.local_count_total, 4u);
  expect_same_evaluation(fast, evaluate_nested_primary_slice_window_literal(ready, summary, 1, 8.0L, &literal_cache,
                                                                            false, {}));
  expect_same_cache(fast_cache, literal_cache);
}

TEST(NestedWindowEvaluation, CancelIsHeardAtTheOuterLevelsOfDeepWalks) {
  ReadyModel const ready = shared_pool_model(40);
  SearchSpaceSummary const summary = window_summary(ready, 4);
  SwapEnergyCache cache = first_candidate_cache(ready, summary);
  // The innermost level's steps are each followed by a leaf, the others by
  // the next level: the progress call names the level whose step comes next,
  // and the hook answers true only where an outer level's step is polling,
  // so a walk whose outer steps did not poll would finish.
  int const innermost = static_cast<int>(ready.recipes.size()) - 1;
  int stepping = -1;
  NestedWindowProgress const progress = [&](int recipe, unsigned long long, unsigned long long, unsigned long long) {
    stepping = recipe;
    return true;
  };
  NestedWindowControl control;
  int outer_asks = 0;
  control.cancel = [&]() {
    if (stepping == innermost) return false;
    ++outer_asks;
    return true;
  };
  // Every read is a second later: every read from the first on asks.
  auto ticks = std::make_shared<int>(0);
  control.clock = [ticks]() { return std::chrono::steady_clock::time_point{} + std::chrono::seconds((*ticks)++); };
  try {
    evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, progress, control);
    ADD_FAILURE() << "no cancellation";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "solve cancelled");
  }
  EXPECT_EQ(outer_asks, 1);
}

}  // namespace
}  // namespace zel::solve_steps
