#include "core/model/site_coincidence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/cell_coordinates.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace zel {
namespace {

Lattice skewed_cell() {
  Lattice cell;
  cell.a = {4.0L, 0.0L, 0.0L};
  cell.b = {-1.5L, 3.0L, 0.0L};
  cell.c = {0.5L, 0.25L, 6.0L};
  return cell;
}

// The literal rule: the shortest distance over the 125 nearest images.
std::optional<SiteCoincidence> brute_force(Lattice const& cell, std::vector<Vec3> const& f, long double tolerance) {
  for (std::size_t j = 0; j < f.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      for (int u = -2; u <= 2; ++u) {
        for (int v = -2; v <= 2; ++v) {
          for (int w = -2; w <= 2; ++w) {
            Vec3 const r =
                fractional_to_cartesian(f[j][0] - f[i][0] + u, f[j][1] - f[i][1] + v, f[j][2] - f[i][2] + w, cell);
            if (vector_length(r) <= tolerance) return SiteCoincidence{i, j};
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Random positions with a few planted near-copies (shifted by whole cells and
// by less or more than the tolerance): the grid finds the pair the literal
// rule finds, the first by the later index, then the earlier.
TEST(SiteCoincidence, AgreesWithTheLiteralRule) {
  Lattice const cell = skewed_cell();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> shift(-1, 1);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Vec3> f;
    int const n = 2 + trial % 40;
    for (int i = 0; i < n; ++i) {
      if (i > 0 && unit(random) < 0.1) {
        Vec3 copy = f[static_cast<std::size_t>(std::uniform_int_distribution<int>(0, i - 1)(random))];
        long double const nudge = (unit(random) < 0.5 ? 0.5e-6L : 2e-6L) / 6.0L;  // along c, below or above 1e-6 A
        copy[0] += shift(random);
        copy[1] += shift(random);
        copy[2] += shift(random) + nudge;
        f.push_back(copy);
      } else {
        f.push_back({unit(random), unit(random), unit(random)});
      }
    }
    std::optional<SiteCoincidence> const want = brute_force(cell, f, site_coincidence_tolerance);
    std::optional<SiteCoincidence> const got = find_coincident_sites(cell, f);
    ASSERT_EQ(got.has_value(), want.has_value()) << trial;
    if (want) {
      EXPECT_EQ(got->first, want->first) << trial;
      EXPECT_EQ(got->second, want->second) << trial;
    }
  }
}

TEST(SiteCoincidence, EdgesOfTheCellAndOfTheInput) {
  Lattice const cell = skewed_cell();
  struct Case {
    char const* name;
    std::vector<Vec3> f;
    bool found;
  } const cases[] = {
      {"zero_and_one", {{0.25L, 0.0L, 0.5L}, {0.25L, 1.0L, 0.5L}}, true},
      {"tiny_negative_and_zero", {{-1e-19L, 0.5L, 0.5L}, {0.0L, 0.5L, 0.5L}}, true},
      {"far_images", {{0.1L, 0.2L, 0.3L}, {5.1L, -3.8L, 7.3L}}, true},
      {"one_position", {{0.0L, 0.0L, 0.0L}}, false},
      {"nan_never_pairs", {{NAN, 0.0L, 0.0L}, {NAN, 0.0L, 0.0L}}, false},
      {"infinite_never_pairs", {{INFINITY, 0.0L, 0.0L}, {INFINITY, 0.0L, 0.0L}}, false},
  };
  for (Case const& c : cases) EXPECT_EQ(find_coincident_sites(cell, c.f).has_value(), c.found) << c.name;
  Lattice flat = cell;
  flat.c = cell.a;
  EXPECT_FALSE(find_coincident_sites(flat, {{0, 0, 0}, {0, 0, 0}}).has_value());
}

// 10^5 sites of a simple cubic grid, then one more on an existing site: the
// grid check stays linear (a pairwise one would make 5e9 comparisons).
TEST(SiteCoincidence, LargeCellsStayFast) {
  Lattice cell;
  cell.a = {100.0L, 0.0L, 0.0L};
  cell.b = {0.0L, 100.0L, 0.0L};
  cell.c = {0.0L, 0.0L, 40.0L};
  std::vector<Vec3> f;
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j < 50; ++j) {
      for (int k = 0; k < 40; ++k) f.push_back({i / 50.0L, j / 50.0L, k / 40.0L});
    }
  }
  auto const start = std::chrono::steady_clock::now();
  EXPECT_FALSE(find_coincident_sites(cell, f).has_value());
  f.push_back(f[12345]);
  f.back()[0] += 1.0L;
  std::optional<SiteCoincidence> const pair = find_coincident_sites(cell, f);
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, 12345u);
  EXPECT_EQ(pair->second, 100000u);
  // Tens of milliseconds; comparing every pair of these 10^5 sites takes
  // tens of seconds. The bound holds on a loaded two-core machine.
  EXPECT_LT(seconds, 5.0);
}

Lattice cubic_cell() {
  Lattice cell;
  cell.a = {10.0L, 0.0L, 0.0L};
  cell.b = {0.0L, 10.0L, 0.0L};
  cell.c = {0.0L, 0.0L, 10.0L};
  return cell;
}

// Sites crowded within a ten-thousandth of an angstrom of one spot, in the
// ways that once made the check quadratic (and 3 million of them never
// ended): the answer, the first pair, is found all the same.
std::vector<Vec3> one_spot(std::size_t n) { return std::vector<Vec3>(n, Vec3{0.3L, 0.3L, 0.3L}); }
std::vector<Vec3> two_spots_in_turn(std::size_t n) {  // 1.5e-6 A apart, so never a pair across
  std::vector<Vec3> f = one_spot(n);
  for (std::size_t i = 1; i < n; i += 2) f[i][0] += 1.5e-7L;
  return f;
}
std::vector<Vec3> dense_cluster() {  // 40^3 sites 2e-6 A apart: all apart
  std::vector<Vec3> f;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      for (int k = 0; k < 40; ++k) f.push_back({0.3L + i * 2e-7L, 0.3L + j * 2e-7L, 0.3L + k * 2e-7L});
    }
  }
  return f;
}
std::vector<Vec3> dense_cluster_and_a_copy() {
  std::vector<Vec3> f = dense_cluster();
  f.push_back(f[12345]);
  f.back()[1] += 1.0L;
  return f;
}

TEST(SiteCoincidence, CrowdedSitesAreFoundInLinearTime) {
  struct Case {
    char const* name;
    std::vector<Vec3> f;
    std::optional<SiteCoincidence> want;
  } const cases[] = {
      {"one_spot", one_spot(200000), SiteCoincidence{0, 1}},
      {"two_spots_in_turn", two_spots_in_turn(200000), SiteCoincidence{0, 2}},
      {"dense_cluster", dense_cluster(), std::nullopt},
      {"dense_cluster_and_a_copy", dense_cluster_and_a_copy(), SiteCoincidence{12345, 64000}},
  };
  for (Case const& c : cases) {
    std::optional<SiteCoincidence> const got = find_coincident_sites(cubic_cell(), c.f);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(got->first, c.want->first) << c.name;
      EXPECT_EQ(got->second, c.want->second) << c.name;
    }
  }
}

