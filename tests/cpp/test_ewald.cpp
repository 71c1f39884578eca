#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace {

using zel::ReadyAtom;
using zel::ReadyModel;

constexpr long double h = 0.5L;
constexpr long double q4 = 0.25L;

ReadyModel cubic(long double a, std::vector<ReadyAtom> atoms) {
  ReadyModel ready;
  ready.lattice.a = {a, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, a, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, a};
  ready.atoms = std::move(atoms);
  return ready;
}

ReadyModel rocksalt_conventional(long double a) {
  return cubic(a, {{"Na", 1, 0, 0, 0}, {"Na", 1, 0, h, h}, {"Na", 1, h, 0, h}, {"Na", 1, h, h, 0},
                   {"Cl", -1, h, 0, 0}, {"Cl", -1, 0, h, 0}, {"Cl", -1, 0, 0, h}, {"Cl", -1, h, h, h}});
}

ReadyModel cscl(long double a) { return cubic(a, {{"Cs", 1, 0, 0, 0}, {"Cl", -1, h, h, h}}); }

ReadyModel zinc_blende(long double a) {
  return cubic(a, {{"Zn", 1, 0, 0, 0},     {"Zn", 1, 0, h, h},      {"Zn", 1, h, 0, h},      {"Zn", 1, h, h, 0},
                   {"S", -1, q4, q4, q4}, {"S", -1, q4, 3 * q4, 3 * q4}, {"S", -1, 3 * q4, q4, 3 * q4},
                   {"S", -1, 3 * q4, 3 * q4, q4}});
}

ReadyModel rocksalt_primitive(long double a) {
  ReadyModel ready;
  ready.lattice.a = {0.0L, a / 2, a / 2};
  ready.lattice.b = {a / 2, 0.0L, a / 2};
  ready.lattice.c = {a / 2, a / 2, 0.0L};
  ready.atoms = {{"Na", 1, 0, 0, 0}, {"Cl", -1, h, h, h}};
  return ready;
}

// Skewed, charged, expanded and with two coinciding sites: exercises every
// test of the sums without any symmetry to hide a wrong order.
ReadyModel triclinic_mixed() {
  ReadyModel ready;
  ready.lattice.a = {4.1L, 0.2L, -0.3L};
  ready.lattice.b = {0.5L, 3.7L, 0.1L};
  ready.lattice.c = {-0.4L, 0.6L, 5.2L};
  ready.atoms = {{"A", 2.0L, 0.1L, 0.2L, 0.3L},
                 {"B", -1.0L, 0.6L, 0.1L, 0.8L},
                 {"C", -0.5L, 0.35L, 0.7L, 0.45L},
                 {"D", 0.75L, 0.6L, 0.1L, 0.8L},
                 {"E", -1.25L, 0.9L, 0.95L, 0.05L}};
  ready.supercell_expansion = {2, 1, 3};
  return ready;
}

// Two opposite charges on the x axis of a cube, placed so that the pair of
// the first with the second's image three cells down lies `relative` below
// (negative: above) the cut-off; that image is the near side of its block,
// so a block screen with too little margin drops the pair.
ReadyModel pair_at_cutoff(long double relative) {
  ReadyModel ready;
  long double const side = 10.0L;
  ready.lattice.a = {side, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, side, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, side};
  long double const rmax = zel::compute_ewald_splitting(ready.lattice, 2).rmax;
  long double const f = 3.0L - rmax * (1.0L - relative) / side;
  ready.atoms = {{"A", 1.0L, 0.0L, 0.0L, 0.0L}, {"B", -1.0L, f, 0.0L, 0.0L}};
  return ready;
}

// A skewed cell with many unrelated distances, so that some pairs and image
// boxes fall just inside or just outside the cut-off.
ReadyModel random_cell(std::uint64_t seed, int n_atoms) {
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<long double>(seed >> 11) / 9007199254740992.0L;
  };
  ReadyModel ready;
  ready.lattice.a = {6.0L + next(), next() - 0.5L, next() - 0.5L};
  ready.lattice.b = {next() - 0.5L, 5.0L + next(), next() - 0.5L};
  ready.lattice.c = {next() - 0.5L, next() - 0.5L, 7.0L + next()};
  for (int i = 0; i < n_atoms; ++i) {
    long double const x = next(), y = next(), z = next();
    ready.atoms.push_back({"X", 3.0L * next() - 1.5L, x, y, z});
  }
  return ready;
}

