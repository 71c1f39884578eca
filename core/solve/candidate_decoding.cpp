#include "core/solve/candidate_decoding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"

namespace zel::solve_steps {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxInt = std::numeric_limits<int>::max();

bool is_placed_group(ReadyRecipeModification const& modification) {
  return modification.count > 0 && modification.to != "vac";
}

// Group counts are 32-bit: the placed counts' sum and what they leave of the
// pool must fit, or the walks over them would wrap.
std::vector<CompositionEntry> build_recipe_label_groups(ReadyRecipe const& recipe) {
  std::vector<CompositionEntry> groups;
  groups.push_back({recipe.from, 0});
  std::int64_t placed = 0;  // at most 2^31 - 1 per modification: 64 bits cannot wrap
  for (auto const& modification : recipe.modifications) {
    if (!is_placed_group(modification)) continue;
    placed += modification.count;
    groups.push_back({modification.to, modification.count});
  }
  std::int64_t const unchanged = static_cast<std::int64_t>(recipe.random_pickup) - placed;
  if (placed > kMaxInt || unchanged < std::numeric_limits<int>::min()) {
    fail("recipe '", recipe.from, "': random_pickup=", recipe.random_pickup, " and placed counts summing to ", placed,
         " do not fit in 32 bits");
  }
  groups[0].count = static_cast<int>(unchanged);
  return groups;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// Exact binomial(a, k) with k <= a - k, saturating at 2^64 - 1. Each step
// b * (a - k + i) / i is exact, and b only grows, so once it passes 64 bits the
// binomial does too.
std::uint64_t binomial_u64(std::int64_t a, std::int64_t k) {
  std::uint64_t b = 1;
  for (std::int64_t i = 1; i <= k; ++i) {
    Wide const next = static_cast<Wide>(b) * static_cast<std::uint64_t>(a - k + i) / static_cast<std::uint64_t>(i);
    if (next > kSaturated) return kSaturated;
    b = static_cast<std::uint64_t>(next);
  }
  return b;
}

// Used counts per label group; up to 16 groups stay off the heap.
class UsedCounts {
 public:
  explicit UsedCounts(std::size_t groups) : size_(groups) {
    if (groups > inline_.size()) heap_.assign(groups, 0);
  }
  std::int64_t* data() { return size_ > inline_.size() ? heap_.data() : inline_.data(); }
  std::int64_t& operator[](std::size_t g) { return data()[g]; }

 private:
  std::size_t size_;
  std::array<std::int64_t, 16> inline_{};
  std::vector<std::int64_t> heap_;
};

// floor(e * rem / positions). Whenever e is the number of completions of the
// open positions the division is exact, so multiplying by the inverse of the
// divisor's odd part gives the quotient; the product check keeps every other
// case on the plain division.
std::int64_t share_of(RecipeDecodePlan const& plan, std::int64_t e, std::int64_t rem, std::int64_t positions) {
  std::size_t const p = static_cast<std::size_t>(positions);
  if (e >= 0 && p < plan.odd_inverses.size()) {
    Wide const product = static_cast<Wide>(static_cast<std::uint64_t>(e)) * static_cast<std::uint64_t>(rem);
    std::uint64_t const quotient = static_cast<std::uint64_t>(product >> plan.even_shifts[p]) * plan.odd_inverses[p];
    if (static_cast<Wide>(quotient) * static_cast<std::uint64_t>(positions) == product) {
      return static_cast<std::int64_t>(quotient);
    }
  }
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(e, rem, &product)) return product / positions;
  Wide const wide = static_cast<Wide>(static_cast<std::uint64_t>(e)) * static_cast<std::uint64_t>(rem);
  return static_cast<std::int64_t>(wide / static_cast<std::uint64_t>(positions));
}

struct IntegerWalk {
  std::int64_t x = 0;           // index still to place, reduced along the walk
  std::int64_t remembered = 0;  // share chosen last; the next position's count
};

// Walks positions from .. to - 1 starting with e completions. Positions where
// no group qualifies keep the list's contents.
void walk_integer_positions(RecipeDecodePlan const& plan, int from, int to, std::int64_t e, IntegerWalk& walk,
                            UsedCounts& used, int* out) {
  int const n = plan.pool_size;
  std::size_t const groups = plan.group_counts.size();
  for (int i = from; i < to; ++i) {
    std::int64_t const positions = n - i;
    std::int64_t running = 0;
    bool chosen = false;
    for (std::size_t j = 0; j < groups; ++j) {
      std::int64_t const rem = std::max<std::int64_t>(plan.group_counts[j] - used[j], 0);
      if (rem == 0) continue;  // its share is 0 and can never hold the index
      std::int64_t const share = share_of(plan, e, rem, positions);
      std::int64_t upper = 0;
      if (__builtin_add_overflow(running, share, &upper)) upper = kMaxSigned;
      if (running < walk.x && walk.x <= upper) {
        out[i] = static_cast<int>(j);
        ++used[j];
        walk.x -= running;
        walk.remembered = share;
        chosen = true;
        break;
      }
      running = upper;
    }
    // Nothing chosen yet means every later share is 0: the rest stays as is.
    if (!chosen && walk.remembered == 0) return;
    e = walk.remembered;
  }
}

void decode_integer_core(RecipeDecodePlan const& plan, std::uint64_t index, LegacyCommonDecodeCache const* cache,
                         std::vector<int>& out) {
  if (static_cast<std::int64_t>(plan.count_u64) < 0) {
    decode_candidate_assignment_indices_ld_into(plan, static_cast<long double>(index), out);
    return;
  }
  int const n = plan.pool_size;
  std::size_t const groups = plan.group_counts.size();
  UsedCounts used(groups);
  if (out.size() != static_cast<std::size_t>(n)) out.assign(static_cast<std::size_t>(n), 0);

  IntegerWalk walk;
  walk.x = static_cast<std::int64_t>(index);
  std::int64_t e = static_cast<std::int64_t>(plan.count_u64);
  int start = 0;
  if (cache != nullptr && cache->valid && !cache->common_prefix.empty() && cache->used_counts.size() == groups) {
    std::size_t const prefix = std::min(static_cast<std::size_t>(n), cache->common_prefix.size());
    std::copy_n(cache->common_prefix.begin(), prefix, out.begin());
    start = static_cast<int>(prefix);
    walk.x = static_cast<std::int64_t>(index - static_cast<std::uint64_t>(cache->base_offset));
    for (std::size_t g = 0; g < groups; ++g) used[g] = cache->used_counts[g];
    e = cache->remaining_count;
  }
  walk_integer_positions(plan, start, n, e, walk, used, out.data());
}

}  // namespace

