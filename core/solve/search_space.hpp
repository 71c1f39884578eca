// Summary of a ready model's search space: per-recipe candidate counts, the
// primary recipe, and the blocks the solve fills in later (work slice, first
// candidate of the slice, current window).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/solve/work_slice.hpp"

namespace zel {

struct SearchSpaceEntry {
  std::string from;
  int random_pickup = 0;                          // pool size n
  int random_pickup_trial = 0;                    // copied unchanged
  int unchanged_count = 0;                        // n minus the placed (non-vacancy) counts; may be <= 0
  std::vector<CompositionEntry> assigned_counts;  // placed species in recipe order, then {from, unchanged} when >= 1
  std::uint64_t jobsize_u64 = 0;                  // exact count, saturating at 2^64 - 1
  long double jobsize_ld = 0.0L;                  // count in extended precision
  bool jobsize_saturated = false;                 // jobsize_u64 >= 2^63
  std::vector<int> first_candidate_indices;
  std::vector<std::string> first_candidate_labels;
  long double candidate_count_log10 = 0.0L;  // from log-gamma values
};

struct FirstEnumeration {
  int recipe_index = -1;              // the work slice's primary recipe
  std::uint64_t candidate_index = 0;  // 1-based; 0: none
  std::vector<int> candidate_indices;
  std::vector<std::string> candidate_labels;
};

struct CandidateWindowEntry {
  std::uint64_t candidate_index = 0;   // 1-based; 0 with empty lists: the first candidate
  std::vector<int> candidate_indices;  // label-group index per pool position
  std::vector<std::string> candidate_labels;
};

// Offsets are 0-based positions within the slice: offset o is candidate index
// slice start + 1 + o.
struct PrimarySliceWindow {
  int recipe_index = -1;
  std::uint64_t start_index = 0;                 // 1-based index of the window's first candidate
  std::uint64_t end_index = 0;                   // 1-based index of the slice's last candidate
  std::uint64_t available_count = 0;             // candidates in the slice
  std::uint64_t decoded_count = 0;               // entries in candidates
  std::uint64_t requested_offset = 0;            // clamped to available_count
  std::uint64_t next_offset = 0;                 // where the next window starts
  bool has_more = false;                         // next_offset < available_count
  bool decode_toggle = true;                     // decode route of the next candidate
  std::vector<CandidateWindowEntry> candidates;  // increasing index order
  // false: the candidates carry their candidate_index alone, for an
  // evaluator that decodes them itself (the solve's walk).
  bool lists_decoded = true;
};

struct SearchSpaceSummary {
  std::vector<SearchSpaceEntry> entries;  // one per recipe, recipe order
  int primary_recipe_index = -1;
  long double total_candidate_count_log10 = 0.0L;
  WorkSlice work_slice;
  FirstEnumeration first_enumeration;
  PrimarySliceWindow primary_slice_window;
};

}  // namespace zel

namespace zel::solve_steps {

// Fills entries, primary_recipe_index and total_candidate_count_log10.
SearchSpaceSummary analyze_search_space(ReadyModel const& ready);
// The same, asking `cancel` about every tenth of a second between recipes;
// true fails with "search-space analysis cancelled".
SearchSpaceSummary analyze_search_space(ReadyModel const& ready, std::function<bool()> const& cancel);

// First candidate of this rank's slice of the primary recipe; reads the
// summary's work_slice, which must be stored first.
FirstEnumeration analyze_first_enumeration(ReadyModel const& ready, SearchSpaceSummary const& summary);

}  // namespace zel::solve_steps
