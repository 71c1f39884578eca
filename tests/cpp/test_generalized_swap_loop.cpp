/*
 * Tests for the generalized swap loop. Each test builds a small model, runs
 * compute_generalized_swap_loop with site groups and charge tables, and checks the result against
 * independent work: replaying the accepted exchanges with full Ewald sums, a brute-force
 * steepest-pair scan, and a written-out shuffle of a seeded start. The helpers keep one rule
 * throughout: every site's oxidation follows from its kind through charge_of, both when the
 * canonical structure is charged and after each exchange. Other tests cover which start indices
 * run, how sites join groups, refusals and errors, cancellation, the time budget under a scripted
 * clock, and the bucketed uniform draw.
 */
#include "core/solve/generalized_swap_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/memory_limit.hpp"
#include "tests/cpp/long_double_near.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

using test_compare::near_ld;
using window_test::full_energy;

// Fields go in declaration order: group name, source kind, allowed kinds, explicit site indices.
// An empty `sites` lists no explicit sites, so the rule relies on its source kind alone.
GeneralizedSiteGroupRule group(std::string name, std::string source, std::vector<std::string> allowed,
                               std::vector<std::uint64_t> sites = {}) {
  return GeneralizedSiteGroupRule{std::move(name), std::move(source), std::move(allowed), std::move(sites)};
}

// Cations exchange within their pool, anions within theirs. N takes -3 only
// on the anion group (its element charge is -2.5): the group table must win.
GeneralizedSwapOptions pool_groups() {
  GeneralizedSwapOptions options;
  options.site_groups = {group("cat", "A", {"A", "B", "C"}), group("an", "O", {"O", "F", "N"})};
  // Every kind that either group allows has an element charge here, so no allowed exchange can
  // meet a kind with no charge.
  options.element_charges = {{"A", 2.0L}, {"B", 3.0L}, {"C", 1.0L}, {"O", -2.0L}, {"F", -1.0L}, {"N", -2.5L}};
  options.site_charges = {{"N", "an", -3.0L}};
  return options;
}

long double charge_of(std::string const& kind) {
  // Mirrors pool_groups after the site table has been applied, so N is -3 and not -2.5. at()
  // throws std::out_of_range for any other kind, so a model placing kinds outside these six fails
  // here.
  static std::map<std::string, long double> const charges{{"A", 2.0L},  {"B", 3.0L},  {"C", 1.0L},
                                                          {"O", -2.0L}, {"F", -1.0L}, {"N", -3.0L}};
  return charges.at(kind);
}

// The canonical structure charged as the option tables of pool_groups say.
StructureModel charged_canonical(ReadyModel const& ready) {
  StructureModel structure = materialize_canonical_structure(ready);
  // Overwrites each site's oxidation from its kind, so the replayed start carries the same charges
  // the loop assigns.
  for (Site& site : structure.sites) site.oxidation = charge_of(site.kind);
  return structure;
}

void exchange_kinds(StructureModel& structure, std::size_t a, std::size_t b) {
  // Only kinds move. Both sites are then recharged from their new kinds, because a charge belongs
  // to the kind; swapping kinds alone would leave each site with its old charge.
  std::swap(structure.sites[a].kind, structure.sites[b].kind);
  structure.sites[a].oxidation = charge_of(structure.sites[a].kind);
  structure.sites[b].oxidation = charge_of(structure.sites[b].kind);
}

// Independent scan with full sums: the pair of rows a < `rows` whose exchange
// lowers the energy most among the pairs the groups allow.
std::pair<std::size_t, std::size_t> steepest_pair(StructureModel const& start, std::vector<std::string> const& groups,
                                                  std::size_t rows) {
  // Every trial's energy change is measured against this single full sum of the unchanged start.
  long double const e0 = full_energy(start);
  std::pair<std::size_t, std::size_t> best{0, 0};
  // Starting from 0, only strictly lowering pairs can win. If no pair lowers the energy, the
  // result stays {0, 0}.
  long double best_change = 0.0L;
  for (std::size_t a = 0; a < rows; ++a) {
    for (std::size_t b = a + 1; b < start.sites.size(); ++b) {
      // Skips ungrouped sites (empty group name), pairs from different groups, and same-kind
      // pairs, whose exchange changes nothing. Only a is capped by `rows`; b still runs over every
      // later site, matching a row-by-row scan cut short by the clock.
      if (groups[a].empty() || groups[a] != groups[b] || start.sites[a].kind == start.sites[b].kind) continue;
      StructureModel trial = start;
      exchange_kinds(trial, a, b);
      long double const change = full_energy(trial) - e0;
      // Strict `<` keeps the first pair met in a-then-b order when two changes tie.
      if (change < best_change) best = {a, b}, best_change = change;
    }
  }
  return best;
}

