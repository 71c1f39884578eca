#include "core/solve/solve.hpp"

#include <gtest/gtest.h>

#include <array>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/model/exact_bits.hpp"
#include "core/model/site_potential_table.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/reductions.hpp"
#include "core/solve/solve_progress.hpp"
#include "core/solve/swap_loop.hpp"
#include "tests/cpp/long_double_near.hpp"
#include "tests/cpp/test_solve_fixtures.hpp"

namespace zel::solve_test {
namespace {

using test_compare::near_ld;

// The cache prices each combination as a chain of low-rank updates of the
// previous one, the brute force by a fresh Ewald sum: they differ by rounding
// only, around 1e-13 eV per energy of about 200 eV.
constexpr long double kEnergyTol = 1e-9L;

void expect_stats_near(EnergyStats const& got, EnergyStats const& want) {
  ASSERT_EQ(got.count, want.count);
  EXPECT_PRED_FORMAT3(near_ld, got.min_e, want.min_e, kEnergyTol);
  EXPECT_PRED_FORMAT3(near_ld, got.max_e, want.max_e, kEnergyTol);
  EXPECT_PRED_FORMAT3(near_ld, got.sum_e, want.sum_e, kEnergyTol);
  // Each square moves by 2|e| times the energy's own error.
  long double const largest = std::max(std::fabs(want.min_e), std::fabs(want.max_e));
  EXPECT_PRED_FORMAT3(near_ld, got.sum_e2, want.sum_e2, 2.0L * largest * kEnergyTol);
}

TEST(Solve, DefaultOptions) {
  SolveOptions const o;
  EXPECT_EQ(o.running_index_delta, 10000);
  EXPECT_EQ(o.running_index_monitor, 10000);
  EXPECT_EQ(o.local_enumeration_offset, 0u);
  EXPECT_EQ(o.local_enumeration_limit, 32);
  EXPECT_EQ(o.local_enumeration_max_chunks, 1);
  EXPECT_EQ(o.local_enumeration_stride, 1u);
  EXPECT_EQ(o.max_swap, 2);
  EXPECT_TRUE(o.swap);
  EXPECT_TRUE(o.swap_loop_enabled);
  EXPECT_EQ(o.swap_loop_mode, 1);
  EXPECT_EQ(o.swap_loop_seed_source, 1);
  EXPECT_EQ(o.mpi_chunk_min, 512u);
  EXPECT_EQ(o.mpi_chunk_max, 20000u);
  EXPECT_EQ(o.mpi_scheduler_heartbeat, 16);
  EXPECT_TRUE(o.adaptive_stride_scale_secondary);
  EXPECT_FALSE(o.enumeration_exhaust_all || o.enumeration_save_memory || o.mpi_dynamic_chunking ||
               o.mpi_adaptive_stride_sync || o.progress_include_best_structure);
  EXPECT_FALSE(o.cancel || o.adaptive_stride_sync || o.dynamic_chunk_sync || o.progress_callback);
}

TEST(Solve, ExhaustAllMatchesBruteForceAndReportsTheStructuresOfTheExtremes) {
  ReadyModel ready = two_recipe_model();
  // Al before Li: the best primary candidate's last entry is then not the
  // best combination (checked below).
  std::swap(ready.recipes[0].modifications[0], ready.recipes[0].modifications[1]);
  EnergyStats const brute = brute_force_stats(ready);
  ASSERT_EQ(brute.count, 72u);  // 12 primary candidates x 6 of the other recipe
  for (bool save_memory : {false, true}) {
    SCOPED_TRACE(save_memory ? "save memory" : "entries");
    SolveInput input = solve_input(ready);
    input.options.enumeration_exhaust_all = true;
    input.options.local_enumeration_limit = 5;
    input.options.enumeration_save_memory = save_memory;
    SolveResult const result = solve(input);

    expect_stats_near(result.energy_table, brute);
    EXPECT_EQ(result.global_count_total, 72u);
    EXPECT_EQ(result.local_enumeration_loop.processed_chunks, 3);
    EXPECT_EQ(result.window_evaluation.local_count_total, 72u);
    EXPECT_EQ(result.window_evaluation.entries.size(), save_memory ? 0u : 72u);
    EXPECT_PRED_FORMAT3(near_ld, result.global_e_min, brute.min_e, kEnergyTol);
    EXPECT_PRED_FORMAT3(near_ld, result.global_e_max, brute.max_e, kEnergyTol);

    // The reported structures really have the reported energies.
    EXPECT_PRED_FORMAT3(near_ld, full_energy(result.best.structure), result.global_e_min, kEnergyTol);
    EXPECT_PRED_FORMAT3(near_ld, full_energy(result.worst.structure), result.global_e_max, kEnergyTol);
    EXPECT_EQ(result.best.label, "MgO::best");
    EXPECT_EQ(result.worst.label, "MgO::worst");
    LocalReductionSummary const& reduction = result.local_reduction;
    EXPECT_TRUE(reduction.has_samples);
    ASSERT_TRUE(reduction.local_best_structure_present);
    EXPECT_PRED_FORMAT3(near_ld, full_energy(reduction.local_best_structure), result.global_e_min, kEnergyTol);
    ASSERT_TRUE(reduction.local_worst_structure_present);
    EXPECT_PRED_FORMAT3(near_ld, full_energy(reduction.local_worst_structure), result.global_e_max, kEnergyTol);

    if (!save_memory) {
      // The fixture must be one where the last entry of the best primary
      // candidate is not the best combination, or the check above is idle.
      WindowEvaluationEntry const* last = nullptr;
      for (auto const& entry : result.window_evaluation.entries) {
        if (entry.candidate_index == reduction.local_best_candidate_index) last = &entry;
      }
      ASSERT_NE(last, nullptr);
      EXPECT_GT(last->energy, result.global_e_min + 1e-3L);
    }
  }
}

// Where the solve prices its leaves through site potentials (the eight pool
// sites of this model need 16 leaves per window; each window has 30), its
// counter lines are those of the same windows walked through the structure
// factors, and its extremes agree within 1e-12 relative (rounding only: the
// same quadratic form in another association).
TEST(Solve, SitePotentialLeavesReportTheStructureFactorCounters) {
  ReadyModel const ready = two_recipe_model();
  SolveInput input = solve_input(ready);
  input.options.enumeration_exhaust_all = true;
  input.options.local_enumeration_limit = 5;
  SolveResult const result = solve(input);

  solve_steps::SwapEnergyCache cache = window_test::first_candidate_cache(ready, window_test::window_summary(ready, 5, 0));
  solve_steps::SupercellLayout layout;
  layout.cells = {1, 1, 1};
  layout.atoms_per_cell = ready.atoms.size();
  ASSERT_TRUE(solve_steps::site_potentials_affordable(layout, cache.kpoint_weights.size(), 8, 8, 12 * 6));
  EnergyStats walked;
  for (std::uint64_t offset : {0u, 5u, 10u}) {
    WindowEvaluation const window = solve_steps::evaluate_nested_primary_slice_window(
        ready, window_test::window_summary(ready, 5, offset), 1, 8.0L, &cache, true, {});
    for (long double e : {window.stats.min_e, window.stats.max_e}) solve_steps::add_energy(walked, e);
  }
  EXPECT_LE(std::fabs(result.global_e_min - walked.min_e), 1e-12L * std::fabs(walked.min_e));
  EXPECT_LE(std::fabs(result.global_e_max - walked.max_e), 1e-12L * std::fabs(walked.max_e));
  for (auto const& [line, count] : {std::pair{"diff_evaluations=", cache.stats.diff_evaluations},
                                    std::pair{"real_updates=", cache.stats.real_incremental_updates},
                                    std::pair{"recip_updates=", cache.stats.recip_incremental_updates}}) {
    EXPECT_TRUE(has_line(result.messages, "[SOLVE] enumeration_mEwald_" + std::string(line) + std::to_string(count)))
        << line;
  }
}

// A walk of more leaves than the pricing's reload period, in windows of 32
// and of 4096 candidates: where the windows begin moves no energy's bits.
TEST(Solve, WindowSizeMovesNoEnergy) {
  ReadyModel const ready = window_test::rock_salt_model({2, 2, 2}, 1);  // 215 760 configurations
  SolveResult results[2];
  int const limits[2] = {32, 4096};
  for (int w = 0; w < 2; ++w) {
    SolveInput input = solve_input(ready);
    input.options.enumeration_exhaust_all = true;
    input.options.enumeration_save_memory = true;
    input.options.local_enumeration_limit = limits[w];
    results[w] = solve(input);
  }
  EnergyStats const& a = results[0].energy_table;
  EnergyStats const& b = results[1].energy_table;
  ASSERT_EQ(a.count, 215760u);
  EXPECT_EQ(a.count, b.count);
  EXPECT_TRUE(same_bits(a.min_e, b.min_e));
  EXPECT_TRUE(same_bits(a.max_e, b.max_e));
  EXPECT_LE(std::fabs(a.sum_e - b.sum_e), 1e-15L * std::fabs(b.sum_e));
  for (StructureSnapshot SolveResult::*pick : {&SolveResult::best, &SolveResult::worst}) {
    StructureSnapshot const& x = results[0].*pick;
    StructureSnapshot const& y = results[1].*pick;
    EXPECT_TRUE(same_bits(x.energy, y.energy));
    ASSERT_EQ(x.structure.sites.size(), y.structure.sites.size());
    for (std::size_t s = 0; s < x.structure.sites.size(); ++s) {
      EXPECT_EQ(x.structure.sites[s].kind, y.structure.sites[s].kind);
    }
  }
}

// Every walk mode on rock-salt cells of 64 and 216 sites, one varying recipe
// and two: the reported extremes are within 1e-12 of a fresh Ewald sum of
// their structures, and the lowest is no higher than any structure the walk
// could have reported (here checked against the worst).
TEST(Solve, ReportedExtremesAreFreshSumsOfTheirStructures) {
  struct Case {
    char const* name;
    std::array<int, 3> cells;
    int recipes;
    bool budget;
  } const cases[] = {
      {"64 sites, one recipe", {2, 2, 2}, 0, false},
      {"64 sites, two recipes", {2, 2, 2}, 3, false},
      {"216 sites, one recipe, time budget", {3, 3, 3}, 1, true},
      {"216 sites, two recipes, time budget", {3, 3, 3}, 3, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SolveInput input = solve_input(window_test::rock_salt_model(c.cells, c.recipes));
    input.options.enumeration_save_memory = true;
    input.options.local_enumeration_limit = 7;
    input.options.local_enumeration_max_chunks = 3;
    input.options.local_enumeration_offset = 11;
    if (c.budget) {
      input.options.running_index_delta = -3600;
      input.options.adaptive_stride_override_9 = 3;
      input.options.adaptive_stride_override_19 = 5;
      input.options.adaptive_stride_scale_secondary = false;
    }
    SolveResult const result = solve(input);
    ASSERT_GT(result.energy_table.count, 0u);
    for (StructureSnapshot const* extreme : {&result.best, &result.worst}) {
      long double const fresh = window_test::full_energy(extreme->structure);
      EXPECT_LE(std::fabs(extreme->energy - fresh), 1e-12L * std::fabs(fresh)) << extreme->label;
    }
    EXPECT_LE(result.best.energy, result.worst.energy);
  }
}

TEST(Solve, WalkingASliceOverSeveralCallsCoversItOnce) {
  SolveInput whole = solve_input(two_recipe_model());
  whole.options.enumeration_exhaust_all = true;
  SolveResult const all = solve(whole);

  SolveInput part = solve_input(two_recipe_model());
  part.options.local_enumeration_limit = 5;
  EnergyStats walked;
  std::vector<std::uint64_t> offsets;
  for (bool more = true; more;) {
    offsets.push_back(part.options.local_enumeration_offset);
    SolveResult const step = solve(part);
    EnergyStats const& table = step.energy_table;
    if (walked.count == 0) {
      walked = table;
    } else {
      walked.min_e = std::min(walked.min_e, table.min_e);
      walked.max_e = std::max(walked.max_e, table.max_e);
      walked.count += table.count;
      walked.sum_e += table.sum_e;
      walked.sum_e2 += table.sum_e2;
    }
    part.options.local_enumeration_offset = step.local_enumeration_loop.next_offset;
    more = step.local_enumeration_loop.has_more;
    ASSERT_LT(offsets.size(), 10u);
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 5, 10}));
  expect_stats_near(walked, all.energy_table);
}

// The loop's window, offset and mode choices on a single recipe of 110
// candidates (windows of 32 unless said otherwise).
TEST(Solve, WindowOffsetAndModeCases) {
  struct Case {
    char const* name;
    void (*set)(SolveOptions&);
    int chunks;
    std::uint64_t candidates;
    std::uint64_t next_offset;
    bool has_more;
    int chunk_limit;
    std::uint64_t first_window_size;
  };
  Case const cases[] = {
      {"defaults: one window", [](SolveOptions&) {}, 1, 32, 32, true, 32, 32},
      {"three windows", [](SolveOptions& o) { o.local_enumeration_max_chunks = 3; }, 3, 96, 96, true, 32, 32},
      {"max chunks below one counts as one", [](SolveOptions& o) { o.local_enumeration_max_chunks = -4; }, 1, 32,
       32, true, 32, 32},
      {"exhaust all", [](SolveOptions& o) { o.enumeration_exhaust_all = true; }, 4, 110, 110, false, 32, 32},
      {"continue at 96", [](SolveOptions& o) { o.local_enumeration_offset = 96; }, 1, 14, 110, false, 32, 14},
      {"offset beyond the slice", [](SolveOptions& o) { o.local_enumeration_offset = 500; }, 0, 0, 110, false, 32,
       0},
      {"limit 0 takes one", [](SolveOptions& o) { o.local_enumeration_limit = 0; }, 1, 1, 1, true, 0, 1},
      {"stride 3", [](SolveOptions& o) { o.local_enumeration_stride = 3; }, 1, 32, 96, true, 32, 32},
      {"stride 0 is 1", [](SolveOptions& o) { o.local_enumeration_stride = 0; }, 1, 32, 32, true, 32, 32},
      {"dynamic chunking on one rank changes nothing",
       [](SolveOptions& o) {
         o.mpi_dynamic_chunking = true;
         o.dynamic_chunk_sync = [](std::uint64_t, int, bool, std::uint64_t, bool, std::uint64_t) {
           return DynamicChunkAssignment{};
         };
       },
       1, 32, 32, true, 32, 32},
  };
  ReadyModel const ready = single_recipe_model(11);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SolveInput input = solve_input(ready);
    c.set(input.options);
    SolveResult const result = solve(input);
    LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
    EXPECT_EQ(loop.processed_chunks, c.chunks);
    EXPECT_EQ(loop.processed_candidates, c.candidates);
    EXPECT_EQ(loop.next_offset, c.next_offset);
    EXPECT_EQ(loop.has_more, c.has_more);
    EXPECT_EQ(loop.chunk_limit, c.chunk_limit);
    EXPECT_EQ(result.search_space.primary_slice_window.candidates.size(), c.first_window_size);
    EXPECT_EQ(result.energy_table.count, c.candidates);
    EXPECT_EQ(result.local_reduction.has_samples, c.candidates != 0);
    if (c.candidates == 0) {
      EXPECT_EQ(result.global_count_total, 0u);
      EXPECT_EQ(result.global_e_min, 0.0L);
      // Nothing of the walk was priced: no structure is reported.
      EXPECT_EQ(result.best.label, "S::best");
      EXPECT_TRUE(result.best.structure.sites.empty() && result.worst.structure.sites.empty());
      EXPECT_EQ(result.best.energy, 0.0L);
    }
    EXPECT_EQ(lines_starting(result.messages, "[SOLVE] mpi_dynamic_chunking=true").size(),
              input.options.mpi_dynamic_chunking ? 1u : 0u);
  }
}

