// Several ranks of one run simulated by threads of one process, their hooks
// joined by an in-process exchange that behaves like an allgather followed
// by a broadcast from rank 0, and that fails (instead of hanging) when the
// ranks' call sequences differ.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/solve/adaptive_stride.hpp"
#include "core/solve/reductions.hpp"
#include "core/solve/solve.hpp"
#include "tests/cpp/long_double_near.hpp"
#include "tests/cpp/test_solve_fixtures.hpp"

namespace zel::solve_test {
namespace {

using test_compare::near_ld;

struct Call {
  std::string kind;  // "chunk" or "stride"
  int monitoring = -1;
  std::uint64_t offset = 0;
  int limit = 0;
  bool has_more = false;
  std::uint64_t available = 0;
  std::uint64_t stride = 0;
  bool stopping = false;
  std::uint64_t fingerprint = 0;
};

std::vector<RankFingerprint> fingerprints_of(std::vector<Call> const& calls) {
  std::vector<RankFingerprint> out;
  for (std::size_t i = 0; i < calls.size(); ++i) out.push_back({static_cast<int>(i), calls[i].fingerprint});
  return out;
}

std::vector<int> stopping_ranks(std::vector<Call> const& calls) {
  std::vector<int> ranks;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].stopping) ranks.push_back(static_cast<int>(i));
  }
  return ranks;
}

class InProcessExchange {
 public:
  explicit InProcessExchange(int world_size) : world_size_(world_size), pending_(world_size) {}

  // Every rank's call of this round, in rank order, once all have arrived.
  std::vector<Call> gather(int rank, Call const& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (departed_ > 0) fail_locked("rank " + std::to_string(rank) + " exchanges after another rank left");
    throw_if_failed();
    pending_[static_cast<std::size_t>(rank)] = call;
    std::uint64_t const round = round_;
    if (++arrived_ == world_size_) {
      for (Call const& other : pending_) {
        if (other.kind != pending_[0].kind || other.monitoring != pending_[0].monitoring) {
          fail_locked("mismatched collectives in round " + std::to_string(round));
        }
      }
      gathered_ = pending_;
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
    } else if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return round_ != round || failed_; })) {
      fail_locked("exchange timed out");
    }
    throw_if_failed();
    return gathered_;
  }

  void depart() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++departed_;
    if (arrived_ > 0) fail_locked("a rank left while others exchange");
  }

 private:
  void fail_locked(std::string const& why) {
    if (!failed_) failure_ = why;
    failed_ = true;
    changed_.notify_all();
    throw std::runtime_error(failure_);
  }
  void throw_if_failed() const {
    if (failed_) throw std::runtime_error(failure_);
  }

  int const world_size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> pending_;
  std::vector<Call> gathered_;
  int arrived_ = 0;
  int departed_ = 0;
  std::uint64_t round_ = 0;
  bool failed_ = false;
  std::string failure_;
};

// Rank 0's scheduler over the gathered requests, computed alike on every rank
// from the same gathered list (as the broadcast would deliver it); it starts
// at rank 0's offset of the first exchange.
std::vector<DynamicChunkAssignment> schedule(std::vector<Call> const& requests, std::optional<std::uint64_t>& counter) {
  std::uint64_t const available = requests[0].available;
  if (!counter) counter = std::min(requests[0].offset, available);
  std::uint64_t& next = *counter;
  std::vector<DynamicChunkAssignment> out(requests.size());
  bool any = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (next < available && requests[i].has_more) {
      std::uint64_t const want = static_cast<std::uint64_t>(std::max(requests[i].limit, 1));
      std::uint64_t const c = std::min(want, available - next);
      out[i] = {next, static_cast<int>(c), true, false, {}, {}};
      next += c;
      any = true;
    } else {
      out[i] = {next, 0, false, false, {}, {}};
    }
  }
  // A round that serves nobody ends the walk where some rank that wants no
  // more work left its work unpriced, if that comes before the counter.
  std::uint64_t resume = next;
  for (Call const& request : requests) {
    if (!request.has_more) resume = std::min(resume, request.offset);
  }
  for (auto& a : out) {
    if (!any) a.offset = resume;
    a.any_assigned = any;
    a.stopped_ranks = stopping_ranks(requests);
    a.fingerprints = fingerprints_of(requests);
  }
  return out;
}

