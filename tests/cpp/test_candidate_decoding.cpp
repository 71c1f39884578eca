#include "core/solve/candidate_decoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace zel::solve_steps {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

bool same_cache(LegacyCommonDecodeCache const& a, LegacyCommonDecodeCache const& b) {
  return a.valid == b.valid && a.common_prefix == b.common_prefix && a.used_counts == b.used_counts &&
         a.remaining_count == b.remaining_count && a.remaining_positions == b.remaining_positions &&
         a.base_offset == b.base_offset;
}

ReadyRecipe make_recipe(std::string from, int n, std::vector<std::pair<std::string, int>> const& modifications) {
  ReadyRecipe recipe;
  recipe.from = std::move(from);
  recipe.random_pickup = n;
  for (auto const& [to, count] : modifications) recipe.modifications.push_back({to, 0.0L, count});
  return recipe;
}

std::string describe(ReadyRecipe const& recipe) {
  std::ostringstream text;
  text << recipe.from << " n=" << recipe.random_pickup;
  for (auto const& m : recipe.modifications) text << " " << m.to << ":" << m.count;
  return text.str();
}

// Every distinct arrangement of the group multiset, in lexicographic order.
std::vector<std::vector<int>> brute_force_assignments(std::vector<int> const& group_counts) {
  std::vector<int> arrangement;
  for (std::size_t g = 0; g < group_counts.size(); ++g) arrangement.insert(arrangement.end(), group_counts[g], g);
  std::vector<std::vector<int>> all;
  do {
    all.push_back(arrangement);
  } while (std::next_permutation(arrangement.begin(), arrangement.end()));
  return all;
}

// Pools up to 9 positions with 1 to 4 label groups (group 0 possibly empty),
// with vacancies, zero and negative counts mixed in at varying places.
std::vector<ReadyRecipe> small_pools() {
  std::vector<ReadyRecipe> pools;
  std::vector<std::string> const species{"B", "C", "D"};
  int variant = 0;
  for (int n = 0; n <= 9; ++n) {
    for (int placed = 0; placed <= 3; ++placed) {
      std::vector<int> counts(static_cast<std::size_t>(placed), 1);
      for (;;) {
        int sum = 0;
        for (int c : counts) sum += c;
        if (sum <= n) {
          std::vector<std::pair<std::string, int>> mods;
          for (int g = 0; g < placed; ++g) mods.push_back({species[static_cast<std::size_t>(g)], counts[g]});
          ++variant;
          if (variant % 3 == 0) mods.insert(mods.begin(), {"vac", variant % 4});
          if (variant % 5 == 0) mods.insert(mods.begin() + static_cast<long>(mods.size() / 2), {"Z", 0});
          if (variant % 7 == 0) mods.push_back({"Y", -2});
          pools.push_back(make_recipe("A", n, mods));
        }
        // Next count vector, odometer style, each count in 1..9.
        int g = 0;
        while (g < placed && ++counts[static_cast<std::size_t>(g)] > 9) counts[static_cast<std::size_t>(g++)] = 1;
        if (g == placed) break;
      }
    }
  }
  return pools;
}

