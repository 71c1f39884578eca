#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/solve/reductions.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace {

using zel::EnergyStats;
using zel::LocalReductionSummary;
using zel::StructureModel;
using zel::solve_steps::combine_local_reduction_scalars;
using zel::solve_steps::combine_local_reductions;
using zel::solve_steps::extract_local_reduction_scalars;
using zel::solve_steps::GlobalReductionScalars;
using zel::solve_steps::GlobalReductionSummary;
using zel::solve_steps::LocalReductionScalars;

StructureModel structure(std::string const& title) {
  StructureModel s;
  s.title = title;
  s.lattice.a = {3.0L, 0.0L, 0.0L};
  s.sites = {{"O", 0.5L, 0.0L, 0.0L, -2.0L}};
  s.fractional_coordinates = false;
  return s;
}

LocalReductionSummary sampled(int rank, long double e_min, long double e_max) {
  LocalReductionSummary r;
  r.rank = rank;
  r.world_size = 4;
  r.primary_recipe_index = 1;
  r.processed_chunks = 2;
  r.processed_candidates = 10;
  r.has_samples = true;
  r.local_e_min = e_min;
  r.local_e_max = e_max;
  r.local_best_candidate_index = 100 + static_cast<std::uint64_t>(rank);
  r.local_worst_candidate_index = 200 + static_cast<std::uint64_t>(rank);
  r.local_de_min_swap = -0.5L * static_cast<long double>(rank + 1);
  r.local_swap_count = rank + 1;
  r.local_best_structure = structure("best " + std::to_string(rank));
  r.local_worst_structure = structure("worst " + std::to_string(rank));
  r.local_best_structure_present = true;
  r.local_worst_structure_present = true;
  r.local_energy_table = {10, 10.0L * e_min, 10.0L * e_min * e_min, e_min, e_max};
  return r;
}

