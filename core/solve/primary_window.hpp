// One window of the primary recipe's slice: a bounded run of candidates taken
// every stride-th from an offset, decoded into assignments and labels.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/records.hpp"
#include "core/solve/search_space.hpp"

namespace zel::solve_steps {

// max_count <= 0 decodes nothing; stride 0 means 1. toggle picks the decode
// route of the first candidate (true: scratch_a with the prefix cache, false:
// scratch_b without); the scratch lists are the caller's, reused across calls.
PrimarySliceWindow build_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                              std::uint64_t requested_offset, int max_count, std::uint64_t stride,
                                              bool toggle, std::vector<int>& scratch_a, std::vector<int>& scratch_b);

// The same, written into `window`, which must be empty or hold what this
// function last wrote into it for the same recipe: the lists of its
// candidates are written over where their groups moved, so that a walk
// building window after window into one record allocates nothing once warm.
void build_primary_slice_window_into(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                     std::uint64_t requested_offset, int max_count, std::uint64_t stride, bool toggle,
                                     std::vector<int>& scratch_a, std::vector<int>& scratch_b,
                                     PrimarySliceWindow& window);

// The same window with its candidates' indices alone (lists_decoded false):
// what a walk whose evaluator steps or decodes the candidates itself needs,
// at a cost that does not grow with the pool. Leaves the scratch lists alone.
void build_primary_slice_window_indices_into(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                             std::uint64_t requested_offset, int max_count, std::uint64_t stride,
                                             bool toggle, PrimarySliceWindow& window);

}  // namespace zel::solve_steps
