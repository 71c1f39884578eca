/*
 * Tests for compute_swap_loop, which exchanges sites of different kinds within recipe pools,
 * commits the exchanges that lower the Ewald energy, and stops when no exchange helps or when the
 * max_swap round limit is reached. Each test builds a ReadyModel from the window_test fixtures,
 * sets SwapLoopOptions and checks the result against independent full_energy sums or exact
 * recorded bits. Tests also cover mode 1 (best pair) against mode 2 (first pair), reuse of a cache
 * or Ewald record passed in through ReusableSwapCache, the cancel hook, the errors for bad options
 * and the exact log lines.
 */
#include "core/solve/swap_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "tests/cpp/long_double_near.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

using test_compare::near_ld;
using window_test::full_energy;
using window_test::recipe;
using window_test::rock_salt_model;
using window_test::shuffled_start;

// Moves only kind and oxidation between the two sites and leaves positions alone, as a committed
// exchange does, so full_energy of the replayed structure can be compared with the loop's results.
void exchange(StructureModel& structure, std::size_t a, std::size_t b) {
  std::swap(structure.sites[a].kind, structure.sites[b].kind);
  std::swap(structure.sites[a].oxidation, structure.sites[b].oxidation);
}

// Default stream notation of a value rounded to double, written independently.
std::string g6(long double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Cache and full Ewald sums agree to far below 1e-9 eV on twelve sites; the
// committed changes are differences of such sums.
constexpr long double kEnergyTolerance = 1e-9L;

// seed 0 keeps the canonical start and any other seed shuffles it. recipes selects one of the
// fixture's recipe sets (0 to 3), and mode is 1 or 2.
struct ScanModel {
  std::array<int, 3> expansion;
  int recipes;
  unsigned seed;
  int mode;
};

// 4 expansions x 4 recipe sets x 9 starts, modes alternating with the seed.
std::vector<ScanModel> scan_models() {
  std::vector<ScanModel> models;
  for (std::array<int, 3> const expansion : {std::array<int, 3>{1, 1, 1}, std::array<int, 3>{2, 1, 1},
                                             std::array<int, 3>{2, 2, 1}, std::array<int, 3>{2, 2, 2}}) {
    for (int recipes = 0; recipes < 4; ++recipes) {
      // An even seed gives mode 1 and an odd seed gives mode 2; seed 5 gives 1 + 1 = 2. That makes
      // 144 models in all.
      for (unsigned seed = 0; seed < 9; ++seed) models.push_back({expansion, recipes, seed, 1 + int(seed % 2)});
    }
  }
  return models;
}

// Exchanges of symmetry-equivalent sites change the computed energy by
// rounding alone (about 1e-20 eV); a loop that took them for improvements
// cycled for ever on 44 of these models. Every real change here is above 1e-3 eV.
TEST(SwapLoop, SymmetricRockSaltModelsEndWithoutNoiseExchanges) {
  for (ScanModel const& m : scan_models()) {
    SCOPED_TRACE(testing::Message() << m.expansion[0] << m.expansion[1] << m.expansion[2] << " recipes "
                                    << m.recipes << " seed " << m.seed);
    ReadyModel const ready = rock_salt_model(m.expansion, m.recipes);
    SwapLoopOptions options;
    options.mode = m.mode;
    // A max_swap of 0 removes the round limit, so only the no-improvement rule can end the loop.
    options.max_swap = 0;
    // Seed 0 leaves starting_sites empty, so the loop starts from the canonical arrangement.
    if (m.seed != 0) options.starting_sites = shuffled_start(ready, m.seed);
    // A loop that never ends fails here as cancelled instead of hanging.
    int asked = 0;
    // After 100000 calls the hook reports cancel, and the loop throws runtime_error instead of
    // running on.
    options.cancel = [&] { return ++asked > 100000; };
    SwapLoopResult result;
    try {
      result = compute_swap_loop(ready, options);
    } catch (std::runtime_error const&) {
      ADD_FAILURE() << "the loop did not end";
      continue;
    }
    EXPECT_TRUE(result.stopped_by_no_improvement);
    // Real changes here exceed 1e-3 eV, so any commit smaller in size than 1e-6 eV would be a
    // noise exchange.
    for (SwapAcceptance const& swap : result.committed_swaps) EXPECT_LT(swap.denrg, -1e-6L);
    EXPECT_LE(result.final_total_energy, result.initial_total_energy + 1e-9L);
  }
}

// Exchanges and final energies (bits) of models whose walks commit only real
// improvements of the periodic energy: refusing noise exchanges must not
// change them.
TEST(SwapLoop, RealImprovementsKeepTheirExchangesAndEnergy) {
  // exchanges is written as "a-b " for each commit in order, and energy is the exact final total
  // that the comparison below expects.
  struct Case {
    ScanModel model;
    char const* exchanges;
    long double energy;
  };
  Case const cases[] = {
      {{{1, 1, 1}, 3, 0, 1}, "5-7 1-3 ", -0xd.386c476fee7e317p+4L},
      {{{2, 1, 1}, 3, 5, 2}, "4-13 0-3 4-5 0-1 12-15 ", -0xc.7df972766f0aa5ap+5L},
      {{{2, 2, 1}, 1, 4, 1}, "14-22 4-29 ", -0xc.32e0a18b211ee49p+6L},
      {{{2, 2, 1}, 3, 1, 2}, "7-12 0-25 4-7 17-18 4-6 17-19 ", -0xc.400b525a955d984p+6L},
      {{{2, 2, 2}, 1, 5, 2}, "4-29 4-5 ", -0xc.0b43e0a2b0195a6p+7L},
      {{{2, 2, 2}, 3, 2, 1}, "31-44 2-26 ", -0xc.14c391448c7267p+7L},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.exchanges);
    ReadyModel const ready = rock_salt_model(c.model.expansion, c.model.recipes);
    SwapLoopOptions options;
    options.mode = c.model.mode;
    options.max_swap = 0;
    options.starting_sites = shuffled_start(ready, c.model.seed);
    SwapLoopResult const result = compute_swap_loop(ready, options);
    std::string exchanges;
    for (SwapAcceptance const& swap : result.committed_swaps) {
      // The trailing space after each pair matches the expected strings.
      exchanges += std::to_string(swap.site_a_supercell_index) + "-" + std::to_string(swap.site_b_supercell_index) + " ";
    }
    EXPECT_EQ(exchanges, c.exchanges);
    // The comparison is exact, not within a tolerance: refusing noise must leave every bit of
    // these totals unchanged.
    EXPECT_EQ(result.final_total_energy, c.energy);
  }
}