bool same_real(long double a, long double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_table(EnergyStats const& a, EnergyStats const& b) {
  return a.count == b.count && same_real(a.sum_e, b.sum_e) && same_real(a.sum_e2, b.sum_e2) &&
         same_real(a.min_e, b.min_e) && same_real(a.max_e, b.max_e);
}

bool is_empty(StructureModel const& s) {
  StructureModel const empty;
  return s.title.empty() && s.sites.empty() && s.fractional_coordinates && s.lattice.a == empty.lattice.a &&
         s.lattice.b == empty.lattice.b && s.lattice.c == empty.lattice.c;
}

void expect_same_scalars(GlobalReductionScalars const& s, GlobalReductionSummary const& g) {
  EXPECT_EQ(s.world_size, g.world_size);
  EXPECT_EQ(s.contributing_ranks, g.contributing_ranks);
  EXPECT_EQ(s.missing_ranks, g.missing_ranks);
  EXPECT_EQ(s.total_processed_candidates, g.total_processed_candidates);
  EXPECT_EQ(s.total_processed_chunks, g.total_processed_chunks);
  EXPECT_EQ(s.any_has_more, g.any_has_more);
  EXPECT_EQ(s.any_exhaust_all, g.any_exhaust_all);
  EXPECT_EQ(s.has_samples, g.has_samples);
  EXPECT_TRUE(same_real(s.global_e_min, g.global_e_min));
  EXPECT_TRUE(same_real(s.global_e_max, g.global_e_max));
  EXPECT_EQ(s.which_rank_global_e_min, g.which_rank_global_e_min);
  EXPECT_EQ(s.which_rank_global_e_max, g.which_rank_global_e_max);
  EXPECT_EQ(s.global_e_min_candidate_index, g.global_e_min_candidate_index);
  EXPECT_EQ(s.global_e_max_candidate_index, g.global_e_max_candidate_index);
  EXPECT_TRUE(same_real(s.global_de_min_swap, g.global_de_min_swap));
  EXPECT_EQ(s.global_swap_count, g.global_swap_count);
  EXPECT_TRUE(same_real(s.total_de_min_swap, g.total_de_min_swap));
  EXPECT_EQ(s.total_swap_count, g.total_swap_count);
  EXPECT_EQ(s.global_best_structure_present, g.global_best_structure_present);
  EXPECT_EQ(s.global_worst_structure_present, g.global_worst_structure_present);
  EXPECT_EQ(s.primary_recipe_index, g.primary_recipe_index);
  EXPECT_EQ(s.primary_recipe_consistent, g.primary_recipe_consistent);
  EXPECT_TRUE(same_table(s.global_energy_table, g.global_energy_table));
}

std::vector<LocalReductionScalars> scalars_of(std::vector<LocalReductionSummary> const& inputs) {
  std::vector<LocalReductionScalars> out;
  for (LocalReductionSummary const& in : inputs) out.push_back(extract_local_reduction_scalars(in));
  return out;
}

// One of the two combines; `error` is its message, empty when it combined.
struct Combined {
  GlobalReductionScalars global;
  std::string error;
};

Combined combine_by(bool scalars, std::vector<LocalReductionSummary> const& inputs) {
  Combined out;
  try {
    out.global = scalars ? combine_local_reduction_scalars(scalars_of(inputs))
                         : static_cast<GlobalReductionScalars>(combine_local_reductions(inputs));
  } catch (std::runtime_error const& e) {
    out.error = e.what();
  }
  return out;
}

// What that combine says of a refusal `error`; empty stays empty.
std::string named_error(bool scalars, std::string const& error) {
  if (error.empty()) return "";
  return (scalars ? "combine_local_reduction_scalars: " : "combine_local_reductions: ") + error;
}

// Every energy, owner and structure field still at its start value.
void expect_no_sampled_fields(GlobalReductionSummary const& g) {
  EXPECT_FALSE(g.has_samples);
  EXPECT_EQ(g.contributing_ranks, 0);
  EXPECT_EQ(g.global_e_min, 0.0L);
  EXPECT_EQ(g.global_e_max, 0.0L);
  EXPECT_EQ(g.which_rank_global_e_min, -1);
  EXPECT_EQ(g.which_rank_global_e_max, -1);
  EXPECT_EQ(g.global_e_min_candidate_index, 0u);
  EXPECT_EQ(g.global_e_max_candidate_index, 0u);
  EXPECT_EQ(g.global_de_min_swap, 0.0L);
  EXPECT_EQ(g.global_swap_count, 0);
  EXPECT_EQ(g.total_de_min_swap, 0.0L);
  EXPECT_EQ(g.total_swap_count, 0);
  EXPECT_TRUE(is_empty(g.global_best_structure));
  EXPECT_TRUE(is_empty(g.global_worst_structure));
  EXPECT_FALSE(g.global_best_structure_present);
  EXPECT_FALSE(g.global_worst_structure_present);
  EXPECT_EQ(g.primary_recipe_index, -1);
  EXPECT_TRUE(g.primary_recipe_consistent);
}

TEST(Reductions, EmptyListGivesStartValues) {
  GlobalReductionSummary const g = combine_local_reductions({});
  EXPECT_EQ(g.world_size, 0);
  expect_no_sampled_fields(g);
  EXPECT_EQ(g.total_processed_candidates, 0u);
  EXPECT_EQ(g.total_processed_chunks, 0u);
  EXPECT_FALSE(g.any_has_more);
  EXPECT_FALSE(g.any_exhaust_all);
  EXPECT_TRUE(same_table(g.global_energy_table, EnergyStats{}));
}

// Unsampled inputs still count, raise flags and bring their energy tables.
TEST(Reductions, UnsampledInputsGiveCountersFlagsAndTablesOnly) {
  LocalReductionSummary a = sampled(0, -5.0L, 5.0L);
  a.has_samples = false;
  a.has_more = true;
  a.processed_chunks = -3;  // lowers the sum
  a.processed_candidates = 5000000000ULL;
  a.local_energy_table = {0, 1.0L, 1.0L, -100.0L, 100.0L};  // count 0: ignored whatever it holds
  LocalReductionSummary b = sampled(1, -4.0L, 4.0L);
  b.has_samples = false;
  b.exhaust_all = true;
  b.processed_chunks = 1;
  b.processed_candidates = 7;
  b.local_energy_table = {3, -6.0L, 14.0L, -3.0L, -1.0L};
  LocalReductionSummary c = b;
  c.rank = 2;
  c.processed_chunks = 4;
  c.local_energy_table = {2, -2.0L, 20.0L, -4.0L, 2.0L};
  std::vector<LocalReductionSummary> const inputs{a, b, c};

  GlobalReductionSummary const g = combine_local_reductions(inputs);
  EXPECT_EQ(g.world_size, 3);
  EXPECT_EQ(g.missing_ranks, 1);  // rank 3 of the world of 4
  expect_no_sampled_fields(g);
  EXPECT_EQ(g.total_processed_candidates, 5000000014ULL);
  EXPECT_EQ(g.total_processed_chunks, 2u);
  EXPECT_TRUE(g.any_has_more);
  EXPECT_TRUE(g.any_exhaust_all);
  // The first counted table is copied whole (min -3 although a held -100), then merged.
  EXPECT_TRUE(same_table(g.global_energy_table, EnergyStats{5, -8.0L, 34.0L, -4.0L, 2.0L}));
  expect_same_scalars(combine_local_reduction_scalars(scalars_of(inputs)), g);
}

TEST(Reductions, GlobalBestAndWorstWithTheirOwners) {
  LocalReductionSummary r0 = sampled(0, -3.0L, 1.0L);
  LocalReductionSummary r1 = sampled(1, -7.0L, 0.5L);
  LocalReductionSummary r2 = sampled(2, -4.0L, 9.0L);
  r2.primary_recipe_index = 1;
  std::vector<LocalReductionSummary> const inputs{r0, r1, r2};
  GlobalReductionSummary const g = combine_local_reductions(inputs);

  EXPECT_EQ(g.contributing_ranks, 3);
  EXPECT_EQ(g.global_e_min, -7.0L);
  EXPECT_EQ(g.which_rank_global_e_min, 1);
  EXPECT_EQ(g.global_e_min_candidate_index, 101u);
  EXPECT_EQ(g.global_best_structure.title, "best 1");
  EXPECT_EQ(g.global_e_max, 9.0L);
  EXPECT_EQ(g.which_rank_global_e_max, 2);
  EXPECT_EQ(g.global_e_max_candidate_index, 202u);
  EXPECT_EQ(g.global_worst_structure.title, "worst 2");
  EXPECT_FALSE(g.global_worst_structure.fractional_coordinates);
  EXPECT_EQ(g.global_worst_structure.sites.size(), 1u);
  // The swap result of the minimum's owner, and the totals over every sampled input.
  EXPECT_EQ(g.global_de_min_swap, -1.0L);
  EXPECT_EQ(g.global_swap_count, 2);
  EXPECT_EQ(g.total_de_min_swap, -3.0L);
  EXPECT_EQ(g.total_swap_count, 6);
  EXPECT_EQ(g.primary_recipe_index, 1);
  EXPECT_TRUE(g.primary_recipe_consistent);
  EXPECT_TRUE(same_table(g.global_energy_table, EnergyStats{30, -140.0L, 740.0L, -7.0L, 9.0L}));
}

// Equal extremes stay with the earlier input in the list, whatever the ranks;
// not-a-number never takes an extreme.
TEST(Reductions, TiesAndUnorderedValuesNeverReplace) {
  long double const nan = std::numeric_limits<long double>::quiet_NaN();
  std::vector<LocalReductionSummary> const inputs{sampled(3, -2.0L, 2.0L), sampled(0, -2.0L, 2.0L),
                                                  sampled(1, nan, nan)};
  GlobalReductionSummary const g = combine_local_reductions(inputs);
  EXPECT_EQ(g.which_rank_global_e_min, 3);
  EXPECT_EQ(g.which_rank_global_e_max, 3);
  EXPECT_EQ(g.global_e_min_candidate_index, 103u);
  EXPECT_EQ(g.global_best_structure.title, "best 3");
  EXPECT_EQ(g.global_worst_structure.title, "worst 3");
  EXPECT_EQ(g.global_e_min, -2.0L);
  EXPECT_EQ(g.global_e_max, 2.0L);
  EXPECT_EQ(g.contributing_ranks, 3);
}

TEST(Reductions, LaterOwnerWithoutStructureClearsIt) {
  LocalReductionSummary r1 = sampled(1, -9.0L, 9.0L);
  r1.local_best_structure_present = false;
  r1.local_worst_structure_present = false;
  std::vector<LocalReductionSummary> const inputs{sampled(0, -1.0L, 1.0L), r1};
  GlobalReductionSummary const g = combine_local_reductions(inputs);
  EXPECT_EQ(g.which_rank_global_e_min, 1);
  EXPECT_EQ(g.which_rank_global_e_max, 1);
  EXPECT_FALSE(g.global_best_structure_present);
  EXPECT_FALSE(g.global_worst_structure_present);
  EXPECT_TRUE(is_empty(g.global_best_structure));
  EXPECT_TRUE(is_empty(g.global_worst_structure));

  // A first sampled input without structures leaves them empty too.
  GlobalReductionSummary const only = combine_local_reductions({r1});
  EXPECT_TRUE(is_empty(only.global_best_structure));
  EXPECT_FALSE(only.global_best_structure_present);
}

TEST(Reductions, DifferentPrimaryRecipesAreReported) {
  LocalReductionSummary unsampled = sampled(0, -1.0L, 1.0L);
  unsampled.has_samples = false;
  unsampled.primary_recipe_index = 7;  // not checked: no samples
  LocalReductionSummary r1 = sampled(1, -1.0L, 1.0L);
  LocalReductionSummary r2 = sampled(2, -1.0L, 1.0L);
  EXPECT_TRUE(combine_local_reductions({unsampled, r1, r2}).primary_recipe_consistent);
  r2.primary_recipe_index = 0;
  GlobalReductionSummary const g = combine_local_reductions({unsampled, r1, r2});
  EXPECT_FALSE(g.primary_recipe_consistent);
  EXPECT_EQ(g.primary_recipe_index, 1);
}

// The scalar path merges by the same rules: over a spread of mixed inputs
// every scalar field equals that of the full path.
TEST(Reductions, ScalarsPathEqualsFullPath) {
  long double const nan = std::numeric_limits<long double>::quiet_NaN();
  std::vector<LocalReductionSummary> inputs;
  for (int i = 0; i < 24; ++i) {
    int const k = (i * 7) % 11;
    LocalReductionSummary r = sampled(k % 4, -static_cast<long double>(k % 5), static_cast<long double>(k % 3));
    r.rank = 23 - i;
    r.world_size = 24;
    r.has_samples = (i % 5) != 2;
    r.has_more = i == 13;
    r.exhaust_all = i == 17;
    r.processed_chunks = i % 6 == 2 ? -1 : i % 6;  // totals of every part stay at 0 or more
    r.primary_recipe_index = i == 19 ? 0 : 1;
    r.local_best_structure_present = (i % 3) != 0;
    r.local_worst_structure_present = (i % 4) != 0;
    if (i % 7 == 3) r.local_energy_table.count = 0;
    if (i == 21) r.local_e_min = nan;
    inputs.push_back(r);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, inputs.size()}) {
    std::vector<LocalReductionSummary> const part(inputs.begin(), inputs.begin() + static_cast<long>(n));
    expect_same_scalars(combine_local_reduction_scalars(scalars_of(part)), combine_local_reductions(part));
  }
}

