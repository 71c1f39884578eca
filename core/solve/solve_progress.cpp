/*
 * Builds progress events from a solve's shared state and hands them to the progress hook. It also
 * makes the per-call function of nested evaluations, which thins those events and, under a
 * negative running_index_delta, checks the time budget while spacing out clock reads. The chunk
 * update resizes dynamic chunks from the average energies per window. Only the nested function
 * writes the caller's budget_reached flag, and only the chunk update changes sizing, the loop
 * summary and the messages.
 */
#include "core/solve/solve_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#include "core/model/number_text.hpp"

namespace zel::solve_steps {

// Rounded to double first, then six decimals, as printf's "%f" writes it.
std::string format_solve_real(long double value) { return format_fixed(static_cast<double>(value), 6); }

void emit_solve_progress(SolveState const& state, LocalEnumerationLoopSummary const& loop, std::string const& stage,
                         StructureSnapshot const* best, ProgressPoint const& point) {
  SolveOptions const& options = state.options();
  if (!options.progress_callback) return;
  SolveProgressEvent event;
  event.stage = stage;
  event.rank = state.input.runtime.rank;
  event.world_size = state.input.runtime.world_size;
  event.processed_chunks = static_cast<std::uint64_t>(static_cast<std::int64_t>(loop.processed_chunks));
  event.processed_candidates = loop.processed_candidates;
  event.next_offset = loop.next_offset;
  event.has_more = loop.has_more;
  event.local_e_min = state.result.window_evaluation.local_e_min;
  event.local_e_max = state.result.window_evaluation.local_e_max;
  event.available_count = point.available_count;
  event.monitoring_index = point.monitoring_index;
  event.adaptive_stride = point.adaptive_stride;
  event.active_stride = point.active_stride == 0 ? 1 : point.active_stride;
  event.secondary_recipe_index = point.secondary_recipe_index;
  event.secondary_index = point.secondary_index;
  event.secondary_jobsize = point.secondary_jobsize;
  event.elapsed_sec = elapsed_seconds(state);
  if (options.progress_include_best_structure && best != nullptr && !best->structure.sites.empty()) {
    event.best_structure = best->structure;
    event.best_structure_present = true;
  }
  options.progress_callback(event);
}

namespace {

// When the budget check reads the clock: every call while calls come far
// apart, then every stride-th, the stride doubling while reads come closer
// than a millisecond (up to 256 calls), so that cheap level steps do not each
// pay a clock read.
struct BudgetReads {
  std::size_t stride = 1;
  std::size_t until_read = 1;
  bool read_before = false;
  std::chrono::steady_clock::time_point last;

  // Whether to read the clock at this call.
  bool due() { return --until_read == 0; }
  // Example: reads 0.5 ms apart take the stride through 2, 4, … up to 256, where the `stride <
  // 256` test stops it. Reads between 1 and 20 ms apart keep the stride, and a gap over 20 ms
  // resets it to 1.
  void read_at(std::chrono::steady_clock::time_point at) {
    auto const since = at - last;
    if (read_before && since < std::chrono::milliseconds(1) && stride < 256) {
      stride *= 2;
    } else if (!read_before || since > std::chrono::milliseconds(20)) {
      stride = 1;
    }
    until_read = stride;
    last = at;
    read_before = true;
  }
};

}  // namespace

NestedWindowProgress make_nested_window_progress(SolveState const& state, PrimarySliceWindow const& window,
                                                 std::uint64_t active_stride, bool monitoring, bool& budget_reached) {
  // The state, the window and budget_reached are held by reference, so they must outlive the
  // returned function; each function carries its own BudgetReads.
  return [&state, &window, active_stride, monitoring, &budget_reached,
          reads = BudgetReads{}](int recipe_index, unsigned long long index, unsigned long long count,
                                 unsigned long long counter) mutable {
    // Events come at the level's first calls, at every 1000th, and at its last candidate. The loop
    // summary is a copy, so adding the nested counter shows work in progress without changing the
    // result.
    if ((counter <= 1 || counter % 1000 == 0 || index == count) && !monitoring && state.options().progress_callback) {
      LocalEnumerationLoopSummary loop = state.result.local_enumeration_loop;
      loop.processed_candidates += counter;
      ProgressPoint point;
      point.available_count = window.available_count;
      point.active_stride = active_stride;
      point.secondary_recipe_index = recipe_index;
      point.secondary_index = index;
      point.secondary_jobsize = count;
      emit_solve_progress(state, loop, "solve.nested", nullptr, point);
    }
    std::int64_t const delta = state.options().running_index_delta;
    // A non-negative delta means there is no budget; due() is counted down only when a budget
    // applies.
    if (delta >= 0 || !reads.due()) return true;
    // Example: a delta of -30 gives a 30 s budget, so an elapsed 30.5 s sets the flag and returns
    // false, which stops the evaluation.
    long double const budget = -static_cast<long double>(delta);
    auto const now = state.clock();
    reads.read_at(now);
    if (elapsed_seconds(state, now) > budget) {
      budget_reached = true;
      return false;
    }
    return true;
  };
}

void update_dynamic_chunk_size(ChunkSizing& sizing, LocalEnumerationLoopSummary& loop,
                               std::vector<std::string>& messages, std::uint64_t decoded, bool has_more) {
  if (!sizing.resize || !has_more || decoded == 0) return;
  int const k = loop.processed_chunks;
  // Reviews only at multiples of the heartbeat, e.g. windows 16, 32, … for heartbeat 16.
  if (k <= 0 || k % sizing.heartbeat != 0) return;
  long double const x = static_cast<long double>(loop.processed_candidates) / static_cast<long double>(k);
  int const o = sizing.chunk;
  int r = o;
  // Example: chunk 1000 with 8000 energies over 16 windows gives x = 500, which is inside [500,
  // 950] and returns unchanged; x = 400 halves the chunk to 500, or to chunk_min if that is
  // larger.
  if (0.5L * static_cast<long double>(o) > x) {
    r = std::max(o / 2, sizing.chunk_min);
  } else if (x > 0.95L * static_cast<long double>(o)) {
    // Doubled in 64 bits so that a chunk near the 32-bit limit cannot wrap.
    std::int64_t const grown = std::max<std::int64_t>(2 * static_cast<std::int64_t>(o), o + std::int64_t{1});
    // The o + 1 term makes a chunk of 0 still grow; the result is clamped to chunk_max.
    r = static_cast<int>(std::min<std::int64_t>(grown, sizing.chunk_max));
  } else {
    return;
  }
  // A chunk already at its limit leaves no message.
  if (r == o) return;
  messages.push_back("[SOLVE] mpi_dynamic_chunk_update old=" + std::to_string(o) + " new=" + std::to_string(r) +
                     " heartbeat=" + std::to_string(sizing.heartbeat) +
                     " avg_candidates_per_chunk=" + format_solve_real(x));
  sizing.chunk = r;
  // The loop summary mirrors the new size so that reports and later windows see it.
  loop.chunk_limit = r;
}

}  // namespace zel::solve_steps