// A cache taken over from elsewhere (after other charges were priced and
// committed on it) gives the bits of a loop that builds its own; one built on
// other positions or options is not taken.
TEST(SwapLoop, ATakenOverCacheGivesTheBitsOfAnOwnOne) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  StructureModel const canonical = materialize_canonical_structure(ready);
  StructureModel moved = canonical;
  // Moving x one step toward 1.0 changes the position by its smallest amount, and that is enough
  // for a cache built on it to be refused.
  moved.sites[3].x = nextafterl(moved.sites[3].x, 1.0L);
  struct Case {
    StructureModel const* built_on;
    int rg;
    bool taken;
  } const cases[] = {{&canonical, 1, true}, {&moved, 1, false}, {&canonical, 2, false}};
  for (int mode : {1, 2}) {
    SwapLoopOptions options;
    options.mode = mode;
    options.max_swap = 0;
    options.starting_sites = shuffled_start(ready, 3);
    SwapLoopResult const own = compute_swap_loop(ready, options);
    for (Case const& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " rg " << c.rg << " taken " << c.taken);
      // Chop 8.0 matches the chop=8 that the loop reports in its verify line.
      SwapEnergyCache used = create_swap_energy_cache(*c.built_on, c.rg, 8.0L);
      StructureModel other = canonical;
      // The cache is first used to price another charge state (site 0 at oxidation 5), so a taken
      // cache starts from a state the loop did not make.
      evaluate_total_with_cache(used, other);
      other.sites[0].oxidation = 5.0L;
      evaluate_total_with_incremental_update(used, other);
      // diff_evaluations grows only if the loop priced its exchanges on this cache, which shows
      // whether it was taken.
      SwapCacheStats const before = used.stats;
      // The second member names the structure the cache was built on, and the loop compares it
      // with its own to decide whether to take the cache.
      SwapLoopResult const taken = compute_swap_loop(ready, options, ReusableSwapCache{&used, c.built_on});
      EXPECT_EQ(used.stats.diff_evaluations != before.diff_evaluations, c.taken);
      EXPECT_EQ(taken.final_total_energy, own.final_total_energy);
      EXPECT_EQ(taken.initial_total_energy, own.initial_total_energy);
      EXPECT_EQ(taken.log, own.log);
      ASSERT_EQ(taken.committed_swaps.size(), own.committed_swaps.size());
      for (std::size_t i = 0; i < own.committed_swaps.size(); ++i) {
        EXPECT_EQ(taken.committed_swaps[i].denrg, own.committed_swaps[i].denrg);
        EXPECT_EQ(taken.committed_swaps[i].site_a_supercell_index, own.committed_swaps[i].site_a_supercell_index);
        EXPECT_EQ(taken.committed_swaps[i].site_b_supercell_index, own.committed_swaps[i].site_b_supercell_index);
      }
      for (std::size_t i = 0; i < own.final_structure.sites.size(); ++i) {
        EXPECT_EQ(taken.final_structure.sites[i].kind, own.final_structure.sites[i].kind);
      }
    }
  }
}