TEST(Reductions, ExtractCopiesEveryScalar) {
  LocalReductionSummary r = sampled(2, -1.5L, 2.5L);
  r.initial_offset = 11;
  r.next_offset = 44;
  r.has_more = true;
  r.exhaust_all = true;
  r.local_worst_structure_present = false;
  r.search_fingerprint = 0x5eed;
  LocalReductionScalars const s = extract_local_reduction_scalars(r);
  EXPECT_EQ(s.rank, 2);
  EXPECT_EQ(s.world_size, 4);
  EXPECT_EQ(s.primary_recipe_index, 1);
  EXPECT_EQ(s.processed_chunks, 2);
  EXPECT_EQ(s.processed_candidates, 10u);
  EXPECT_EQ(s.initial_offset, 11u);
  EXPECT_EQ(s.next_offset, 44u);
  EXPECT_TRUE(s.has_more && s.exhaust_all && s.has_samples);
  EXPECT_EQ(s.local_e_min, -1.5L);
  EXPECT_EQ(s.local_e_max, 2.5L);
  EXPECT_EQ(s.local_best_candidate_index, 102u);
  EXPECT_EQ(s.local_worst_candidate_index, 202u);
  EXPECT_EQ(s.local_de_min_swap, -1.5L);
  EXPECT_EQ(s.local_swap_count, 3);
  EXPECT_TRUE(s.local_best_structure_present);
  EXPECT_FALSE(s.local_worst_structure_present);
  EXPECT_TRUE(same_table(s.local_energy_table, r.local_energy_table));
  EXPECT_EQ(s.search_fingerprint, r.search_fingerprint);
}