ReadyModel inverted(ReadyModel ready) {
  for (auto* v : {&ready.lattice.a, &ready.lattice.b, &ready.lattice.c}) {
    for (long double& x : *v) {
      x = -x;
    }
  }
  return ready;
}

ReadyModel mirrored_c(ReadyModel ready) {
  for (long double& x : ready.lattice.c) {
    x = -x;
  }
  return ready;
}

// Swapping a and b (and the matching fractional coordinates) describes the
// same crystal with a left-handed set of vectors and another summation order.
ReadyModel swapped_ab(ReadyModel ready) {
  std::swap(ready.lattice.a, ready.lattice.b);
  std::swap(ready.supercell_expansion[0], ready.supercell_expansion[1]);
  for (ReadyAtom& atom : ready.atoms) {
    std::swap(atom.x, atom.y);
  }
  return ready;
}

// Straight transcription of the summation, kept deliberately naive: every
// image cell is a full copy of the charge list and every pair takes the
// square root. The fast evaluation must agree with it bit for bit.
struct NaiveCharge {
  long double fx, fy, fz, x, y, z, q;
};

using V3 = std::array<long double, 3>;

V3 at(long double f1, long double f2, long double f3, V3 const& a, V3 const& b, V3 const& c) {
  return {(f1 * a[0] + f2 * b[0]) + f3 * c[0], (f1 * a[1] + f2 * b[1]) + f3 * c[1],
          (f1 * a[2] + f2 * b[2]) + f3 * c[2]};
}

