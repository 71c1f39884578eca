/*
 * Tests build_primary_slice_window and build_primary_slice_window_into, which take a window of
 * candidates from this rank's slice of the primary recipe. A window starts at an offset into the
 * slice, takes at most `most` candidates, one every stride offsets, and holds each candidate's
 * decoded indices and labels. It reports next_offset, where the next call should start, and
 * has_more. It also returns decode_toggle, which alternates the scratch lists a and b candidate by
 * candidate. Feeding next_offset and decode_toggle back into the next call walks the whole slice.
 * Slices come from analyze_search_space and analyze_work_slice over a one-recipe model.
 */
#include "core/solve/primary_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/solve/candidate_decoding.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One recipe over n positions of O, with `placed` of them made N, gives n choose placed
// candidates: 5 and 2 give 10, 6 and 3 give 20.
ReadyModel pool_model(int n, int placed) {
  ReadyModel ready;
  ReadyRecipe recipe;
  recipe.from = "O";
  recipe.random_pickup = n;
  recipe.modifications.push_back({"N", -3.0L, placed});
  ready.recipes.push_back(recipe);
  return ready;
}

// Returns the search-space summary with the work slice that rank holds out of world ranks.
SearchSpaceSummary sliced(ReadyModel const& ready, int world, int rank) {
  SearchSpaceSummary summary = analyze_search_space(ready);
  summary.work_slice = analyze_work_slice(summary, {false, world, rank});
  return summary;
}

std::vector<std::uint64_t> indices_of(PrimarySliceWindow const& window) {
  std::vector<std::uint64_t> indices;
  for (auto const& entry : window.candidates) indices.push_back(entry.candidate_index);
  return indices;
}

// Columns: world, rank, offset, most, stride, then the expected indices, next_offset, has_more,
// start_index, requested_offset and available_count. Stride 3 and most 2 from offset 0 take
// indices 1 and 4, and next_offset is 6, the third stride. Offset 50 is clamped, so
// requested_offset reads 10 and start_index 11. A most of 0 or below takes nothing and still
// reports has_more.
TEST(PrimaryWindow, TakesStridedRunsOfTheSlice) {
  ReadyModel const ready = pool_model(5, 2);  // 10 candidates
  struct Case {
    int world, rank;
    std::uint64_t offset;
    int most;
    std::uint64_t stride;
    std::vector<std::uint64_t> indices;
    std::uint64_t next_offset;
    bool has_more;
    std::uint64_t start_index, requested_offset, available;
  };
  Case const cases[] = {
      {1, 0, 0, 4, 1, {1, 2, 3, 4}, 4, true, 1, 0, 10},
      {1, 0, 8, 4, 1, {9, 10}, 10, false, 9, 8, 10},
      {1, 0, 0, 10, 3, {1, 4, 7, 10}, 10, false, 1, 0, 10},
      {1, 0, 0, 2, 3, {1, 4}, 6, true, 1, 0, 10},
      {4, 1, 1, 5, 1, {5, 6}, 3, false, 5, 1, 3},  // slice [3, 5]
      {1, 0, 50, 4, 1, {}, 10, false, 11, 10, 10},
      {1, 0, 2, 0, 1, {}, 2, true, 3, 2, 10},
      {1, 0, 2, -3, 1, {}, 2, true, 3, 2, 10},
      {1, 0, 0, 3, 0, {1, 2, 3}, 3, true, 1, 0, 10},  // stride 0 is 1
      {11, 10, 0, 4, 1, {}, 0, false, 11, 0, 0},      // more ranks than candidates
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Case const& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    // Scratch lists the build decodes into. They are shared across calls and compared in later
    // tests.
    std::vector<int> a, b;
    PrimarySliceWindow const window =
        build_primary_slice_window(ready, sliced(ready, c.world, c.rank), c.offset, c.most, c.stride, true, a, b);
    EXPECT_EQ(window.recipe_index, 0);
    EXPECT_EQ(indices_of(window), c.indices);
    EXPECT_EQ(window.decoded_count, c.indices.size());
    EXPECT_EQ(window.next_offset, c.next_offset);
    EXPECT_EQ(window.has_more, c.has_more);
    EXPECT_EQ(window.start_index, c.start_index);
    EXPECT_EQ(window.requested_offset, c.requested_offset);
    EXPECT_EQ(window.available_count, c.available);
    for (auto const& entry : window.candidates) {
      // Each entry must equal a direct decode of its own index.
      EXPECT_EQ(entry.candidate_indices, decode_candidate_assignment_indices(ready.recipes[0], entry.candidate_index));
      EXPECT_EQ(entry.candidate_labels, decode_candidate_assignment_labels(ready.recipes[0], entry.candidate_index));
    }
  }
  std::vector<int> a, b;
  EXPECT_EQ(build_primary_slice_window(ready, sliced(ready, 1, 0), 0, 4, 1, true, a, b).end_index, 10u);
}