// Inputs of different searches have no combination: both combines name the
// ranks that differ from the first known fingerprint; 0 is not known and
// agrees with every other.
TEST(Reductions, InputsOfDifferentSearchesAreRefused) {
  struct Case {
    std::vector<std::uint64_t> fingerprints;  // one input per entry, rank = position
    std::string error;                        // empty: combined
  };
  Case const cases[] = {
      {{7, 7, 7}, ""},
      {{0, 7, 0}, ""},
      {{7, 7, 9}, "rank 2 was given a different model or search options than ranks 0, 1"},
      // The ranks apart from the most common fingerprint are named; of
      // equally common ones the first is the reference.
      {{0, 9, 7, 7}, "rank 1 was given a different model or search options than ranks 2, 3"},
      {{8, 7, 7}, "rank 0 was given a different model or search options than ranks 1, 2"},
      {{7, 8, 9}, "ranks 1, 2 were given a different model or search options than rank 0"},
  };
  for (Case const& c : cases) {
    std::vector<LocalReductionSummary> inputs;
    for (std::size_t i = 0; i < c.fingerprints.size(); ++i) {
      inputs.push_back(sampled(static_cast<int>(i), -1.0L, 1.0L));
      inputs.back().search_fingerprint = c.fingerprints[i];
      inputs.back().has_samples = i != 1;  // unsampled ranks were handed the input too
    }
    for (bool scalars : {false, true}) EXPECT_EQ(combine_by(scalars, inputs).error, named_error(scalars, c.error));
  }
}