TEST(CandidateDecoding, MatchesBruteForceOnEveryIndexAndRoute) {
  std::mt19937_64 random(20261215);
  std::size_t checked_pools = 0;
  for (ReadyRecipe const& recipe : small_pools()) {
    SCOPED_TRACE(describe(recipe));
    RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
    std::vector<std::vector<int>> const all = brute_force_assignments(plan.group_counts);
    std::uint64_t const count = all.size();
    ASSERT_EQ(multinomial_u64(recipe.random_pickup, plan.group_counts), count);
    ASSERT_EQ(plan.count_u64, count);
    ASSERT_EQ(multinomial_ld(recipe.random_pickup, plan.group_counts), static_cast<long double>(count));
    std::size_t const n = static_cast<std::size_t>(recipe.random_pickup);

    std::vector<int> dirty(n, 99);
    std::vector<int> wrong_size(n + 3, 5);
    for (std::uint64_t x = 1; x <= count; ++x) {
      std::vector<int> const& expected = all[x - 1];
      ASSERT_EQ(decode_candidate_assignment_indices(recipe, x), expected) << "index " << x;
      ASSERT_EQ(decode_candidate_assignment_indices(plan, x), expected) << "index " << x;
      ASSERT_EQ(decode_candidate_assignment_indices_ld(recipe, static_cast<long double>(x)), expected);
      decode_candidate_assignment_indices_legacy_into(recipe, x, dirty);
      ASSERT_EQ(dirty, expected) << "index " << x;
      decode_candidate_assignment_indices_legacy_into(plan, x, wrong_size);
      ASSERT_EQ(wrong_size, expected) << "index " << x;
      wrong_size.assign(n + 1, 4);
      dirty.assign(n, 99);
      decode_candidate_assignment_indices_ld_into(plan, static_cast<long double>(x), dirty);
      ASSERT_EQ(dirty, expected) << "index " << x;
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{1, count}, {count, count}};
    std::uniform_int_distribution<std::uint64_t> pick(1, count);
    for (int r = 0; r < 4; ++r) {
      std::uint64_t a = pick(random);
      std::uint64_t b = pick(random);
      ranges.push_back({std::min(a, b), std::max(a, b)});
    }
    for (auto const& [first, last] : ranges) {
      LegacyCommonDecodeCache const cache = build_legacy_common_decode_cache(recipe, first, last);
      ASSERT_TRUE(same_cache(cache, build_legacy_common_decode_cache(plan, first, last)));
      if (cache.valid) {
        ASSERT_EQ(cache.remaining_positions, static_cast<std::int64_t>(n - cache.common_prefix.size()));
      }
      for (std::uint64_t x = first; x <= last; ++x) {
        dirty.assign(n, 99);
        decode_candidate_assignment_indices_legacy_with_common_into(recipe, x, cache, dirty);
        ASSERT_EQ(dirty, all[x - 1]) << "range " << first << ".." << last << " index " << x;
        dirty.assign(n, 98);
        decode_candidate_assignment_indices_legacy_with_common_into(plan, x, cache, dirty);
        ASSERT_EQ(dirty, all[x - 1]) << "range " << first << ".." << last << " index " << x;
      }
    }

    // Out of range: a fresh list stays all zeros, a caller's list keeps its contents.
    for (std::uint64_t x : {std::uint64_t{0}, count + 1, kSaturated}) {
      ASSERT_EQ(decode_candidate_assignment_indices(recipe, x), std::vector<int>(n, 0)) << "index " << x;
      ASSERT_EQ(decode_candidate_assignment_indices_ld(recipe, static_cast<long double>(x)), std::vector<int>(n, 0));
      dirty.assign(n, 99);
      decode_candidate_assignment_indices_legacy_into(recipe, x, dirty);
      ASSERT_EQ(dirty, std::vector<int>(n, 99)) << "index " << x;
    }
    ++checked_pools;
  }
  EXPECT_GT(checked_pools, 300u);
}

// One placed site in a pool of n: index x puts it at position n - x + 1, on
// both sides of the pool size up to which exact divisions are tabulated.
TEST(CandidateDecoding, LargePoolsWithOnePlacedSite) {
  for (int const n : {4095, 4096, 4097, 6000}) {
    RecipeDecodePlan const plan = build_recipe_decode_plan(make_recipe("A", n, {{"B", 1}}));
    ASSERT_EQ(plan.count_u64, static_cast<std::uint64_t>(n));
    std::vector<int> out;
    for (int const x : {1, 2, n / 2, n - 1, n}) {
      decode_candidate_assignment_indices_legacy_into(plan, static_cast<std::uint64_t>(x), out);
      std::vector<int> expected(static_cast<std::size_t>(n), 0);
      expected[static_cast<std::size_t>(n - x)] = 1;
      ASSERT_EQ(out, expected) << "n " << n << " index " << x;
    }
  }
}

struct CountCase {
  int n;
  std::vector<int> counts;
  std::uint64_t expected;  // exact value from Python's integers, or 2^64 - 1 when it is 2^64 or more
};