std::string g6(long double value) {
  char text[64];
  // %g at double precision gives six significant digits, the form the loop's log lines use.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Cache and full Ewald sums of twelve sites agree to about 1e-13 eV; one
// exchange changes the energy by far more than 1e-3 eV.
constexpr long double kEnergyTolerance = 1e-9L;

TEST(GeneralizedSwapLoop, EveryAcceptedMoveIsAFullEwaldDifference) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  options.number_starts = 1;
  // A single start with the default step limit runs until no legal exchange lowers the energy.
  GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
  ASSERT_FALSE(result.accepted.empty());
  ASSERT_EQ(result.starts.size(), 1u);

  StructureModel replay = charged_canonical(ready);
  long double before = full_energy(replay);
  // The result's overall initial energy must equal the full sum exactly, while the start's own
  // initial energy, from the cache, only has to agree within the tolerance.
  EXPECT_EQ(result.initial_energy, before);
  EXPECT_PRED_FORMAT3(near_ld, result.starts[0].initial_energy, before, kEnergyTolerance);
  // Chains the cache's energies: each move's energy_after must be exactly the previous value plus
  // its denrg, with no drift.
  long double tracked = result.starts[0].initial_energy;
  int step = 0;
  for (GeneralizedSwapMove const& move : result.accepted) {
    EXPECT_EQ(move.start_index, 0);
    EXPECT_EQ(move.step, ++step);
    EXPECT_LT(move.site_a, move.site_b);
    EXPECT_EQ(move.kind_a_before, replay.sites[move.site_a].kind);
    EXPECT_EQ(move.kind_b_before, replay.sites[move.site_b].kind);
    EXPECT_EQ(move.group_a, result.group_by_site[move.site_a]);
    EXPECT_EQ(move.group_a, move.group_b);
    exchange_kinds(replay, move.site_a, move.site_b);
    long double const after = full_energy(replay);
    // An accepted move must improve by more than improvement_tol, not merely lower the energy.
    EXPECT_LT(move.denrg, -options.improvement_tol);
    // The cache's difference is checked against the difference of two full Ewald sums over the
    // replayed structure.
    EXPECT_PRED_FORMAT3(near_ld, move.denrg, after - before, kEnergyTolerance);
    EXPECT_EQ(move.energy_after, tracked + move.denrg);
    tracked = move.energy_after;
    before = after;
  }
  EXPECT_EQ(result.starts[0].accepted_moves, step);
  EXPECT_EQ(result.accepted_moves, step);
  EXPECT_FALSE(result.stopped_by_no_improvement);
  for (std::size_t s = 0; s < replay.sites.size(); ++s) {
    EXPECT_EQ(result.best_structure.sites[s].kind, replay.sites[s].kind);
    EXPECT_EQ(result.best_structure.sites[s].oxidation, replay.sites[s].oxidation);
  }
  // Exact equality: the start's final energy is a full sum of its final structure, not the tracked
  // running value.
  EXPECT_EQ(result.starts[0].final_energy, full_energy(replay));
  EXPECT_EQ(result.best_energy, result.starts[0].final_energy);
  EXPECT_PRED_FORMAT3(near_ld, tracked, result.best_energy, kEnergyTolerance);
  // With one start there is exactly one improvement on the best so far, hence one log line.
  ASSERT_EQ(result.log.size(), 1u);
  EXPECT_EQ(result.log[0], "[GENERALIZED_SWAP] best start=0 energy=" + g6(result.best_energy) +
                               " accepted_moves=" + std::to_string(step));
}