long double norm(V3 const& v) { return sqrtl((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

// The sum written out plainly. With `periodic` each axis walks at least the
// layers its cut-off reaches, as every pricing does; without, the factor's
// shells alone, as the guide's factor search does.
zel::EwaldEnergyWithCounts naive_ewald(ReadyModel const& ready, int rg, long double chop, bool periodic = true) {
  constexpr long double pi = 3.141592653589793238462643383279502884L;
  zel::EwaldEnergyWithCounts out;
  long double const tol = powl(10.0L, -chop);
  auto const [na, nb, nc] = ready.supercell_expansion;
  V3 a, b, c;
  for (int d = 0; d < 3; ++d) {
    a[d] = static_cast<long double>(na) * ready.lattice.a[d];
    b[d] = static_cast<long double>(nb) * ready.lattice.b[d];
    c[d] = static_cast<long double>(nc) * ready.lattice.c[d];
  }
  std::vector<NaiveCharge> origin;
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) {
      for (int k = 0; k < nc; ++k) {
        for (ReadyAtom const& atom : ready.atoms) {
          NaiveCharge e{(atom.x + i) / na, (atom.y + j) / nb, (atom.z + k) / nc, 0, 0, 0, atom.oxidation};
          V3 const r = at(e.fx, e.fy, e.fz, a, b, c);
          e.x = r[0];
          e.y = r[1];
          e.z = r[2];
          origin.push_back(e);
        }
      }
    }
  }
  long double const volume =
      ((a[0] * (c[2] * b[1] - c[1] * b[2])) - (c[2] * b[0] - c[0] * b[2]) * a[1]) + (b[0] * c[1] - c[0] * b[1]) * a[2];
  long double const eta =
      powl(static_cast<long double>(origin.size()) * 0.70710678118654752444L / (volume * volume),
           0.33333333333333333334L) *
      pi;
  long double const alpha = sqrtl(eta);
  long double const rmax = 5.2565217697569319786L / alpha;
  long double const gmax = (alpha + alpha) * 5.2565217697569319786L;

  int const s0 = static_cast<int>(rmax / norm({(a[0] + b[0]) + c[0], (a[1] + b[1]) + c[1], (a[2] + b[2]) + c[2]}));
  int const nshell = s0 != 0 ? rg * s0 : rg;
  auto reach = [periodic](int shells, long double cutoff, long double spacing) {
    return periodic ? std::max(shells, static_cast<int>(ceill(cutoff / spacing)) + 2) : shells;
  };
  auto cross = [](V3 const& u, V3 const& v) {
    return V3{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  int const ni = reach(nshell, rmax, fabsl(volume) / norm(cross(b, c)));
  int const nj = reach(nshell, rmax, fabsl(volume) / norm(cross(c, a)));
  int const nk = reach(nshell, rmax, fabsl(volume) / norm(cross(a, b)));
  std::vector<std::vector<NaiveCharge>> cells{origin};
  std::vector<std::array<int, 3>> listed{{0, 0, 0}};
  int const signs[8][3] = {{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
  for (auto const& s : signs) {
    for (int i = 0; i < ni; ++i) {
      for (int j = 0; j < nj; ++j) {
        for (int k = 0; k < nk; ++k) {
          std::array<int, 3> const offset{s[0] * i, s[1] * j, s[2] * k};
          if (std::find(listed.begin(), listed.end(), offset) != listed.end()) {
            continue;
          }
          long double best = 1e10L;
          for (int m = 0; m < 8; ++m) {
            V3 const cm = at(m & 1, (m >> 1) & 1, (m >> 2) & 1, a, b, c);
            for (int n = 0; n < 8; ++n) {
              V3 const cn = at(n & 1, (n >> 1) & 1, (n >> 2) & 1, a, b, c);
              V3 delta;
              for (int d = 0; d < 3; ++d) {
                delta[d] = (((cm[d] + offset[0] * a[d]) + offset[1] * b[d]) + offset[2] * c[d]) - cn[d];
              }
              best = std::min(best, norm(delta));
            }
          }
          if (rmax > best) {
            std::vector<NaiveCharge> copy = origin;
            for (NaiveCharge& e : copy) {
              e.fx += offset[0];
              e.fy += offset[1];
              e.fz += offset[2];
              V3 const r = at(e.fx, e.fy, e.fz, a, b, c);
              e.x = r[0];
              e.y = r[1];
              e.z = r[2];
            }
            cells.push_back(copy);
            listed.push_back(offset);
          }
        }
      }
    }
  }
  long double real = 0;
  for (NaiveCharge const& qi : origin) {
    for (auto const& cell : cells) {
      for (NaiveCharge const& qj : cell) {
        long double const d = norm({qj.x - qi.x, qj.y - qi.y, qj.z - qi.z});
        if (tol < d && d < rmax) {
          real = real + ((erfcl(alpha * d) * qj.q) * qi.q) / d;
          ++out.real_terms;
        }
      }
    }
  }
  long double s2 = 0;
  for (NaiveCharge const& e : origin) {
    s2 = s2 + e.q * e.q;
  }
  auto recip_vector = [&](V3 const& u, V3 const& v) {
    V3 const n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return V3{((n[0] * 2) * pi) / volume, ((n[1] * 2) * pi) / volume, ((n[2] * 2) * pi) / volume};
  };
  V3 const g1 = recip_vector(b, c), g2 = recip_vector(c, a), g3 = recip_vector(a, b);
  int const k0 = static_cast<int>(gmax / std::min(std::min(norm(g1), norm(g2)), norm(g3)));
  int const e = k0 != 0 ? rg * k0 : rg;
  constexpr long double two_pi = 2 * pi;
  int const eu = reach(e, gmax, two_pi / norm(a));
  int const ev = reach(e, gmax, two_pi / norm(b));
  int const ew = reach(e, gmax, two_pi / norm(c));
  long double recip = 0;
  for (int u = -eu; u <= eu; ++u) {
    for (int v = -ev; v <= ev; ++v) {
      for (int w = -ew; w <= ew; ++w) {
        V3 g;
        for (int d = 0; d < 3; ++d) {
          g[d] = w * g3[d] + (v * g2[d] + u * g1[d]);
        }
        long double const l = norm(g);
        if (!(l < gmax && l > tol)) {
          continue;
        }
        ++out.reciprocal_vectors;
        long double const g2len = l * l;
        long double const f = expl(-g2len / (eta * 4));
        long double sc = 0, ss = 0;
        for (NaiveCharge const& q : origin) {
          long double sine, cosine;
          sincosl((q.x * g[0] + q.y * g[1]) + q.z * g[2], &sine, &cosine);
          sc = sc + q.q * cosine;
          ss = ss + q.q * sine;
        }
        recip = recip + ((sc * sc + ss * ss) * f) / g2len;
      }
    }
  }
  out.image_cells = cells.size();
  out.result.real = real * 7.199822735293115L;
  out.result.point = s2 * ((alpha * -14.39964547058623L) / 1.7724538509055160273L);
  out.result.recip = ((6.283185307179586477L / fabsl(volume)) * 14.39964547058623L) * recip;
  out.result.total = (out.result.real + out.result.point) + out.result.recip;
  return out;
}

// The references carry 14 significant digits; the splitting aims at 1e-12
// truncation, so 1e-10 relative separates a right sum from a wrong one.
TEST(EwaldEnergy, MadelungEnergiesAtConvergedFactor) {
  struct Case {
    char const* name;
    ReadyModel ready;
    int rg;
    long double expected;
  } const cases[] = {
      {"rocksalt_a5.64_conventional", rocksalt_conventional(5.64L), 3, -35.6940575881795L},
      {"cscl_a4.12", cscl(4.12L), 4, -7.1137097428628L},
      {"zincblende_a5.41", zinc_blende(5.41L), 3, -40.275633819028L},
      {"rocksalt_a5.64_fcc_primitive", rocksalt_primitive(5.64L), 4, -8.9235143970449L},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zel::EwaldEnergyResult const e = zel::evaluate_ready_energy(c.ready, c.rg, 8.0L);
    EXPECT_EQ(e.rg_find_factor, c.rg);
    EXPECT_EQ(e.n_site, c.ready.atoms.size());
    EXPECT_NEAR(static_cast<double>(e.total / c.expected), 1.0, 1e-10);
    EXPECT_EQ(e.total, (e.real + e.point) + e.recip);
    // Converged: a larger factor admits nothing new that contributes, and
    // the factor's shells alone fall short one factor below; the periodic
    // walk gives the same bits at every factor.
    zel::CancelPoll idle;
    EXPECT_EQ(zel::evaluate_ready_energy(c.ready, c.rg + 1, 8.0L, idle, zel::ImageWalk::factor_shells).total, e.total);
    EXPECT_EQ(zel::evaluate_ready_energy(c.ready, c.rg, 8.0L, idle, zel::ImageWalk::factor_shells).total, e.total);
    EXPECT_NE(zel::evaluate_ready_energy(c.ready, c.rg - 1, 8.0L, idle, zel::ImageWalk::factor_shells).total, e.total);
    for (int rg : {1, c.rg - 1, c.rg + 1}) EXPECT_EQ(zel::evaluate_ready_energy(c.ready, rg, 8.0L).total, e.total);
  }
  // The factor-1 shells of the 8-site cell are its origin cell alone: a
  // cluster, which the periodic walk at factor 1 no longer prices.
  zel::EwaldEnergyWithCounts const first =
      zel::evaluate_ready_energy_with_counts(rocksalt_conventional(5.64L), 1, 8.0L, zel::ImageWalk::factor_shells);
  EXPECT_NEAR(static_cast<double>(first.result.total), -31.9597, 1e-4);
  EXPECT_EQ(first.image_cells, 1u);
  zel::EwaldEnergyWithCounts const periodic = zel::evaluate_ready_energy_with_counts(rocksalt_conventional(5.64L), 1, 8.0L);
  EXPECT_NEAR(static_cast<double>(periodic.result.total / -35.6940575881795L), 1.0, 1e-10);
}

TEST(EwaldEnergy, AgreesBitForBitWithNaiveSummation) {
  struct Case {
    char const* name;
    ReadyModel ready;
    int rg;
    long double chop;
  } const cases[] = {
      {"rocksalt_rg1", rocksalt_conventional(5.64L), 1, 8.0L},
      {"rocksalt_rg3", rocksalt_conventional(5.64L), 3, 8.0L},
      {"rocksalt_2x2x2_rg2", [] {
         ReadyModel r = rocksalt_conventional(5.64L);
         r.supercell_expansion = {2, 2, 2};
         return r;
       }(), 2, 8.0L},
      {"fcc_primitive_rg4", rocksalt_primitive(5.64L), 4, 8.0L},
      {"triclinic_rg1", triclinic_mixed(), 1, 8.0L},
      {"triclinic_rg3_chop100", triclinic_mixed(), 3, 100.0L},
      {"triclinic_left_handed_rg2", swapped_ab(triclinic_mixed()), 2, 8.0L},
      {"rg0_origin_cell_only", rocksalt_conventional(5.64L), 0, 8.0L},
      {"rg_negative", triclinic_mixed(), -2, 8.0L},
      {"chop_0_drops_pairs_within_1A", triclinic_mixed(), 2, 0.0L},
      {"random_cell_1", random_cell(1, 40), 2, 8.0L},
      {"random_cell_2", random_cell(2, 40), 3, 8.0L},
      {"random_cell_3", random_cell(3, 56), 2, 8.0L},
      {"random_cell_4", swapped_ab(random_cell(4, 40)), 2, 8.0L},
      {"pair_just_inside_cutoff", pair_at_cutoff(1e-17L), 4, 8.0L},
      {"pair_just_beyond_cutoff", pair_at_cutoff(-1e-17L), 4, 8.0L},
      {"pair_within_double_rounding_of_cutoff", pair_at_cutoff(1e-15L), 4, 8.0L},
  };
  for (Case const& c : cases) {
    for (bool periodic : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (periodic ? " periodic" : " factor shells"));
      zel::EwaldEnergyWithCounts const fast = zel::evaluate_ready_energy_with_counts(
          c.ready, c.rg, c.chop, periodic ? zel::ImageWalk::periodic : zel::ImageWalk::factor_shells);
      zel::EwaldEnergyWithCounts const naive = naive_ewald(c.ready, c.rg, c.chop, periodic);
      EXPECT_EQ(fast.result.real, naive.result.real);
      EXPECT_EQ(fast.result.point, naive.result.point);
      EXPECT_EQ(fast.result.recip, naive.result.recip);
      EXPECT_EQ(fast.result.total, naive.result.total);
      EXPECT_EQ(fast.image_cells, naive.image_cells);
      EXPECT_EQ(fast.reciprocal_vectors, naive.reciprocal_vectors);
      EXPECT_EQ(fast.real_terms, naive.real_terms);
    }
  }
  // Pairs with a NaN coordinate drop out of the real part as in the naive sum.
  ReadyModel with_nan = triclinic_mixed();
  with_nan.atoms[2].x = std::numeric_limits<long double>::quiet_NaN();
  EXPECT_EQ(zel::evaluate_ready_energy(with_nan, 2, 8.0L).real, naive_ewald(with_nan, 2, 8.0L).result.real);
}

// A factor of 0 or below prices like 1; the factor's shells alone keep the
// origin cell and no reciprocal vector.
TEST(EwaldEnergy, NonPositiveFactorPricesLikeOne) {
  ReadyModel const ready = rocksalt_conventional(5.64L);
  zel::EwaldEnergyResult const one = zel::evaluate_ready_energy(ready, 1, 8.0L);
  // Here the body diagonal exceeds the cut-off, so factor 1's shells also keep only the origin cell.
  zel::EwaldEnergyResult const one_shells =
      zel::evaluate_ready_energy_with_counts(ready, 1, 8.0L, zel::ImageWalk::factor_shells).result;
  for (int rg : {0, -1, -7}) {
    SCOPED_TRACE(rg);
    zel::EwaldEnergyResult const e = zel::evaluate_ready_energy(ready, rg, 8.0L);
    EXPECT_EQ(e.rg_find_factor, rg);
    EXPECT_TRUE(zel::same_bits(e.total, one.total));
    EXPECT_TRUE(zel::same_bits(e.recip, one.recip));
    zel::EwaldEnergyWithCounts const shells =
        zel::evaluate_ready_energy_with_counts(ready, rg, 8.0L, zel::ImageWalk::factor_shells);
    EXPECT_EQ(shells.image_cells, 1u);
    EXPECT_EQ(shells.reciprocal_vectors, 0u);
    EXPECT_EQ(shells.result.recip, 0.0L);
    EXPECT_EQ(shells.result.real, one_shells.real);
    EXPECT_EQ(shells.result.total, shells.result.real + shells.result.point);
  }
}

TEST(EwaldEnergy, LeftHandedCellGivesTheRightHandedTotal) {
  struct Case {
    char const* name;
    ReadyModel right;
    ReadyModel left;
    int rg;
    double relative_tolerance;  // 0: the same terms in the same order, so bit-identical
  } const cases[] = {
      {"rocksalt_inverted", rocksalt_conventional(5.64L), inverted(rocksalt_conventional(5.64L)), 3, 0.0},
      {"rocksalt_mirrored", rocksalt_conventional(5.64L), mirrored_c(rocksalt_conventional(5.64L)), 3, 0.0},
      {"triclinic_inverted", triclinic_mixed(), inverted(triclinic_mixed()), 2, 0.0},
      // Reordered sums of ~1e4 terms of size <= 10 eV in 64-bit mantissas.
      {"fcc_primitive_swapped", rocksalt_primitive(5.64L), swapped_ab(rocksalt_primitive(5.64L)), 4, 1e-14},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zel::EwaldEnergyResult const right = zel::evaluate_ready_energy(c.right, c.rg, 8.0L);
    zel::EwaldEnergyResult const left = zel::evaluate_ready_energy(c.left, c.rg, 8.0L);
    EXPECT_GT(left.recip, 0.0L);
    if (c.relative_tolerance == 0.0) {
      EXPECT_EQ(left.real, right.real);
      EXPECT_EQ(left.recip, right.recip);
      EXPECT_EQ(left.total, right.total);
    } else {
      EXPECT_NEAR(static_cast<double>(left.total / right.total), 1.0, c.relative_tolerance);
    }
  }
}

TEST(EwaldEnergy, HugeFactorsGiveTheConvergedTotalQuickly) {
  ReadyModel const ready = rocksalt_conventional(5.64L);
  long double const converged = zel::evaluate_ready_energy(ready, 3, 8.0L).total;
  for (int rg : {1000000, INT_MAX}) {
    SCOPED_TRACE(rg);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(zel::evaluate_ready_energy(ready, rg, 8.0L).total, converged);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  }
}

TEST(EwaldEnergy, DegenerateInputsReturnQuickly) {
  long double const nan = std::numeric_limits<long double>::quiet_NaN();
  struct Case {
    char const* name;
    ReadyModel ready;
    int rg;
    std::uint64_t n_site;
    bool no_charges;
    bool all_zero;  // no charges in a cell of nonzero volume: every part is exactly zero
  };
  std::vector<Case> cases;
  for (int rg : {1, 1000000, INT_MAX}) {
    cases.push_back({"no_atoms", cubic(5.64L, {}), rg, 0, true, true});
    ReadyModel zero_factor = rocksalt_conventional(5.64L);
    zero_factor.supercell_expansion = {2, 0, 3};
    // A zero factor also flattens the supercell: nothing is summed, but the
    // splitting parameter of an empty, flat cell is undefined.
    cases.push_back({"zero_factor", zero_factor, rg, 0, true, false});
    ReadyModel negative_factor = rocksalt_conventional(5.64L);
    negative_factor.supercell_expansion = {-1, 2, 1};
    cases.push_back({"negative_factor", negative_factor, rg, static_cast<std::uint64_t>(-16), true, true});
    ReadyModel nan_position = rocksalt_conventional(5.64L);
    nan_position.atoms[3].y = nan;
    cases.push_back({"nan_coordinate", nan_position, rg, 8, false, false});
  }
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " rg=" + std::to_string(c.rg));
    auto const start = std::chrono::steady_clock::now();
    zel::EwaldEnergyResult const e = zel::evaluate_ready_energy(c.ready, c.rg, 8.0L);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(e.n_site, c.n_site);
    if (c.no_charges) {
      EXPECT_EQ(e.real, 0.0L);
    }
    if (c.all_zero) {
      EXPECT_EQ(e.real, 0.0L);
      EXPECT_EQ(e.point, 0.0L);
      EXPECT_EQ(e.recip, 0.0L);
      EXPECT_EQ(e.total, 0.0L);
    }
  }
}

TEST(EwaldEnergy, ExpansionTooLargeForAnyListFailsBeforeReserving) {
  ReadyModel ready = rocksalt_conventional(5.64L);
  ready.supercell_expansion = {INT_MAX, INT_MAX, INT_MAX};
  EXPECT_THROW(zel::evaluate_ready_energy(ready, 1, 8.0L), std::length_error);
}

using zel::same_bits;

void expect_same_energy(zel::EwaldEnergyResult const& got, zel::EwaldEnergyResult const& want) {
  EXPECT_TRUE(same_bits(got.real, want.real)) << static_cast<double>(got.real - want.real);
  EXPECT_TRUE(same_bits(got.point, want.point));
  EXPECT_TRUE(same_bits(got.recip, want.recip)) << static_cast<double>(got.recip - want.recip);
  EXPECT_TRUE(same_bits(got.total, want.total));
  EXPECT_EQ(got.n_site, want.n_site);
}

// A sum recorded on a model's sites, replayed for other charges on them
// (through the structure view the swap stage prices), with the reciprocal
// sums of an energy cache of the same sites: the bits of a sum afresh, for
// any of the three ways of being given what is known. A periodic sum's
// record fits its room from the smallest cell on.
TEST(EwaldReplay, ReplayedSumsGiveTheBitsOfASumAfresh) {
  using namespace zel::solve_steps;
  struct Case {
    char const* name;
    ReadyModel ready;
    std::array<int, 3> expansion;
    int rg;
  } const cases[] = {
      {"rocksalt_1x1x1", rocksalt_conventional(5.64L), {1, 1, 1}, 1},
      {"rocksalt_rg3", rocksalt_conventional(5.64L), {1, 1, 1}, 3},
      {"rocksalt_2x2x2", rocksalt_conventional(5.64L), {2, 2, 2}, 1},
      {"rocksalt_3x3x3", rocksalt_conventional(5.64L), {3, 3, 3}, 1},
      {"zincblende_2x1x1", zinc_blende(5.41L), {2, 1, 1}, 1},
      {"triclinic_mixed", triclinic_mixed(), {2, 1, 3}, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyModel ready = c.ready;
    ready.supercell_expansion = c.expansion;
    zel::CancelPoll idle;
    zel::EwaldReplay replay;
    expect_same_energy(zel::evaluate_ready_energy_recording(ready, c.rg, 8.0L, idle, replay),
                       zel::evaluate_ready_energy(ready, c.rg, 8.0L));
    ASSERT_TRUE(replay.recorded);

    zel::StructureModel structure = materialize_canonical_structure(ready);
    std::size_t const last = structure.sites.size() - 1;
    std::swap(structure.sites[0].oxidation, structure.sites[last].oxidation);
    structure.sites[1].oxidation = 0.5L;
    zel::ReadyModel const view = ready_view_from_structure(structure, c.rg);
    zel::EwaldEnergyResult const fresh = zel::evaluate_ready_energy(view, c.rg, 8.0L);
    ASSERT_TRUE(zel::ewald_sites_are(view, structure));
    EXPECT_TRUE(zel::ewald_replay_fits(replay, view, c.rg, 8.0L));
    EXPECT_FALSE(zel::ewald_replay_fits(replay, view, c.rg + 1, 8.0L));
    EXPECT_FALSE(zel::ewald_replay_fits(replay, view, c.rg, 6.0L));
    SwapEnergyCache const cache = create_swap_energy_cache(structure, c.rg, 8.0L);
    zel::StructureFactorSums const sums = sum_structure_factors(cache, structure);
    zel::EwaldReplay const none;
    expect_same_energy(zel::evaluate_ready_energy(view, c.rg, 8.0L, idle, replay, &sums), fresh);
    expect_same_energy(zel::evaluate_ready_energy(view, c.rg, 8.0L, idle, replay, nullptr), fresh);
    expect_same_energy(zel::evaluate_ready_energy(view, c.rg, 8.0L, idle, none, &sums), fresh);
    // Few distinct charges are replayed from a table of their terms; a
    // charge of its own on every site is not.
    zel::StructureModel varied = structure;
    for (std::size_t i = 0; i < varied.sites.size(); ++i) {
      varied.sites[i].oxidation += static_cast<long double>(i) / 64.0L;
    }
    zel::ReadyModel const varied_view = ready_view_from_structure(varied, c.rg);
    expect_same_energy(zel::evaluate_ready_energy(varied_view, c.rg, 8.0L, idle, replay, nullptr),
                       zel::evaluate_ready_energy(varied_view, c.rg, 8.0L));
    // The table's terms are formed in the sum's order of factors: charges
    // whose products with a screened distance are not exact in binary round
    // differently in any other.
    zel::StructureModel inexact = structure;
    long double const charges[] = {0.3L, -0.7L, 1.1L};
    for (std::size_t i = 0; i < inexact.sites.size(); ++i) inexact.sites[i].oxidation = charges[i % 3];
    zel::ReadyModel const inexact_view = ready_view_from_structure(inexact, c.rg);
    expect_same_energy(zel::evaluate_ready_energy(inexact_view, c.rg, 8.0L, idle, replay, nullptr),
                       zel::evaluate_ready_energy(inexact_view, c.rg, 8.0L));

    // A moved site is other geometry: its sum is made afresh.
    zel::StructureModel moved = structure;
    moved.sites[2].x = nextafterl(moved.sites[2].x, 2.0L);
    zel::ReadyModel const moved_view = ready_view_from_structure(moved, c.rg);
    EXPECT_FALSE(zel::ewald_sites_are(moved_view, structure));
    EXPECT_FALSE(zel::ewald_replay_fits(replay, moved_view, c.rg, 8.0L));
    expect_same_energy(zel::evaluate_ready_energy(moved_view, c.rg, 8.0L, idle, replay, nullptr),
                       zel::evaluate_ready_energy(moved_view, c.rg, 8.0L));
    // Other options are other terms.
    expect_same_energy(zel::evaluate_ready_energy(view, c.rg + 1, 8.0L, idle, replay, nullptr),
                       zel::evaluate_ready_energy(view, c.rg + 1, 8.0L));
    expect_same_energy(zel::evaluate_ready_energy(view, c.rg, 6.0L, idle, replay, nullptr),
                       zel::evaluate_ready_energy(view, c.rg, 6.0L));
  }
}

// A record fits only the geometry it was made on: every coordinate of every
// site, the lattice, the factor and the chop level.
TEST(EwaldReplay, ARecordFitsOnlyItsOwnGeometry) {
  using namespace zel::solve_steps;
  zel::StructureModel const structure = materialize_canonical_structure(triclinic_mixed());
  ReadyModel const view = ready_view_from_structure(structure, 2);
  zel::CancelPoll idle;
  zel::EwaldReplay replay;
  zel::evaluate_ready_energy_recording(view, 2, 8.0L, idle, replay);
  ASSERT_TRUE(replay.recorded);
  EXPECT_TRUE(zel::ewald_replay_fits(replay, view, 2, 8.0L));
  EXPECT_FALSE(zel::ewald_replay_fits(replay, view, 3, 8.0L));
  EXPECT_FALSE(zel::ewald_replay_fits(replay, view, 2, 6.0L));
  struct Case {
    char const* name;
    std::size_t site;
    long double ReadyAtom::* coordinate;
  } const cases[] = {
      {"x_first", 0, &ReadyAtom::x}, {"y_middle", 13, &ReadyAtom::y}, {"z_last", 29, &ReadyAtom::z}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyModel moved = view;
    long double& value = moved.atoms[c.site].*c.coordinate;
    value = nextafterl(value, 2.0L);
    EXPECT_FALSE(zel::ewald_replay_fits(replay, moved, 2, 8.0L));
  }
  ReadyModel other_cell = view;
  other_cell.lattice.c[1] = nextafterl(other_cell.lattice.c[1], 2.0L);
  EXPECT_FALSE(zel::ewald_replay_fits(replay, other_cell, 2, 8.0L));
  // Nor is a record replayed whose rows are not one per site.
  zel::EwaldReplay cut = replay;
  cut.block_end.pop_back();
  EXPECT_FALSE(zel::ewald_replay_fits(cut, view, 2, 8.0L));
}

// Distances that never repeat cannot be numbered: nothing is recorded, and
// the sum is the plain one.
TEST(EwaldReplay, DistancesWithoutRepeatsAreNotRecorded) {
  ReadyModel jittered = rocksalt_conventional(11.28L);
  std::vector<ReadyAtom> atoms;
  std::uint64_t seed = 7;
  auto shift = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<long double>(seed >> 11) / 9007199254740992.0L - 0.5L) * 1e-3L;
  };
  for (int cell = 0; cell < 8; ++cell) {
    for (ReadyAtom atom : jittered.atoms) {
      atom.x = (atom.x + (cell & 1)) / 2.0L + shift();
      atom.y = (atom.y + ((cell >> 1) & 1)) / 2.0L + shift();
      atom.z = (atom.z + ((cell >> 2) & 1)) / 2.0L + shift();
      atoms.push_back(atom);
    }
  }
  jittered.atoms = atoms;
  zel::CancelPoll idle;
  zel::EwaldReplay replay;
  expect_same_energy(zel::evaluate_ready_energy_recording(jittered, 3, 8.0L, idle, replay),
                     zel::evaluate_ready_energy(jittered, 3, 8.0L));
  EXPECT_FALSE(replay.recorded);
  EXPECT_TRUE(replay.distance.empty());
  EXPECT_TRUE(replay.blocks.empty());
}

TEST(EwaldLogLine, FormatsFactorTotalPerSiteAndSuffix) {
  struct Case {
    int rg;
    long double total;
    unsigned long n_site;
    char const* suffix;
    char const* expected;
  } const cases[] = {
      {3, -12.5L, 4, " *", "RGFindFactor= 3: total_e= -12.5000000000 eV (-3.1250000000 eV/atom, Nsite= 4) *"},
      {-2, 1.0L / 3.0L, 1, "", "RGFindFactor= -2: total_e= 0.3333333333 eV (0.3333333333 eV/atom, Nsite= 1)"},
      {1, -35.6940575881795L, 8, " *single_config",
       "RGFindFactor= 1: total_e= -35.6940575882 eV (-4.4617571985 eV/atom, Nsite= 8) *single_config"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(zel::format_ewald_log_line(c.rg, c.total, c.n_site, c.suffix), c.expected);
  }
}

TEST(EwaldLogLine, FixedTenDecimalsLikeAStream) {
  struct Case {
    long double value;
    char const* expected;
  } const cases[] = {
      {0.0L, "0.0000000000"},
      {-0.00000000004L, "-0.0000000000"},
      {2.5L, "2.5000000000"},
      {1e6L / 7.0L, "142857.1428571429"},
      {-5.64L, "-5.6400000000"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(zel::format_fixed10(c.value), c.expected);
  }
}

}  // namespace