TEST(CandidateDecoding, CountsAreExactAndSaturate) {
  CountCase const cases[] = {
      {5, {3, 2}, 10},
      {0, {}, 1},
      {4, {0, 4, -1}, 1},
      {2, {3}, 0},
      {10, {6, 6}, 0},
      {100, {3, 97}, 161700},
      {100, {1, 2, 3, 94}, 71523144000},
      {20, {5, 5, 5, 5}, 11732745024},
      {30, {10, 10, 10}, 5550996791340},
      {36, {12, 12, 12}, 3384731762521200},
      {62, {31, 31}, 465428353255261088},
      {64, {32, 32}, 1832624140942590534},
      {66, {33, 33}, 7219428434016265740},
      {67, {33, 34}, 14226520737620288370u},  // top bit set, still exact
      {68, {34, 34}, kSaturated},               // 28453041475240576740
      {70, {35, 35}, kSaturated},
      {40, {10, 10, 10, 10}, kSaturated},       // 4705360871073570227520
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(multinomial_u64(c.n, c.counts), c.expected);
    if (c.expected != kSaturated) {
      // The k rounded steps of each binomial stay within 16 units in the last place.
      long double const exact = static_cast<long double>(c.expected);
      EXPECT_LE(fabsl(multinomial_ld(c.n, c.counts) - exact), exact * 0x1p-60L);
    }
  }
  EXPECT_NEAR(static_cast<double>(multinomial_ld(68, {34, 34}) / 28453041475240576740.0L), 1.0, 1e-15);
}

// The step-by-step product of every binomial, to the last step.
long double multinomial_ld_every_step(int n, std::vector<int> const& counts) {
  std::int64_t a = n;
  long double r = 1.0L;
  for (int const c : counts) {
    if (c <= 0) continue;
    if (a < c) {
      r = 0.0L;
    } else if (a != c) {
      std::int64_t const k = std::min<std::int64_t>(c, a - c);
      long double b = 1.0L;
      for (std::int64_t i = 1; i <= k; ++i) {
        b = b * static_cast<long double>(a - k + i);
        b = b / static_cast<long double>(i);
      }
      r = r * b;
    }
    a -= c;
  }
  return r;
}