long double multinomial_ld(int n, std::vector<int> const& counts) {
  std::int64_t a = n;
  long double r = 1.0L;
  for (int const c : counts) {
    if (c <= 0) continue;
    if (a < c) {
      r = 0.0L;
    } else if (a != c && r <= std::numeric_limits<long double>::max()) {
      // (An infinite r stays infinite: every binomial is at least 1.)
      std::int64_t const k = std::min<std::int64_t>(c, a - c);
      long double b = 1.0L;
      // Every step multiplies by (a - k + i) / i >= 1, so an overflowed b stays
      // infinite: stopping there gives the same value and bounds the loop by
      // about 16,400 steps (2^i <= b), whatever the pool size.
      for (std::int64_t i = 1; i <= k && b <= std::numeric_limits<long double>::max(); ++i) {
        b = b * static_cast<long double>(a - k + i);
        b = b / static_cast<long double>(i);
      }
      r = r * b;
    }
    a -= c;
  }
  return r;
}

std::uint64_t multinomial_u64(int n, std::vector<int> const& counts) {
  std::int64_t a = n;
  std::uint64_t r = 1;
  for (int const c : counts) {
    if (c <= 0) continue;
    if (a < c) {
      r = 0;
    } else if (a != c && r != 0 && r != kSaturated) {
      r = saturating_mul(r, binomial_u64(a, std::min<std::int64_t>(c, a - c)));
    }
    a -= c;
  }
  return r;
}

