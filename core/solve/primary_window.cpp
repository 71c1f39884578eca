#include "core/solve/primary_window.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/model/memory_limit.hpp"
#include "core/solve/candidate_decoding.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {

namespace {

// Largest stride at which a window steps from one candidate to the next
// instead of decoding each: a step costs a few operations, a decode about a
// hundred times as many.
constexpr std::uint64_t kMostSteps = 64;

// Candidate `index` with its assignment into an entry that holds an earlier
// candidate of the same recipe (or nothing): its labels follow its indices,
// so only the positions whose group moved are written again.
void write_entry(CandidateWindowEntry& entry, std::uint64_t index, std::vector<int> const& assignment,
                 RecipeDecodePlan const& plan) {
  entry.candidate_index = index;
  std::size_t const n = assignment.size();
  if (entry.candidate_indices.size() != n || entry.candidate_labels.size() != n) {
    entry.candidate_indices = assignment;
    entry.candidate_labels = decode_candidate_assignment_labels_from_indices(plan, assignment);
    return;
  }
  for (std::size_t q = 0; q < n; ++q) {
    if (entry.candidate_indices[q] == assignment[q]) continue;
    entry.candidate_indices[q] = assignment[q];
    entry.candidate_labels[q] = plan.group_labels[static_cast<std::size_t>(assignment[q])];
  }
}

}  // namespace

PrimarySliceWindow build_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                              std::uint64_t requested_offset, int max_count, std::uint64_t stride,
                                              bool toggle, std::vector<int>& scratch_a, std::vector<int>& scratch_b) {
  PrimarySliceWindow window;
  build_primary_slice_window_into(ready, summary, requested_offset, max_count, stride, toggle, scratch_a, scratch_b,
                                  window);
  return window;
}

void build_primary_slice_window_into(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                     std::uint64_t requested_offset, int max_count, std::uint64_t stride, bool toggle,
                                     std::vector<int>& scratch_a, std::vector<int>& scratch_b,
                                     PrimarySliceWindow& window) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::vector<CandidateWindowEntry> entries = std::move(window.candidates);  // lists to write into
  window = PrimarySliceWindow{};
  window.recipe_index = summary.work_slice.primary_recipe_index;
  int const p = window.recipe_index;
  if (p < 0 || static_cast<std::size_t>(p) >= ready.recipes.size() ||
      static_cast<std::size_t>(p) >= summary.work_slice.recipe_ranges.size()) {
    return;
  }
  WorkSliceRange const& range = summary.work_slice.recipe_ranges[static_cast<std::size_t>(p)];
  std::uint64_t const first = saturating_add_u64(range.start, 1);
  window.end_index = saturating_add_u64(range.end, 1);
  std::uint64_t available = 0;
  std::uint64_t offset = 0;
  if (range.start <= range.end) {
    available = saturating_add_u64(range.end - range.start, 1);
    offset = std::min(requested_offset, available);
  }
  window.start_index = saturating_add_u64(first, offset);
  window.requested_offset = offset;
  window.available_count = available;
  if (stride == 0) stride = 1;
  std::uint64_t const most = max_count > 0 ? static_cast<std::uint64_t>(max_count) : 0;

  ReadyRecipe const& recipe = ready.recipes[static_cast<std::size_t>(p)];
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  std::size_t const n = static_cast<std::size_t>(recipe.random_pickup);
  if (scratch_a.size() != n) scratch_a = decode_candidate_assignment_indices(plan, 1);
  if (scratch_b.size() != n) scratch_b = scratch_a;
  // Close candidates follow from the one before by lexicographic steps, each
  // costing what the assignments differ by, where a decode costs the pool
  // times its groups; both give the same assignment. Otherwise each candidate
  // is decoded, through the prefix cache on the toggle's route.
  bool const steps = stride <= kMostSteps && (plan.count_u64 >> 63) == 0 && window.end_index <= plan.count_u64;
  LegacyCommonDecodeCache const cache =
      steps ? LegacyCommonDecodeCache{} : build_legacy_common_decode_cache(plan, first, window.end_index);

  window.decode_toggle = toggle;
  if (available <= offset || most == 0) {
    window.next_offset = offset;
    window.has_more = offset < available;
    return;
  }
  std::uint64_t const count = std::min(most, (available - offset - 1) / stride + 1);
  require_memory(static_cast<long double>(count) *
                     (static_cast<long double>(sizeof(CandidateWindowEntry)) + assignment_bytes(plan)),
                 "a window of " + std::to_string(count) +
                     " candidates (local_enumeration_limit=" + std::to_string(max_count) + ")");
  // Reserved whole, so that the entry before stays where it is.
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t used = 0;
  auto next_entry = [&]() -> CandidateWindowEntry& {
    if (used == entries.size()) entries.emplace_back();
    return entries[used++];
  };
  std::uint64_t o = offset;
  std::uint64_t taken = 1;
  for (;;) {
    if (o > kLast - first) {
      window.next_offset = o;
      window.has_more = o < available;
      break;
    }
    std::uint64_t const index = first + o;
    std::vector<int>& target = toggle ? scratch_a : scratch_b;
    if (steps && used > 0) {
      target = entries[used - 1].candidate_indices;
      for (std::uint64_t s = 0; s < stride; ++s) advance_to_next_candidate(target);
    } else if (toggle) {
      decode_candidate_assignment_indices_legacy_with_common_into(plan, index, cache, target);
    } else {
      decode_candidate_assignment_indices_legacy_into(plan, index, target);
    }
    write_entry(next_entry(), index, target, plan);
    toggle = !toggle;
    if (available - o > stride) {
      o += stride;
      if (taken >= most) {
        window.next_offset = o;
        window.has_more = true;
        break;
      }
      ++taken;
    } else {
      window.next_offset = available;
      window.has_more = false;
      break;
    }
  }
  entries.resize(used);
  window.candidates = std::move(entries);
  window.decoded_count = window.candidates.size();
  window.decode_toggle = toggle;
}

}  // namespace zel::solve_steps
