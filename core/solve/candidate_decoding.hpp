// Counting of a recipe's candidates and unranking of a 1-based candidate index
// into the per-position label-group assignment (lexicographic order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::solve_steps {

// Common leading positions of every index in a range [first, last], so that a
// window decodes each index from the first position where they can differ.
struct LegacyCommonDecodeCache {
  bool valid = false;
  std::vector<int> common_prefix;         // group index per leading pool position
  std::vector<std::int64_t> used_counts;  // prefix positions per label group, group order
  std::int64_t remaining_count = 0;       // candidates sharing the prefix
  std::int64_t remaining_positions = 0;   // random_pickup minus prefix length
  std::int64_t base_offset = 0;           // amount taken from an index along the prefix
};

// What does not change between the indices of one recipe: its label groups and
// its counts. Decoding through a plan gives the same results as decoding
// through the recipe, without rebuilding the groups or recounting.
struct RecipeDecodePlan {
  int pool_size = 0;                      // random_pickup, the number of positions n
  std::vector<int> group_counts;          // multiplicity per label group, group order
  std::vector<std::string> group_labels;  // kind per label group; group 0 is the recipe's from
  std::uint64_t count_u64 = 0;            // multinomial_u64(n, group_counts)
  long double count_ld = 0.0L;            // multinomial_ld(n, group_counts)
  // Per number of open positions I (index I, 1..n; empty for pools above 4096):
  // the inverse of I's odd part modulo 2^64 and I's trailing zero bits, for
  // exact divisions by I.
  std::vector<std::uint64_t> odd_inverses;
  std::vector<int> even_shifts;
};

// Candidate k + 1's assignment from candidate k's, in place: the lexicographic
// successor of a multiset permutation. Returns the first position that
// changed, or the size when the assignment was the last one. Exact where the
// recipe's count is (below 2^63).
std::size_t advance_to_next_candidate(std::vector<int>& assignment);

// Multinomial n! / prod(c!) over the counts greater than 0; 0 when the counts
// exceed n.
long double multinomial_ld(int n, std::vector<int> const& counts);
// Exact multinomial, saturating at 2^64 - 1. Callers read a result with its top
// bit set (2^63 or more) as not fitting.
std::uint64_t multinomial_u64(int n, std::vector<int> const& counts);

// Fails with zel::MemoryLimitError when one candidate's assignment and labels
// (assignment_bytes) cannot fit in memory.
RecipeDecodePlan build_recipe_decode_plan(ReadyRecipe const& recipe);

// Bytes of one decoded candidate: its n group indices and n labels.
long double assignment_bytes(RecipeDecodePlan const& plan);

// Extended-precision unranking, used for counts of 2^63 or more.
std::vector<int> decode_candidate_assignment_indices_ld(ReadyRecipe const& recipe, long double index);
std::vector<int> decode_candidate_assignment_indices_ld(RecipeDecodePlan const& plan, long double index);
// Fills `out` with n elements (resized to n zeros when its size differs).
// Exported for the tests and bench_candidate_decoding only.
void decode_candidate_assignment_indices_ld_into(RecipeDecodePlan const& plan, long double index,
                                                 std::vector<int>& out);
// The same two answering the poll between positions.
std::vector<int> decode_candidate_assignment_indices_ld(RecipeDecodePlan const& plan, long double index,
                                                        CancelPoll& poll);
void decode_candidate_assignment_indices_ld_into(RecipeDecodePlan const& plan, long double index, std::vector<int>& out,
                                                 CancelPoll& poll);

// Integer unranking into a caller's list: a list of the wrong size becomes n
// zeros first; positions of an out-of-range index keep the list's contents.
void decode_candidate_assignment_indices_legacy_into(ReadyRecipe const& recipe, std::uint64_t index,
                                                     std::vector<int>& out);
void decode_candidate_assignment_indices_legacy_into(RecipeDecodePlan const& plan, std::uint64_t index,
                                                     std::vector<int>& out);
// As above, resuming after the cached prefix when the cache is valid.
void decode_candidate_assignment_indices_legacy_with_common_into(ReadyRecipe const& recipe, std::uint64_t index,
                                                                 LegacyCommonDecodeCache const& cache,
                                                                 std::vector<int>& out);
void decode_candidate_assignment_indices_legacy_with_common_into(RecipeDecodePlan const& plan, std::uint64_t index,
                                                                 LegacyCommonDecodeCache const& cache,
                                                                 std::vector<int>& out);

// New assignment of random_pickup elements; all zeros for an index of 0 or
// above the count.
std::vector<int> decode_candidate_assignment_indices(ReadyRecipe const& recipe, std::uint64_t index);
std::vector<int> decode_candidate_assignment_indices(RecipeDecodePlan const& plan, std::uint64_t index);
// The same answering the poll between blocks of positions (between
// positions for a saturated count), for a single decoding of a large pool.
std::vector<int> decode_candidate_assignment_indices(RecipeDecodePlan const& plan, std::uint64_t index,
                                                     CancelPoll& poll);

// Prefix cache over the 1-based indices first .. last of one recipe.
LegacyCommonDecodeCache build_legacy_common_decode_cache(ReadyRecipe const& recipe, std::uint64_t first,
                                                         std::uint64_t last);
LegacyCommonDecodeCache build_legacy_common_decode_cache(RecipeDecodePlan const& plan, std::uint64_t first,
                                                         std::uint64_t last);

// Label of group `group`; fails on an index that names no group.
std::string const& group_label(RecipeDecodePlan const& plan, int group);

// Label of the group named by each element; fails on an element that names no group.
std::vector<std::string> decode_candidate_assignment_labels_from_indices(ReadyRecipe const& recipe,
                                                                         std::vector<int> const& assignment);
std::vector<std::string> decode_candidate_assignment_labels_from_indices(RecipeDecodePlan const& plan,
                                                                         std::vector<int> const& assignment);
std::vector<std::string> decode_candidate_assignment_labels_from_indices(RecipeDecodePlan const& plan,
                                                                         std::vector<int> const& assignment,
                                                                         CancelPoll& poll);
// The next two are exported for the tests only.
std::vector<std::string> decode_candidate_assignment_labels(ReadyRecipe const& recipe, std::uint64_t index);
std::vector<std::string> decode_first_candidate_labels(ReadyRecipe const& recipe);

}  // namespace zel::solve_steps
