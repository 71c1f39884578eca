#include "core/model/ewald.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/model/canonical_supercell.hpp"

namespace zel {
namespace {

constexpr long double k_coulomb = 14.39964547058623L;       // e^2/(4 pi eps0), eV*angstrom
constexpr long double k_coulomb_half = 7.199822735293115L;  // exactly half of k_coulomb
constexpr long double c_count = 0.70710678118654752444L;    // scales the charge count in eta
constexpr long double c_accuracy = 5.2565217697569319786L;  // sqrt(-ln 1e-12)
constexpr long double sqrt_pi = 1.7724538509055160273L;
constexpr long double two_pi = 6.283185307179586477L;
constexpr long double pi = 3.141592653589793238462643383279502884L;
constexpr long double one_third = 0.33333333333333333334L;
constexpr long double corner_start = 1e10L;

using Vec3 = std::array<long double, 3>;
using Offset = std::array<std::int64_t, 3>;

Vec3 scaled(Vec3 const& v, int factor) {
  long double const s = static_cast<long double>(factor);
  return {s * v[0], s * v[1], s * v[2]};
}

long double length(Vec3 const& v) { return sqrtl((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

Vec3 cross(Vec3 const& u, Vec3 const& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// Cartesian position of fractional coordinates, summed a, then b, then c.
Vec3 cartesian(long double f1, long double f2, long double f3, Vec3 const& a, Vec3 const& b, Vec3 const& c) {
  return {(f1 * a[0] + f2 * b[0]) + f3 * c[0], (f1 * a[1] + f2 * b[1]) + f3 * c[1],
          (f1 * a[2] + f2 * b[2]) + f3 * c[2]};
}

// A quotient becomes a signed 32-bit count only when it is finite and fits;
// otherwise nothing is admitted.
bool truncate_to_count(long double quotient, int& count) {
  if (!(quotient > -2147483649.0L && quotient < 2147483648.0L)) {
    return false;
  }
  count = static_cast<int>(quotient);
  return true;
}

// Largest offset magnitude worth walking along one axis: 2 * extent / spacing
// + 2 leaves room for any rounding of the inputs; non-finite means none.
bool axis_limit(long double extent, long double spacing, std::int64_t requested, std::int64_t& limit) {
  long double const bound = 2.0L * extent / spacing + 2.0L;
  if (!(bound >= 0.0L && bound < 9.0e18L)) {
    return false;
  }
  limit = std::min(requested, static_cast<std::int64_t>(bound));
  return true;
}

struct Supercell {
  Vec3 a, b, c;
  long double volume = 0.0L;  // signed triple product a.(b x c)
};

struct ChargeList {
  std::vector<long double> fx, fy, fz;  // fractional supercell coordinates
  std::vector<long double> x, y, z;     // Cartesian, angstrom
  std::vector<long double> q;           // charge in e
  std::size_t size() const { return q.size(); }
};

ChargeList build_charge_list(ReadyModel const& ready, Supercell const& cell) {
  ChargeList list;
  std::size_t const count = solve_steps::count_supercell_sites(ready);
  if (count == 0) {
    return list;
  }
  for (auto* v : {&list.fx, &list.fy, &list.fz, &list.x, &list.y, &list.z, &list.q}) {
    v->reserve(count);
  }
  int const na = ready.supercell_expansion[0];
  int const nb = ready.supercell_expansion[1];
  int const nc = ready.supercell_expansion[2];
  long double const da = static_cast<long double>(na);
  long double const db = static_cast<long double>(nb);
  long double const dc = static_cast<long double>(nc);
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) {
      for (int k = 0; k < nc; ++k) {
        for (ReadyAtom const& atom : ready.atoms) {
          long double const fx = (atom.x + static_cast<long double>(i)) / da;
          long double const fy = (atom.y + static_cast<long double>(j)) / db;
          long double const fz = (atom.z + static_cast<long double>(k)) / dc;
          Vec3 const r = cartesian(fx, fy, fz, cell.a, cell.b, cell.c);
          list.fx.push_back(fx);
          list.fy.push_back(fy);
          list.fz.push_back(fz);
          list.x.push_back(r[0]);
          list.y.push_back(r[1]);
          list.z.push_back(r[2]);
          list.q.push_back(atom.oxidation);
        }
      }
    }
  }
  return list;
}

struct ImageWalk {
  Supercell const* cell = nullptr;
  long double rmax = 0.0L;
  Offset limit{0, 0, 0};          // offsets walked per axis: |component| < limit
  std::array<Vec3, 8> corners{};  // corners of the origin supercell
  std::set<Offset> listed;        // admitted offsets, origin included
  std::vector<Offset> admitted;   // in admission order, origin excluded
};

long double min_corner_distance(ImageWalk const& walk, Offset const& offset) {
  Supercell const& s = *walk.cell;
  long double const i = static_cast<long double>(offset[0]);
  long double const j = static_cast<long double>(offset[1]);
  long double const k = static_cast<long double>(offset[2]);
  long double best = corner_start;
  for (Vec3 const& cm : walk.corners) {
    Vec3 shifted;
    for (int d = 0; d < 3; ++d) {
      shifted[d] = ((cm[d] + i * s.a[d]) + j * s.b[d]) + k * s.c[d];
    }
    for (Vec3 const& cn : walk.corners) {
      Vec3 const delta{shifted[0] - cn[0], shifted[1] - cn[1], shifted[2] - cn[2]};
      long double const distance = length(delta);
      if (distance < best) {
        best = distance;
      }
    }
  }
  return best;
}

void enumerate_image_cells(ImageWalk& walk, int sx, int sy, int sz) {
  for (std::int64_t i = 0; i < walk.limit[0]; ++i) {
    for (std::int64_t j = 0; j < walk.limit[1]; ++j) {
      for (std::int64_t k = 0; k < walk.limit[2]; ++k) {
        Offset const offset{sx * i, sy * j, sz * k};
        if (walk.listed.count(offset) != 0) {
          continue;
        }
        if (walk.rmax > min_corner_distance(walk, offset)) {
          walk.listed.insert(offset);
          walk.admitted.push_back(offset);
        }
      }
    }
  }
}

struct Splitting {
  long double eta = 0.0L;
  long double alpha = 0.0L;
  long double rmax = 0.0L;
  long double gmax = 0.0L;
};

Splitting compute_splitting(std::size_t n_charges, long double volume) {
  Splitting s;
  long double const n = static_cast<long double>(static_cast<std::uint64_t>(n_charges));
  s.eta = powl(n * c_count / (volume * volume), one_third) * pi;
  s.alpha = sqrtl(s.eta);
  s.rmax = c_accuracy / s.alpha;
  s.gmax = (s.alpha + s.alpha) * c_accuracy;
  return s;
}

std::vector<Offset> find_image_offsets(Supercell const& cell, long double rmax, int rg) {
  Vec3 const diagonal{(cell.a[0] + cell.b[0]) + cell.c[0], (cell.a[1] + cell.b[1]) + cell.c[1],
                      (cell.a[2] + cell.b[2]) + cell.c[2]};
  int s0 = 0;
  if (!truncate_to_count(rmax / length(diagonal), s0)) {
    return {};
  }
  std::int64_t const nshell = s0 != 0 ? static_cast<std::int64_t>(rg) * s0 : rg;
  // Zero cut-off: the strict corner test cannot pass.
  if (nshell < 1 || !(rmax > 0.0L)) {
    return {};
  }
  // An image whose offset component along an axis exceeds the cut-off plus the
  // cell's extent, over the layer spacing, cannot pass the corner test.
  long double const extent = rmax + ((length(cell.a) + length(cell.b)) + length(cell.c));
  long double const abs_volume = fabsl(cell.volume);
  ImageWalk walk;
  walk.cell = &cell;
  walk.rmax = rmax;
  if (!axis_limit(extent, abs_volume / length(cross(cell.b, cell.c)), nshell, walk.limit[0]) ||
      !axis_limit(extent, abs_volume / length(cross(cell.c, cell.a)), nshell, walk.limit[1]) ||
      !axis_limit(extent, abs_volume / length(cross(cell.a, cell.b)), nshell, walk.limit[2])) {
    return {};
  }
  for (int m = 0; m < 8; ++m) {
    walk.corners[m] = cartesian(static_cast<long double>(m & 1), static_cast<long double>((m >> 1) & 1),
                                static_cast<long double>((m >> 2) & 1), cell.a, cell.b, cell.c);
  }
  walk.listed.insert(Offset{0, 0, 0});
  static constexpr int signs[8][3] = {{1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1},
                                      {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
  for (auto const& s : signs) {
    enumerate_image_cells(walk, s[0], s[1], s[2]);
  }
  return walk.admitted;
}

struct ReciprocalVector {
  long double gx, gy, gz;
  long double g2;  // square of the rounded length
};

std::vector<ReciprocalVector> find_reciprocal_vectors(Supercell const& cell, long double gmax, long double tol,
                                                      int rg) {
  auto reciprocal = [&](Vec3 const& u, Vec3 const& v) {
    Vec3 const n = cross(u, v);
    return Vec3{((n[0] * 2) * pi) / cell.volume, ((n[1] * 2) * pi) / cell.volume, ((n[2] * 2) * pi) / cell.volume};
  };
  Vec3 const g1 = reciprocal(cell.b, cell.c);
  Vec3 const g2 = reciprocal(cell.c, cell.a);
  Vec3 const g3 = reciprocal(cell.a, cell.b);
  long double const shortest = std::min(std::min(length(g1), length(g2)), length(g3));
  int k0 = 0;
  if (!truncate_to_count(gmax / shortest, k0)) {
    return {};
  }
  std::int64_t const extent = k0 != 0 ? static_cast<std::int64_t>(rg) * k0 : rg;
  if (extent < 0) {
    return {};
  }
  // |G| >= 2 pi |u| / |a'|: larger indices along an axis fail the cut-off.
  Offset limit{0, 0, 0};
  if (!axis_limit(gmax, two_pi / length(cell.a), extent, limit[0]) ||
      !axis_limit(gmax, two_pi / length(cell.b), extent, limit[1]) ||
      !axis_limit(gmax, two_pi / length(cell.c), extent, limit[2])) {
    return {};
  }
  std::vector<ReciprocalVector> vectors;
  for (std::int64_t u = -limit[0]; u <= limit[0]; ++u) {
    long double const lu = static_cast<long double>(u);
    for (std::int64_t v = -limit[1]; v <= limit[1]; ++v) {
      long double const lv = static_cast<long double>(v);
      for (std::int64_t w = -limit[2]; w <= limit[2]; ++w) {
        long double const lw = static_cast<long double>(w);
        Vec3 g;
        for (int d = 0; d < 3; ++d) {
          g[d] = (lu * g1[d] + lv * g2[d]) + lw * g3[d];
        }
        long double const l = length(g);
        if (l < gmax && l > tol) {
          vectors.push_back({g[0], g[1], g[2], l * l});
        }
      }
    }
  }
  return vectors;
}

// Image-cell positions, cell-major (origin cell first), recomputed from the
// shifted fractional coordinates; charges are the same in every cell.
struct ImagePositions {
  std::size_t n_cells = 0;
  std::vector<long double> x, y, z;
};

ImagePositions build_image_positions(ChargeList const& charges, std::vector<Offset> const& offsets,
                                     Supercell const& cell) {
  ImagePositions images;
  std::size_t const n = charges.size();
  images.n_cells = offsets.size() + 1;
  images.x = charges.x;
  images.y = charges.y;
  images.z = charges.z;
  std::size_t total = 0;
  if (__builtin_mul_overflow(images.n_cells, n, &total)) {
    throw std::length_error("evaluate_ready_energy: image cells exceed the largest possible list");
  }
  for (auto* v : {&images.x, &images.y, &images.z}) {
    v->reserve(total);
  }
  for (Offset const& offset : offsets) {
    long double const i = static_cast<long double>(offset[0]);
    long double const j = static_cast<long double>(offset[1]);
    long double const k = static_cast<long double>(offset[2]);
    for (std::size_t e = 0; e < n; ++e) {
      Vec3 const r = cartesian(charges.fx[e] + i, charges.fy[e] + j, charges.fz[e] + k, cell.a, cell.b, cell.c);
      images.x.push_back(r[0]);
      images.y.push_back(r[1]);
      images.z.push_back(r[2]);
    }
  }
  return images;
}

// Bounding box of a run of consecutive entries of one image cell. Entries with
// a NaN coordinate may fall outside it: their pairs are dropped anyway.
struct Block {
  std::size_t cell_start = 0;  // index of the cell's first entry in the cell-major arrays
  std::size_t begin = 0;
  std::size_t end = 0;
  long double lo[3];
  long double hi[3];
};

constexpr std::size_t block_size = 16;

std::vector<Block> build_blocks(ImagePositions const& images, std::size_t n) {
  std::vector<Block> blocks;
  std::vector<long double> const* axes[3] = {&images.x, &images.y, &images.z};
  for (std::size_t cell = 0; cell < images.n_cells; ++cell) {
    for (std::size_t first = 0; first < n; first += block_size) {
      Block block;
      block.cell_start = cell * n;
      block.begin = cell * n + first;
      block.end = cell * n + std::min(n, first + block_size);
      for (int d = 0; d < 3; ++d) {
        std::vector<long double> const& v = *axes[d];
        block.lo[d] = v[block.begin];
        block.hi[d] = v[block.begin];
        for (std::size_t e = block.begin + 1; e < block.end; ++e) {
          block.lo[d] = std::min(block.lo[d], v[e]);
          block.hi[d] = std::max(block.hi[d], v[e]);
        }
      }
      blocks.push_back(block);
    }
  }
  return blocks;
}

// Gap of one coordinate to a box side, formed like the pair difference. As
// rounding is monotonic, no pair of the box has a smaller rounded difference.
long double side_gap(long double v, long double lo, long double hi) {
  if (v < lo) {
    return lo - v;
  }
  if (v > hi) {
    return v - hi;
  }
  return 0.0L;
}

// erfcl of the exact argument, memoised: supercells repeat the same pair
// distances bit for bit, and a pure function of equal arguments returns
// equal values.
class ErfcMemo {
 public:
  ErfcMemo() : keys_(slots, std::numeric_limits<long double>::quiet_NaN()), values_(slots, 0.0L) {}

  long double operator()(long double x) {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    std::memcpy(&mantissa, &x, sizeof mantissa);
    std::memcpy(&exponent, reinterpret_cast<char const*>(&x) + sizeof mantissa, sizeof exponent);
    std::uint64_t const hash = ((mantissa ^ (mantissa >> 31) ^ exponent) * 0x9E3779B97F4A7C15ULL) >> (64 - bits);
    if (keys_[hash] == x) {
      return values_[hash];
    }
    long double const value = erfcl(x);
    keys_[hash] = x;
    values_[hash] = value;
    return value;
  }

 private:
  static constexpr int bits = 12;
  static constexpr std::size_t slots = std::size_t{1} << bits;
  std::vector<long double> keys_;  // NaN marks an empty slot: it equals nothing
  std::vector<long double> values_;
};

// Sum over charge i, image cell, charge j (in this order) of
// ((erfc(alpha d) q_j) q_i) / d for tol < d < rmax.
long double sum_real_space(ChargeList const& charges, ImagePositions const& images, Splitting const& split,
                           long double tol, std::uint64_t& terms) {
  std::size_t const n = charges.size();
  if (n == 0) {
    return 0.0L;
  }
  std::vector<Block> const blocks = build_blocks(images, n);
  // Any d2 at or above this bound rounds to a square root of at least rmax.
  long double const reject2 = nextafterl(split.rmax * split.rmax, std::numeric_limits<long double>::infinity());
  long double const* px = images.x.data();
  long double const* py = images.y.data();
  long double const* pz = images.z.data();
  long double const* q = charges.q.data();
  ErfcMemo erfc_memo;
  long double z = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    long double const xi = charges.x[i];
    long double const yi = charges.y[i];
    long double const zi = charges.z[i];
    long double const qi = q[i];
    for (Block const& block : blocks) {
      long double const gx = side_gap(xi, block.lo[0], block.hi[0]);
      long double const gy = side_gap(yi, block.lo[1], block.hi[1]);
      long double const gz = side_gap(zi, block.lo[2], block.hi[2]);
      if (!((gx * gx + gy * gy) + gz * gz < reject2)) {
        continue;
      }
      for (std::size_t e = block.begin; e < block.end; ++e) {
        long double const dx = px[e] - xi;
        long double const dy = py[e] - yi;
        long double const dz = pz[e] - zi;
        long double const d2 = (dx * dx + dy * dy) + dz * dz;
        if (!(d2 < reject2)) {
          continue;
        }
        long double const d = sqrtl(d2);
        if (tol < d && d < split.rmax) {
          z = z + ((erfc_memo(split.alpha * d) * q[e - block.cell_start]) * qi) / d;
          ++terms;
        }
      }
    }
  }
  return z;
}

long double sum_reciprocal(ChargeList const& charges, std::vector<ReciprocalVector> const& vectors,
                           Splitting const& split) {
  std::size_t const n = charges.size();
  long double const* x = charges.x.data();
  long double const* y = charges.y.data();
  long double const* zc = charges.z.data();
  long double const* q = charges.q.data();
  long double const width = split.eta * 4.0L;
  long double j = 0.0L;
  for (ReciprocalVector const& g : vectors) {
    long double const f = expl(-g.g2 / width);
    long double sc = 0.0L;
    long double ss = 0.0L;
    for (std::size_t e = 0; e < n; ++e) {
      long double sine = 0.0L;
      long double cosine = 0.0L;
      sincosl((x[e] * g.gx + y[e] * g.gy) + zc[e] * g.gz, &sine, &cosine);
      sc = sc + q[e] * cosine;
      ss = ss + q[e] * sine;
    }
    j = j + ((sc * sc + ss * ss) * f) / g.g2;
  }
  return j;
}

std::uint64_t plain_site_product(ReadyModel const& ready) {
  auto const& n = ready.supercell_expansion;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(n[0])) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(n[1])) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(n[2])) *
         static_cast<std::uint64_t>(ready.atoms.size());
}

}  // namespace

EwaldEnergyWithCounts evaluate_ready_energy_with_counts(ReadyModel const& ready, int rg_find_factor,
                                                        long double chop_level) {
  EwaldEnergyWithCounts out;
  EwaldEnergyResult& result = out.result;
  result.rg_find_factor = rg_find_factor;
  result.n_site = plain_site_product(ready);

  long double const tol = powl(10.0L, -chop_level);
  Supercell cell;
  cell.a = scaled(ready.lattice.a, ready.supercell_expansion[0]);
  cell.b = scaled(ready.lattice.b, ready.supercell_expansion[1]);
  cell.c = scaled(ready.lattice.c, ready.supercell_expansion[2]);
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  cell.volume = ((a[0] * (c[2] * b[1] - c[1] * b[2])) - (c[2] * b[0] - c[0] * b[2]) * a[1]) +
                (b[0] * c[1] - c[0] * b[1]) * a[2];

  ChargeList const charges = build_charge_list(ready, cell);
  std::size_t const n = charges.size();
  Splitting const split = compute_splitting(n, cell.volume);

  std::vector<Offset> const offsets = find_image_offsets(cell, split.rmax, rg_find_factor);
  ImagePositions const images = build_image_positions(charges, offsets, cell);
  std::uint64_t real_terms = 0;
  long double const real_sum = sum_real_space(charges, images, split, tol, real_terms);
  result.real = real_sum * k_coulomb_half;

  long double s2 = 0.0L;
  for (long double q : charges.q) {
    s2 = s2 + q * q;
  }
  result.point = s2 * ((split.alpha * (-k_coulomb)) / sqrt_pi);

  std::vector<ReciprocalVector> const vectors = find_reciprocal_vectors(cell, split.gmax, tol, rg_find_factor);
  long double const recip_sum = sum_reciprocal(charges, vectors, split);
  // |V|: a left-handed cell must not flip the sign of the reciprocal part.
  result.recip = ((two_pi / fabsl(cell.volume)) * k_coulomb) * recip_sum;
  result.total = (result.real + result.point) + result.recip;

  out.image_cells = images.n_cells;
  out.reciprocal_vectors = vectors.size();
  out.real_terms = real_terms;
  return out;
}

EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level) {
  return evaluate_ready_energy_with_counts(ready, rg_find_factor, chop_level).result;
}

std::string format_fixed10(long double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(10) << value;
  return text.str();
}

std::string format_ewald_log_line(int rg_find_factor, long double total_e, unsigned long n_site,
                                  std::string const& suffix) {
  return "RGFindFactor= " + std::to_string(rg_find_factor) + ": total_e= " + format_fixed10(total_e) + " eV (" +
         format_fixed10(total_e / static_cast<long double>(n_site)) + " eV/atom, Nsite= " +
         std::to_string(n_site) + ")" + suffix;
}

}  // namespace zel