// All sites cations with charges whose incremental updates round (2.75,
// 0.75, 1.25, 3.25): after a hundred commits the cache's structure factors
// differ from a fresh sum by enough to move the total. The final check must
// sum them afresh, and its real part too or replay it from a sum of the same
// sites: the twelve sites repeated 3 x 2 x 2, whose distances do not repeat,
// cannot be recorded; the rock salt's can.
TEST(SwapLoop, TheFinalCheckAfterRoundingCommitsGivesTheBitsOfAFreshSum) {
  struct Case {
    char const* name;
    ReadyModel ready;
    std::array<int, 3> expansion;
    char const* pools[2];
    int pool_size;
    unsigned seed;
    bool recorded;
  } const cases[] = {
      {"twelve_sites", window_test::twelve_site_model(), {3, 2, 2}, {"A", "O"}, 36, 1, false},
      {"rock_salt", window_test::rock_salt_model({3, 2, 2}, 0), {3, 2, 2}, {"Mg", "O"}, 48, 4, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyModel ready = c.ready;
    ready.supercell_expansion = c.expansion;
    // Every atom becomes +2, so only the recipe charges below differ from 2.
    for (ReadyAtom& atom : ready.atoms) atom.oxidation = 2.0L;
    // A quarter of the pool: 36 / 4 = 9 for twelve_sites and 48 / 4 = 12 for rock_salt.
    int const quarter = c.pool_size / 4;
    // The charges 2.75, 0.75, 1.25 and 3.25 make each incremental update round, which is the drift
    // this test needs.
    ready.recipes = {recipe(c.pools[0], 2.0L, c.pool_size, {{"B", 2.75L, quarter}, {"C", 0.75L, quarter}}),
                     recipe(c.pools[1], 2.0L, c.pool_size, {{"F", 1.25L, quarter}, {"N", 3.25L, quarter - 1}})};
    SwapLoopOptions options;
    options.mode = 2;
    options.max_swap = 0;
    options.starting_sites = shuffled_start(ready, c.seed);
    SwapLoopResult const result = compute_swap_loop(ready, options);
    // More than a hundred commits let the rounding build up in the cached structure factors.
    EXPECT_GT(result.committed_swaps.size(), 100u);
    StructureModel final_structure = result.final_structure;
    // The loop's final total must equal a fresh full sum bit for bit, not just come near it.
    EXPECT_TRUE(zel::same_bits(result.final_total_energy, full_energy(final_structure)));

    zel::CancelPoll idle;
    zel::EwaldReplay replay;
    // Records the real-space distances with rg 1 and chop 8 under a poll that never cancels; the
    // record is kept only when the site distances repeat.
    zel::evaluate_ready_energy_recording(ready, 1, 8.0L, idle, replay);
    ASSERT_EQ(replay.recorded, c.recorded);
    // The third member hands the record to the loop; with no cache given, the loop builds its own.
    SwapLoopResult const replayed = compute_swap_loop(ready, options, ReusableSwapCache{nullptr, nullptr, &replay});
    EXPECT_TRUE(zel::same_bits(replayed.final_total_energy, result.final_total_energy));
    EXPECT_EQ(replayed.log, result.log);
    if (c.recorded) {
      // The record was replayed: a wrong one moves the answer.
      replay.distances[replay.distance[0]][1] *= 2.0L;
      SwapLoopResult const wrong = compute_swap_loop(ready, options, ReusableSwapCache{nullptr, nullptr, &replay});
      EXPECT_NE(wrong.final_total_energy, result.final_total_energy);
    }
  }
}

TEST(SwapLoop, EveryCommittedChangeIsAFullEwaldDifference) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    SwapLoopOptions options;
    options.mode = mode;
    options.max_swap = 0;
    SwapLoopResult const result = compute_swap_loop(ready, options);
    ASSERT_FALSE(result.committed_swaps.empty());
    EXPECT_TRUE(result.stopped_by_no_improvement);
    EXPECT_FALSE(result.stopped_by_max_swap);

    // No starting_sites is given, so the loop began from this canonical structure, and replaying
    // its commits here must follow the same path.
    StructureModel replay = materialize_canonical_structure(ready);
    long double before = full_energy(replay);
    EXPECT_PRED_FORMAT3(near_ld, result.initial_total_energy, before, kEnergyTolerance);
    long double tracked = result.initial_total_energy;
    int last_round = 0;
    for (SwapAcceptance const& swap : result.committed_swaps) {
      EXPECT_EQ(swap.kind_a_before, replay.sites[swap.site_a_supercell_index].kind);
      EXPECT_EQ(swap.kind_b_before, replay.sites[swap.site_b_supercell_index].kind);
      // Each pair is reported with the lower supercell index first.
      EXPECT_LT(swap.site_a_supercell_index, swap.site_b_supercell_index);
      exchange(replay, swap.site_a_supercell_index, swap.site_b_supercell_index);
      long double const after = full_energy(replay);
      EXPECT_LT(swap.denrg, 0.0L);
      // Each committed change must match the difference of two full Ewald sums taken before and
      // after the exchange.
      EXPECT_PRED_FORMAT3(near_ld, swap.denrg, after - before, kEnergyTolerance);
      // energy_after is built by adding each denrg to the previous running total, so this equality
      // is exact.
      EXPECT_EQ(swap.energy_after, tracked + swap.denrg);
      // Several commits share a round (one per pool), so rounds never go down but may repeat.
      EXPECT_GE(swap.round, last_round);
      tracked = swap.energy_after;
      last_round = swap.round;
      before = after;
    }
    // swap_count is the number of the last round that committed something.
    EXPECT_EQ(result.swap_count, last_round);
    for (std::size_t s = 0; s < replay.sites.size(); ++s) {
      EXPECT_EQ(result.final_structure.sites[s].kind, replay.sites[s].kind);
    }
    EXPECT_EQ(result.final_total_energy, full_energy(replay));
    // de_min_swap is the final total minus the initial total, computed from the same two values.
    EXPECT_EQ(result.de_min_swap, result.final_total_energy - result.initial_total_energy);
  }
}

