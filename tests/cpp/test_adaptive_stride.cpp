#include "core/solve/adaptive_stride.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/solve/search_space.hpp"
#include "core/solve/solve.hpp"
#include "tests/cpp/test_solve_fixtures.hpp"

namespace zel::solve_test {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AdaptiveStride, StrideFitsTheSliceIntoTheRemainingTime) {
  struct Case {
    std::uint64_t available;
    long double remaining, cost;
    std::uint64_t stride;
  };
  Case const cases[] = {
      {1000000, 57.9L, 0.2L, 3454},   // q = 1e6 / 289.5 = 3454.23...
      {1000000, 0.0L, 0.2L, 1},       // no time left
      {1000000, -3.0L, 0.2L, 1},
      {0, 57.9L, 0.2L, 1},            // nothing to walk
      {100, 1000.0L, 0.2L, 1},        // everything fits
      {kMax, 1e-6L, 1e6L, kMax},      // beyond 2^64
      {kMax, 1.0L, 1.0L, kMax},       // q rounds to 2^64 in extended precision: saturate, never wrap
      {1000, 10.0L, 1e-13L, 1},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(solve_steps::compute_adaptive_stride(c.available, c.remaining, c.cost), c.stride)
        << c.available << " " << static_cast<double>(c.remaining);
  }
}

TEST(AdaptiveStride, CostModels) {
  ReadyModel ready = two_recipe_model();
  ready.recipes.insert(ready.recipes.begin(), recipe("Ca", 2.0L, 2, {{"Sr", 2.0L, 1}}));  // 2 candidates
  ready.recipes[0].random_pickup_trial = 3;
  SearchSpaceSummary summary = solve_steps::analyze_search_space(ready);
  summary.work_slice = solve_steps::analyze_work_slice(summary, ParallelRuntimeOptions{});
  ASSERT_EQ(summary.work_slice.primary_recipe_index, 2);  // O, 12 candidates; others: Ca (2, trial 3), Mg (6)

  solve_steps::WindowCost const plain = solve_steps::scale_window_cost(summary, 0.5L, false);
  EXPECT_EQ(plain.cost_model, "measured_window");
  EXPECT_EQ(plain.seconds, 0.5L);
  solve_steps::WindowCost const scaled = solve_steps::scale_window_cost(summary, 0.5L, true);
  EXPECT_EQ(scaled.cost_model, "legacy_secondary_scaled");
  EXPECT_EQ(scaled.seconds, 0.5L * 2 * 3 * 6);
  summary.work_slice.has_saturated_jobsize = true;
  solve_steps::WindowCost const fixed = solve_steps::scale_window_cost(summary, 0.5L, true);
  EXPECT_EQ(fixed.cost_model, "legacy_secondary_fixed10");
  EXPECT_EQ(fixed.seconds, 0.5L * 10 * 3 * 10);
}

// 990 candidates; the cancel hook is the only thing that moves the clock, one
// second per call, so every window costs two seconds: at step 9 the elapsed
// time is 20 s and the cost 2 s per window.
SolveInput scripted_budget_input(ScriptedClock& clock) {
  SolveInput input = solve_input(single_recipe_model(11, true));
  input.options.running_index_delta = -61;
  input.options.adaptive_stride_scale_secondary = false;
  input.options.enumeration_exhaust_all = true;
  input.options.cancel = [&clock] {
    clock.now_sec += 1.0L;
    return false;
  };
  return input;
}

TEST(AdaptiveStride, TimeBudgetLoopOnAScriptedClock) {
  ScriptedClock clock;
  SolveInput input = scripted_budget_input(clock);
  input.options.adaptive_stride_override_19 = 1;
  std::vector<SolveProgressEvent> events;
  input.options.progress_callback = [&](SolveProgressEvent const& e) { events.push_back(e); };
  SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());

  // Step 9: remaining 41 s, q = 990 / 20.5 = 48.3. Step 19: elapsed 40 s,
  // remaining 21 s, q = 990 / 10.5 = 94.3, replaced by the override 1. The
  // walk then goes on from offset 57 + 9 * 48 + 1 = 490 in windows of 32 until
  // the 31st window ends at 62 s.
  std::vector<std::string> const want{
      "[SOLVE] legacy_adaptive_running_index=true target_sec=61.000000",
      "[SOLVE] adaptive_running_index_update monitoring=9 stride=48 elapsed_sec=20.000000 target_sec=61.000000 "
      "cost_model=measured_window",
      "[SOLVE] adaptive_running_index_update monitoring=19 stride=1 elapsed_sec=40.000000 target_sec=61.000000 "
      "cost_model=measured_window",
      "[SOLVE] adaptive_running_index_override monitoring=19 local_stride=94 override_stride=1",
      "[SOLVE] adaptive_time_budget_reached elapsed_sec=62.000000 target_sec=61.000000",
  };
  EXPECT_EQ(lines_starting(result.messages, "[SOLVE] adaptive_"), std::vector<std::string>(want.begin() + 1, want.end()));
  EXPECT_EQ(lines_starting(result.messages, "[SOLVE] legacy_"), std::vector<std::string>{want[0]});
  LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
  EXPECT_EQ(loop.processed_chunks, 31);
  EXPECT_EQ(loop.processed_candidates, 20u + 11u * 32u);
  EXPECT_EQ(loop.next_offset, 842u);
  EXPECT_TRUE(loop.has_more);
  EXPECT_EQ(result.search_space.primary_slice_window.candidates.size(), 1u);  // the first monitoring window

  // Monitoring windows report nothing; the two stride decisions and the
  // eleven full windows do.
  ASSERT_EQ(events.size(), 2u + 22u);
  EXPECT_EQ(events[0].stage, "solve.adaptive_stride");
  EXPECT_EQ(events[0].monitoring_index, 9);
  EXPECT_EQ(events[0].adaptive_stride, 48u);
  EXPECT_EQ(events[0].active_stride, 48u);
  EXPECT_EQ(events[0].available_count, 990u);
  EXPECT_EQ(events[1].monitoring_index, 19);
  EXPECT_EQ(events[1].adaptive_stride, 1u);
  EXPECT_EQ(events[2].stage, "solve.chunk.started");
  EXPECT_EQ(events[2].active_stride, 1u);
  EXPECT_EQ(events[2].elapsed_sec, 41.0L);
  EXPECT_EQ(events.back().stage, "solve.chunk");
}