TEST(GeneralizedSwapLoop, FirstMoveIsTheSteepestLegalPair) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  options.number_starts = 1;
  // One step only, so the single accepted move is the loop's first choice.
  options.max_steps_per_start = 1;
  GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
  ASSERT_EQ(result.accepted.size(), 1u);

  // Passing all 12 rows scans every pair, so the loop's first move must be the global steepest
  // legal exchange.
  std::pair<std::size_t, std::size_t> const best = steepest_pair(charged_canonical(ready), result.group_by_site, 12);
  EXPECT_EQ(result.accepted[0].site_a, best.first);
  EXPECT_EQ(result.accepted[0].site_b, best.second);
  EXPECT_EQ(result.starts[0].accepted_moves, 1);
}

TEST(GeneralizedSwapLoop, ShuffledStartsAreSeededAndStartZeroIsNot) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  options.number_starts = 4;
  options.max_steps_per_start = 2;
  GeneralizedSwapResult const first = compute_generalized_swap_loop(ready, options);
  // Same options twice: the runs must match bit for bit, so nothing in the loop depends on time or
  // unseeded state.
  GeneralizedSwapResult const again = compute_generalized_swap_loop(ready, options);
  options.seed = 12345;
  GeneralizedSwapResult const other = compute_generalized_swap_loop(ready, options);
  ASSERT_EQ(first.starts.size(), 4u);
  ASSERT_EQ(other.starts.size(), 4u);
  for (std::size_t s = 0; s < first.starts.size(); ++s) {
    EXPECT_EQ(first.starts[s].start_index, static_cast<int>(s));
    EXPECT_EQ(first.starts[s].initial_energy, again.starts[s].initial_energy);
    EXPECT_EQ(first.starts[s].final_energy, again.starts[s].final_energy);
  }
  ASSERT_EQ(first.accepted.size(), again.accepted.size());
  for (std::size_t m = 0; m < first.accepted.size(); ++m) {
    EXPECT_EQ(first.accepted[m].site_a, again.accepted[m].site_a);
    EXPECT_EQ(first.accepted[m].site_b, again.accepted[m].site_b);
    EXPECT_EQ(first.accepted[m].denrg, again.accepted[m].denrg);
  }
  // Start 0 is the canonical structure whatever the seed, so its energies do not move when the
  // seed changes.
  EXPECT_EQ(first.starts[0].initial_energy, other.starts[0].initial_energy);
  EXPECT_EQ(first.starts[0].final_energy, other.starts[0].final_energy);
  bool shuffled_differently = false;
  for (std::size_t s = 1; s < 4; ++s) {
    // At least one of starts 1 to 3 must differ between the two seeds, showing the seed reaches
    // the shuffle.
    shuffled_differently = shuffled_differently || first.starts[s].initial_energy != other.starts[s].initial_energy;
    // A shuffled start begins away from the canonical state.
    EXPECT_NE(first.starts[s].initial_energy, first.starts[0].initial_energy);
  }
  EXPECT_TRUE(shuffled_differently);
  // Every start's tracked energy is consistent with its full final energy.
  for (GeneralizedSwapStartSummary const& start : first.starts) {
    long double tracked = start.initial_energy;
    for (GeneralizedSwapMove const& move : first.accepted) {
      // Keeps the last move of this start; a start with no moves stays at its initial energy.
      if (move.start_index == start.start_index) tracked = move.energy_after;
    }
    EXPECT_PRED_FORMAT3(near_ld, tracked, start.final_energy, kEnergyTolerance);
  }
  // The log names each start that improved on the best so far.
  long double best = std::numeric_limits<long double>::infinity();
  std::size_t line = 0;
  for (GeneralizedSwapStartSummary const& start : first.starts) {
    // Strict `<`: a start that only ties the best so far writes no log line.
    if (!(start.final_energy < best)) continue;
    best = start.final_energy;
    ASSERT_LT(line, first.log.size());
    EXPECT_EQ(first.log[line++], "[GENERALIZED_SWAP] best start=" + std::to_string(start.start_index) +
                                     " energy=" + g6(start.final_energy) +
                                     " accepted_moves=" + std::to_string(start.accepted_moves));
  }
  EXPECT_EQ(line, first.log.size());
  EXPECT_EQ(first.best_energy, best);
}

