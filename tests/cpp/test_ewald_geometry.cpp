#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/ewald_geometry.hpp"

namespace {

using zel::Lattice;

Lattice lattice(zel::Vec3 a, zel::Vec3 b, zel::Vec3 c) {
  Lattice cell;
  cell.a = a;
  cell.b = b;
  cell.c = c;
  return cell;
}

zel::ReadyModel rocksalt_on(Lattice const& cell) {
  constexpr long double h = 0.5L;
  zel::ReadyModel ready;
  ready.lattice = cell;
  ready.atoms = {{"Na", 1, 0, 0, 0},  {"Na", 1, 0, h, h},  {"Na", 1, h, 0, h},  {"Na", 1, h, h, 0},
                 {"Cl", -1, h, 0, 0}, {"Cl", -1, 0, h, 0}, {"Cl", -1, 0, 0, h}, {"Cl", -1, h, h, h}};
  return ready;
}

template <typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "returned";
}

TEST(EwaldGeometry, RefusesCellsItCannotSumBeforeTheSetUp) {
  long double const nan = std::numeric_limits<long double>::quiet_NaN();
  long double const inf = std::numeric_limits<long double>::infinity();
  std::string const summing = "cannot sum the Ewald energy over the lattice ";
  std::string const lattice_text = "lattice ";  // the refusal of a cell without volume, shared by every reader
  struct Case {
    char const* name;
    Lattice cell;
    std::string const& start;
    char const* reason;  // what the message says after the lattice
  } const cases[] = {
      {"flat", lattice({5.64L, 0, 0}, {0, 5.64L, 0}, {0, 0, 0}), lattice_text,
       "a=(5.64, 0, 0) b=(0, 5.64, 0) c=(0, 0, 0) has zero or non-finite volume (0)"},
      {"coplanar", lattice({5.64L, 0, 0}, {0, 5.64L, 0}, {5.64L, 5.64L, 0}), lattice_text,
       "has zero or non-finite volume (0)"},
      {"nan_component", lattice({5.64L, 0, 0}, {0, nan, 0}, {0, 0, 5.64L}), lattice_text,
       "has zero or non-finite volume (nan)"},
      {"infinite_edge", lattice({inf, 0, 0}, {0, 5.64L, 0}, {0, 0, 5.64L}), lattice_text,
       "has zero or non-finite volume (inf)"},
      {"needle", lattice({1e-12L, 0, 0}, {0, 5.64L, 0}, {0, 0, 5.64L}), summing,
       "its volume is too small for its edges"},
      {"huge_axis", lattice({2147483648.0L, 0, 0}, {0, 5.64L, 0}, {0, 0, 5.64L}), summing, "too small for its edges"},
      {"long_axis", lattice({1, 0, 0}, {0, 0.1L, 0}, {595781663.35071516L, 0, 1}), summing, "too small for its edges"},
      {"nearly_minus_a_plus_b", lattice({5.64L, 0, 0}, {0, 5.64L, 0}, {-5.64L, -5.64L, 1e-9L}), summing,
       "too small for its edges"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const splitting = message_of([&] { zel::compute_ewald_splitting(c.cell, 8); });
    EXPECT_EQ(splitting.rfind(c.start, 0), 0u) << splitting;
    EXPECT_NE(splitting.find(c.reason), std::string::npos) << splitting;
    for (int rg : {1, INT_MAX}) {
      auto const start = std::chrono::steady_clock::now();
      EXPECT_EQ(message_of([&] { zel::evaluate_ready_energy(rocksalt_on(c.cell), rg, 8.0L); }), splitting);
      // Refused in microseconds; the bound holds on a loaded two-core machine.
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    }
    // Without charges nothing is summed, so nothing is refused.
    EXPECT_EQ(message_of([&] { zel::compute_ewald_splitting(c.cell, 0); }), "returned");
  }
}

TEST(EwaldGeometry, SumsThinButSoundCells) {
  // A 100-cell slab, a strongly sheared cell and a left-handed one: their
  // walks stay far below the limit, whatever the factor.
  struct Case {
    char const* name;
    Lattice cell;
    int rg;
  } const cases[] = {
      {"slab_1x1x100", lattice({5.64L, 0, 0}, {0, 5.64L, 0}, {0, 0, 564.0L}), INT_MAX},
      {"sheared", lattice({5.64L, 0, 0}, {5.0L, 1.0L, 0}, {0.3L, 0.2L, 5.64L}), 3},
      {"left_handed", lattice({0, 5.64L, 0}, {5.64L, 0, 0}, {0, 0, 5.64L}), 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zel::EwaldEnergyResult const e = zel::evaluate_ready_energy(rocksalt_on(c.cell), c.rg, 8.0L);
    EXPECT_TRUE(std::isfinite(e.total));
  }
}

TEST(EwaldGeometry, ImageTableTooLargeForMemoryFailsBeforeAllocating) {
  // A splitting built by hand for a long, thin cell at a huge factor: the
  // offsets per axis fit, but the table of all of them does not.
  Lattice const cell = lattice({1, 0, 0}, {0, 0.1L, 0}, {595781663.35071516L, 0, 1});
  zel::EwaldSplitting split;
  split.volume = 0.1L;
  split.rmax = 1000.0L;
  try {
    zel::find_image_offsets(cell, split, 2147481155, zel::ImageWalk::factor_shells);
    FAIL() << "expected a length error";
  } catch (std::length_error const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("find_image_offsets: the image walk of 2147481155 x 2147481155 x ", 0), 0u)
        << e.what();
  }
}

TEST(ExactMemo, GivesTheFunctionsBitsAndComputesEachArgumentOnce) {
  struct Case {
    char const* name;
    std::size_t distinct;
    int repeats;
    std::size_t computed;  // calls the memo makes
    bool worth_looking;    // afterwards
  } const cases[] = {
      // Each argument many times over: worth looking.
      {"repeating", 6000, 20, 6000, true},
      // Beyond half the largest table it stops remembering, and says so.
      {"never_repeating", 60000, 1, 60000, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zel::ExactMemo<2> memo(c.distinct * static_cast<std::size_t>(c.repeats));
    auto f = [](long double x) { return std::array<long double, 2>{sinl(x), -x}; };
    for (int r = 0; r < c.repeats; ++r) {
      for (std::size_t i = 0; i < c.distinct; ++i) {
        long double const x = static_cast<long double>(i) * 0.37L - 5.0L;
        std::array<long double, 2> const got = memo.get(x, f);
        std::array<long double, 2> const want = f(x);
        ASSERT_EQ(std::memcmp(&got[0], &want[0], 10), 0) << i;
        ASSERT_EQ(std::memcmp(&got[1], &want[1], 10), 0) << i;
      }
    }
    EXPECT_EQ(memo.computed(), c.computed);
    EXPECT_EQ(memo.worth_looking(c.distinct * static_cast<std::size_t>(c.repeats)), c.worth_looking);
  }
  {
    zel::ExactMemo<1> numbered(1 << 20);
    auto g = [](long double x) { return std::array<long double, 1>{cosl(x)}; };
    // Numbers follow first sight and hold while the table grows under them.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(numbered.find_or_add(static_cast<long double>(i) * 0.11L, g), i);
      }
    }
    ASSERT_EQ(numbered.kept().size(), 3000u);
    EXPECT_EQ(numbered.kept()[2999][0], cosl(2999.0L * 0.11L));
    EXPECT_EQ(numbered.computed(), 3000u);
  }
  // Signed zeros are different arguments.
  zel::ExactMemo<1> memo(4);
  auto sign = [](long double x) { return std::array<long double, 1>{std::signbit(x) ? -1.0L : 1.0L}; };
  EXPECT_EQ(memo.get(0.0L, sign)[0], 1.0L);
  EXPECT_EQ(memo.get(-0.0L, sign)[0], -1.0L);
}

}  // namespace