struct RankRun {
  std::vector<SolveResult> results;
  std::vector<std::string> errors;
  std::vector<int> chunk_calls;
  std::vector<int> stride_calls;
};

struct RankSetup {
  int world_size = 2;
  bool schedule = false;
  bool stride_sync = false;
  // Seconds the rank's scripted clock moves per cancel poll; empty: steady clock.
  std::vector<long double> clock_steps;
  int failing_rank = -1;  // its cancel check throws "interrupted" at call number fail_at
  int fail_at = 0;
};

// How ranks differ beyond their runtime.
struct RankVariation {
  std::function<void(int, SolveInput&)> adjust;  // changes a rank's input before it solves
  int unread_rank = -1;  // this rank's input "failed to read": it only joins the first exchange as stopped
};

RankRun run_ranks(SolveInput const& base, RankSetup const& setup, RankVariation const& variation = {}) {
  int const world = setup.world_size;
  InProcessExchange exchange(world);
  RankRun run;
  run.results.resize(static_cast<std::size_t>(world));
  run.errors.resize(static_cast<std::size_t>(world));
  run.chunk_calls.assign(static_cast<std::size_t>(world), 0);
  run.stride_calls.assign(static_cast<std::size_t>(world), 0);
  std::vector<ScriptedClock> clocks(static_cast<std::size_t>(world));
  std::vector<std::thread> threads;
  for (int rank = 0; rank < world; ++rank) {
    threads.emplace_back([&, rank] {
      auto const r = static_cast<std::size_t>(rank);
      SolveInput input = base;
      input.runtime = {true, world, rank};
      auto counter = std::make_shared<std::optional<std::uint64_t>>();
      if (setup.schedule) {
        input.options.mpi_dynamic_chunking = true;
        input.options.dynamic_chunk_sync = [&, rank, r, counter](std::uint64_t offset, int limit, bool has_more,
                                                                 std::uint64_t available, bool stopping,
                                                                 std::uint64_t fingerprint) {
          ++run.chunk_calls[r];
          std::vector<Call> const all =
              exchange.gather(rank, {"chunk", -1, offset, limit, has_more, available, 0, stopping, fingerprint});
          return schedule(all, *counter)[r];
        };
      }
      if (setup.stride_sync) {
        input.options.adaptive_stride_sync = [&, rank, r](int m, std::uint64_t stride, bool stopping,
                                                          std::uint64_t fingerprint) {
          ++run.stride_calls[r];
          std::vector<Call> const all =
              exchange.gather(rank, {"stride", m, 0, 0, false, 0, stride, stopping, fingerprint});
          return StrideAgreement{all[0].stride, stopping_ranks(all), fingerprints_of(all)};
        };
      }
      if (rank == setup.failing_rank) {
        auto calls = std::make_shared<int>(0);
        input.options.cancel = [calls, n = setup.fail_at] {
          if (++*calls == n) throw std::runtime_error("interrupted");
          return false;
        };
      }
      if (variation.adjust) variation.adjust(rank, input);
      try {
        if (rank == variation.unread_rank) {
          solve_steps::join_first_exchange_as_stopped(input);
          run.errors[r] = "unread";
        } else if (setup.clock_steps.empty()) {
          run.results[r] = solve(input);
        } else {
          ScriptedClock& clock = clocks[r];
          long double const step = setup.clock_steps[r];
          input.options.cancel = [&clock, step] {
            clock.now_sec += step;
            return false;
          };
          run.results[r] = solve_steps::solve_with_clock(input, clock.bind());
        }
      } catch (std::exception const& e) {
        run.errors[r] = e.what();
      }
      exchange.depart();
    });
  }
  for (auto& t : threads) t.join();
  return run;
}