TEST(GeneralizedSwapLoop, StartIndicesFollowOffsetStrideAndBound) {
  // The expected lists pin the start selection rule. Offset 1, stride 2, count 5 runs 1 and 3. A
  // count of 0, or a negative count with a negative offset and a zero stride, still runs start 0.
  // An offset equal to the count runs nothing. A stride of INT_MAX, or a negative stride, runs
  // only the offset.
  struct Case {
    int number_starts, offset, stride;
    std::vector<int> expected;
  } const cases[] = {
      {5, 1, 2, {1, 3}}, {0, 0, 1, {0}}, {-3, -2, 0, {0}}, {4, 4, 1, {}}, {3, 0, 2147483647, {0}}, {3, 2, -5, {2}},
  };
  ReadyModel const ready = window_test::twelve_site_swap_model();
  for (Case const& c : cases) {
    GeneralizedSwapOptions options = pool_groups();
    options.number_starts = c.number_starts;
    options.start_index_offset = c.offset;
    options.start_index_stride = c.stride;
    // With no steps, each start only evaluates its initial state. It must then report no moves, a
    // final energy equal to its initial energy, and a stop by no improvement.
    options.max_steps_per_start = 0;
    GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
    std::vector<int> ran;
    for (GeneralizedSwapStartSummary const& start : result.starts) ran.push_back(start.start_index);
    EXPECT_EQ(ran, c.expected) << c.number_starts << " " << c.offset << " " << c.stride;
    EXPECT_EQ(result.starts_evaluated, static_cast<int>(c.expected.size()));
    EXPECT_TRUE(result.stopped_by_no_improvement);
    for (GeneralizedSwapStartSummary const& start : result.starts) {
      EXPECT_EQ(start.accepted_moves, 0);
      EXPECT_PRED_FORMAT3(near_ld, start.final_energy, start.initial_energy, kEnergyTolerance);
    }
  }
}

TEST(GeneralizedSwapLoop, NoStartLeavesTheChargedCanonicalStructure) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  options.number_starts = 2;
  // Offset 2 with two starts leaves no index below the bound, so no start runs.
  options.start_index_offset = 2;
  GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
  EXPECT_EQ(result.starts_evaluated, 0);
  // With no start evaluated, the best energy remains positive infinity, while best_structure and
  // initial_energy still describe the charged canonical state.
  EXPECT_TRUE(std::isinf(result.best_energy) && result.best_energy > 0.0L);
  EXPECT_TRUE(result.stopped_by_no_improvement);
  EXPECT_TRUE(result.log.empty());
  StructureModel const expected = charged_canonical(ready);
  ASSERT_EQ(result.best_structure.sites.size(), expected.sites.size());
  for (std::size_t s = 0; s < expected.sites.size(); ++s) {
    EXPECT_EQ(result.best_structure.sites[s].kind, expected.sites[s].kind);
    EXPECT_EQ(result.best_structure.sites[s].oxidation, expected.sites[s].oxidation);
  }
  EXPECT_EQ(result.initial_energy, full_energy(expected));
}

TEST(GeneralizedSwapLoop, CacheCountersAreSummedOverStarts) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  // No steps, so the counters come only from each start's initial evaluation. Three starts must
  // give exactly three times one start's counts.
  options.max_steps_per_start = 0;
  options.number_starts = 1;
  SwapCacheStats const one = compute_generalized_swap_loop(ready, options).cache_stats;
  options.number_starts = 3;
  SwapCacheStats const three = compute_generalized_swap_loop(ready, options).cache_stats;
  EXPECT_TRUE(three.diff_cache_enabled);
  EXPECT_GT(one.recip_kpoint_terms, 0);
  EXPECT_EQ(three.recip_kpoint_terms, 3 * one.recip_kpoint_terms);
  EXPECT_EQ(three.real_pair_terms, 3 * one.real_pair_terms);
  EXPECT_EQ(three.real_cache_evaluations, 3 * one.real_cache_evaluations);
}

