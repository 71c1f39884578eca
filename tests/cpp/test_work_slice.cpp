/*
 * Tests analyze_work_slice, which gives each rank one inclusive range per recipe: the primary
 * recipe's count is cut into contiguous blocks over the ranks, and every other recipe keeps its
 * whole range. summary_with_counts builds summaries from bare job sizes, primary_block reads back
 * one rank's block of a single-recipe summary, and size_of counts an inclusive range. Rank and
 * world size are normalised before the split.
 */
#include "core/solve/work_slice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/solve/search_space.hpp"

namespace zel::solve_steps {
namespace {

// As a job size, kMax has its top bit set, so it is both saturated and the largest total a split
// must cover without overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

SearchSpaceSummary summary_with_counts(std::vector<std::uint64_t> const& counts, int primary) {
  SearchSpaceSummary summary;
  for (std::uint64_t const count : counts) {
    SearchSpaceEntry entry;
    entry.jobsize_u64 = count;
    // Only a size with bit 63 set is flagged; of the sizes used here, that is only kMax.
    entry.jobsize_saturated = (count >> 63) != 0;
    summary.entries.push_back(entry);
  }
  summary.primary_recipe_index = primary;
  return summary;
}

WorkSliceRange primary_block(std::uint64_t total, int world_size, int rank) {
  WorkSlice const slice = analyze_work_slice(summary_with_counts({total}, 0), {false, world_size, rank});
  return slice.recipe_ranges.at(0);
}

std::uint64_t size_of(WorkSliceRange const& range) {
  // Ranges are inclusive, so {0, 0} holds one position and {2, 1} holds none. Computing end -
  // start + 1 with start past end would wrap, which is why that case returns 0.
  return range.start > range.end ? 0 : range.end - range.start + 1;
}

TEST(WorkSlice, BlocksSplitTheWholeRangeContiguously) {
  for (std::uint64_t const total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5},
                                    std::uint64_t{10}, kMax}) {
    for (int const world : {1, 2, 3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << "total " << total << " world " << world);
      std::vector<WorkSliceRange> blocks;
      for (int rank = 0; rank < world; ++rank) blocks.push_back(primary_block(total, world, rank));
      // Rank 0's {0, 0} would count as one position under size_of, so an empty total is checked on
      // its own.
      if (total == 0) {
        // Nothing to split: rank 0 keeps position 0 as a single rank does, the others get nothing.
        EXPECT_EQ(blocks[0].start, 0u);
        EXPECT_EQ(blocks[0].end, 0u);
        for (int rank = 1; rank < world; ++rank) EXPECT_EQ(size_of(blocks[rank]), 0u);
        continue;
      }
      EXPECT_EQ(blocks[0].start, 0u);
      // For kMax the last block ends at kMax - 1, so every position is covered.
      EXPECT_EQ(blocks.back().end, total - 1);
      std::uint64_t covered = 0;
      std::uint64_t smallest = kMax;
      std::uint64_t largest = 0;
      for (int rank = 0; rank < world; ++rank) {
        std::uint64_t const size = size_of(blocks[rank]);
        if (rank > 0) {
          EXPECT_EQ(blocks[rank].start, blocks[rank - 1].end + 1) << "rank " << rank;
          // Sizes never grow with rank: 10 over 4 ranks gives 3, 3, 2, 2.
          EXPECT_LE(size, size_of(blocks[rank - 1])) << "the remainder goes to the lowest ranks";
        }
        covered += size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
      }
      EXPECT_EQ(covered, total);
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

TEST(WorkSlice, KnownSplits) {
  struct Case {
    std::uint64_t total;
    int world;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;  // start, end per rank
  };
  // 10 over 4 is 2 remainder 2, so ranks 0 and 1 take 3 positions each. With 2 over 4, the empty
  // ranks start one past the last real block.
  Case const cases[] = {
      {10, 4, {{0, 2}, {3, 5}, {6, 7}, {8, 9}}},
      {2, 4, {{0, 0}, {1, 1}, {2, 1}, {2, 1}}},  // ranks 2 and 3 walk nothing
      {0, 3, {{0, 0}, {1, 0}, {1, 0}}},
      {10, 1, {{0, 9}}},
  };
  for (auto const& c : cases) {
    for (int rank = 0; rank < c.world; ++rank) {
      WorkSliceRange const block = primary_block(c.total, c.world, rank);
      EXPECT_EQ(block.start, c.expected[rank].first) << c.total << " over " << c.world << ", rank " << rank;
      EXPECT_EQ(block.end, c.expected[rank].second) << c.total << " over " << c.world << ", rank " << rank;
    }
  }
}

// A world size below 1 becomes one rank with rank 0. A rank is clamped into 0..world - 1, so 7 of
// 4 becomes 3 and -2 becomes 0.
TEST(WorkSlice, RuntimeIsNormalised) {
  struct Case {
    int world_size, rank, expected_world, expected_rank;
  };
  Case const cases[] = {{0, 0, 1, 0}, {-5, 3, 1, 0}, {4, 7, 4, 3}, {4, -2, 4, 0}, {3, 1, 3, 1}};
  for (auto const& c : cases) {
    WorkSlice const slice = analyze_work_slice(summary_with_counts({10}, 0), {true, c.world_size, c.rank});
    EXPECT_TRUE(slice.integer_job);
    EXPECT_EQ(slice.world_size, c.expected_world);
    EXPECT_EQ(slice.rank, c.expected_rank);
  }
  // With world -5 the single rank takes all ten positions.
  WorkSliceRange const single = analyze_work_slice(summary_with_counts({10}, 0), {false, -5, 0}).recipe_ranges[0];
  EXPECT_EQ(single.start, 0u);
  EXPECT_EQ(single.end, 9u);
}

// Only the primary (recipe 0) is split, sized by its own count of 6. Recipe 1 keeps 0..9 on every
// rank, and counts of 1 and 0 both end at 0.
TEST(WorkSlice, PrimaryCountSizesTheBlocksAndOthersGetFullRanges) {
  // The primary (6 candidates) is not the largest recipe (10).
  SearchSpaceSummary const summary = summary_with_counts({6, 10, 1, 0}, 0);
  std::pair<std::uint64_t, std::uint64_t> const expected[] = {{0, 2}, {3, 5}};
  for (int rank = 0; rank < 2; ++rank) {
    WorkSlice const slice = analyze_work_slice(summary, {false, 2, rank});
    ASSERT_EQ(slice.recipe_ranges.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slice.recipe_ranges[i].recipe_index, i);
    EXPECT_EQ(slice.recipe_ranges[0].start, expected[rank].first);
    EXPECT_EQ(slice.recipe_ranges[0].end, expected[rank].second);
    EXPECT_EQ(slice.recipe_ranges[1].start, 0u);
    EXPECT_EQ(slice.recipe_ranges[1].end, 9u);
    EXPECT_EQ(slice.recipe_ranges[2].end, 0u);
    EXPECT_EQ(slice.recipe_ranges[3].end, 0u);
    EXPECT_FALSE(slice.has_saturated_jobsize);
  }

  // With no primary recipe nothing is split: rank 1 of 3 still gets full ranges.
  WorkSlice const without_primary = analyze_work_slice(summary_with_counts({6, 10}, -1), {false, 3, 1});
  EXPECT_EQ(without_primary.primary_recipe_index, -1);
  EXPECT_EQ(without_primary.recipe_ranges[0].end, 5u);
  EXPECT_EQ(without_primary.recipe_ranges[1].end, 9u);

  // A saturated count on a recipe other than the primary still sets the flag. Its range ends at
  // count - 1, like any other.
  WorkSlice const saturated_other = analyze_work_slice(summary_with_counts({6, kMax}, 0), {false, 1, 0});
  EXPECT_TRUE(saturated_other.has_saturated_jobsize);
  EXPECT_EQ(saturated_other.recipe_ranges[1].end, kMax - 1);

  // An empty summary gives no ranges.
  EXPECT_TRUE(analyze_work_slice(SearchSpaceSummary{}, {false, 3, 0}).recipe_ranges.empty());
}

}  // namespace
}  // namespace zel::solve_steps