TEST(Solve, SummaryLinesOfASecondCall) {
  SolveInput input = solve_input(single_recipe_model(11));
  input.options.local_enumeration_offset = 96;
  SolveResult const result = solve(input);
  std::vector<std::string> const want{
      "[SOLVE] primary_recipe_index=0",
      "[SOLVE] primary_slice=1:110",
      "[SOLVE] first_enumeration_index=1",
      "[SOLVE] primary_slice_window_size=14",
      "[SOLVE] primary_slice_available=110",
      "[SOLVE] primary_slice_decoded=14",
      "[SOLVE] primary_slice_offset=96",
      "[SOLVE] primary_slice_next_offset=110",
      "[SOLVE] primary_slice_has_more=false",
      "[SOLVE] local_loop_exhaust_all=false",
      "[SOLVE] local_chunks_processed=1",
      "[SOLVE] local_candidates_processed=14",
      "[SOLVE] local_loop_next_offset=110",
      "[SOLVE] local_loop_has_more=false",
      "[SOLVE] local_reduce_rank=0",
      "[SOLVE] local_reduce_world_size=1",
      "[SOLVE] enumeration_local_min=" + solve_steps::format_solve_real(result.energy_table.min_e),
      "[SOLVE] enumeration_local_max=" + solve_steps::format_solve_real(result.energy_table.max_e),
      "[SOLVE] enumeration_local_count=14",
      "[SOLVE] enumeration_incremental_mEwald=true",
  };
  ASSERT_GE(result.messages.size(), want.size() + 2);
  EXPECT_EQ(result.messages[0], "[SOLVE] single-configuration shared-Ewald path reached");
  EXPECT_NE(result.messages[1].find(" *single_config"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(result.messages.begin() + 2, result.messages.begin() + 2 + want.size()), want);
}

TEST(Solve, ModelWithoutRecipesAndTheSwapStage) {
  ReadyModel ready = single_recipe_model(4);
  ready.recipes.clear();
  long double const initial = evaluate_ready_energy(ready, 1, 8.0L).total;
  SolveInput input = solve_input(ready);
  SolveResult const quiet = solve(input);
  ASSERT_EQ(quiet.messages.size(), 2u);
  EXPECT_EQ(quiet.search_space.primary_recipe_index, -1);
  EXPECT_EQ(quiet.global_count_total, 0u);
  EXPECT_FALSE(quiet.local_reduction.has_samples);
  EXPECT_EQ(quiet.best.label, "S::best");
  EXPECT_EQ(quiet.best.energy, initial);
  EXPECT_EQ(quiet.worst.label, "S::worst");
  EXPECT_EQ(quiet.best.structure.sites.size(), 8u);

  input.options.swap_loop_enabled = true;
  SolveResult const swapped = solve(input);
  EXPECT_EQ(swapped.global_count_total, 1u);
  EXPECT_TRUE(swapped.local_reduction.has_samples);
  EXPECT_EQ(swapped.best.label, "S::swap_best");
  EXPECT_EQ(swapped.global_e_min, swapped.best.energy);
  EXPECT_EQ(swapped.global_e_max, swapped.best.energy);
  EXPECT_EQ(swapped.energy_table.count, 1u);
  EXPECT_TRUE(has_line(swapped.messages, "[SOLVE] swap_seed_source=0"));
  EXPECT_TRUE(has_line(swapped.messages, "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2"));
}

// One Li on the four Mg sites under 50,000 recipes of one candidate each on
// the O pool: the walk takes no C stack per recipe, costs no time per recipe
// beyond a linear pass, and answers as the single recipe does.
TEST(Solve, FiftyThousandRecipesOfOneCandidate) {
  ReadyModel alone = window_test::rock_salt_model({1, 1, 1}, 2);
  alone.recipes = {recipe("Mg", 2.0L, 4, {{"Li", 1.0L, 1}})};
  ReadyModel many = alone;
  many.recipes.resize(50001, recipe("O", -2.0L, 4, {}));
  SolveInput input = solve_input(many);
  input.options.swap_loop_enabled = true;
  auto const started = std::chrono::steady_clock::now();
  SolveResult const result = solve(input);
  std::chrono::duration<double> const took = std::chrono::steady_clock::now() - started;
  // A fifth of a second; a pass per recipe would take minutes. The bound
  // holds on a loaded two-core machine.
  EXPECT_LT(took.count(), 20.0);
  SolveInput single = solve_input(alone);
  single.options.swap_loop_enabled = true;
  SolveResult const reference = solve(single);
  EXPECT_EQ(result.energy_table.count, 4u);
  EXPECT_EQ(result.energy_table.count, reference.energy_table.count);
  EXPECT_TRUE(same_bits(result.energy_table.min_e, reference.energy_table.min_e));
  EXPECT_TRUE(same_bits(result.energy_table.max_e, reference.energy_table.max_e));
  EXPECT_TRUE(same_bits(result.best.energy, reference.best.energy));
  EXPECT_EQ(result.best.structure.sites.size(), reference.best.structure.sites.size());
}

// Seeds from which the loop reaches, at best, a structure equivalent to the
// window's best by the rock salt's symmetry, whose energy differs from it by
// rounding alone: the window's best must stay. A seed the loop takes below the
// window's best still becomes the swap best.
TEST(Solve, SwapStageClaimsOnlyRealImprovements) {
  struct Case {
    std::array<int, 3> expansion;
    int recipes;
    unsigned seed;
    bool improves;
  };
  Case const cases[] = {
      {{1, 1, 1}, 2, 6, false}, {{2, 1, 1}, 0, 0, false}, {{2, 1, 1}, 0, 2, false},
      {{2, 1, 1}, 2, 3, false}, {{2, 1, 1}, 1, 2, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expansion[1] << " recipes " << c.recipes << " seed " << c.seed);
    SolveInput input = solve_input(window_test::rock_salt_model(c.expansion, c.recipes));
    input.ready.output_prefix = "R";
    input.options.swap_loop_enabled = true;
    input.options.swap_loop_mode = 1 + int(c.seed % 2);
    input.options.swap_loop_seed_source = 3;
    input.options.swap_loop_starting_sites = window_test::shuffled_start(input.ready, c.seed);
    SolveResult const result = solve(input);
    EXPECT_EQ(result.best.label, c.improves ? "R::swap_best" : "R::best");
    if (!c.improves) {
      EXPECT_EQ(result.best.energy, result.energy_table.min_e);
      EXPECT_EQ(result.global_e_min, result.energy_table.min_e);
      EXPECT_EQ(result.global_e_max, result.energy_table.max_e);
    } else {
      EXPECT_LT(result.best.energy, result.energy_table.min_e - 1e-3L);
      EXPECT_EQ(result.global_e_min, result.best.energy);
    }
  }
}

// The swap stage takes over the enumeration's cache: its answer must be the
// bits of the swap loop run on its own from the same seed.
TEST(Solve, SwapStageAnswersAsTheSwapLoopAlone) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    SolveInput input = solve_input(two_recipe_model());
    SolveResult const plain = solve(input);
    input.options.swap_loop_enabled = true;
    input.options.swap_loop_mode = mode;
    input.options.swap_loop_seed_source = 2;  // the worst: room to improve
    SolveResult const swapped = solve(input);
    solve_steps::SwapLoopOptions options;
    options.mode = mode;
    options.max_swap = input.options.max_swap;
    options.starting_sites = plain.worst.structure.sites;
    solve_steps::SwapLoopResult const alone = solve_steps::compute_swap_loop(input.ready, options);
    ASSERT_GT(alone.swap_count, 0);
    EXPECT_EQ(swapped.local_reduction.local_swap_count, alone.swap_count);
    EXPECT_EQ(swapped.local_reduction.local_de_min_swap, alone.de_min_swap);
    EXPECT_EQ(lines_starting(swapped.messages, "[SWAP] verify"), lines_starting(alone.log, "[SWAP] verify"));
  }
}