TEST(SwapLoop, ModeOneTakesTheBestPairModeTwoTheFirst) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  CanonicalStructureWithPools const canonical = materialize_canonical_structure_with_pools(ready);
  // Independent scan of pool 0 in scan order with full sums.
  std::vector<std::uint64_t> const& pool = canonical.pools[0];
  long double const start = full_energy(canonical.structure);
  std::pair<std::size_t, std::size_t> first{0, 0}, best{0, 0};
  long double best_change = 0.0L;
  bool found = false;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    for (std::size_t j = i + 1; j < pool.size(); ++j) {
      // Exchanging two sites of the same kind changes nothing, so such pairs are skipped.
      if (canonical.structure.sites[pool[i]].kind == canonical.structure.sites[pool[j]].kind) continue;
      StructureModel trial = canonical.structure;
      exchange(trial, pool[i], pool[j]);
      long double const change = full_energy(trial) - start;
      // The first improving pair in scan order is what mode 2 should take.
      if (change < 0.0L && !found) first = {pool[i], pool[j]}, found = true;
      // A strict less-than keeps the earlier pair on a tie, the best pair that mode 1 should take.
      if (change < best_change) best = {pool[i], pool[j]}, best_change = change;
    }
  }
  ASSERT_TRUE(found);
  // If both picks were the same pair, the test could not tell the two modes apart.
  ASSERT_NE(first, best) << "the fixture must tell the modes apart";
  for (auto const& [mode, pair] : {std::pair{1, best}, std::pair{2, first}}) {
    SwapLoopOptions options;
    options.mode = mode;
    // One round is enough, because only the first commit of pool 0 is checked.
    options.max_swap = 1;
    SwapLoopResult const result = compute_swap_loop(ready, options);
    ASSERT_FALSE(result.committed_swaps.empty());
    SwapAcceptance const& swap = result.committed_swaps.front();
    EXPECT_EQ(swap.recipe_index, 0);
    EXPECT_EQ(swap.site_a_supercell_index, pair.first) << "mode " << mode;
    EXPECT_EQ(swap.site_b_supercell_index, pair.second) << "mode " << mode;
  }
}