// Which groups the sites join, and which exchanges that allows.
TEST(GeneralizedSwapLoop, GroupsFromExplicitSitesPoolsAndKinds) {
  ReadyModel const ready = window_test::twelve_site_swap_model();  // sites 0-2, 6-8 are A-pool; 3-5, 9-11 O-pool
  StructureModel const canonical = materialize_canonical_structure(ready);
  // The expected lists show the grouping rules. A unique source groups its pool's sites even where
  // the canonical state placed another kind. Explicit sites join their group along with the
  // ungrouped sites of their pool. A duplicated source kind groups only the listed sites. A placed
  // species' kind groups only the sites holding it. Rules with an empty name or empty source are
  // skipped.
  struct Case {
    char const* what;
    std::vector<GeneralizedSiteGroupRule> rules;
    std::vector<std::string> expected;
  } const cases[] = {
      {"pool and kind of a unique source",
       {group("cat", "A", {"B"})},
       {"cat", "cat", "cat", "", "", "", "cat", "cat", "cat", "", "", ""}},
      {"explicit sites and the not yet grouped pool",
       {group("x", "A", {}, {3, 0})},
       {"x", "x", "x", "x", "", "", "x", "x", "x", "", "", ""}},
      {"duplicated source kind: only the explicit sites",
       {group("p", "O", {}, {3}), group("q", "O", {}, {4, 5})},
       {"", "", "", "p", "q", "q", "", "", "", "", "", ""}},
      {"kind of a species the canonical state placed",
       {group("bee", "B", {})},
       {"bee", "bee", "", "", "", "", "", "", "", "", "", ""}},
      {"rules without name or source are ignored",
       {group("", "A", {}), group("an", "", {}), group("an", "O", {})},
       {"", "", "", "an", "an", "an", "", "", "", "an", "an", "an"}},
  };
  for (Case const& c : cases) {
    GeneralizedSwapOptions options;
    options.site_groups = c.rules;
    options.number_starts = 1;
    options.max_steps_per_start = 0;
    EXPECT_EQ(compute_generalized_swap_loop(ready, options).group_by_site, c.expected) << c.what;
  }
  // Case four and the run below rely on the canonical state putting B on sites 0 and 1.
  ASSERT_EQ(canonical.sites[0].kind, "B");
  ASSERT_EQ(canonical.sites[1].kind, "B");
  // A group that names no kind allows the kind of its lowest site only, so
  // its B sites never exchange; the anion group still does.
  GeneralizedSwapOptions options = pool_groups();
  options.site_groups = {group("bee", "B", {}), group("an", "O", {"O", "F", "N"})};
  GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
  // Moves happen, and all of them are in the anion group.
  EXPECT_GT(result.accepted_moves, 0);
  for (GeneralizedSwapMove const& move : result.accepted) EXPECT_EQ(move.group_a, "an");
}

TEST(GeneralizedSwapLoop, WithoutChargeTablesNoExchangeChangesTheEnergy) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  // Only the groups are copied; with neither element nor site charges set, the test expects that
  // no exchange is accepted.
  GeneralizedSwapOptions options;
  options.site_groups = pool_groups().site_groups;
  options.number_starts = 2;
  GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
  EXPECT_EQ(result.accepted_moves, 0);
  EXPECT_TRUE(result.stopped_by_no_improvement);
  EXPECT_EQ(result.starts_evaluated, 2);
}