TEST(Solve, SwapStageSeedsAndLimits) {
  struct Case {
    int seed_source;
    int max_swap;
    bool save_memory;
    bool lines;
    char const* source_line;
    char const* window_line;
  };
  Case const cases[] = {
      {1, 2, false, true, "[SOLVE] swap_seed_source=1", "[SOLVE] swap_seeded_from_window=true"},
      {1, 2, true, true, "[SOLVE] swap_seed_source=1", "[SOLVE] swap_seeded_from_window=true"},
      {2, 2, false, true, "[SOLVE] swap_seed_source=2", "[SOLVE] swap_seeded_from_window=true"},
      {3, 2, false, true, "[SOLVE] swap_seed_source=0", "[SOLVE] swap_seeded_from_window=false"},
      {7, 2, false, true, "[SOLVE] swap_seed_source=0", "[SOLVE] swap_seeded_from_window=false"},
      {1, 0, false, false, "", ""},
      {1, -1, false, false, "", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.seed_source * 100 + c.max_swap);
    SolveInput input = solve_input(two_recipe_model());
    input.options.enumeration_exhaust_all = true;
    input.options.swap_loop_enabled = true;
    input.options.swap_loop_seed_source = c.seed_source;
    input.options.max_swap = c.max_swap;
    input.options.enumeration_save_memory = c.save_memory;
    std::vector<std::string> stages;
    input.options.progress_callback = [&](SolveProgressEvent const& e) { stages.push_back(e.stage); };
    SolveResult const result = solve(input);
    std::vector<std::string> const swap_lines = lines_starting(result.messages, "[SOLVE] swap");
    bool const swap_events = !stages.empty() && stages.back() == "solve.swap.done";
    EXPECT_EQ(swap_events, c.lines);
    if (!c.lines) {
      EXPECT_TRUE(swap_lines.empty());
      continue;
    }
    EXPECT_TRUE(has_line(result.messages, c.source_line));
    EXPECT_TRUE(has_line(result.messages, c.window_line));
    // The swap loop never ends above where it started, and the summary
    // follows its fully evaluated final energy.
    EXPECT_LE(result.global_e_min, result.energy_table.min_e);
    EXPECT_PRED_FORMAT3(near_ld, full_energy(result.best.structure), result.best.energy, kEnergyTol);
    if (result.best.label == "MgO::swap_best") {
      EXPECT_EQ(result.global_e_min, result.best.energy);
    }
  }
}