// A pair 0.999e-6 A apart along the normal of each face of the skewed cell,
// the direction in which the tolerance reaches furthest along that axis,
// moved along the axis in steps of 1/128 of that reach over 20 reaches: the
// grid's bins, a few reaches wide, split the pair at every edge they have
// there, and the pair is found on either side of each.
TEST(SiteCoincidence, PairsJustWithinTheToleranceAreFoundAcrossBinEdges) {
  Lattice const cell = skewed_cell();
  Vec3 const normals[3] = {cross_product(cell.b, cell.c), cross_product(cell.c, cell.a), cross_product(cell.a, cell.b)};
  long double const volume = cell_volume(cell);
  auto const dot = [](Vec3 const& u, Vec3 const& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  long double const length = 0.999L * site_coincidence_tolerance;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    // Fractional f_k of a Cartesian r is r . normal_k / volume.
    Vec3 delta{};
    for (std::size_t k = 0; k < 3; ++k) {
      delta[k] = length * dot(normals[axis], normals[k]) / (vector_length(normals[axis]) * volume);
    }
    long double const apart = vector_length(fractional_to_cartesian(delta[0], delta[1], delta[2], cell));
    ASSERT_NEAR(static_cast<double>(apart), static_cast<double>(length), 1e-15);
    for (int step = 0; step < 20 * 128; ++step) {
      Vec3 p{0.3L, 0.4L, 0.5L};
      p[axis] += delta[axis] * step / 128.0L;
      Vec3 const q{p[0] + delta[0], p[1] + delta[1], p[2] + delta[2]};
      ASSERT_TRUE(find_coincident_sites(cell, {p, q}).has_value()) << "step " << step;
      ASSERT_TRUE(find_coincident_sites(cell, {q, p}).has_value()) << "step " << step;
    }
  }
}

// A site within the tolerance of two earlier ones that are apart from each
// other (1.8e-6 A) is paired with the earlier of them, wherever the grid
// meets them: in its own bin, the later first, or across the cell's edge.
TEST(SiteCoincidence, ASiteMeetingTwoEarlierOnesIsPairedWithTheFirst) {
  long double const step = 0.9e-7L;  // 0.9e-6 A along a of the 10 A cube
  struct Case {
    char const* name;
    std::vector<Vec3> f;
  } const cases[] = {
      {"inside_the_cell", {{0.3L + 2 * step, 0.5L, 0.5L}, {0.3L, 0.5L, 0.5L}, {0.3L + step, 0.5L, 0.5L}}},
      {"across_the_edge", {{step, 0.5L, 0.5L}, {1.0L - step, 0.5L, 0.5L}, {0.0L, 0.5L, 0.5L}}},
  };
  for (Case const& c : cases) {
    ASSERT_FALSE(find_coincident_sites(cubic_cell(), {c.f[0], c.f[1]}).has_value()) << c.name;
    std::optional<SiteCoincidence> const got = find_coincident_sites(cubic_cell(), c.f);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->first, 0u) << c.name;
    EXPECT_EQ(got->second, 2u) << c.name;
  }
}

TEST(SiteCoincidence, AnswersTheCancelHook) {
  int asked = 0;
  CancelPoll cancelled([&asked] { return ++asked > 0; }, "reading cancelled", PollTiming{},
                       poll_test::stepping_clock());
  try {
    find_coincident_sites(cubic_cell(), dense_cluster(), cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "reading cancelled");
  }
  EXPECT_EQ(asked, 1);
}

TEST(SiteCoincidence, TextNamesBothSites) {
  EXPECT_EQ(coincident_sites_text("atom", {2, 5}, "O", {0.5L, 0, 0}, "F", {1.5L, 0, 0}),
            "atoms 2 (O at 0.5, 0, 0) and 5 (F at 1.5, 0, 0) lie on one site (closer than 1e-06 angstrom)");
}

}  // namespace
}  // namespace zel