TEST(AdaptiveStride, SyncHookAndSwapDisabling) {
  {
    // A hook answering 0 means stride 1 on every rank.
    ScriptedClock clock;
    SolveInput input = scripted_budget_input(clock);
    std::vector<int> asked;
    input.options.adaptive_stride_sync = [&](int m, std::uint64_t, bool, std::uint64_t) {
      asked.push_back(m);
      return StrideAgreement{};
    };
    SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());
    EXPECT_EQ(asked, (std::vector<int>{9, 19}));
    EXPECT_EQ(lines_starting(result.messages, "[SOLVE] adaptive_running_index_sync"),
              (std::vector<std::string>{
                  "[SOLVE] adaptive_running_index_sync monitoring=9 local_stride=48 synced_stride=1",
                  "[SOLVE] adaptive_running_index_sync monitoring=19 local_stride=94 synced_stride=1"}));
    EXPECT_EQ(result.local_enumeration_loop.next_offset, 372u);  // from offset 10, all at stride 1
  }
  struct Case {
    std::uint64_t override_9, override_19;
    bool disabled;
  };
  for (Case const c : {Case{0, 1, true}, Case{1, 0, false}}) {
    ScriptedClock clock;
    SolveInput input = scripted_budget_input(clock);
    input.runtime.world_size = 2;
    input.options.swap_loop_enabled = true;
    input.options.adaptive_stride_override_9 = c.override_9;
    input.options.adaptive_stride_override_19 = c.override_19;
    SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());
    EXPECT_EQ(has_line(result.messages, "[SOLVE] swap_disabled_by_adaptive_stride=true"), c.disabled);
    EXPECT_EQ(lines_starting(result.messages, "[SOLVE] swap_loop_enabled=true").size(), c.disabled ? 0u : 1u);
  }
}

TEST(AdaptiveStride, HugeStrideStepsSaturateInsteadOfWrapping) {
  // Offset 9 plus a stride of 2^64 - 1 wraps to 8 in plain arithmetic, which
  // would walk the slice again; saturated it lies past the end.
  ScriptedClock clock;
  SolveInput input = scripted_budget_input(clock);
  input.options.adaptive_stride_override_9 = kMax;
  SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());
  EXPECT_EQ(result.local_enumeration_loop.processed_chunks, 10);
  EXPECT_EQ(result.local_enumeration_loop.next_offset, 990u);
  EXPECT_FALSE(result.local_enumeration_loop.has_more);
}

TEST(AdaptiveStride, SlicesEndingDuringMonitoringAndTheNestedBudget) {
  // Six primary candidates (Mg; O is cut to 4): the walk ends during
  // monitoring, nothing is measured.
  SolveInput tiny = solve_input(two_recipe_model());
  tiny.ready.recipes[1].modifications = {{"F", -1.0L, 1}};
  tiny.options.running_index_delta = -60;
  SolveResult const ended = solve(tiny);
  EXPECT_EQ(ended.search_space.work_slice.primary_recipe_index, 0);
  EXPECT_EQ(ended.local_enumeration_loop.processed_chunks, 6);
  EXPECT_FALSE(ended.local_enumeration_loop.has_more);
  EXPECT_TRUE(lines_starting(ended.messages, "[SOLVE] adaptive_running_index_update").empty());
  EXPECT_EQ(ended.energy_table.count, 6u * 4u);

  // A second per clock read: the nested walk of the first window (one primary
  // candidate over six others) passes 5 s and stops there.
  ScriptedClock clock;
  clock.step_per_read = 1.0L;
  SolveInput nested = solve_input(two_recipe_model());
  nested.options.running_index_delta = -5;
  SolveResult const stopped = solve_steps::solve_with_clock(nested, clock.bind());
  EXPECT_TRUE(has_line(stopped.messages, "[SOLVE] adaptive_time_budget_reached_in_nested=true"));
  EXPECT_EQ(stopped.local_enumeration_loop.processed_chunks, 1);
  EXPECT_LT(stopped.energy_table.count, 6u);
  EXPECT_EQ(lines_starting(stopped.messages, "[SOLVE] adaptive_time_budget_reached elapsed_sec=").size(), 1u);
}