TEST(Solve, ProgressEventSequences) {
  struct Seen {
    std::string stage;
    int level;
    std::uint64_t index, count, processed;
    bool best;
  };
  auto run = [](SolveInput input) {
    std::vector<Seen> seen;
    input.options.progress_callback = [&](SolveProgressEvent const& e) {
      seen.push_back({e.stage, e.secondary_recipe_index, e.secondary_index, e.secondary_jobsize,
                      e.processed_candidates, e.best_structure_present});
      if (seen.size() == 1) {
        EXPECT_EQ(e.local_e_min, std::numeric_limits<long double>::infinity());
        EXPECT_EQ(e.local_e_max, -std::numeric_limits<long double>::infinity());
      }
    };
    solve(input);
    return seen;
  };
  // One recipe has no nested levels: two events per window.
  std::vector<Seen> const single = run(solve_input(single_recipe_model(4)));
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].stage, "solve.chunk.started");
  EXPECT_EQ(single[1].stage, "solve.chunk");

  // Other recipe of 3 candidates under a window of 2: level starts, the first
  // steps and level ends, the counter running on over the window.
  SolveInput nested = solve_input(two_recipe_model(true));
  nested.options.local_enumeration_limit = 2;
  std::vector<Seen> const events = run(nested);
  std::vector<std::tuple<std::string, int, std::uint64_t, std::uint64_t, std::uint64_t>> got;
  for (Seen const& s : events) got.emplace_back(s.stage, s.level, s.index, s.count, s.processed);
  using T = std::tuple<std::string, int, std::uint64_t, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(got, (std::vector<T>{T{"solve.chunk.started", -1, 0, 0, 0}, T{"solve.nested", 0, 0, 3, 0},
                                  T{"solve.nested", 0, 1, 3, 1}, T{"solve.nested", 0, 3, 3, 3},
                                  T{"solve.nested", 0, 3, 3, 6}, T{"solve.chunk", -1, 0, 0, 6}}));

  // The best structure rides on chunk events only where the loop holds it.
  for (bool save_memory : {false, true}) {
    SolveInput input = solve_input(single_recipe_model(4));
    input.options.enumeration_save_memory = save_memory;
    input.options.progress_include_best_structure = true;
    input.options.swap_loop_enabled = true;
    std::vector<Seen> const with_best = run(input);
    std::vector<std::string> stages;
    for (Seen const& s : with_best) stages.push_back(s.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"solve.chunk.started", "solve.chunk", "solve.swap.started",
                                                 "solve.swap.done"}));
    EXPECT_FALSE(with_best[0].best);
    EXPECT_EQ(with_best[1].best, save_memory);
  }
}