TEST(CandidateDecoding, ExtendedCountMatchesEveryStepAndStaysQuickForHugePools) {
  struct Case {
    int n;
    std::vector<int> counts;
  } const cases[] = {
      {68, {34, 34}},
      {1000, {1, 499, 500}},
      {16000, {8000}},         // about 2^15990: the largest finite region
      {16400, {8200}},         // overflows within the last steps
      {16500, {8250, 8250}},   // infinite
      {40000, {3, 39997}},     // small k on a large pool, finite
      {100000, {20000, 30000, 50000}},
      {50000, {60000, 20000}},  // counts above the pool: 0
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(multinomial_ld(c.n, c.counts), multinomial_ld_every_step(c.n, c.counts));
  }
  // A pool near 2^31 with half of it placed took minutes step by step; now
  // milliseconds, and the bound holds on a loaded two-core machine.
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(multinomial_ld(2147483647, {1073741824}), std::numeric_limits<long double>::infinity());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(CandidateDecoding, LabelsAndSmallEdgeCases) {
  ReadyRecipe const vacancy = make_recipe("O", 5, {{"vac", 1}, {"N", 2}, {"F", 0}});
  RecipeDecodePlan const plan = build_recipe_decode_plan(vacancy);
  EXPECT_EQ(plan.group_counts, (std::vector<int>{3, 2}));
  EXPECT_EQ(plan.group_labels, (std::vector<std::string>{"O", "N"}));
  EXPECT_EQ(plan.count_u64, 10u);
  EXPECT_EQ(decode_first_candidate_labels(vacancy), (std::vector<std::string>{"O", "O", "O", "N", "N"}));

  ReadyRecipe const three = make_recipe("O", 3, {{"N", 1}, {"F", 1}});
  EXPECT_EQ(decode_candidate_assignment_indices(three, 1), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(decode_candidate_assignment_labels(three, 1), (std::vector<std::string>{"O", "N", "F"}));
  EXPECT_EQ(decode_candidate_assignment_indices(three, 2), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(decode_candidate_assignment_labels(three, 3), (std::vector<std::string>{"N", "O", "F"}));
  EXPECT_EQ(decode_candidate_assignment_labels_from_indices(three, {2, 2, 0}),
            (std::vector<std::string>{"F", "F", "O"}));
  EXPECT_THROW(decode_candidate_assignment_labels_from_indices(three, {0, 3, 1}), std::runtime_error);
  EXPECT_THROW(decode_candidate_assignment_labels_from_indices(three, {-1}), std::runtime_error);

  ReadyRecipe const empty_pool = make_recipe("O", 0, {});
  EXPECT_TRUE(decode_candidate_assignment_indices(empty_pool, 1).empty());
  EXPECT_TRUE(decode_candidate_assignment_indices_ld(empty_pool, 1.0L).empty());

  // Counts beyond the pool: no candidates, every index out of range.
  ReadyRecipe const overfull = make_recipe("O", 2, {{"N", 3}});
  EXPECT_EQ(build_recipe_decode_plan(overfull).count_u64, 0u);
  EXPECT_EQ(decode_candidate_assignment_indices(overfull, 1), (std::vector<int>{0, 0}));
  EXPECT_EQ(decode_candidate_assignment_indices_ld(overfull, 1.0L), (std::vector<int>{0, 0}));

  ReadyRecipe const negative = make_recipe("O", -1, {});
  std::vector<int> out;
  EXPECT_THROW(decode_candidate_assignment_indices(negative, 1), std::length_error);
  EXPECT_THROW(decode_candidate_assignment_indices_ld(negative, 1.0L), std::length_error);
  EXPECT_THROW(decode_candidate_assignment_indices_legacy_into(negative, 1, out), std::length_error);
}

TEST(CandidateDecoding, CountsBeyondThirtyTwoBitsAreRefused) {
  int const most = std::numeric_limits<int>::max();
  int const least = std::numeric_limits<int>::min();
  struct Case {
    int random_pickup;
    std::vector<std::pair<std::string, int>> placed;
    char const* message;
  } const cases[] = {
      {least, {{"N", 1}}, "recipe 'O': random_pickup=-2147483648 and placed counts summing to 1 do not fit in 32 bits"},
      {4, {{"N", most}, {"F", 1}},
       "recipe 'O': random_pickup=4 and placed counts summing to 2147483648 do not fit in 32 bits"},
      {most, {{"N", most}, {"vac", most}, {"F", most}},
       "recipe 'O': random_pickup=2147483647 and placed counts summing to 4294967294 do not fit in 32 bits"},
  };
  for (Case const& c : cases) {
    ReadyRecipe const recipe = make_recipe("O", c.random_pickup, c.placed);
    try {
      build_recipe_decode_plan(recipe);
      ADD_FAILURE() << c.message;
    } catch (std::runtime_error const& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The edges themselves still fit: a pool of -2^31 with nothing placed is
  // the plain negative pool, and placed counts summing to 2^31 - 1 overfill
  // a small pool as any others do.
  EXPECT_THROW(decode_candidate_assignment_indices(make_recipe("O", least, {}), 1), std::length_error);
  EXPECT_EQ(build_recipe_decode_plan(make_recipe("O", 5, {{"N", most - 1}, {"F", 1}})).count_u64, 0u);
}

TEST(CandidateDecoding, PrefixCacheBounds) {
  ReadyRecipe const recipe = make_recipe("A", 4, {{"B", 2}});  // 6 candidates
  EXPECT_FALSE(build_legacy_common_decode_cache(recipe, 0, 3).valid);
  EXPECT_FALSE(build_legacy_common_decode_cache(recipe, 4, 3).valid);
  EXPECT_FALSE(build_legacy_common_decode_cache(recipe, 1, 6).valid);  // 0011 and 1100 share nothing
  // Past the count the range has no common prefix valid for its members
  // (index 3 is 0110, yet index 7 decodes to nothing).
  EXPECT_FALSE(build_legacy_common_decode_cache(recipe, 2, 7).valid);
  LegacyCommonDecodeCache const one = build_legacy_common_decode_cache(recipe, 5, 5);
  ASSERT_TRUE(one.valid);
  EXPECT_EQ(one.common_prefix, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(one.remaining_positions, 0);
  EXPECT_EQ(one.remaining_count, 1);
  EXPECT_EQ(one.used_counts, (std::vector<std::int64_t>{2, 2}));
  LegacyCommonDecodeCache const upper = build_legacy_common_decode_cache(recipe, 4, 6);
  ASSERT_TRUE(upper.valid);
  EXPECT_EQ(upper.common_prefix, (std::vector<int>{1}));
  EXPECT_EQ(upper.remaining_count, 3);
  EXPECT_EQ(upper.base_offset, 3);
}

// Exact rank of a two-group assignment (group 0 sorts first), independent of
// the decoders: every completion with 0 at a position where the assignment has
// 1 comes before it.
Wide rank_two_groups(std::vector<int> const& assignment) {
  std::vector<std::vector<Wide>> binomial(assignment.size() + 1);
  for (std::size_t a = 0; a < binomial.size(); ++a) {
    binomial[a].assign(a + 1, 1);
    for (std::size_t k = 1; k < a; ++k) binomial[a][k] = binomial[a - 1][k - 1] + binomial[a - 1][k];
  }
  std::size_t const n = assignment.size();
  std::size_t ones = static_cast<std::size_t>(std::count(assignment.begin(), assignment.end(), 1));
  Wide rank = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (assignment[i] != 1) continue;
    std::size_t const zeros = (n - i) - ones;
    if (zeros > 0) rank += binomial[n - i - 1][ones];
    --ones;
  }
  return rank;
}

bool has_group_counts(std::vector<int> const& assignment, std::vector<int> const& counts) {
  std::vector<int> seen(counts.size(), 0);
  for (int g : assignment) {
    if (g < 0 || static_cast<std::size_t>(g) >= counts.size()) return false;
    ++seen[static_cast<std::size_t>(g)];
  }
  for (std::size_t g = 0; g < counts.size(); ++g) {
    if (seen[g] != std::max(counts[g], 0)) return false;
  }
  return true;
}

// binomial(64, 32) fits in 63 bits but E x rem at the first positions needs
// up to 70: the integer decoder must stay exact there.
TEST(CandidateDecoding, SixtyFourOfThirtyTwoDecodesExactly) {
  ReadyRecipe const recipe = make_recipe("A", 64, {{"B", 32}});
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  std::uint64_t const count = 1832624140942590534u;
  ASSERT_EQ(plan.count_u64, count);
  std::vector<int> first(32, 0);
  first.insert(first.end(), 32, 1);
  std::vector<int> last(32, 1);
  last.insert(last.end(), 32, 0);
  EXPECT_EQ(decode_candidate_assignment_indices(recipe, 1), first);
  EXPECT_EQ(decode_candidate_assignment_indices(recipe, count), last);

  std::mt19937_64 random(64);
  std::uniform_int_distribution<std::uint64_t> pick(1, count);
  std::vector<int> out;
  for (int trial = 0; trial < 2000; ++trial) {
    std::uint64_t const x = pick(random);
    decode_candidate_assignment_indices_legacy_into(plan, x, out);
    ASSERT_EQ(rank_two_groups(out), static_cast<Wide>(x)) << "index " << x;
  }
  for (int trial = 0; trial < 20; ++trial) {
    std::uint64_t const a = pick(random);
    std::uint64_t const b = std::min(count, a + pick(random) % 3000);
    LegacyCommonDecodeCache const cache = build_legacy_common_decode_cache(plan, a, b);
    for (std::uint64_t x = a; x <= b; ++x) {
      decode_candidate_assignment_indices_legacy_with_common_into(plan, x, cache, out);
      ASSERT_EQ(rank_two_groups(out), static_cast<Wide>(x)) << "range " << a << ".." << b;
    }
  }
}

TEST(CandidateDecoding, SaturatedCountsDecodeInExtendedPrecision) {
  ReadyRecipe const recipe = make_recipe("A", 68, {{"B", 34}});
  RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
  ASSERT_EQ(plan.count_u64, kSaturated);
  EXPECT_FALSE(build_legacy_common_decode_cache(recipe, 1, 2).valid);

  // 2^63 <= count < 2^64: exact, yet read as not fitting, so it takes the same route.
  ReadyRecipe const top_bit = make_recipe("A", 67, {{"B", 33}});
  ASSERT_EQ(multinomial_u64(67, {34, 33}), 14226520737620288370u);
  EXPECT_FALSE(build_legacy_common_decode_cache(top_bit, 1, 2).valid);
  for (std::uint64_t const x : {std::uint64_t{1}, std::uint64_t{1} << 62, 14226520737620288370u}) {
    EXPECT_EQ(decode_candidate_assignment_indices(top_bit, x),
              decode_candidate_assignment_indices_ld(top_bit, static_cast<long double>(x)));
  }

  std::mt19937_64 random(68);
  std::vector<int> dirty(68, 7);
  for (int trial = 0; trial < 2000; ++trial) {
    std::uint64_t const x = random() | 1;
    std::vector<int> const decoded = decode_candidate_assignment_indices(recipe, x);
    ASSERT_EQ(decoded, decode_candidate_assignment_indices_ld(recipe, static_cast<long double>(x)));
    decode_candidate_assignment_indices_legacy_into(plan, x, dirty);
    ASSERT_EQ(dirty, decoded);
    // Shares near 2^65 are rounded to 64-bit mantissas, whose unit there is 2.
    Wide const rank = rank_two_groups(decoded);
    Wide const distance = rank > x ? rank - x : x - rank;
    ASSERT_LE(static_cast<std::uint64_t>(distance), 2u) << "index " << x;
  }
}

// At the last index the rounded shares of a position can all fall short of
// the index; the decoding must still place every group exactly its count.
TEST(CandidateDecoding, ExtendedPrecisionAlwaysYieldsValidAssignments) {
  ReadyRecipe const recipes[] = {
      make_recipe("A", 68, {{"B", 34}}),
      make_recipe("A", 80, {{"B", 20}, {"C", 20}, {"D", 20}}),
      make_recipe("A", 90, {{"B", 30}, {"vac", 3}, {"C", 30}}),
      make_recipe("A", 200, {{"B", 100}}),
  };
  std::mt19937_64 random(80);
  for (ReadyRecipe const& recipe : recipes) {
    SCOPED_TRACE(describe(recipe));
    RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);
    std::vector<long double> indices{1.0L, 2.0L, plan.count_ld, plan.count_ld - 1.0L, plan.count_ld / 2.0L};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 3000; ++trial) {
      indices.push_back(1.0L + static_cast<long double>(unit(random)) * (plan.count_ld - 1.0L));
    }
    for (long double const x : indices) {
      ASSERT_TRUE(has_group_counts(decode_candidate_assignment_indices_ld(plan, x), plan.group_counts))
          << "index " << static_cast<double>(x);
    }
  }
  std::vector<int> last(34, 1);
  last.insert(last.end(), 34, 0);
  RecipeDecodePlan const pairs = build_recipe_decode_plan(recipes[0]);
  EXPECT_EQ(decode_candidate_assignment_indices_ld(pairs, pairs.count_ld), last);
}

// An infinite count makes the shares of empty groups NaN, after which no group
// can hold the index; the decoder stops walking groups there and must still
// place every group exactly its count, and nothing for an index out of range.
TEST(CandidateDecoding, ExtendedPrecisionOnHugeCountsPlacesEveryGroupOrNothing) {
  std::vector<std::pair<std::string, int>> singles;
  for (int g = 0; g < 1790; ++g) singles.push_back({"S" + std::to_string(g), 1});
  std::vector<std::pair<std::string, int>> mixed(singles.begin(), singles.begin() + 300);
  mixed.push_back({"M", 2700});
  struct Case {
    ReadyRecipe recipe;
    int random_indices;  // beyond 1, and for the lighter cases 0, 2, the top, a third of it and a NaN
  } const cases[] = {
      {make_recipe("A", 1800, singles), 0},                     // 1800!/10!: infinite, 1791 groups
      {make_recipe("A", 20000, {{"B", 10000}, {"C", 10000}}), 20},  // infinite, no position keeps A
      {make_recipe("A", 3000, mixed), 20},                      // finite, about 10^1037
      {make_recipe("A", 200, {{"B", 60}, {"C", 70}}), 20},       // finite, about 10^90
  };
  std::mt19937_64 random(13);
  for (Case const& c : cases) {
    SCOPED_TRACE(describe(c.recipe));
    RecipeDecodePlan const plan = build_recipe_decode_plan(c.recipe);
    long double const top = std::isfinite(plan.count_ld) ? plan.count_ld : std::numeric_limits<long double>::max();
    std::vector<long double> indices{1.0L};
    if (c.random_indices > 0) {
      for (long double x : {0.0L, 2.0L, top, top / 3.0L, plan.count_ld, std::numeric_limits<long double>::quiet_NaN()}) {
        indices.push_back(x);
      }
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < c.random_indices; ++trial) indices.push_back(static_cast<long double>(unit(random)) * top);
    std::vector<int> const nothing(static_cast<std::size_t>(plan.pool_size), 0);
    for (long double const x : indices) {
      std::vector<int> const decoded = decode_candidate_assignment_indices_ld(plan, x);
      if (x > 0.0L && x <= plan.count_ld) {
        ASSERT_TRUE(has_group_counts(decoded, plan.group_counts)) << "index " << static_cast<double>(x);
      } else {
        ASSERT_EQ(decoded, nothing) << "index " << static_cast<double>(x);
      }
    }
    if (std::isfinite(plan.count_ld)) {
      // Index 1 is the first assignment in lexicographic order: the groups in turn.
      std::vector<int> first;
      for (std::size_t g = 0; g < plan.group_counts.size(); ++g) {
        first.insert(first.end(), static_cast<std::size_t>(std::max(plan.group_counts[g], 0)), static_cast<int>(g));
      }
      EXPECT_EQ(decode_candidate_assignment_indices_ld(plan, 1.0L), first);
    }
  }
}

}  // namespace

}  // namespace zel::solve_steps

namespace zel::solve_steps {
namespace {

// The polled single decoding walks the pool in blocks of positions: across
// block ends, for indices at the ends of the range, beyond it and with a
// saturated count it gives the unpolled decoding, and it answers its poll.
TEST(CandidateDecoding, PolledDecodingIsTheWalkInBlocks) {
  struct Case {
    int n;
    std::vector<std::pair<std::string, int>> modifications;
  } const cases[] = {
      {40000, {{"B", 1}}},
      {16384, {{"B", 2}}},
      {16385, {{"B", 1}, {"C", 1}}},
      {50000, {{"B", 3}, {"C", 1}}},
      {200, {{"B", 100}}},  // saturated: the extended-precision walk
  };
  for (Case const& c : cases) {
    RecipeDecodePlan const plan = build_recipe_decode_plan(make_recipe("A", c.n, c.modifications));
    std::uint64_t const count = plan.count_u64;
    for (std::uint64_t const index : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, count / 3, count - 1,
                                      count, count + 1, kSaturated}) {
      SCOPED_TRACE(std::to_string(c.n) + " sites, index " + std::to_string(index));
      CancelPoll idle;
      EXPECT_EQ(decode_candidate_assignment_indices(plan, index, idle), decode_candidate_assignment_indices(plan, index));
    }
  }
  CancelPoll cancelled([] { return true; }, "decode_candidate_assignment cancelled", PollTiming{},
                       poll_test::stepping_clock());
  RecipeDecodePlan const large = build_recipe_decode_plan(make_recipe("A", 100000, {{"B", 1}}));
  EXPECT_THROW(decode_candidate_assignment_indices(large, 5, cancelled), std::runtime_error);
  // A saturated count: the extended-precision walk answers it too.
  RecipeDecodePlan const saturated = build_recipe_decode_plan(make_recipe("A", 100000, {{"B", 5}}));
  ASSERT_LT(static_cast<std::int64_t>(saturated.count_u64), 0);
  EXPECT_THROW(decode_candidate_assignment_indices(saturated, 5, cancelled), std::runtime_error);
  EXPECT_THROW(decode_candidate_assignment_indices_ld(saturated, 5.0L, cancelled), std::runtime_error);
  CancelPoll idle;
  EXPECT_EQ(decode_candidate_assignment_indices_ld(saturated, 12345.0L, idle),
            decode_candidate_assignment_indices_ld(saturated, 12345.0L));
}

}  // namespace
}  // namespace zel::solve_steps
