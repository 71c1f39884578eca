// Progress reports of a running solve, the time budget inside nested
// evaluations, and the chunk size that follows the measured window cost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/solve/solve_state.hpp"

namespace zel::solve_steps {

// The fields of an event that differ between stages.
struct ProgressPoint {
  std::uint64_t available_count = 0;
  int monitoring_index = -1;
  std::uint64_t adaptive_stride = 0;
  std::uint64_t active_stride = 1;  // 0 is reported as 1
  int secondary_recipe_index = -1;
  std::uint64_t secondary_index = 0;
  std::uint64_t secondary_jobsize = 0;
};

// Builds and hands out one event; nothing is built without a progress hook.
// `best` is offered only with progress_include_best_structure and when it
// holds sites.
void emit_solve_progress(SolveState const& state, LocalEnumerationLoopSummary const& loop, std::string const& stage,
                         StructureSnapshot const* best, ProgressPoint const& point);

// The progress function of a nested evaluation of `window`: thinned
// "solve.nested" events (none in monitoring windows) and, with a negative
// running_index_delta, the time budget, which sets `budget_reached` and stops
// the evaluation (the clock read at every call, or every few while calls come
// less than a millisecond apart).
NestedWindowProgress make_nested_window_progress(SolveState const& state, PrimarySliceWindow const& window,
                                                 std::uint64_t active_stride, bool monitoring, bool& budget_reached);

// Halves or doubles the chunk at every heartbeat-th window when the average
// number of energies per window left the band [0.5, 0.95] x chunk.
void update_dynamic_chunk_size(ChunkSizing& sizing, LocalEnumerationLoopSummary& loop,
                               std::vector<std::string>& messages, std::uint64_t decoded, bool has_more);

// A real as printf's "%f" after conversion to double: the number format of
// the "[SOLVE] " lines.
std::string format_solve_real(long double value);

}  // namespace zel::solve_steps