TEST(Solve, CancelBeforeAfterAndInsideAWindow) {
  struct Case {
    int true_at_call;
    std::vector<std::string> stages;
  };
  Case const cases[] = {
      {1, {}},
      {2, {"solve.chunk.started", "solve.chunk"}},
  };
  for (Case const& c : cases) {
    SolveInput input = solve_input(two_recipe_model());
    int calls = 0;
    input.options.cancel = [&] { return ++calls == c.true_at_call; };
    std::vector<std::string> stages;
    input.options.progress_callback = [&](SolveProgressEvent const& e) {
      if (e.stage != "solve.nested") stages.push_back(e.stage);
    };
    try {
      solve(input);
      ADD_FAILURE() << "not cancelled";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "solve cancelled");
    }
    EXPECT_EQ(calls, c.true_at_call);
    EXPECT_EQ(stages, c.stages);
  }

  // A window that runs long is interrupted from inside: the clock moves half
  // a second per read, so the walk passes its first second within a few
  // dozen leaves, and the hook answers true once asked inside ("solve.chunk"
  // would follow the window, the check after it).
  SolveInput input = solve_input(two_recipe_model());
  input.options.local_enumeration_limit = 12;
  int calls = 0;
  input.options.cancel = [&] { return ++calls > 1; };
  std::vector<std::string> stages;
  input.options.progress_callback = [&](SolveProgressEvent const& e) { stages.push_back(e.stage); };
  ScriptedClock clock;
  clock.step_per_read = 0.5L;
  EXPECT_THROW(
      {
        try {
          solve_steps::solve_with_clock(input, clock.bind());
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "solve cancelled");
          throw;
        }
      },
      std::runtime_error);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "solve.chunk.started");
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "solve.chunk"), 0);
}