void expect_clean(RankRun const& run) {
  for (std::size_t r = 0; r < run.errors.size(); ++r) EXPECT_EQ(run.errors[r], "") << "rank " << r;
  for (std::size_t r = 1; r < run.chunk_calls.size(); ++r) {
    EXPECT_EQ(run.chunk_calls[r], run.chunk_calls[0]);
    EXPECT_EQ(run.stride_calls[r], run.stride_calls[0]);
  }
}

// Energies per primary candidate index over all ranks' entries.
std::map<std::uint64_t, int> entries_per_candidate(RankRun const& run) {
  std::map<std::uint64_t, int> seen;
  for (SolveResult const& result : run.results) {
    for (auto const& entry : result.window_evaluation.entries) ++seen[entry.candidate_index];
  }
  return seen;
}

constexpr long double kEnergyTol = 1e-9L;  // cache rounding, as in the single-rank tests

TEST(SolveRanks, FixedStrideRanksTogetherEqualOneRank) {
  SolveInput base = solve_input(two_recipe_model());
  base.options.enumeration_exhaust_all = true;
  base.options.local_enumeration_limit = 3;
  base.options.mpi_chunk_min = 2;
  SolveResult const single = solve(base);
  ASSERT_EQ(single.energy_table.count, 72u);

  struct Case {
    int world;
    bool schedule;
    int max_chunks;
    bool exhaust_all;
    std::uint64_t energies;
  };
  // 12 primary candidates in chunks of 3: with four ranks one exchange
  // serves everyone, with three the second exchange serves rank 0 only.
  Case const cases[] = {
      {5, false, 1, true, 72}, {2, true, 1, true, 72},  {3, true, 1, true, 72},
      {4, true, 1, true, 72},  {3, true, 1, false, 54}, {3, true, 2, false, 72},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.world) + (c.schedule ? " scheduled" : " sliced") + " max_chunks " +
                 std::to_string(c.max_chunks));
    SolveInput input = base;
    input.options.local_enumeration_max_chunks = c.max_chunks;
    input.options.enumeration_exhaust_all = c.exhaust_all;
    RankRun const run = run_ranks(input, {c.world, c.schedule, false, {}});
    expect_clean(run);
    EnergyStats combined;
    for (SolveResult const& result : run.results) {
      EnergyStats const& t = result.energy_table;
      if (t.count == 0) continue;
      if (combined.count == 0) {
        combined = t;
        continue;
      }
      combined.min_e = std::min(combined.min_e, t.min_e);
      combined.max_e = std::max(combined.max_e, t.max_e);
      combined.count += t.count;
      combined.sum_e += t.sum_e;
    }
    EXPECT_EQ(combined.count, c.energies);
    std::map<std::uint64_t, int> const seen = entries_per_candidate(run);
    EXPECT_EQ(seen.size(), c.energies / 6);
    for (auto const& [index, n] : seen) EXPECT_EQ(n, 6) << "candidate " << index;  // each exactly once
    if (c.energies == 72) {
      EXPECT_PRED_FORMAT3(near_ld, combined.min_e, single.energy_table.min_e, kEnergyTol);
      EXPECT_PRED_FORMAT3(near_ld, combined.max_e, single.energy_table.max_e, kEnergyTol);
      EXPECT_PRED_FORMAT3(near_ld, combined.sum_e, single.energy_table.sum_e, kEnergyTol);
    }
    if (c.schedule) {
      // One exchange per served window of the busiest rank, and one in which
      // nobody was served.
      int windows = 0;
      for (SolveResult const& result : run.results) {
        windows = std::max(windows, result.local_enumeration_loop.processed_chunks);
      }
      EXPECT_EQ(run.chunk_calls[0], windows + 1);
    }
  }
}