RecipeDecodePlan build_recipe_decode_plan(ReadyRecipe const& recipe) {
  RecipeDecodePlan plan;
  plan.pool_size = recipe.random_pickup;
  for (auto& group : build_recipe_label_groups(recipe)) {
    plan.group_counts.push_back(group.count);
    plan.group_labels.push_back(std::move(group.kind));
  }
  // Every use of the plan decodes at least one list of n positions with its labels.
  require_memory(assignment_bytes(plan), "random_pickup=" + std::to_string(plan.pool_size) + " (one candidate)");
  plan.count_u64 = multinomial_u64(plan.pool_size, plan.group_counts);
  plan.count_ld = multinomial_ld(plan.pool_size, plan.group_counts);
  // Larger pools divide plainly; the table would outweigh what it saves.
  constexpr int kMaxTabulatedPositions = 4096;
  if (plan.pool_size > 0 && plan.pool_size <= kMaxTabulatedPositions) {
    std::size_t const positions = static_cast<std::size_t>(plan.pool_size) + 1;
    plan.odd_inverses.assign(positions, 0);
    plan.even_shifts.assign(positions, 0);
    for (std::size_t i = 1; i < positions; ++i) {
      int const shift = __builtin_ctzll(i);
      std::uint64_t const odd = i >> shift;
      // Newton's iteration doubles the correct low bits: 3, 6, 12, 24, 48, 96.
      std::uint64_t inverse = odd;
      for (int step = 0; step < 5; ++step) inverse *= 2 - odd * inverse;
      plan.odd_inverses[i] = inverse;
      plan.even_shifts[i] = shift;
    }
  }
  return plan;
}

long double assignment_bytes(RecipeDecodePlan const& plan) {
  std::size_t longest = 0;
  for (std::string const& label : plan.group_labels) longest = std::max(longest, label.size());
  long double const n = static_cast<long double>(std::max(plan.pool_size, 0));
  return n * static_cast<long double>(sizeof(int)) + text_list_bytes(n, longest);
}

void decode_candidate_assignment_indices_ld_into(RecipeDecodePlan const& plan, long double index,
                                                 std::vector<int>& out) {
  CancelPoll idle;
  decode_candidate_assignment_indices_ld_into(plan, index, out, idle);
}

void decode_candidate_assignment_indices_ld_into(RecipeDecodePlan const& plan, long double index, std::vector<int>& out,
                                                 CancelPoll& poll) {
  int const n = plan.pool_size;
  out.assign(static_cast<std::size_t>(n), 0);
  if (n == 0) return;
  std::size_t const groups = plan.group_counts.size();
  UsedCounts used(groups);
  auto const open = [&](std::size_t j) { return std::max<std::int64_t>(plan.group_counts[j] - used[j], 0); };
  // One past the last group with positions left.
  std::size_t tail = groups;
  auto const settle_tail = [&] {
    while (tail > 0 && open(tail - 1) == 0) --tail;
  };
  settle_tail();
  long double e = plan.count_ld;
  long double x = index;
  // Rounded shares can leave an index of 1 .. count beyond every share of a
  // position; such an index is then the last completion of that position.
  bool const in_range = x > 0.0L && x <= e;
  long double remembered = 0.0L;
  for (int i = 0; i < n; ++i) {
    poll.check();
    long double const positions = static_cast<long double>(n - i);
    long double running = 0.0L;
    long double last_running = 0.0L;
    long double last_share = 0.0L;
    int last_group = -1;
    bool chosen = false;
    for (std::size_t j = 0; j < groups; ++j) {
      if (std::isnan(running) || std::isnan(x)) {
        // No later group can hold the index (every comparison with a NaN is
        // false), and the last one with positions left ends up remembered
        // with a NaN offset: take it at once instead of walking the groups
        // through slow NaN arithmetic.
        if (tail > j) {
          long double const p = static_cast<long double>(open(tail - 1)) * e;
          last_group = static_cast<int>(tail - 1);
          last_running = running;
          last_share = p > 0.0L ? p / positions : p;
        }
        break;
      }
      std::int64_t const rem = open(j);
      long double const p = static_cast<long double>(rem) * e;
      long double const share = p > 0.0L ? p / positions : p;
      if (running < x && x <= running + share) {
        out[static_cast<std::size_t>(i)] = static_cast<int>(j);
        ++used[j];
        settle_tail();
        x -= running;
        remembered = share;
        chosen = true;
        break;
      }
      if (rem > 0) {
        last_group = static_cast<int>(j);
        last_running = running;
        last_share = share;
      }
      running += share;
    }
    if (!chosen && in_range && last_group >= 0) {
      out[static_cast<std::size_t>(i)] = last_group;
      ++used[static_cast<std::size_t>(last_group)];
      settle_tail();
      x = std::min(x - last_running, last_share);
      remembered = last_share;
    }
    e = remembered;
  }
}