// Each rank's work counts once: inputs naming one world are combined when
// their ranks belong to it and each rank's calls continue one another; a call
// that neither covers a range nor carries work counts nothing and is never a
// repeat. A world with a rank, or a stretch between the given calls of a
// rank, missing combines to a result that says so in missing_ranks, while
// any_has_more is each rank's last word. Both combines check the same.
TEST(Reductions, EachRanksWorkCountsOnce) {
  struct Input {
    int rank;
    int world_size;
    std::uint64_t initial_offset = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    // A call covering no range that priced all the same (a space without
    // recipes); the other such calls carry nothing.
    bool priced = false;
  };
  struct Case {
    std::vector<Input> inputs;
    int missing;        // when combined
    std::string error;  // empty: combined
    bool more = false;  // any_has_more
  };
  Case const cases[] = {
      {{{0, 2}, {1, 2}}, 0, ""},
      {{{1, 2}, {0, 2}}, 0, ""},
      {{{0, 1}}, 0, ""},
      {{{0, 2, 0, 10}}, 1, ""},
      {{{3, 4}, {1, 4}}, 2, ""},
      // A walk over three calls, in any order, one that has more to walk,
      // and walks with a call left out: between calls, not before the first.
      {{{0, 1, 20, 40, true}, {0, 1, 0, 20, true}, {0, 1, 40, 50}}, 0, ""},
      {{{0, 2, 0, 20, true}, {1, 2, 0, 20, true}, {0, 2, 20, 30}}, 0, "", true},
      {{{0, 1, 0, 20, true}, {0, 1, 40, 50}}, 1, ""},
      {{{0, 1, 20, 40, true}, {0, 1, 40, 50}}, 0, ""},
      // Calls covering no range: a rank whose slice ended calling on at its
      // end, a budget call that made no progress (the last word only where it
      // reaches furthest), an input without offsets, one past a gap.
      {{{0, 2, 0, 20, true}, {0, 2, 20, 40}, {0, 2, 40, 40}, {0, 2, 40, 40}, {1, 2, 0, 40}, {1, 2, 40, 40}}, 0, ""},
      {{{0, 1, 20, 40}, {0, 1, 20, 20, true}, {0, 1, 0, 20, true}}, 0, ""},
      {{{0, 1, 0, 20, true}, {0, 1, 20, 20, true}}, 0, "", true},
      {{{0, 1, 0, 40}, {0, 1, 20, 20, true}}, 0, ""},
      {{{0, 1, 0, 40}, {0, 1}}, 0, ""},
      // An empty call past the end of a walk leaves no gap; past a walk that
      // has more it does, and a call with work past the end still counts one.
      {{{0, 1, 0, 20}, {0, 1, 30, 30}}, 0, ""},
      {{{0, 1, 0, 20}, {0, 1, 30, 12}}, 0, ""},
      {{{0, 1, 0, 20, true}, {0, 1, 30, 30}}, 1, ""},
      {{{0, 1, 0, 20}, {0, 1, 30, 30}, {0, 1, 30, 40}}, 1, ""},
      // A call that priced without covering a range counts once.
      {{{0, 2, 0, 0, false, true}, {1, 2}}, 0, ""},
      {{{0, 1, 0, 20}, {0, 1, 20, 20, false, true}}, 0, ""},
      {{{0, 1, 0, 0, false, true}, {0, 1, 0, 0, false, true}}, 0, "rank 0 is given twice (initial_offset=0)"},
      {{{1, 2, 5, 5, false, true}, {0, 2}, {1, 2, 5, 5, false, true}, {1, 2, 5, 5, false, true}}, 0,
       "rank 1 is given twice (initial_offset=5)"},
      {{{0, 1, 0, 0, false, true}, {0, 1, 0, 20}}, 0, "rank 0 is given twice (initial_offset=0)"},
      {{{0, 1, 0, 20}, {0, 1, 10, 10, false, true}}, 0,
       "rank 0 is given calls that overlap (initial_offset=10 lies before next_offset=20 of its previous call)"},
      {{{0, 2, 0, 10}, {0, 2, 0, 10}}, 0, "rank 0 is given twice (initial_offset=0)"},
      {{{1, 3, 0, 5}, {0, 3}, {1, 3, 0, 5}}, 0, "rank 1 is given twice (initial_offset=0)"},
      {{{0, 1, 0, 40}, {0, 1, 20, 20}, {0, 1, 20, 60}}, 0,
       "rank 0 is given calls that overlap (initial_offset=20 lies before next_offset=40 of its previous call)"},
      {{{0, 2}, {2, 2}}, 0, "rank 2 is outside world_size=2"},
      {{{-1, 2}}, 0, "rank -1 is outside world_size=2"},
      {{{0, 0}}, 0, "rank 0 is outside world_size=0"},
      {{{0, 2}, {1, 3}}, 0, "rank 1 names world_size=3, rank 0 names world_size=2"},
  };
  for (Case const& c : cases) {
    std::vector<LocalReductionSummary> inputs;
    for (Input const& in : c.inputs) {
      inputs.push_back(sampled(in.rank, -1.0L, 1.0L));
      inputs.back().world_size = in.world_size;
      inputs.back().initial_offset = in.initial_offset;
      inputs.back().next_offset = in.next_offset;
      inputs.back().has_more = in.has_more;
      if (in.next_offset <= in.initial_offset && !in.priced) {
        inputs.back().has_samples = false;
        inputs.back().processed_candidates = 0;
        inputs.back().local_energy_table = EnergyStats{};
      }
    }
    SCOPED_TRACE(c.error.empty() ? std::to_string(c.missing) + " missing" : c.error);
    for (bool scalars : {false, true}) {
      Combined const combined = combine_by(scalars, inputs);
      EXPECT_EQ(combined.error, named_error(scalars, c.error));
      if (!c.error.empty()) continue;
      GlobalReductionScalars const& g = combined.global;
      EXPECT_EQ(g.missing_ranks, c.missing);
      EXPECT_EQ(g.any_has_more, c.more);
    }
  }
}