TEST(SwapLoop, MaxSwapLimitsAcceptingRounds) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  SwapLoopOptions options;
  options.max_swap = 1;
  SwapLoopResult const result = compute_swap_loop(ready, options);
  EXPECT_EQ(result.swap_count, 1);
  EXPECT_TRUE(result.stopped_by_max_swap);
  EXPECT_FALSE(result.stopped_by_no_improvement);
  // With max_swap 1 the loop runs one round, in which each of the two pools commits once.
  ASSERT_EQ(result.committed_swaps.size(), 2u);  // one per pool, both in round 1
  EXPECT_EQ(result.committed_swaps[0].round, 1);
  EXPECT_EQ(result.committed_swaps[1].round, 1);
  EXPECT_EQ(result.committed_swaps[1].recipe_index, 1);
  // The second pool's energy includes the first pool's change.
  EXPECT_EQ(result.committed_swaps[1].energy_after,
            result.committed_swaps[0].energy_after + result.committed_swaps[1].denrg);
  // The six lines are the header, two commits, the max_swap stop, the verify line and the cache
  // line.
  ASSERT_EQ(result.log.size(), 6u);
  EXPECT_EQ(result.log[3], "[SWAP] reached max_swap; stopping");

  options.max_swap = 0;
  SwapLoopResult const unlimited = compute_swap_loop(ready, options);
  EXPECT_GT(unlimited.swap_count, 1);
  EXPECT_TRUE(unlimited.stopped_by_no_improvement);
  // Without the limit the loop keeps going and reaches a lower total than after one round.
  EXPECT_LT(unlimited.final_total_energy, result.final_total_energy);
}