// Exchanges of symmetry-equivalent sites change the computed energy by
// rounding alone; with a tolerance of 0 or below the loop took them for
// improvements until the step limit (50 here, from the canonical start of
// both models). Every real change here is above 1e-3 eV.
TEST(GeneralizedSwapLoop, ToleranceAtOrBelowZeroTakesNoNoiseExchanges) {
  GeneralizedSwapOptions base;
  base.site_groups = {group("cat", "Mg", {"Mg", "Li", "Al"}), group("an", "O", {"O", "F", "N"})};
  base.element_charges = {{"Mg", 2.0L}, {"Li", 1.0L}, {"Al", 3.0L}, {"O", -2.0L}, {"F", -1.0L}, {"N", -3.0L}};
  base.number_starts = 1;
  base.max_steps_per_start = 50;
  // Rock salt 2x2x2 built with one and with two recipes. Both start canonical and hold
  // symmetry-equivalent sites.
  for (int recipes : {1, 2}) {
    ReadyModel const ready = window_test::rock_salt_model({2, 2, 2}, recipes);
    // Both a zero tolerance and a tiny negative one must still reject exchanges whose change is
    // only rounding.
    for (long double tol : {0.0L, -1e-30L}) {
      SCOPED_TRACE(testing::Message() << "recipes " << recipes << " tol " << static_cast<double>(tol));
      GeneralizedSwapOptions options = base;
      options.improvement_tol = tol;
      GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
      ASSERT_EQ(result.starts.size(), 1u);
      // Far below the 50-step limit a noise-accepting loop would reach.
      EXPECT_LT(result.starts[0].accepted_moves, 10);
      for (GeneralizedSwapMove const& move : result.accepted) EXPECT_LT(move.denrg, -1e-3L);
    }
  }
}

// A million sites: the energy cache's pair matrix alone would take 16 TB.
// Refused before the canonical structure, the groups or the initial Ewald
// sum are built; the hook cancels anything that gets that far.
TEST(GeneralizedSwapLoop, CacheTooLargeForMemoryIsRefusedFirst) {
  ReadyModel const ready = window_test::rock_salt_model({50, 50, 50}, 2);
  GeneralizedSwapOptions options = pool_groups();
  // Cancels at the first check. If the loop got as far as asking, the call would end with a
  // cancellation error instead of the expected MemoryLimitError, and the test would fail.
  options.cancel = [] { return true; };
  try {
    compute_generalized_swap_loop(ready, options);
    ADD_FAILURE() << "not refused";
  } catch (MemoryLimitError const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the energy cache of 1000000 sites (pair matrix): needs about 1.6e+13 bytes",
                                          0),
              0u)
        << e.what();
  }
}

// Cases, in order: no rules; only rules that are skipped (so again empty); a duplicated source
// where one rule lacks sites; index 12 when there are 12 sites (valid indices 0 to 11); and one
// site claimed by two rules.
TEST(GeneralizedSwapLoop, SiteGroupErrors) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  struct Case {
    std::vector<GeneralizedSiteGroupRule> rules;
    std::string message;
  } const cases[] = {
      {{}, "compute_generalized_swap_loop: site_groups must not be empty"},
      {{group("", "A", {"A"}), group("g", "", {"A"})}, "compute_generalized_swap_loop: site_groups must not be empty"},
      {{group("p", "O", {}, {3}), group("q", "O", {})},
       "compute_generalized_swap_loop: duplicate source_kind `O` requires explicit site_indices for all "
       "duplicated rules"},
      {{group("p", "A", {}, {12})},
       "compute_generalized_swap_loop: site_indices out of range for `p`: 12 (n_sites=12)"},
      {{group("p", "A", {}, {1}), group("q", "O", {}, {1})},
       "compute_generalized_swap_loop: conflicting site_indices assignment for site 1"},
  };
  for (Case const& c : cases) {
    GeneralizedSwapOptions options;
    options.site_groups = c.rules;
    bool asked = false;
    // Records whether the loop asked; the assignment yields true, so the first ask would also
    // cancel.
    options.cancel = [&asked] { return asked = true; };
    try {
      compute_generalized_swap_loop(ready, options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(asked) << "groups are checked before the first start";
  }
}

TEST(GeneralizedSwapLoop, CancelStopsTheCall) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  int calls = 0;
  // Answers true only on the third check, so two checks pass first.
  options.cancel = [&calls] { return ++calls == 3; };
  try {
    compute_generalized_swap_loop(ready, options);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "generalized swap loop cancelled");
  }
  // The loop stops at the first true answer and asks no further.
  EXPECT_EQ(calls, 3);
}

