// Working state of one solve call, shared by its set-up, its two window loops,
// its progress reports and its summary. Nothing of it outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/site_potential_table.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/solve_records.hpp"
#include "core/solve/window_ledger.hpp"

namespace zel::solve_steps {

// Chunk size of the window loop and its dynamic-sizing limits, all held in
// 32 bits (the options' 64-bit limits are clamped into [1, 2^31 - 1]).
struct ChunkSizing {
  bool resize = false;  // mpi_dynamic_chunking with more than one rank
  int chunk = 1;        // candidates per window
  int chunk_min = 1;
  int chunk_max = 1;
  int heartbeat = 1;  // windows between reviews, at least 1
};

// What one scheduling exchange tells the loop to do.
enum class SchedulePass {
  work,   // evaluate a window at the assigned offset and chunk
  idle,   // nothing for this rank, but others still work: exchange again
  leave,  // nobody was served: every rank leaves the loop now
};

struct SolveState {
  SolveInput const& input;
  SolveClock clock;
  std::chrono::steady_clock::time_point start;
  int rg = 1;                 // image factor, at least 1
  long double chop = 8.0L;    // chop level, 8 when not positive
  EwaldEnergyResult initial;  // full evaluation of the ready model
  EwaldReplay replay;         // of that evaluation, for the swap stage's full sum on the same sites
  bool schedule = false;      // dynamic chunk scheduling through the hook
  bool time_budget = false;   // the time-budget loop walks the slice
  ChunkSizing sizing;
  std::uint64_t available = 0;  // candidates in this rank's primary slice
  std::uint64_t stride = 1;     // fixed-loop stride, at least 1
  std::uint64_t offset = 0;     // current offset into the primary slice
  int granted = 0;              // candidates of the window the scheduler just assigned
  // First slice position this rank was handed but did not price completely
  // (a window cut by the time budget); the maximum while there is none.
  std::uint64_t unpriced_offset = std::numeric_limits<std::uint64_t>::max();
  bool toggle = true;          // decode route handed to the window builder
  std::vector<int> scratch_a;  // decode targets kept across windows
  std::vector<int> scratch_b;
  PrimarySliceWindow window;               // the current window, its lists written over by the next
  bool window_stored = false;              // the call's first window went into the search space
  std::unique_ptr<SwapEnergyCache> cache;  // null without a primary recipe
  StructureModel cache_built_on;           // the structure the cache was built on, for the swap stage to match
  SitePotentialTable potentials;           // for the cache; empty until a window can afford it
  NestedWalkCarry carry;                   // the windows' leaves, kept from one window to the next
  std::uint64_t walk_leaves = 0;           // leaves the fixed-stride walk will price in all; 0 when unknown
  bool swap_disabled = false;              // set by the adaptive stride at step 19
  // The evaluation's own best and worst structures, kept whether or not
  // entries are stored, so that the reported structures belong to the
  // reported extremes.
  StructureSnapshot best_seen;
  StructureSnapshot worst_seen;
  bool best_seen_present = false;
  bool worst_seen_present = false;
  WindowLedger ledger;            // only while keeps_window_ledger
  std::uint64_t exchanges = 0;    // dynamic_chunk_sync calls made
  bool stride_synced_9 = false;   // adaptive_stride_sync made for step 9
  bool stride_synced_19 = false;  // and for step 19
  bool stop_exchanged = false;    // an exchange told every rank that some rank stops
  std::uint64_t fingerprint = 0;  // search_fingerprint of the input, sent in every exchange
  // Time spent in exchanges, waiting for the other ranks included: not part
  // of what a window costs.
  std::chrono::nanoseconds exchange_time{0};
  SolveResult result;

  SolveState(SolveInput const& solve_input, SolveClock solve_clock)
      : input(solve_input), clock(std::move(solve_clock)) {}
  SolveOptions const& options() const { return input.options; }
};

// Steady-clock seconds since the solve started, from nanoseconds.
long double elapsed_seconds(SolveState const& state, std::chrono::steady_clock::time_point now);
long double elapsed_seconds(SolveState const& state);

// Fails with "solve cancelled" when the cancel hook asks for it.
void throw_if_solve_cancelled(SolveOptions const& options);

// The window at the current offset and decode route; the call's first window
// is also stored in the search space.
// The window is the state's own record, rebuilt in place at the next call.
PrimarySliceWindow& build_next_window(SolveState& state, int most, std::uint64_t stride);

// One exchange with the scheduler for a window of at most `most` candidates
// at `stride`: the rank asks for the slice positions such a window covers, so
// that no position handed out is skipped. On work, the offset and `granted`
// take the assignment, and with `sets_chunk` also the chunk. wants_work false
// is an empty pass of a rank that has stopped for its own reasons. When
// nobody is served, every rank leaves with the scheduler's position as its
// next offset.
SchedulePass schedule_next_window(SolveState& state, bool wants_work, int most, std::uint64_t stride, bool sets_chunk);

// The stride every rank uses at monitoring step m (9 or 19), from the sync
// hook; 0 counts as 1.
std::uint64_t agree_stride(SolveState& state, int m, std::uint64_t stride);

// Whether the stride exchange of step m is the next exchange of this rank
// (under scheduling the 10th and 20th chunk exchanges come first).
bool stride_exchange_due(SolveState const& state, int m);

// Evaluates one window into the result: statistics, extremes, entries,
// progress events. The window is lent to the result's search space while it
// is evaluated and comes back unchanged.
void evaluate_window_chunk(SolveState& state, PrimarySliceWindow& window, bool adaptive, std::uint64_t active_stride,
                           bool monitoring);

}  // namespace zel::solve_steps