std::vector<int> decode_candidate_assignment_indices_ld(RecipeDecodePlan const& plan, long double index) {
  std::vector<int> out;
  decode_candidate_assignment_indices_ld_into(plan, index, out);
  return out;
}

std::vector<int> decode_candidate_assignment_indices_ld(RecipeDecodePlan const& plan, long double index,
                                                        CancelPoll& poll) {
  std::vector<int> out;
  decode_candidate_assignment_indices_ld_into(plan, index, out, poll);
  return out;
}

std::vector<int> decode_candidate_assignment_indices_ld(ReadyRecipe const& recipe, long double index) {
  return decode_candidate_assignment_indices_ld(build_recipe_decode_plan(recipe), index);
}

void decode_candidate_assignment_indices_legacy_into(RecipeDecodePlan const& plan, std::uint64_t index,
                                                     std::vector<int>& out) {
  decode_integer_core(plan, index, nullptr, out);
}

void decode_candidate_assignment_indices_legacy_into(ReadyRecipe const& recipe, std::uint64_t index,
                                                     std::vector<int>& out) {
  decode_integer_core(build_recipe_decode_plan(recipe), index, nullptr, out);
}

void decode_candidate_assignment_indices_legacy_with_common_into(RecipeDecodePlan const& plan, std::uint64_t index,
                                                                 LegacyCommonDecodeCache const& cache,
                                                                 std::vector<int>& out) {
  decode_integer_core(plan, index, cache.valid ? &cache : nullptr, out);
}

void decode_candidate_assignment_indices_legacy_with_common_into(ReadyRecipe const& recipe, std::uint64_t index,
                                                                 LegacyCommonDecodeCache const& cache,
                                                                 std::vector<int>& out) {
  decode_candidate_assignment_indices_legacy_with_common_into(build_recipe_decode_plan(recipe), index, cache, out);
}

std::vector<int> decode_candidate_assignment_indices(RecipeDecodePlan const& plan, std::uint64_t index) {
  std::vector<int> out(static_cast<std::size_t>(plan.pool_size), 0);
  decode_integer_core(plan, index, nullptr, out);
  return out;
}

std::vector<int> decode_candidate_assignment_indices(ReadyRecipe const& recipe, std::uint64_t index) {
  return decode_candidate_assignment_indices(build_recipe_decode_plan(recipe), index);
}

std::vector<int> decode_candidate_assignment_indices(RecipeDecodePlan const& plan, std::uint64_t index,
                                                     CancelPoll& poll) {
  std::vector<int> out(static_cast<std::size_t>(plan.pool_size), 0);
  if (static_cast<std::int64_t>(plan.count_u64) < 0) {
    decode_candidate_assignment_indices_ld_into(plan, static_cast<long double>(index), out, poll);
    return out;
  }
  // The walk resumes where it stopped: its state is the index left, the used
  // counts and the completions of the next position (the share last chosen).
  constexpr int kPositionsPerBlock = 1 << 14;
  std::size_t const groups = plan.group_counts.size();
  UsedCounts used(groups);
  IntegerWalk walk;
  walk.x = static_cast<std::int64_t>(index);
  std::int64_t e = static_cast<std::int64_t>(plan.count_u64);
  for (int from = 0; from < plan.pool_size; from += kPositionsPerBlock) {
    poll.check_now();  // a block takes a tenth of a millisecond or more
    int const to = plan.pool_size - from > kPositionsPerBlock ? from + kPositionsPerBlock : plan.pool_size;
    walk_integer_positions(plan, from, to, e, walk, used, out.data());
    e = walk.remembered;
    if (e == 0) break;  // every later share is 0: the rest stays as is
  }
  return out;
}