// A scripted clock: `still` readings at 0 s, then every reading 10 s later.
SolveClock clock_jumping_after(int still, int& reads) {
  return [still, &reads] {
    // A default time_point is the clock's epoch, used as 0 s; only differences between readings
    // matter against the budget.
    auto const origin = std::chrono::steady_clock::time_point{};
    // The count grows on every read. With a budget of 1 s, every reading after the first `still`
    // lies past it.
    return reads++ < still ? origin : origin + std::chrono::seconds(10);
  };
}

TEST(GeneralizedSwapLoop, TimeBudgetCutsStepsRowsAndStarts) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  GeneralizedSwapOptions options = pool_groups();
  options.number_starts = 3;
  options.time_budget_sec = 1.0L;
  // Readings: the call's start, the first start, its first step, then one
  // per scan row a = 0..10 of twelve sites; the next step reads the 15th.
  int reads = 0;
  // With 14 still readings, the first step's scan completes and its move is committed. The 15th
  // reading, at the next step, is late, and the 16th stops the second start, so the call reads the
  // clock 16 times.
  GeneralizedSwapResult const one_step =
      compute_generalized_swap_loop_with_clock(ready, options, clock_jumping_after(14, reads));
  EXPECT_EQ(one_step.starts_evaluated, 1);
  EXPECT_EQ(one_step.accepted_moves, 1);
  // Three lines: the cut during the search, one line between them (not checked here), and the stop
  // before the next start.
  ASSERT_EQ(one_step.log.size(), 3u);
  EXPECT_EQ(one_step.log[0], "[GENERALIZED_SWAP] time budget exhausted during local search");
  EXPECT_EQ(one_step.log[2], "[GENERALIZED_SWAP] time budget exhausted before next start");
  EXPECT_EQ(reads, 16);

  GeneralizedSwapOptions unlimited = options;
  unlimited.time_budget_sec = 0.0L;
  unlimited.number_starts = 1;
  unlimited.max_steps_per_start = 1;
  // A single untimed step picks the same pair, so the 14 readings covered the whole first scan.
  GeneralizedSwapMove const full_scan = compute_generalized_swap_loop(ready, unlimited).accepted.at(0);
  EXPECT_EQ(one_step.accepted[0].site_a, full_scan.site_a);
  EXPECT_EQ(one_step.accepted[0].site_b, full_scan.site_b);

  // Cut after rows 0 and 1: the best improving pair of those rows is committed.
  reads = 0;
  GeneralizedSwapResult const two_rows =
      compute_generalized_swap_loop_with_clock(ready, options, clock_jumping_after(5, reads));
  ASSERT_EQ(two_rows.accepted.size(), 1u);
  EXPECT_LT(two_rows.accepted[0].site_a, 2u);
  // Limiting the reference scan to rows 0 and 1 gives the pair the cut loop must commit.
  std::pair<std::size_t, std::size_t> const best = steepest_pair(charged_canonical(ready), two_rows.group_by_site, 2);
  EXPECT_EQ(two_rows.accepted[0].site_a, best.first);
  EXPECT_EQ(two_rows.accepted[0].site_b, best.second);

  // Spent before the first start: nothing runs, the result stays as built.
  reads = 0;
  GeneralizedSwapResult const none =
      compute_generalized_swap_loop_with_clock(ready, options, clock_jumping_after(1, reads));
  EXPECT_EQ(none.starts_evaluated, 0);
  EXPECT_EQ(none.log, std::vector<std::string>{"[GENERALIZED_SWAP] time budget exhausted before next start"});
}

