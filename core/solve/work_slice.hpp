// Contiguous shares of the primary recipe's candidate positions across ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

// Candidate positions of one recipe on this rank, 0-based and inclusive:
// position p is candidate index p + 1. start > end is an empty range.
struct WorkSliceRange {
  int recipe_index = -1;    // position of the recipe in the summary's entries
  std::uint64_t start = 0;  // first position
  std::uint64_t end = 0;    // last position, inclusive
};

struct WorkSlice {
  bool integer_job = true;
  int primary_recipe_index = -1;              // -1: no primary recipe
  int world_size = 1;                         // ranks, at least 1
  int rank = 0;                               // 0 .. world_size - 1
  bool has_saturated_jobsize = false;         // some recipe's exact count is 2^63 or more
  std::vector<WorkSliceRange> recipe_ranges;  // one per summary entry, recipe order
};

struct ParallelRuntimeOptions {
  bool use_mpi = false;  // carried only
  int world_size = 1;
  int rank = 0;
};

struct SearchSpaceSummary;

}  // namespace zel

namespace zel::solve_steps {

// Positions and 1-based indices stop at 2^64 - 1 instead of wrapping.
inline std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~std::uint64_t{0} : sum;
}

// Fails, naming both values, unless world_size is 1 or more and rank lies in
// 0 .. world_size - 1: a rank outside its world would search another rank's
// block, or none, and its results would be combined as if it were that rank.
void require_rank_in_world(ParallelRuntimeOptions const& runtime);

// This rank's block of the primary recipe's positions and the full range of
// every other recipe. The summary's entries and primary index are read. A
// world_size below 1 counts as 1 and the rank is clamped into the world.
WorkSlice analyze_work_slice(SearchSpaceSummary const& summary, ParallelRuntimeOptions const& runtime);

// The primary recipe's range on this rank, or null when the slice has none.
inline WorkSliceRange const* find_primary_range(WorkSlice const& slice) {
  int const p = slice.primary_recipe_index;
  if (p < 0 || static_cast<std::size_t>(p) >= slice.recipe_ranges.size()) return nullptr;
  return &slice.recipe_ranges[static_cast<std::size_t>(p)];
}

// Positions a range holds; an empty range (start > end) holds none.
inline std::uint64_t count_range_positions(WorkSliceRange const& range) {
  return range.start > range.end ? 0 : saturating_add_u64(range.end - range.start, 1);
}

}  // namespace zel::solve_steps