TEST(SolveRanks, TimeBudgetRanksStoppingAtDifferentTimesFinishTogether) {
  // 990 candidates; rank r's clock runs 1 + 2r seconds per cancel poll, so
  // with a 61 s budget rank 0 measures at steps 9 and 19, rank 1 only at 9,
  // ranks 2 and 3 run out of time during monitoring.
  SolveInput base = solve_input(single_recipe_model(11, true));
  base.options.running_index_delta = -61;
  base.options.enumeration_exhaust_all = true;
  base.options.local_enumeration_limit = 4;
  base.options.mpi_chunk_min = 1;
  for (int world : {2, 3, 4}) {
    for (bool schedule : {false, true}) {
      SCOPED_TRACE(std::to_string(world) + (schedule ? " scheduled" : " sliced"));
      std::vector<long double> steps;
      for (int r = 0; r < world; ++r) steps.push_back(1.0L + 2.0L * r);
      RankRun const run = run_ranks(base, {world, schedule, true, steps});
      expect_clean(run);
      EXPECT_EQ(run.stride_calls[0], 2);
      std::uint64_t total = 0;
      for (std::size_t r = 0; r < run.results.size(); ++r) {
        SolveResult const& result = run.results[r];
        total += result.energy_table.count;
        // The slow ranks run out of time before they can plan a stride.
        if (r >= 2) {
          EXPECT_EQ(lines_starting(result.messages, "[SOLVE] adaptive_time_budget_reached elapsed_sec=").size(), 1u);
          EXPECT_TRUE(lines_starting(result.messages, "[SOLVE] adaptive_running_index_update").empty());
        }
      }
      EXPECT_GT(total, 0u);
      // Every rank that measured at step 9 uses rank 0's stride.
      auto synced_stride = [](SolveResult const& result) {
        std::vector<std::string> const lines = lines_starting(result.messages, "[SOLVE] adaptive_running_index_sync");
        return lines.empty() ? std::string() : lines[0].substr(lines[0].find(" synced_stride="));
      };
      std::string const rank0 = synced_stride(run.results[0]);
      EXPECT_NE(rank0, "");
      for (SolveResult const& result : run.results) {
        if (!synced_stride(result).empty()) {
          EXPECT_EQ(synced_stride(result), rank0);
        }
      }
    }
  }
}

TEST(SolveRanks, StrideSyncsOfRanksWhoseSliceEndsDuringMonitoring) {
  // 110 candidates over 12 ranks: ranks 0 and 1 hold 10 and reach step 9 on
  // their last candidate, the others hold 9 and never measure.
  SolveInput base = solve_input(single_recipe_model(11));
  base.options.running_index_delta = -600;
  RankRun const run = run_ranks(base, {12, false, true, {}});
  expect_clean(run);
  EXPECT_EQ(run.stride_calls[0], 2);
  std::uint64_t total = 0;
  for (SolveResult const& result : run.results) total += result.energy_table.count;
  EXPECT_EQ(total, 110u);
  EXPECT_EQ(lines_starting(run.results[0].messages, "[SOLVE] adaptive_running_index_sync").size(), 1u);
  EXPECT_TRUE(lines_starting(run.results[2].messages, "[SOLVE] adaptive_running_index_sync").empty());
}

// 110 candidates of one recipe walked whole in windows (and chunks) of 4.
SolveInput windows_of_four() {
  SolveInput input = solve_input(single_recipe_model(11));
  input.options.enumeration_exhaust_all = true;
  input.options.local_enumeration_limit = 4;
  input.options.mpi_chunk_min = 4;
  input.options.mpi_chunk_max = 4;
  return input;
}