// A shuffled start as the seeded runs must build it, written out from the
// seeding and drawing rules; with the pool groups a pair is legal when both
// sites share a group and hold different kinds.
StructureModel reference_shuffled_start(ReadyModel const& ready, std::vector<std::string> const& groups,
                                        std::uint32_t s, std::uint32_t k, int shuffles) {
  // Mixes seed s and start index k with shifts, xors and multiplies in 32-bit unsigned arithmetic,
  // which wraps modulo 2^32. The seeded runs must produce the same value.
  std::uint32_t x = (s + 0x85ebca6bu) ^ ((s << 6) + (s >> 2) + 0x9e3779b9u + k);
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  // The mixed value seeds a standard mt19937, whose outputs cover the full 32-bit range.
  std::mt19937 generator(x);
  StructureModel structure = charged_canonical(ready);
  std::uint64_t const n = structure.sites.size();
  auto draw = [&generator, n] {
    // Width of each value's bucket. For n = 12 it is 357913941; outputs at or above 12 * 357913941
    // = 4294967292 are redrawn, so each of 0..11 gets equally many outputs.
    std::uint64_t const scaling = 0xffffffffull / n;
    std::uint64_t u = generator();
    while (u >= n * scaling) u = generator();
    return static_cast<std::size_t>(u / scaling);
  };
  int successes = 0;
  // Tries are capped at max(4n, 20 * shuffles), for example max(48, 100) = 100 for 12 sites and 5
  // shuffles. The loop also stops once `shuffles` exchanges succeed.
  for (std::uint64_t tries = 0; tries < std::max<std::uint64_t>(4 * n, 20 * shuffles) && successes < shuffles;
       ++tries) {
    std::size_t const a = draw();
    std::size_t const b = draw();
    // A rejected draw still uses up a try: the same site twice, an ungrouped site, or two
    // different groups.
    if (a == b || groups[a].empty() || groups[a] != groups[b]) continue;
    // Same-kind pairs change nothing, so they do not count as shuffles.
    if (structure.sites[a].kind == structure.sites[b].kind) continue;
    exchange_kinds(structure, a, b);
    ++successes;
  }
  return structure;
}

TEST(GeneralizedSwapLoop, ShuffledStartFollowsItsSeed) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  for (std::uint32_t seed : {0u, 12345u, 4000000000u}) {
    for (int start : {1, 3}) {
      GeneralizedSwapOptions options = pool_groups();
      options.seed = seed;
      options.start_index_offset = start;
      // Offset `start` with a bound of start + 1 runs exactly that one shuffled start.
      options.number_starts = start + 1;
      options.max_steps_per_start = 0;
      // Five shuffle exchanges; with no steps, best_structure is the shuffled start itself.
      options.random_shuffle_steps = 5;
      GeneralizedSwapResult const result = compute_generalized_swap_loop(ready, options);
      ASSERT_EQ(result.starts_evaluated, 1);
      StructureModel const expected =
          reference_shuffled_start(ready, result.group_by_site, seed, static_cast<std::uint32_t>(start), 5);
      EXPECT_NE(full_energy(expected), result.initial_energy) << "the start left the canonical state";
      for (std::size_t i = 0; i < expected.sites.size(); ++i) {
        EXPECT_EQ(result.best_structure.sites[i].kind, expected.sites[i].kind) << seed << " " << start << " " << i;
        EXPECT_EQ(result.best_structure.sites[i].oxidation, expected.sites[i].oxidation);
      }
    }
  }
}

// Known outputs of the standard MT19937 seeded with 5489: 3499211612,
// 581869302, 3890346734, ...
TEST(GeneralizedSwapLoop, DrawsDivideByBucketWidthAndRejectTheTop) {
  std::mt19937 generator;                           // default seed 5489
  // The upper bound 9 gives ten values and a bucket width of floor(4294967295 / 10) = 429496729;
  // outputs at or above 4294967290 would be redrawn.
  EXPECT_EQ(draw_uniform_up_to(generator, 9), 8u);  // 3499211612 / 429496729
  EXPECT_EQ(draw_uniform_up_to(generator, 9), 1u);  // 581869302 / 429496729
  // The first output, 3499211612, is above 2^31 and is rejected; the second, 581869302, falls in
  // its own one-wide bucket and comes back unchanged.
  std::mt19937 reject;
  // r = 2^31: one bucket per value; outputs above 2^31 are drawn again.
  EXPECT_EQ(draw_uniform_up_to(reject, 2147483648u), 581869302u);
  std::mt19937 whole;
  // An upper bound of 2^32 - 2 gives a bucket width of 1 and rejects only 2^32 - 1, so the first
  // output is returned as is.
  EXPECT_EQ(draw_uniform_up_to(whole, 0xfffffffeu), 3499211612u);
}

}  // namespace
}  // namespace zel::solve_steps