TEST(Solve, RecipeWithoutCandidatesIsRefusedByName) {
  ReadyModel ready = two_recipe_model();
  ready.recipes[0].modifications = {{"Li", 1.0L, 3}, {"Al", 3.0L, 2}};  // five placed on a pool of four
  try {
    solve(solve_input(ready));
    FAIL() << "no error";
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("'Mg'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no candidates"), std::string::npos) << e.what();
  }
}

// A reported structure carries its own energy: pricing it alone agrees to
// rounding, far inside 1e-12 relative.
void expect_own_energy(StructureSnapshot const& snapshot) {
  if (snapshot.structure.sites.empty()) return;
  long double const alone = full_energy(snapshot.structure);
  EXPECT_LE(std::fabs(alone - snapshot.energy), 1e-12L * std::fabs(alone)) << snapshot.label;
}

// Static slices with the swap stage on: ranks beyond the 12 primary
// candidates enumerate nothing and report nothing, so the ranks together
// count the 72 configurations once, whatever their number.
TEST(Solve, StaticSlicesWithTheSwapStageCountEachConfigurationOnce) {
  ReadyModel const ready = two_recipe_model();
  for (int world : {1, 5, 12, 20}) {
    SCOPED_TRACE(world);
    std::vector<LocalReductionSummary> reductions;
    for (int rank = 0; rank < world; ++rank) {
      SolveInput input = solve_input(ready);
      input.options.swap_loop_enabled = true;
      input.options.enumeration_exhaust_all = true;
      input.runtime = {true, world, rank};
      SolveResult const result = solve(input);
      bool const empty = rank >= 12;
      EXPECT_EQ(result.energy_table.count, empty ? 0u : result.window_evaluation.local_count_total);
      EXPECT_EQ(result.global_count_total, result.energy_table.count);
      EXPECT_EQ(result.local_reduction.has_samples, !empty);
      EXPECT_EQ(result.best.structure.sites.empty(), empty);
      EXPECT_EQ(result.worst.structure.sites.empty(), empty);
      EXPECT_EQ(has_line(result.messages, "[SOLVE] swap_skipped_nothing_enumerated=true"), empty);
      expect_own_energy(result.best);
      expect_own_energy(result.worst);
      if (!empty) {
        EXPECT_LE(result.best.energy, result.worst.energy);
      }
      reductions.push_back(result.local_reduction);
    }
    solve_steps::GlobalReductionSummary const g = solve_steps::combine_local_reductions(reductions);
    EXPECT_EQ(g.global_energy_table.count, 72u);
    EXPECT_EQ(g.contributing_ranks, std::min(world, 12));
    EXPECT_EQ(g.missing_ranks, 0);
    EXPECT_FALSE(g.any_has_more);
  }
}