TEST(SolveRanks, AStoppingRankStopsEveryRankInItsNextExchange) {
  // 110 candidates in windows of 4 over three ranks; each window pass asks
  // the cancel check twice, so call n falls into window (n - 1) / 2.
  SolveInput const base = windows_of_four();
  struct Case {
    char const* name;
    bool schedule;
    bool budget;
    int failing;
    int fail_at;
    bool others_fail;
  };
  Case const cases[] = {
      {"scheduled, first window", true, false, 1, 1, true},
      {"scheduled, later window", true, false, 0, 6, true},
      {"scheduled budget, before the stride exchange of step 9", true, true, 2, 19, true},
      {"scheduled budget, after monitoring", true, true, 1, 45, true},
      {"stride agreement, before step 9", false, true, 0, 5, true},
      {"stride agreement, between steps 9 and 19", false, true, 2, 25, true},
      // No exchange is left after step 19: the others finish their slices.
      {"stride agreement, after step 19", false, true, 1, 45, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SolveInput input = base;
    if (c.budget) input.options.running_index_delta = -600;
    RankSetup setup{3, c.schedule, c.budget, {}, c.failing, c.fail_at};
    RankRun const run = run_ranks(input, setup);
    std::string const named = "solve stopped: rank " + std::to_string(c.failing) + " was interrupted or failed";
    for (int r = 0; r < 3; ++r) {
      std::string const expected = r == c.failing ? "interrupted" : (c.others_fail ? named : "");
      EXPECT_EQ(run.errors[static_cast<std::size_t>(r)], expected) << "rank " << r;
    }
  }
}

TEST(SolveRanks, ARankInterruptedOnItsWayToAPeersStopStillTellsTheOthers) {
  // Rank 1 hears mid-window that another rank stops, and its hook raises its
  // own interrupt as it goes to meet them: that is its error, and it still
  // tells the others, who would otherwise wait for it.
  SolveInput const base = windows_of_four();
  RankVariation variation;
  variation.adjust = [](int rank, SolveInput& input) {
    if (rank != 1) return;
    auto step = std::make_shared<int>(0);  // cancel calls, then -1 once the peer's stop was raised
    input.options.cancel = [step] {
      if (*step >= 0 && ++*step == 3) {
        *step = -1;
        throw PeerStopPending();
      }
      return false;
    };
    input.options.dynamic_chunk_sync = [step, sync = input.options.dynamic_chunk_sync](auto... args) {
      if (*step == -1) {
        *step = -2;
        throw std::runtime_error("interrupted");
      }
      return sync(args...);
    };
  };
  RankRun const run = run_ranks(base, {3, true, false, {}, -1, 0}, variation);
  EXPECT_EQ(run.errors[1], "interrupted");
  for (std::size_t r : {0U, 2U}) EXPECT_EQ(run.errors[r], "solve stopped: rank 1 was interrupted or failed");
}

TEST(SolveRanks, RanksGivenDifferentSearchesFailTogetherInTheFirstExchange) {
  SolveInput base = solve_input(single_recipe_model(11));
  base.options.enumeration_exhaust_all = true;
  base.options.local_enumeration_limit = 4;
  base.options.mpi_chunk_min = 4;
  struct Case {
    char const* name;
    bool schedule;
    std::function<void(SolveInput&)> change;
  };
  Case const cases[] = {
      {"another model, scheduled", true, [](SolveInput& in) { in.ready.atoms[0].oxidation += 1.0L; }},
      {"another recipe count, stride agreement", false, [](SolveInput& in) { in.ready.recipes[0].random_pickup -= 1; }},
      {"another stride, scheduled", true, [](SolveInput& in) { in.options.local_enumeration_stride = 2; }},
      {"another swap stage, stride agreement", false, [](SolveInput& in) { in.options.max_swap = 0; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SolveInput input = base;
    if (!c.schedule) input.options.running_index_delta = -600;
    RankVariation variation;
    variation.adjust = [&c](int rank, SolveInput& in) {
      if (rank == 2) c.change(in);
    };
    RankRun const run = run_ranks(input, {3, c.schedule, !c.schedule, {}, -1, 0}, variation);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(run.errors[static_cast<std::size_t>(r)],
                "solve stopped: rank 2 was given a different model or search options than ranks 0, 1")
          << "rank " << r;
    }
    EXPECT_EQ(run.chunk_calls[0] + run.stride_calls[0], 1);  // the first exchange
  }
  // Options that ranks may choose for themselves change nothing.
  RankVariation same;
  same.adjust = [](int rank, SolveInput& in) {
    in.options.local_enumeration_limit = 2 + rank;
    in.options.enumeration_save_memory = rank == 1;
    in.ready.output_prefix = "rank" + std::to_string(rank);
  };
  expect_clean(run_ranks(base, {3, true, false, {}, -1, 0}, same));
}

TEST(SolveRanks, ARankWhoseInputFailedStopsTheOthersInTheirFirstExchange) {
  SolveInput base = solve_input(single_recipe_model(11));
  base.options.enumeration_exhaust_all = true;
  for (bool schedule : {true, false}) {
    SCOPED_TRACE(schedule ? "scheduled" : "stride agreement");
    SolveInput input = base;
    if (!schedule) input.options.running_index_delta = -600;
    RankVariation variation;
    variation.unread_rank = 1;
    RankRun const run = run_ranks(input, {3, schedule, !schedule, {}, -1, 0}, variation);
    EXPECT_EQ(run.errors[0], "solve stopped: rank 1 was interrupted or failed");
    EXPECT_EQ(run.errors[2], "solve stopped: rank 1 was interrupted or failed");
  }
}

TEST(SolveRanks, ScheduledRanksPlanTheirStrideFromTheirShare) {
  // 990 candidates, every rank's clock 0.25 s per cancel poll: each rank
  // reaches monitoring step 9 at 5 s and step 19 at 10 s of a 61 s budget,
  // having measured 0.5 s per window. A rank that planned for the whole slice
  // would take stride 990 * 0.5 / 56 = 8 at step 9 whatever the world size.
  SolveInput base = solve_input(single_recipe_model(11, true));
  base.options.running_index_delta = -61;
  base.options.enumeration_exhaust_all = true;
  base.options.local_enumeration_limit = 4;
  base.options.mpi_chunk_min = 1;
  base.options.adaptive_stride_scale_secondary = false;
  for (int world : {2, 3, 4}) {
    SCOPED_TRACE(std::to_string(world) + " ranks");
    auto const share = static_cast<std::uint64_t>((990 + world - 1) / world);
    std::string const expected[] = {
        "[SOLVE] adaptive_running_index_update monitoring=9 stride=" +
            std::to_string(solve_steps::compute_adaptive_stride(share, 56.0L, 0.5L)),
        "[SOLVE] adaptive_running_index_update monitoring=19 stride=" +
            std::to_string(solve_steps::compute_adaptive_stride(share, 51.0L, 0.5L))};
    RankRun const run = run_ranks(base, {world, true, false, std::vector<long double>(static_cast<std::size_t>(world), 0.25L), -1, 0});
    expect_clean(run);
    for (SolveResult const& result : run.results) {
      std::vector<std::string> const updates = lines_starting(result.messages, "[SOLVE] adaptive_running_index_update");
      ASSERT_EQ(updates.size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(updates[i].substr(0, expected[i].size() + 1), expected[i] + " ");
    }
  }
}

TEST(SolveRanks, ScheduledWalkWithABudgetPerCallCountsEachConfigurationOnce) {
  // 110 primary candidates (F and N on 11 O sites) times 11 (one Be on 11
  // Mg sites), every stride forced to 1 so that the walk prices everything.
  // Rank r's clock runs 1 + 2r seconds per cancel poll, two polls a window,
  // so with a 61 s budget per call rank 2 is the first out of time, with a
  // window taken but not priced, while the others price windows beyond it.
  // Every call resumes where rank 2 stopped; what lies beyond is counted by
  // the call that resumes there.
  ReadyModel ready = single_recipe_model(11);
  ready.recipes.push_back(recipe("Mg", 2.0L, 11, {{"Be", 2.0L, 1}}));
  SolveInput base = solve_input(ready);
  base.options.enumeration_exhaust_all = true;
  base.options.enumeration_save_memory = true;
  SolveResult const single = solve(base);
  ASSERT_EQ(single.energy_table.count, 1210u);
  base.options.running_index_delta = -61;
  base.options.local_enumeration_limit = 4;
  base.options.mpi_chunk_min = 1;
  base.options.adaptive_stride_override_9 = 1;
  base.options.adaptive_stride_override_19 = 1;
  for (bool save_memory : {false, true}) {
    SCOPED_TRACE(save_memory ? "without entries" : "with entries");
    base.options.enumeration_save_memory = save_memory;
    std::vector<LocalReductionSummary> reductions;
    std::map<std::uint64_t, int> seen;
    int handed_on = 0;  // calls that left windows to the next call
    std::uint64_t offset = 0;
    int calls = 0;
    bool more = true;
    while (more && calls < 50) {
      ++calls;
      base.options.local_enumeration_offset = offset;
      RankRun const run = run_ranks(base, {3, true, true, {1.0L, 3.0L, 5.0L}});
      expect_clean(run);
      std::vector<LocalReductionSummary> call;
      for (SolveResult const& result : run.results) {
        call.push_back(result.local_reduction);
        if (!lines_starting(result.messages, "[SOLVE] scheduled_windows_left_to_next_call=").empty()) ++handed_on;
        // What a rank keeps is exactly what its kept windows priced.
        LocalReductionSummary const& mine = result.local_reduction;
        EXPECT_EQ(mine.local_energy_table.count, mine.processed_candidates);
        if (!mine.has_samples) continue;
        EXPECT_EQ(mine.local_energy_table.min_e, mine.local_e_min);
        EXPECT_EQ(mine.local_energy_table.max_e, mine.local_e_max);
        EXPECT_EQ(result.best.energy, mine.local_e_min);
        EXPECT_PRED_FORMAT3(near_ld, full_energy(result.best.structure), mine.local_e_min, kEnergyTol);
        EXPECT_PRED_FORMAT3(near_ld, full_energy(result.worst.structure), mine.local_e_max, kEnergyTol);
        if (!save_memory) {
          EXPECT_EQ(result.window_evaluation.entries.size(), mine.processed_candidates);
          long double low = result.window_evaluation.entries.front().energy;
          for (auto const& entry : result.window_evaluation.entries) low = std::min(low, entry.energy);
          EXPECT_EQ(low, mine.local_e_min);
        }
      }
      for (auto const& [index, n] : entries_per_candidate(run)) seen[index] += n;
      offset = call[0].next_offset;
      more = solve_steps::combine_local_reductions(call).any_has_more;
      reductions.insert(reductions.end(), call.begin(), call.end());
    }
    EXPECT_FALSE(more);
    EXPECT_GT(calls, 2);
    EXPECT_GT(handed_on, 0);
    solve_steps::GlobalReductionSummary const g = solve_steps::combine_local_reductions(reductions);
    EXPECT_EQ(g.missing_ranks, 0);
    EXPECT_FALSE(g.any_has_more);
    EXPECT_EQ(g.global_energy_table.count, 1210u);
    EXPECT_EQ(g.total_processed_candidates, 1210u);
    EXPECT_PRED_FORMAT3(near_ld, g.global_energy_table.sum_e, single.energy_table.sum_e, kEnergyTol);
    EXPECT_PRED_FORMAT3(near_ld, g.global_e_min, single.energy_table.min_e, kEnergyTol);
    EXPECT_PRED_FORMAT3(near_ld, g.global_e_max, single.energy_table.max_e, kEnergyTol);
    if (!save_memory) {
      EXPECT_EQ(seen.size(), 110u);
      for (auto const& [index, n] : seen) EXPECT_EQ(n, 11) << "candidate " << index;
    }
  }
}

}  // namespace
}  // namespace zel::solve_test