TEST(SwapLoop, RefusesBadOptionsAndCancels) {
  ReadyModel const ready = window_test::twelve_site_swap_model();
  std::size_t const sites = materialize_canonical_structure(ready).sites.size();
  struct Case {
    int mode;
    std::size_t starting_sites;
    bool cancel;
    char const* message;
  };
  Case const cases[] = {
      {0, 0, false, "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"},
      {3, 0, false, "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"},
      {1, sites - 1, false,
       "compute_swap_loop: starting_sites size does not match the canonical supercell expansion of the input "
       "ReadyModel"},
      {2, sites + 1, false,
       "compute_swap_loop: starting_sites size does not match the canonical supercell expansion of the input "
       "ReadyModel"},
      {1, 0, true, "swap loop cancelled"},
  };
  for (Case const& c : cases) {
    SwapLoopOptions options;
    options.mode = c.mode;
    // Size 0 leaves starting_sites empty, which passes the size check, so the mode cases fail on
    // mode alone.
    options.starting_sites.resize(c.starting_sites);
    // A hook that always cancels makes the first ask throw "swap loop cancelled".
    if (c.cancel) options.cancel = [] { return true; };
    try {
      compute_swap_loop(ready, options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (std::runtime_error const& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The hook is asked at every round and before every row of a scan.
  int asked = 0;
  SwapLoopOptions options;
  options.max_swap = 1;
  options.cancel = [&] { return ++asked > 1000; };
  compute_swap_loop(ready, options);
  // Two asks come at rounds, and each of the two six-site pool scans asks once per row: 2 + 6 + 6
  // = 14.
  EXPECT_EQ(asked, 2 + 6 + 6);
  // An exception thrown by the hook reaches the caller as a logic_error, not turned into
  // runtime_error.
  options.cancel = []() -> bool { throw std::logic_error("hook"); };
  EXPECT_THROW(compute_swap_loop(ready, options), std::logic_error);
}

TEST(SwapLoop, LogLines) {
  ReadyModel ready = window_test::twelve_site_swap_model();
  SwapLoopOptions options;
  options.max_swap = 1;
  SwapLoopResult result = compute_swap_loop(ready, options);
  ASSERT_EQ(result.log.size(), 6u);
  EXPECT_EQ(result.log[0], "[SWAP] mode=1 max_swap=1 initial_total_e=" + g6(result.initial_total_energy));
  SwapAcceptance const& first = result.committed_swaps[0];
  EXPECT_EQ(result.log[1], "[SWAP] round=1 recipe_index=0 sites=(" + std::to_string(first.site_a_supercell_index) +
                               "," + std::to_string(first.site_b_supercell_index) + ") " + first.kind_a_before +
                               "<->" + first.kind_b_before + " denrg=" + g6(first.denrg) +
                               " e_after=" + g6(first.energy_after));
  long double const tracked = result.committed_swaps[1].energy_after;
  // drift is the tracked running total minus the fresh full sum at the end.
  EXPECT_EQ(result.log[4], "[SWAP] verify rg=1 chop=8 incremental=" + g6(tracked) +
                               " full_ewald=" + g6(result.final_total_energy) +
                               " drift=" + g6(tracked - result.final_total_energy));
  SwapCacheStats const& stats = result.cache_stats;
  // Two commits give two real, point and reciprocal incremental updates, and each cache part is
  // evaluated once at the start.
  EXPECT_EQ(result.log[5], "[SWAP] cache diff_enabled=true full_evaluations=0 diff_evaluations=" +
                               std::to_string(stats.diff_evaluations) + " real_incremental_updates=2" +
                               " point_incremental_updates=2 recip_incremental_updates=2 real_cache_evals=1" +
                               " point_cache_evals=1 recip_cache_evals=1");

  // Pools of one kind only: a round without commit.
  ready.recipes = {recipe("A", 2.0L, 6, {}), recipe("O", -2.0L, 6, {})};
  result = compute_swap_loop(ready, SwapLoopOptions{});
  EXPECT_TRUE(result.stopped_by_no_improvement);
  EXPECT_EQ(result.swap_count, 0);
  ASSERT_EQ(result.log.size(), 4u);
  // The defaults show in the header: mode 1 and max_swap 100.
  EXPECT_EQ(result.log[0], "[SWAP] mode=1 max_swap=100 initial_total_e=" + g6(result.initial_total_energy));
  EXPECT_EQ(result.log[1], "[SWAP] no improving swap in this round; stopping");
  // rfind from position 0 returns 0 only when the line starts with the given prefix, since its
  // numbers vary.
  EXPECT_EQ(result.log[2].rfind("[SWAP] verify rg=1 chop=8 incremental=", 0), 0u);
  EXPECT_EQ(result.log[3],
            "[SWAP] cache diff_enabled=true full_evaluations=0 diff_evaluations=0 real_incremental_updates=0 "
            "point_incremental_updates=0 recip_incremental_updates=0 real_cache_evals=1 point_cache_evals=1 "
            "recip_cache_evals=1");
  EXPECT_EQ(result.de_min_swap, result.final_total_energy - result.initial_total_energy);

  // No pools: the no-op path, after the override line when sites are given.
  ready.recipes.clear();
  options = SwapLoopOptions{};
  // Starting from the canonical sites, the override changes the kind, oxidation and position of
  // site 0.
  options.starting_sites = materialize_canonical_structure(ready).sites;
  options.starting_sites[0].kind = "X";
  options.starting_sites[0].oxidation = 5.0L;
  options.starting_sites[0].x = 0.5L;
  result = compute_swap_loop(ready, options);
  EXPECT_EQ(result.log, (std::vector<std::string>{
                            "[SWAP] using caller-provided starting_sites override",
                            "[SWAP] canonical state has no swappable recipe pools; loop is a no-op"}));
  EXPECT_EQ(result.final_structure.sites[0].kind, "X");
  EXPECT_EQ(result.final_structure.sites[0].oxidation, 5.0L);
  // The kind and oxidation of the override are kept, but the position goes back to the canonical
  // 0.0.
  EXPECT_EQ(result.final_structure.sites[0].x, 0.0L);  // positions stay canonical
  EXPECT_TRUE(result.stopped_by_no_improvement);
  EXPECT_FALSE(result.stopped_by_max_swap);
  EXPECT_EQ(result.de_min_swap, 0.0L);
  EXPECT_EQ(result.initial_total_energy, result.final_total_energy);
  EXPECT_TRUE(result.committed_swaps.empty());
}

}  // namespace
}  // namespace zel::solve_steps