// Work that a call covering no range still carries: any one of its samples,
// candidates or energies makes a second copy a repeat; a window counted
// without a candidate priced (a budget call cut in its first) does not.
TEST(Reductions, CallsCoveringNoRangeAreRepeatsWhenTheyCarryWork) {
  struct Case {
    char const* what;
    void (*set)(LocalReductionSummary&);
    bool repeat;
  };
  Case const cases[] = {
      {"samples", [](LocalReductionSummary& r) { r.has_samples = true; }, true},
      {"candidates", [](LocalReductionSummary& r) { r.processed_candidates = 1; }, true},
      {"energies", [](LocalReductionSummary& r) { r.local_energy_table = {56000, 0.0L, 0.0L, 0.0L, 0.0L}; }, true},
      {"a window", [](LocalReductionSummary& r) { r.processed_chunks = 1; }, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    LocalReductionSummary call;
    call.initial_offset = 7;
    call.next_offset = 7;
    c.set(call);
    std::vector<LocalReductionSummary> const inputs(4, call);
    std::string const repeat = c.repeat ? "rank 0 is given twice (initial_offset=7)" : "";
    for (bool scalars : {false, true}) EXPECT_EQ(combine_by(scalars, inputs).error, named_error(scalars, repeat));
  }
}

// A sum that does not fit its field is refused, naming the field, instead of
// wrapping into a count that passes for another walk; sums at the edge fit.
TEST(Reductions, SumsThatDoNotFitAreRefused) {
  struct Case {
    void (*set)(LocalReductionSummary&, LocalReductionSummary&);
    std::string error;  // after the combine's name; empty: combined
  };
  Case const cases[] = {
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.processed_candidates = std::numeric_limits<std::uint64_t>::max();
         b.processed_candidates = 2;
       },
       "the sum of processed_candidates does not fit in an unsigned 64-bit count: rank 1 adds 2 to "
       "18446744073709551615"},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.local_energy_table.count = std::uint64_t{1} << 63;
         b.local_energy_table.count = std::uint64_t{1} << 63;
       },
       "the sum of local_energy_table.count does not fit in an unsigned 64-bit count: rank 1 adds "
       "9223372036854775808 to 9223372036854775808"},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.local_energy_table.count = std::numeric_limits<std::uint64_t>::max();
         b.local_energy_table.count = 156800;
       },
       "the sum of local_energy_table.count does not fit in an unsigned 64-bit count: rank 1 adds 156800 to "
       "18446744073709551615"},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.processed_chunks = -3;
         b.processed_chunks = 1;
       },
       "the sum of processed_chunks does not fit in an unsigned 64-bit count: it is -2"},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.local_swap_count = std::numeric_limits<int>::max();
         b.local_swap_count = 1;
       },
       "the sum of local_swap_count does not fit in a signed 32-bit count: it is 2147483648"},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.local_swap_count = std::numeric_limits<int>::min();
         b.local_swap_count = -1;
       },
       "the sum of local_swap_count does not fit in a signed 32-bit count: it is -2147483649"},
      // At the edges: every sum fits.
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.processed_candidates = std::numeric_limits<std::uint64_t>::max() - 1;
         b.processed_candidates = 1;
         a.local_energy_table.count = std::numeric_limits<std::uint64_t>::max() - 1;
         b.local_energy_table.count = 1;
         a.processed_chunks = -3;
         b.processed_chunks = 3;
         a.local_swap_count = std::numeric_limits<int>::max();
         b.local_swap_count = 0;
       },
       ""},
      {[](LocalReductionSummary& a, LocalReductionSummary& b) {
         a.local_swap_count = std::numeric_limits<int>::min() + 1;
         b.local_swap_count = -1;
       },
       ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.error);
    LocalReductionSummary a = sampled(0, -1.0L, 1.0L);
    LocalReductionSummary b = sampled(1, -2.0L, 2.0L);
    a.world_size = b.world_size = 2;
    c.set(a, b);
    std::vector<LocalReductionSummary> const inputs{a, b};
    for (bool scalars : {false, true}) {
      Combined const combined = combine_by(scalars, inputs);
      EXPECT_EQ(combined.error, named_error(scalars, c.error));
      if (!c.error.empty()) continue;
      GlobalReductionScalars const& g = combined.global;
      EXPECT_EQ(g.total_processed_candidates, a.processed_candidates + b.processed_candidates);
      EXPECT_EQ(g.global_energy_table.count, a.local_energy_table.count + b.local_energy_table.count);
      EXPECT_EQ(g.total_processed_chunks, static_cast<std::uint64_t>(a.processed_chunks + b.processed_chunks));
      EXPECT_EQ(g.total_swap_count, a.local_swap_count + b.local_swap_count);
    }
  }
}