LegacyCommonDecodeCache build_legacy_common_decode_cache(RecipeDecodePlan const& plan, std::uint64_t first,
                                                         std::uint64_t last) {
  LegacyCommonDecodeCache cache;
  if (first == 0 || last < first) return cache;
  if (static_cast<std::int64_t>(plan.count_u64) < 0) return cache;
  // Indices beyond the count decode to nothing, so a range reaching past it
  // has no prefix that holds for the indices inside it.
  if (last > plan.count_u64) return cache;
  std::vector<int> const first_assignment = decode_candidate_assignment_indices(plan, first);
  std::vector<int> const last_assignment = decode_candidate_assignment_indices(plan, last);
  auto const differ = std::mismatch(first_assignment.begin(), first_assignment.end(), last_assignment.begin());
  int const prefix = static_cast<int>(differ.first - first_assignment.begin());
  if (prefix == 0) return cache;

  std::size_t const groups = plan.group_counts.size();
  UsedCounts used(groups);
  IntegerWalk walk;
  walk.x = static_cast<std::int64_t>(first);
  std::vector<int> scratch(first_assignment);
  walk_integer_positions(plan, 0, prefix, static_cast<std::int64_t>(plan.count_u64), walk, used, scratch.data());

  cache.valid = true;
  cache.common_prefix.assign(first_assignment.begin(), first_assignment.begin() + prefix);
  cache.used_counts.assign(used.data(), used.data() + groups);
  cache.remaining_count = walk.remembered;
  cache.remaining_positions = plan.pool_size - prefix;
  cache.base_offset = static_cast<std::int64_t>(first) - walk.x;
  return cache;
}

LegacyCommonDecodeCache build_legacy_common_decode_cache(ReadyRecipe const& recipe, std::uint64_t first,
                                                         std::uint64_t last) {
  return build_legacy_common_decode_cache(build_recipe_decode_plan(recipe), first, last);
}

std::size_t advance_to_next_candidate(std::vector<int>& assignment) {
  std::vector<int>& a = assignment;
  std::size_t const n = a.size();
  if (n < 2) return n;
  std::size_t i = n - 1;
  while (i > 0 && a[i - 1] >= a[i]) --i;
  if (i == 0) return n;
  std::size_t j = n - 1;
  while (a[j] <= a[i - 1]) --j;
  std::swap(a[i - 1], a[j]);
  std::reverse(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  return i - 1;
}

std::vector<std::string> decode_candidate_assignment_labels_from_indices(RecipeDecodePlan const& plan,
                                                                         std::vector<int> const& assignment) {
  CancelPoll idle;
  return decode_candidate_assignment_labels_from_indices(plan, assignment, idle);
}

std::string const& group_label(RecipeDecodePlan const& plan, int group) {
  int const groups = static_cast<int>(plan.group_labels.size());
  if (group < 0 || group >= groups) {
    fail("decode_candidate_assignment_labels_from_indices: group index ", group, " is not in 0..", groups - 1);
  }
  return plan.group_labels[static_cast<std::size_t>(group)];
}

std::vector<std::string> decode_candidate_assignment_labels_from_indices(RecipeDecodePlan const& plan,
                                                                         std::vector<int> const& assignment,
                                                                         CancelPoll& poll) {
  std::vector<std::string> labels;
  labels.reserve(assignment.size());
  for (int const g : assignment) {
    poll.check();
    labels.push_back(group_label(plan, g));
  }
  return labels;
}

std::vector<std::string> decode_candidate_assignment_labels_from_indices(ReadyRecipe const& recipe,
                                                                         std::vector<int> const& assignment) {
  return decode_candidate_assignment_labels_from_indices(build_recipe_decode_plan(recipe), assignment);
}

std::vector<std::string> decode_candidate_assignment_labels(ReadyRecipe const& recipe, std::uint64_t index) {
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  return decode_candidate_assignment_labels_from_indices(plan, decode_candidate_assignment_indices(plan, index));
}

std::vector<std::string> decode_first_candidate_labels(ReadyRecipe const& recipe) {
  return decode_candidate_assignment_labels(recipe, 1);
}

}  // namespace zel::solve_steps
