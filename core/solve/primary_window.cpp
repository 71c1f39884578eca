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

// The window's place in the slice.
struct WindowBounds {
  std::uint64_t first = 0;  // 1-based index of the slice's first candidate
  std::uint64_t offset = 0;
  std::uint64_t available = 0;
  std::uint64_t most = 0;
};

// Sets the window's bounds; false when the slice has no primary recipe.
bool set_window_bounds(ReadyModel const& ready, SearchSpaceSummary const& summary, std::uint64_t requested_offset,
                       int max_count, bool toggle, PrimarySliceWindow& window, WindowBounds& bounds) {
  window.recipe_index = summary.work_slice.primary_recipe_index;
  WorkSliceRange const* range = find_primary_range(summary.work_slice);
  if (range == nullptr || static_cast<std::size_t>(window.recipe_index) >= ready.recipes.size()) return false;
  bounds.first = saturating_add_u64(range->start, 1);
  window.end_index = saturating_add_u64(range->end, 1);
  bounds.available = count_range_positions(*range);
  bounds.offset = std::min(requested_offset, bounds.available);
  window.start_index = saturating_add_u64(bounds.first, bounds.offset);
  window.requested_offset = bounds.offset;
  window.available_count = bounds.available;
  bounds.most = max_count > 0 ? static_cast<std::uint64_t>(max_count) : 0;
  window.decode_toggle = toggle;
  return true;
}

// Sets where the next window starts when this one takes no candidate.
bool window_is_empty(WindowBounds const& bounds, PrimarySliceWindow& window) {
  if (bounds.available > bounds.offset && bounds.most != 0) return false;
  window.next_offset = bounds.offset;
  window.has_more = bounds.offset < bounds.available;
  return true;
}

// Candidates the window takes: at most `most`, every stride-th from the offset.
std::uint64_t window_count(WindowBounds const& bounds, std::uint64_t stride) {
  return std::min(bounds.most, (bounds.available - bounds.offset - 1) / stride + 1);
}

// Walks the window's slice positions, calling take(index) for each candidate
// in order, and sets where the next window starts.
template <typename Take>
void walk_window_positions(WindowBounds const& bounds, std::uint64_t stride, PrimarySliceWindow& window, Take take) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t o = bounds.offset;
  std::uint64_t taken = 1;
  for (;;) {
    if (o > kLast - bounds.first) {
      window.next_offset = o;
      window.has_more = o < bounds.available;
      return;
    }
    take(bounds.first + o);
    if (bounds.available - o > stride) {
      o += stride;
      if (taken >= bounds.most) {
        window.next_offset = o;
        window.has_more = true;
        return;
      }
      ++taken;
    } else {
      window.next_offset = bounds.available;
      window.has_more = false;
      return;
    }
  }
}

std::string window_what(std::uint64_t count, int max_count) {
  return "a window of " + std::to_string(count) + " candidates (local_enumeration_limit=" + std::to_string(max_count) +
         ")";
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
  std::vector<CandidateWindowEntry> entries = std::move(window.candidates);  // lists to write into
  window = PrimarySliceWindow{};
  if (stride == 0) stride = 1;
  WindowBounds bounds;
  if (!set_window_bounds(ready, summary, requested_offset, max_count, toggle, window, bounds)) return;

  ReadyRecipe const& recipe = ready.recipes[static_cast<std::size_t>(window.recipe_index)];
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
      steps ? LegacyCommonDecodeCache{} : build_legacy_common_decode_cache(plan, bounds.first, window.end_index);
  if (window_is_empty(bounds, window)) return;

  std::uint64_t const count = window_count(bounds, stride);
  require_memory(static_cast<long double>(count) *
                     (static_cast<long double>(sizeof(CandidateWindowEntry)) + assignment_bytes(plan)),
                 window_what(count, max_count));
  // Reserved whole, so that the entry before stays where it is.
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t used = 0;
  walk_window_positions(bounds, stride, window, [&](std::uint64_t index) {
    std::vector<int>& target = toggle ? scratch_a : scratch_b;
    if (steps && used > 0) {
      target = entries[used - 1].candidate_indices;
      for (std::uint64_t s = 0; s < stride; ++s) advance_to_next_candidate(target);
    } else if (toggle) {
      decode_candidate_assignment_indices_legacy_with_common_into(plan, index, cache, target);
    } else {
      decode_candidate_assignment_indices_legacy_into(plan, index, target);
    }
    if (used == entries.size()) entries.emplace_back();
    write_entry(entries[used++], index, target, plan);
    toggle = !toggle;
  });
  entries.resize(used);
  window.candidates = std::move(entries);
  window.decoded_count = window.candidates.size();
  window.decode_toggle = toggle;
}

void build_primary_slice_window_indices_into(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                             std::uint64_t requested_offset, int max_count, std::uint64_t stride,
                                             bool toggle, PrimarySliceWindow& window) {
  std::vector<CandidateWindowEntry> entries = std::move(window.candidates);
  window = PrimarySliceWindow{};
  window.lists_decoded = false;
  if (stride == 0) stride = 1;
  WindowBounds bounds;
  if (!set_window_bounds(ready, summary, requested_offset, max_count, toggle, window, bounds)) return;
  if (window_is_empty(bounds, window)) return;
  std::uint64_t const count = window_count(bounds, stride);
  require_memory(static_cast<long double>(count) * static_cast<long double>(sizeof(CandidateWindowEntry)),
                 window_what(count, max_count));
  // Entries of an earlier window of lists give their lists back.
  entries.resize(std::min<std::size_t>(entries.size(), static_cast<std::size_t>(count)));
  for (CandidateWindowEntry& entry : entries) entry = CandidateWindowEntry{};
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t used = 0;
  walk_window_positions(bounds, stride, window, [&](std::uint64_t index) {
    if (used == entries.size()) entries.emplace_back();
    entries[used++].candidate_index = index;
    toggle = !toggle;
  });
  entries.resize(used);
  window.candidates = std::move(entries);
  window.decoded_count = window.candidates.size();
  window.decode_toggle = toggle;
}

}  // namespace zel::solve_steps