TEST(PrimaryWindow, ToggleAlternatesTheScratchLists) {
  ReadyModel const ready = pool_model(5, 2);
  SearchSpaceSummary const summary = sliced(ready, 1, 0);
  // b starts with stale values, which the build must overwrite rather than extend.
  std::vector<int> a, b{7, 7};
  // Starting with toggle true, candidate 1 goes to a, 2 to b and 3 to a. The toggle flips three
  // times and ends false.
  PrimarySliceWindow const window = build_primary_slice_window(ready, summary, 0, 3, 1, true, a, b);
  EXPECT_EQ(indices_of(window), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(window.decode_toggle);
  EXPECT_EQ(a, decode_candidate_assignment_indices(ready.recipes[0], 3));
  EXPECT_EQ(b, decode_candidate_assignment_indices(ready.recipes[0], 2));

  // Starting false, 4 goes to b and 5 to a. Two flips leave the toggle false.
  PrimarySliceWindow const next =
      build_primary_slice_window(ready, summary, window.next_offset, 2, 1, window.decode_toggle, a, b);
  EXPECT_EQ(indices_of(next), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_FALSE(next.decode_toggle);
  EXPECT_EQ(b, decode_candidate_assignment_indices(ready.recipes[0], 4));
  EXPECT_EQ(a, decode_candidate_assignment_indices(ready.recipes[0], 5));

  // Taking nothing leaves the toggle as it was passed.
  PrimarySliceWindow const none = build_primary_slice_window(ready, summary, 1, 0, 1, false, a, b);
  EXPECT_FALSE(none.decode_toggle);
}

TEST(PrimaryWindow, WithoutPrimaryRecipeStaysInitial) {
  ReadyModel const ready = pool_model(5, 2);
  SearchSpaceSummary summary = sliced(ready, 1, 0);
  // With no primary recipe the window keeps its defaults: toggle true although false was passed,
  // no candidates, and the scratch lists untouched.
  summary.work_slice.primary_recipe_index = -1;
  std::vector<int> a, b;
  PrimarySliceWindow const window = build_primary_slice_window(ready, summary, 0, 4, 1, false, a, b);
  EXPECT_EQ(window.recipe_index, -1);
  EXPECT_EQ(window.start_index, 0u);
  EXPECT_EQ(window.end_index, 0u);
  EXPECT_EQ(window.available_count, 0u);
  EXPECT_EQ(window.next_offset, 0u);
  EXPECT_FALSE(window.has_more);
  EXPECT_TRUE(window.decode_toggle);
  EXPECT_TRUE(window.candidates.empty());
  EXPECT_TRUE(a.empty());
}

// A driver that feeds next_offset back must see every stride-th offset of
// the slice exactly once, whatever the window size.
TEST(PrimaryWindow, FeedingNextOffsetBackVisitsEveryStrideOnce) {
  ReadyModel const ready = pool_model(6, 3);  // 20 candidates
  for (int const world : {1, 3}) {
    for (std::uint64_t const stride : {1u, 2u, 3u, 7u, 25u}) {
      for (int const most : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message() << "world " << world << " stride " << stride << " most " << most);
        // Choosing rank world - 1 puts the slice at the end of the space when world is 3.
        SearchSpaceSummary const summary = sliced(ready, world, world - 1);
        WorkSliceRange const& range = summary.work_slice.recipe_ranges[0];
        std::uint64_t const available = range.end - range.start + 1;
        std::vector<std::uint64_t> visited;
        std::vector<int> a, b;
        std::uint64_t offset = 0;
        bool toggle = true;
        for (int call = 0; call < 100; ++call) {
          PrimarySliceWindow const window =
              build_primary_slice_window(ready, summary, offset, most, stride, toggle, a, b);
          // Index minus range.start minus 1 is the offset, since offset 0 names range.start + 1.
          for (auto const& entry : window.candidates) visited.push_back(entry.candidate_index - range.start - 1);
          offset = window.next_offset;
          toggle = window.decode_toggle;
          if (!window.has_more) break;
        }
        std::vector<std::uint64_t> expected;
        // Stride 25 is more than the 20 candidates, so only offset 0 is expected.
        for (std::uint64_t o = 0; o < available; o += stride) expected.push_back(o);
        EXPECT_EQ(visited, expected);
      }
    }
  }
}

// One record written over window after window holds what a fresh build holds,
// whether candidates are stepped from the one before or decoded.
TEST(PrimaryWindow, WindowsBuiltIntoOneRecordEqualFreshOnes) {
  ReadyModel ready = pool_model(7, 2);
  // 7 choose 2 for N times 5 choose 2 for F gives 21 * 10 = 210 candidates.
  ready.recipes[0].modifications.push_back({"F", -1.0L, 2});  // 210 candidates in three groups
  SearchSpaceSummary const summary = sliced(ready, 2, 1);
  for (std::uint64_t const stride : {1u, 5u, 64u, 65u}) {
    for (int const most : {1, 4, 9}) {
      SCOPED_TRACE(::testing::Message() << "stride " << stride << " most " << most);
      // One record is reused for every call. The size check catches candidates left from an
      // earlier window, or appended to them.
      PrimarySliceWindow record;
      std::vector<int> a, b, fresh_a, fresh_b;
      std::uint64_t offset = 0;
      bool toggle = true;
      for (int call = 0; call < 400; ++call) {
        PrimarySliceWindow const fresh =
            build_primary_slice_window(ready, summary, offset, most, stride, toggle, fresh_a, fresh_b);
        build_primary_slice_window_into(ready, summary, offset, most, stride, toggle, a, b, record);
        ASSERT_EQ(record.candidates.size(), fresh.candidates.size());
        for (std::size_t i = 0; i < fresh.candidates.size(); ++i) {
          EXPECT_EQ(record.candidates[i].candidate_index, fresh.candidates[i].candidate_index);
          EXPECT_EQ(record.candidates[i].candidate_indices, fresh.candidates[i].candidate_indices);
          EXPECT_EQ(record.candidates[i].candidate_labels, fresh.candidates[i].candidate_labels);
          // Comparing with a direct decode keeps the check from passing when both builds agree on
          // a wrong result.
          EXPECT_EQ(fresh.candidates[i].candidate_indices,
                    decode_candidate_assignment_indices(ready.recipes[0], fresh.candidates[i].candidate_index));
        }
        EXPECT_EQ(record.next_offset, fresh.next_offset);
        EXPECT_EQ(record.decode_toggle, fresh.decode_toggle);
        EXPECT_EQ(a, fresh_a);
        EXPECT_EQ(b, fresh_b);
        offset = fresh.next_offset;
        toggle = fresh.decode_toggle;
        if (!fresh.has_more) break;
      }
    }
  }
}

// 60 positions in three groups (22, 18 and 20 of them): a count past 2^64
// that saturates. Whatever candidate an index names there is the decoder's,
// which the lexicographic successor of the one before is not near the top of
// the range: a window walks such a count by decoding each candidate.
TEST(PrimaryWindow, CandidatesOfACountThatDoesNotFitAreDecoded) {
  ReadyModel ready = pool_model(60, 18);
  ready.recipes[0].modifications.push_back({"F", -1.0L, 20});
  SearchSpaceSummary const summary = sliced(ready, 1, 0);
  // 60 choose 18 times 42 choose 20 is past 2^64, so the count saturates at kMax.
  ASSERT_EQ(build_recipe_decode_plan(ready.recipes[0]).count_u64, kMax);
  for (std::uint64_t const stride : {1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "stride " << stride);
    std::vector<int> a, b;
    // Offset kMax - 11 names kMax - 10 onward. With stride 3 the fourth candidate is kMax - 1,
    // still in range.
    PrimarySliceWindow const window = build_primary_slice_window(ready, summary, kMax - 11, 4, stride, true, a, b);
    ASSERT_EQ(window.candidates.size(), 4u);
    for (auto const& entry : window.candidates) {
      EXPECT_EQ(entry.candidate_indices, decode_candidate_assignment_indices(ready.recipes[0], entry.candidate_index))
          << entry.candidate_index;
    }
  }
}

TEST(PrimaryWindow, IndicesNearTheTopOfTheRangeDoNotWrap) {
  // 68 choose 34 is past 2^64.
  ReadyModel const ready = pool_model(68, 34);  // count saturates at 2^64 - 1
  SearchSpaceSummary summary = analyze_search_space(ready);
  summary.work_slice = analyze_work_slice(summary, {false, 1, 0});
  // The slice is forced to the last three indices of the range.
  summary.work_slice.recipe_ranges[0].start = kMax - 2;
  summary.work_slice.recipe_ranges[0].end = kMax;
  std::vector<int> a, b;
  PrimarySliceWindow const window = build_primary_slice_window(ready, summary, 0, 10, 1, true, a, b);
  EXPECT_EQ(window.available_count, 3u);
  EXPECT_EQ(window.end_index, kMax);
  // Offsets 0 and 1 give kMax - 1 and kMax. Offset 2 would name kMax + 1, which a uint64 cannot
  // hold, so it is not taken, and has_more with next_offset 2 is still reported.
  EXPECT_EQ(indices_of(window), (std::vector<std::uint64_t>{kMax - 1, kMax}));
  EXPECT_EQ(window.next_offset, 2u);
  EXPECT_TRUE(window.has_more);
  for (auto const& entry : window.candidates) EXPECT_EQ(entry.candidate_indices.size(), 68u);

  // Offset 5 is past the 3 available, so requested_offset is clamped to 3, and start_index stops
  // at kMax instead of wrapping.
  PrimarySliceWindow const beyond = build_primary_slice_window(ready, summary, 5, 10, 1, true, a, b);
  EXPECT_EQ(beyond.requested_offset, 3u);
  EXPECT_EQ(beyond.start_index, kMax);
  EXPECT_TRUE(beyond.candidates.empty());
}

}  // namespace
}  // namespace zel::solve_steps