// The merge answers its poll between inputs: a poll saying no changes
// nothing, one saying yes stops it with its message.
TEST(Reductions, MergeAnswersItsPoll) {
  std::vector<LocalReductionSummary> inputs;
  for (int rank = 0; rank < 300; ++rank) {
    inputs.push_back(sampled(rank, -1.0L * rank, 1.0L * rank));
    inputs.back().world_size = 300;
  }
  GlobalReductionSummary const expected = combine_local_reductions(inputs);
  auto const stepping = zel::poll_test::stepping_clock();
  int asked = 0;
  zel::CancelPoll going_on([&asked] { return ++asked, false; }, "unused", zel::PollTiming{}, stepping);
  GlobalReductionSummary const polled = combine_local_reductions(inputs, going_on);
  EXPECT_GT(asked, 10);
  EXPECT_EQ(polled.which_rank_global_e_min, expected.which_rank_global_e_min);
  EXPECT_EQ(polled.global_best_structure.title, "best 299");
  expect_same_scalars(combine_local_reduction_scalars(scalars_of(inputs)), polled);
  zel::CancelPoll cancelled([] { return true; }, "combine_local_reductions cancelled", zel::PollTiming{}, stepping);
  try {
    combine_local_reductions(inputs, cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "combine_local_reductions cancelled");
  }
}

}  // namespace