// 68 zero-charge sites of which 34 change label: binomial(68, 34), about
// 2.8e19 candidates, does not fit in 63 bits.
ReadyModel saturated_model() {
  ReadyModel ready;
  ready.lattice.a = {10.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 10.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 6.0L};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      for (int k = 0; k < 3 && ready.atoms.size() < 68; ++k) {
        ready.atoms.push_back({"A", 0.0L, i / 5.0L, j / 5.0L, k / 3.0L});
      }
    }
  }
  ready.recipes.push_back(recipe("A", 0.0L, 68, {{"B", 0.0L, 34}}));
  return ready;
}

TEST(AdaptiveStride, SaturatedCountRunsTheLegacyBudget) {
  SolveInput input = solve_input(saturated_model());
  ScriptedClock clock;  // frozen: every measured cost is the 1e-13 s floor
  SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());
  EXPECT_TRUE(result.search_space.work_slice.has_saturated_jobsize);
  EXPECT_TRUE(has_line(result.messages, "[SOLVE] legacy_adaptive_running_index=true target_sec=3600.000000"));
  EXPECT_TRUE(has_line(result.messages,
                       "[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 initial_stride=1"));
  std::vector<std::string> const updates = lines_starting(result.messages, "[SOLVE] adaptive_running_index_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[0].find(" cost_model=legacy_secondary_fixed10"), std::string::npos);
  EXPECT_EQ(result.local_enumeration_loop.processed_chunks, 21);  // 20 monitoring windows, then one of 32
  EXPECT_EQ(result.local_enumeration_loop.processed_candidates, 52u);
}

// Every clock read is a tenth of a second later, so each call of a 3 s budget
// cuts a window inside a primary candidate. A driver feeding next_offset back
// covers the 72 configurations exactly once, with the exhaustive extremes.
TEST(AdaptiveStride, WindowsCutByTheBudgetResumeWithoutGaps) {
  SolveInput whole = solve_input(two_recipe_model());  // 12 primary candidates x 6
  whole.options.enumeration_exhaust_all = true;
  whole.options.enumeration_save_memory = true;
  SolveResult const reference = solve(whole);
  ASSERT_EQ(reference.energy_table.count, 72u);

  SolveInput input = whole;
  input.options.running_index_delta = -3;
  input.options.adaptive_stride_override_9 = 1;  // no sampling: every candidate is walked
  input.options.adaptive_stride_override_19 = 1;
  std::uint64_t count = 0;
  long double lowest = std::numeric_limits<long double>::infinity();
  long double highest = -lowest;
  int calls = 0;
  int cut = 0;
  bool has_more = true;
  while (has_more && calls < 100) {
    ScriptedClock clock;
    clock.step_per_read = 0.1L;
    SolveResult const result = solve_steps::solve_with_clock(input, clock.bind());
    ++calls;
    LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
    if (has_line(result.messages, "[SOLVE] adaptive_time_budget_reached_in_nested=true")) {
      ++cut;
      EXPECT_TRUE(loop.has_more);
      EXPECT_TRUE(result.local_reduction.has_more);
      EXPECT_EQ(result.local_reduction.next_offset, loop.next_offset);
    }
    // What a call reports covers exactly the candidates before next_offset.
    EXPECT_EQ(result.energy_table.count, 6u * (loop.next_offset - input.options.local_enumeration_offset));
    EXPECT_EQ(loop.processed_candidates, result.energy_table.count);
    if (result.energy_table.count != 0) {
      lowest = std::min(lowest, result.energy_table.min_e);
      highest = std::max(highest, result.energy_table.max_e);
    }
    count += result.energy_table.count;
    input.options.local_enumeration_offset = loop.next_offset;
    has_more = loop.has_more;
  }
  EXPECT_GT(cut, 1);
  EXPECT_EQ(count, 72u);
  // Each call prices incrementally from its own first candidate, so the last
  // bits of an energy follow where its call began: ~1e-18 relative per
  // update over a few dozen updates, far below 1e-15.
  EXPECT_NEAR(lowest, reference.energy_table.min_e, 1e-15L * std::fabs(reference.energy_table.min_e));
  EXPECT_NEAR(highest, reference.energy_table.max_e, 1e-15L * std::fabs(reference.energy_table.max_e));
}

}  // namespace
}  // namespace zel::solve_test
