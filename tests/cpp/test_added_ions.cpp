/*
 * Tests for compute_add_ions, which takes a lattice, existing fractional sites, symmetry
 * operations and a count of positions to add, and returns the added sites (fractional and
 * cartesian), one chosen seed per orbit, a best score and a log of improving trials. Small helpers
 * build a cubic or a skewed lattice and symmetry operations that have only a diagonal rotation and
 * a translation. The tests cover empty and failing requests, the shell-weighted score worked by
 * hand, the spacing and log order of the seeds, cutting the last orbit short, repeatability from a
 * seed, the srand/rand draw sequence, wrapping into the unit cell, rejection of non-finite input
 * and the cancel hook.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/guide/added_ions.hpp"

namespace {

using zel::guide_steps::AddIonsOptions;
using zel::guide_steps::AddedSite;
using zel::guide_steps::AddIonsResult;
using zel::guide_steps::compute_add_ions;
using Vec3 = std::array<long double, 3>;

// An orthogonal cell of edge a, so a fractional point f maps to cartesian f*a; for example, (0.5,
// 0.5, 0.5) in a cell of edge 4 maps to (2, 2, 2).
zel::Lattice cubic_lattice(long double a) {
  zel::Lattice lattice;
  lattice.a = {a, 0.0L, 0.0L};
  lattice.b = {0.0L, a, 0.0L};
  lattice.c = {0.0L, 0.0L, a};
  return lattice;
}

// A cell with no right angles and unequal edges, so cartesian coordinates mix all three fractional
// ones and no distance comes out round.
zel::Lattice skewed_lattice() {
  zel::Lattice lattice;
  lattice.a = {5.1L, 0.2L, 0.0L};
  lattice.b = {0.3L, 4.7L, 0.1L};
  lattice.c = {0.0L, 0.4L, 6.2L};
  return lattice;
}

// Only the diagonal of the rotation block and the fourth column (the translation) are set; every
// other entry stays as the type's default construction leaves it.
zel::SymmetryOperation operation(std::array<long double, 3> diagonal, Vec3 translation) {
  zel::SymmetryOperation op;
  for (int r = 0; r < 3; ++r) {
    op.matrix[r][r] = diagonal[r];
    op.matrix[r][3] = translation[r];
  }
  return op;
}

// With the identity, each image equals its seed, so the tests can compare added_sites with
// chosen_random_seeds directly.
zel::SymmetryOperation identity() { return operation({1, 1, 1}, {0, 0, 0}); }

// Maps every seed onto one fixed point: the position no longer depends on
// the draws, so the score can be worked out by hand.
zel::SymmetryOperation constant(Vec3 point) { return operation({0, 0, 0}, point); }

// The trial count and the generator seed are the only options the tests change; every other option
// keeps its default unless a test overrides it.
AddIonsOptions options_with(int trials, std::uint32_t seed) {
  AddIonsOptions options;
  options.n_random_seeds = trials;
  options.random_seed = seed;
  return options;
}

// Row convention: the cartesian point is f0*a + f1*b + f2*c, the same mapping the tests expect in
// AddedSite::cartesian.
Vec3 cartesian_of(zel::Lattice const& l, Vec3 const& f) {
  Vec3 out{};
  for (int j = 0; j < 3; ++j) out[j] = f[0] * l.a[j] + f[1] * l.b[j] + f[2] * l.c[j];
  return out;
}

// Smallest distance between two fractional points over the 27 nearest images.
long double periodic_distance(zel::Lattice const& l, Vec3 const& p, Vec3 const& q) {
  // Starts at infinity so the first image always replaces it.
  long double best = std::numeric_limits<long double>::infinity();
  for (int o1 = -1; o1 <= 1; ++o1) {
    for (int o2 = -1; o2 <= 1; ++o2) {
      for (int o3 = -1; o3 <= 1; ++o3) {
        Vec3 const a = cartesian_of(l, p);
        // Shifts q by -1, 0 or +1 cell along each axis, 27 images in all, and keeps the smallest
        // distance to p.
        Vec3 const b = cartesian_of(l, {q[0] + o1, q[1] + o2, q[2] + o3});
        best = fminl(best, sqrtl((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                 (a[2] - b[2]) * (a[2] - b[2])));
      }
    }
  }
  return best;
}

// Nothing wanted returns empty results even with no operations. When positions are wanted but no
// trial runs, the score keeps its starting value of -1e18 instead of 0.
TEST(AddIons, NothingRequestedOrNoTrialsRun) {
  struct Case {
    char const* name;
    int n_to_add;
    int trials;
    std::vector<zel::SymmetryOperation> ops;
    long double expected_score;
  } const cases[] = {
      {"zero_wanted_without_operations", 0, 5, {}, 0.0L},
      {"negative_wanted", -3, 5, {identity()}, 0.0L},
      {"no_trials", 1, 0, {identity()}, -1e18L},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    AddIonsResult const r = compute_add_ions(cubic_lattice(4.0L), {}, c.ops, c.n_to_add, options_with(c.trials, 0));
    EXPECT_TRUE(r.added_sites.empty());
    EXPECT_TRUE(r.chosen_random_seeds.empty());
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.neighbor_distance_max, c.expected_score);
  }
}

// Asking for a positive number of positions with an empty operation list is an error, not an empty
// result.
TEST(AddIons, PositionsWantedWithoutOperationsFail) {
  try {
    compute_add_ions(cubic_lattice(4.0L), {}, {}, 1, options_with(3, 0));
    FAIL() << "expected an error";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "compute_add_ions requires at least one WYC operation");
  }
}

// With no existing sites, a lone added position has no neighbour and scores 0. No later trial
// beats 0 strictly, so only trial 0 is logged, as "0/7 0".
TEST(AddIons, LonePositionScoresZeroAndTheFirstTrialWins) {
  AddIonsResult const r = compute_add_ions(skewed_lattice(), {}, {identity()}, 1, options_with(7, 11));
  ASSERT_EQ(r.added_sites.size(), 1u);
  EXPECT_EQ(r.neighbor_distance_max, 0.0L);
  EXPECT_EQ(r.log, std::vector<std::string>{"0/7 0"});
  ASSERT_EQ(r.chosen_random_seeds.size(), 1u);
  EXPECT_EQ(r.chosen_random_seeds[0], r.added_sites[0].fractional);
}

// Body centre of a cube of edge 4 against a site at the origin: the eight
// corner images lie at sqrt(12), the next ones beyond sqrt(44), so with the
// default shell the eight corners alone make the shell.
TEST(AddIons, ScoreIsTheMeanWeightedDistanceOverTheFirstShell) {
  // The default weights (2, 2, 1) scale the corner vector (2, 2, 2) to (4, 4, 2), which has length
  // 6. Unit weights leave it at sqrt(12).
  struct Case {
    char const* name;
    std::array<long double, 3> weights;
    long double shell_width;
    long double expected;
  } const cases[] = {
      {"default_weights", {2, 2, 1}, 1.0L, 6.0L},  // sqrt(4^2 + 4^2 + 2^2)
      {"unit_weights", {1, 1, 1}, 1.0L, sqrtl(12.0L)},
      // The shell now reaches the 12 images at sqrt(44) but not those at sqrt(76).
      {"wide_shell", {1, 1, 1}, 3.2L, (8 * sqrtl(12.0L) + 12 * sqrtl(44.0L)) / 20},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    AddIonsOptions options = options_with(3, 5);
    options.abc_weights = c.weights;
    options.shell_width = c.shell_width;
    // A site at the origin, with a constant operation that forces every trial onto the body
    // centre.
    AddIonsResult const r =
        compute_add_ions(cubic_lattice(4.0L), {{0, 0, 0}}, {constant({0.5L, 0.5L, 0.5L})}, 1, options);
    ASSERT_EQ(r.added_sites.size(), 1u);
    EXPECT_EQ(r.added_sites[0].fractional, (Vec3{0.5L, 0.5L, 0.5L}));
    EXPECT_EQ(r.added_sites[0].cartesian, (Vec3{2.0L, 2.0L, 2.0L}));
    // The hand formula groups the sum differently: a few extended-precision ulps.
    EXPECT_LT(fabsl(r.neighbor_distance_max - c.expected), 1e-16L);
    // Every trial scores the same, so only the first enters the log.
    EXPECT_EQ(r.log.size(), 1u);
  }
}

// With wyc_identity_length set to 1.5, each pair of added sites must be at least 1.5 apart across
// periodic images.
TEST(AddIons, IdentityGivesSeparateSeedsKeptApart) {
  zel::Lattice const lattice = skewed_lattice();
  AddIonsOptions options = options_with(40, 3);
  options.wyc_identity_length = 1.5L;
  std::vector<Vec3> const existing{{0.1L, 0.2L, 0.3L}};
  AddIonsResult const r = compute_add_ions(lattice, existing, {identity()}, 6, options);
  ASSERT_EQ(r.added_sites.size(), 6u);
  ASSERT_EQ(r.chosen_random_seeds.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.chosen_random_seeds[i], r.added_sites[i].fractional);
    EXPECT_EQ(r.added_sites[i].cartesian, cartesian_of(lattice, r.added_sites[i].fractional));
    for (long double v : r.added_sites[i].fractional) {
      EXPECT_GE(v, 0.0L);
      EXPECT_LT(v, 1.0L);
    }
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_GE(periodic_distance(lattice, r.added_sites[i].fractional, r.added_sites[j].fractional), 1.5L);
    }
  }
  // Log lines name strictly later trials with strictly better scores.
  ASSERT_FALSE(r.log.empty());
  // The first log line is always trial 0, out of 40 trials.
  EXPECT_EQ(r.log[0].rfind("0/40 ", 0), 0u);
  int last_trial = -1;
  long double last_score = -1;
  for (std::string const& line : r.log) {
    // A log line reads "trial/trials score", so the trial number is the text before the slash and
    // the score is the text after the space.
    int const trial = std::stoi(line.substr(0, line.find('/')));
    long double const score = std::stold(line.substr(line.find(' ') + 1));
    EXPECT_GT(trial, last_trial);
    EXPECT_GT(score, last_score);
    last_trial = trial;
    last_score = score;
  }
  // The score is compared only loosely because the log prints it as text, which rounds it.
  EXPECT_NEAR(static_cast<double>(last_score), static_cast<double>(r.neighbor_distance_max), 1e-5);
}

// Two operations, three positions: the second orbit is cut after its first
// image, and its seed is still listed.
TEST(AddIons, LastOrbitIsCutShort) {
  // The second operation shifts by half a cell. The identity orbit fills positions 0 and 1, and
  // the shifted orbit supplies only position 2 before the count of 3 is reached.
  std::vector<zel::SymmetryOperation> const ops{identity(), operation({1, 1, 1}, {0.5L, 0.5L, 0.5L})};
  AddIonsOptions const options = options_with(4, 9);
  AddIonsResult const r = compute_add_ions(cubic_lattice(6.0L), {}, ops, 3, options);
  ASSERT_EQ(r.added_sites.size(), 3u);
  ASSERT_EQ(r.chosen_random_seeds.size(), 2u);
  EXPECT_EQ(r.added_sites[0].fractional, r.chosen_random_seeds[0]);
  EXPECT_EQ(r.added_sites[2].fractional, r.chosen_random_seeds[1]);
  for (int k = 0; k < 3; ++k) {
    // The half-cell shift is wrapped back into [0, 1) the same way the code wraps images.
    long double shifted = r.added_sites[0].fractional[k] + 0.5L;
    if (shifted >= 1.0L) shifted -= 1.0L;
    EXPECT_EQ(r.added_sites[1].fractional[k], shifted);
  }
}

TEST(AddIons, SameSeedRepeatsOtherSeedDiffers) {
  zel::Lattice const lattice = skewed_lattice();
  // The identity plus an inversion through the origin, so each seed yields a pair of images.
  std::vector<zel::SymmetryOperation> const ops{identity(), operation({-1, -1, -1}, {0, 0, 0})};
  std::vector<Vec3> const existing{{0.0L, 0.0L, 0.0L}, {0.5L, 0.5L, 0.5L}};
  auto run = [&](std::uint32_t seed) { return compute_add_ions(lattice, existing, ops, 4, options_with(30, seed)); };
  AddIonsResult const first = run(17);
  AddIonsResult const again = run(17);
  AddIonsResult const other = run(18);
  ASSERT_EQ(first.added_sites.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first.added_sites[i].fractional, again.added_sites[i].fractional);
    EXPECT_EQ(first.added_sites[i].cartesian, again.added_sites[i].cartesian);
  }
  EXPECT_EQ(first.chosen_random_seeds, again.chosen_random_seeds);
  EXPECT_EQ(first.neighbor_distance_max, again.neighbor_distance_max);
  EXPECT_EQ(first.log, again.log);
  // Seeds 17 and 18 give different first sites.
  EXPECT_NE(first.added_sites[0].fractional, other.added_sites[0].fractional);
}

// The draws are those of srand(seed)/rand, seed 0 and the largest included,
// so results match what the process-wide generator gave: with the identity and
// no closeness test, the positions are the draws themselves.
TEST(AddIons, DrawsFollowTheSrandRandSequence) {
  // The seeds include 0 and the largest 32-bit value.
  for (std::uint32_t const seed : {0u, 1u, 17u, 4294967295u}) {
    AddIonsOptions options = options_with(1, seed);
    // A negative identity length turns off the closeness test, so every draw is kept as it is.
    options.wyc_identity_length = -1.0L;
    AddIonsResult const r = compute_add_ions(cubic_lattice(5.0L), {}, {identity()}, 4, options);
    std::srand(seed);
    ASSERT_EQ(r.added_sites.size(), 4u);
    for (AddedSite const& site : r.added_sites) {
      for (long double const got : site.fractional) {
        // Each coordinate is a rand() value divided by 2147483647, taken in order, three per site.
        long double want = static_cast<long double>(std::rand()) / 2147483647.0L;
        // A draw of exactly 2147483647 gives 1.0, which wraps to 0.0, the same as the unit-cell
        // rule.
        if (want >= 1.0L) want -= 1.0L;
        EXPECT_EQ(got, want) << "seed " << seed;
      }
    }
  }
}

// Wrapping subtracts the floor. For example, -1.25 becomes 0.75, and 1e30 is a whole number in
// long double, so it wraps to 0.
TEST(AddIons, ImagesAreWrappedIntoTheUnitCell) {
  struct Case {
    char const* name;
    long double translation;
    long double expected;
  } const cases[] = {
      {"below_zero", -1.25L, 0.75L},
      {"above_one", 3.5L, 0.5L},
      {"exactly_one", 1.0L, 0.0L},
      {"far_out", 1e30L, 0.0L},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    AddIonsResult const r = compute_add_ions(cubic_lattice(4.0L), {}, {constant({c.translation, 0.25L, 0.0L})}, 1,
                                             options_with(1, 0));
    ASSERT_EQ(r.added_sites.size(), 1u);
    EXPECT_EQ(r.added_sites[0].fractional, (Vec3{c.expected, 0.25L, 0.0L}));
  }
}

// Each case would otherwise retry forever, so compute_add_ions must throw instead.
TEST(AddIons, HopelessInputsFailInsteadOfLoopingForever) {
  struct Case {
    char const* name;
    zel::SymmetryOperation op;
    int n_to_add;
    char const* message_start;
  } const cases[] = {
      // Every seed lands on the first position, so no second one can be placed.
      {"cell_full_at_identity_length", constant({0.5L, 0.5L, 0.5L}), 2,
       "compute_add_ions found no seed at least wyc_identity_length away"},
      {"infinite_translation", constant({std::numeric_limits<long double>::infinity(), 0, 0}), 1,
       "compute_add_ions: a symmetry operation gives a coordinate that is not finite"},
      {"nan_rotation", operation({std::numeric_limits<long double>::quiet_NaN(), 1, 1}, {0, 0, 0}), 1,
       "compute_add_ions: a symmetry operation gives a coordinate that is not finite"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Only two trials are requested, so the cell-full case fails after a bounded search.
      compute_add_ions(cubic_lattice(4.0L), {}, {c.op}, c.n_to_add, options_with(2, 0));
      ADD_FAILURE() << "expected an error";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

// With INT_MAX trials the search would practically never end on its own. The hook answers yes on
// its second call, and the error must come at that call, not later.
TEST(AddIons, CancelHookEndsALongSearch) {
  AddIonsOptions options = options_with(std::numeric_limits<int>::max(), 0);
  int asked = 0;
  options.cancel = [&asked] { return ++asked == 2; };
  try {
    compute_add_ions(cubic_lattice(4.0L), {{0.0L, 0.0L, 0.0L}}, {identity()}, 3, options);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "compute_add_ions cancelled");
  }
  EXPECT_EQ(asked, 2);
}

}  // namespace