// Without recipes the host is the one configuration: rank 0 counts it, the
// other ranks of the world hold nothing.
TEST(Solve, ModelWithoutRecipesIsCountedOnceOverRanks) {
  ReadyModel ready = single_recipe_model(4);
  ready.recipes.clear();
  std::vector<LocalReductionSummary> reductions;
  for (int rank = 0; rank < 3; ++rank) {
    SolveInput input = solve_input(ready);
    input.options.swap_loop_enabled = true;
    input.runtime = {false, 3, rank};
    SolveResult const result = solve(input);
    EXPECT_EQ(result.global_count_total, rank == 0 ? 1u : 0u);
    expect_own_energy(result.best);
    expect_own_energy(result.worst);
    reductions.push_back(result.local_reduction);
  }
  EXPECT_EQ(solve_steps::combine_local_reductions(reductions).global_energy_table.count, 1u);
}

// Swap-loop starting sites given while the walk found nothing: the loop's
// structure is reported with its own energy but counted nowhere.
TEST(Solve, SwapFromGivenSitesOnAnEmptyWalkIsNotASample) {
  SolveInput input = solve_input(window_test::rock_salt_model({2, 1, 1}, 1));
  input.options.swap_loop_enabled = true;
  input.options.local_enumeration_offset = 1000000;
  input.options.swap_loop_seed_source = 3;
  input.options.swap_loop_starting_sites = window_test::shuffled_start(input.ready, 1);
  SolveResult const result = solve(input);
  EXPECT_EQ(result.energy_table.count, 0u);
  EXPECT_FALSE(result.local_reduction.has_samples);
  EXPECT_FALSE(result.local_reduction.local_best_structure_present);
  EXPECT_EQ(result.best.label.substr(result.best.label.size() - 11), "::swap_best");
  expect_own_energy(result.best);
  EXPECT_TRUE(result.worst.structure.sites.empty());
}

TEST(Solve, RankOutsideItsWorldIsRefused) {
  struct Case {
    int world_size;
    int rank;
    char const* error;
  };
  Case const cases[] = {
      {2, 2, "solve: runtime rank=2 is outside world_size=2 (ranks 0 to 1)"},
      {2, 5, "solve: runtime rank=5 is outside world_size=2 (ranks 0 to 1)"},
      {2, -1, "solve: runtime rank=-1 is outside world_size=2 (ranks 0 to 1)"},
      {0, 0, "solve: runtime world_size=0 must be 1 or more (rank=0)"},
      {-3, 0, "solve: runtime world_size=-3 must be 1 or more (rank=0)"},
  };
  for (Case const& c : cases) {
    SolveInput input = solve_input(two_recipe_model());
    input.runtime.world_size = c.world_size;
    input.runtime.rank = c.rank;
    try {
      solve(input);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A chop level that is not finite admits no distance (NaN) or every one:
// refused, where one of 0 or below still means the default 8.
TEST(Solve, ChopLevelThatIsNotFiniteIsRefused) {
  long double const inf = std::numeric_limits<long double>::infinity();
  struct Case {
    long double chop_level;
    char const* error;  // empty: priced as with chop level 8
  };
  Case const cases[] = {
      {std::numeric_limits<long double>::quiet_NaN(), "solve: the ready model's chop_level is not a finite number: nan"},
      {inf, "solve: the ready model's chop_level is not a finite number: inf"},
      {-inf, "solve: the ready model's chop_level is not a finite number: -inf"},
      {0.0L, ""},
      {-3.0L, ""},
  };
  SolveInput input = solve_input(two_recipe_model());
  long double const at_8 = solve(input).global_e_min;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.error);
    input.ready.chop_level = c.chop_level;
    try {
      SolveResult const result = solve(input);
      EXPECT_STREQ("", c.error);
      EXPECT_TRUE(same_bits(result.global_e_min, at_8));
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Solve, ChunkOptionsAreClampedInto32Bits) {
  // Two ranks without a scheduler: the chunk is resized but not scheduled.
  SolveInput input = solve_input(single_recipe_model(11));
  input.runtime.world_size = 2;
  input.options.mpi_dynamic_chunking = true;
  input.options.mpi_chunk_min = std::uint64_t{1} << 40;
  input.options.mpi_chunk_max = ~std::uint64_t{0};
  SolveResult const result = solve(input);
  EXPECT_EQ(result.local_enumeration_loop.processed_candidates, 55u);  // this rank's whole half
  EXPECT_TRUE(has_line(result.messages,
                       "[SOLVE] mpi_dynamic_chunking=true chunk_min=1099511627776 chunk_max=18446744073709551615 "
                       "heartbeat=16 (scheduler hook enabled)"));
}

}  // namespace
}  // namespace zel::solve_test
