#include "core/model/swap_energy_cache.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/fail.hpp"
#include "core/model/ready_structure.hpp"

namespace zel::solve_steps {
namespace {

constexpr long double k_coulomb = 14.39964547058623L;       // e^2/(4 pi eps0), eV*angstrom
constexpr long double c_count = 0.70710678118654752444L;    // scales the site count in eta
constexpr long double c_accuracy = 5.2565217697569319786L;  // sqrt(-ln 1e-12)
constexpr long double sqrt_pi = 1.7724538509055160273L;
constexpr long double two_pi = 6.283185307179586477L;
constexpr long double pi = 3.141592653589793238462643383279502884L;
constexpr long double one_third = 0.33333333333333333334L;
constexpr long double corner_start = 1e10L;

using Vec3 = std::array<long double, 3>;
using Offset = std::array<std::int64_t, 3>;

long double length(Vec3 const& v) { return sqrtl((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

Vec3 cross(Vec3 const& u, Vec3 const& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

Vec3 cartesian(long double f1, long double f2, long double f3, Lattice const& lattice) {
  Vec3 const &a = lattice.a, &b = lattice.b, &c = lattice.c;
  return {(f1 * a[0] + f2 * b[0]) + f3 * c[0], (f1 * a[1] + f2 * b[1]) + f3 * c[1],
          (f1 * a[2] + f2 * b[2]) + f3 * c[2]};
}

// A quotient becomes a signed 32-bit count only when it is finite and fits;
// otherwise nothing is admitted.
bool truncate_to_count(long double quotient, std::int64_t& count) {
  if (!(quotient > -2147483649.0L && quotient < 2147483648.0L)) {
    return false;
  }
  count = static_cast<std::int64_t>(static_cast<int>(quotient));
  return true;
}

// Offsets along one axis beyond 2 * reach / spacing + 2 cannot pass the
// distance tests, so the walk stops there; the admitted terms and their order
// are those of the full walk.
bool walk_limit(long double reach, long double spacing, std::int64_t requested, std::int64_t& limit) {
  long double const bound = 2.0L * reach / spacing + 2.0L;
  if (!(bound >= 0.0L && bound < 9.0e18L)) {
    return false;
  }
  limit = std::min(requested, static_cast<std::int64_t>(bound));
  return true;
}

struct Geometry {
  Lattice lattice;
  long double volume = 0.0L;  // signed triple product a.(b x c)
  long double eta = 0.0L;
  long double alpha = 0.0L;
  long double rmax = 0.0L;
  long double gmax = 0.0L;
};

Geometry describe_geometry(Lattice const& lattice, std::size_t n_sites) {
  Geometry g;
  g.lattice = lattice;
  Vec3 const &a = lattice.a, &b = lattice.b, &c = lattice.c;
  g.volume = ((a[0] * (c[2] * b[1] - c[1] * b[2])) - (c[2] * b[0] - c[0] * b[2]) * a[1]) +
             (b[0] * c[1] - c[0] * b[1]) * a[2];
  long double const n = static_cast<long double>(static_cast<std::uint64_t>(n_sites));
  g.eta = powl(n * c_count / (g.volume * g.volume), one_third) * pi;
  g.alpha = sqrtl(g.eta);
  g.rmax = c_accuracy / g.alpha;
  g.gmax = (g.alpha + g.alpha) * c_accuracy;
  return g;
}

long double min_corner_distance(Geometry const& g, std::array<Vec3, 8> const& corners, Offset const& offset) {
  Vec3 const &a = g.lattice.a, &b = g.lattice.b, &c = g.lattice.c;
  long double const i = static_cast<long double>(offset[0]);
  long double const j = static_cast<long double>(offset[1]);
  long double const k = static_cast<long double>(offset[2]);
  long double best = corner_start;
  for (Vec3 const& cm : corners) {
    Vec3 shifted;
    for (int d = 0; d < 3; ++d) {
      shifted[d] = ((cm[d] + i * a[d]) + j * b[d]) + k * c[d];
    }
    for (Vec3 const& cn : corners) {
      long double const distance = length({shifted[0] - cn[0], shifted[1] - cn[1], shifted[2] - cn[2]});
      if (distance < best) {
        best = distance;
      }
    }
  }
  return best;
}

// Image-cell offsets in admission order, the origin excluded.
std::vector<Offset> find_image_offsets(Geometry const& g, int rg) {
  Lattice const& l = g.lattice;
  Vec3 const diagonal{(l.a[0] + l.b[0]) + l.c[0], (l.a[1] + l.b[1]) + l.c[1], (l.a[2] + l.b[2]) + l.c[2]};
  std::int64_t s0 = 0;
  if (!truncate_to_count(g.rmax / length(diagonal), s0)) {
    return {};
  }
  std::int64_t const nshell = s0 != 0 ? static_cast<std::int64_t>(rg) * s0 : rg;
  if (nshell < 1 || !(g.rmax > 0.0L)) {
    return {};
  }
  long double const reach = g.rmax + ((length(l.a) + length(l.b)) + length(l.c));
  long double const abs_volume = fabsl(g.volume);
  Offset limit{0, 0, 0};
  if (!walk_limit(reach, abs_volume / length(cross(l.b, l.c)), nshell, limit[0]) ||
      !walk_limit(reach, abs_volume / length(cross(l.c, l.a)), nshell, limit[1]) ||
      !walk_limit(reach, abs_volume / length(cross(l.a, l.b)), nshell, limit[2])) {
    return {};
  }
  std::array<Vec3, 8> corners;
  for (int m = 0; m < 8; ++m) {
    corners[m] = cartesian(static_cast<long double>(m & 1), static_cast<long double>((m >> 1) & 1),
                           static_cast<long double>((m >> 2) & 1), l);
  }
  // listed[(i + L0) ...] marks admitted offsets; the origin counts as listed.
  std::int64_t const span0 = 2 * limit[0] + 1, span1 = 2 * limit[1] + 1, span2 = 2 * limit[2] + 1;
  std::vector<char> listed(static_cast<std::size_t>(span0 * span1 * span2), 0);
  auto slot = [&](Offset const& o) {
    return static_cast<std::size_t>(((o[0] + limit[0]) * span1 + (o[1] + limit[1])) * span2 + (o[2] + limit[2]));
  };
  listed[slot({0, 0, 0})] = 1;
  std::vector<Offset> admitted;
  static constexpr int signs[8][3] = {{1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1},
                                      {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
  for (auto const& s : signs) {
    for (std::int64_t i = 0; i < limit[0]; ++i) {
      for (std::int64_t j = 0; j < limit[1]; ++j) {
        for (std::int64_t k = 0; k < limit[2]; ++k) {
          Offset const offset{s[0] * i, s[1] * j, s[2] * k};
          std::size_t const at = slot(offset);
          if (listed[at] != 0) {
            continue;
          }
          if (g.rmax > min_corner_distance(g, corners, offset)) {
            listed[at] = 1;
            admitted.push_back(offset);
          }
        }
      }
    }
  }
  return admitted;
}

struct ReciprocalVector {
  long double gx, gy, gz;
  long double g2;  // square of the rounded length
};

std::vector<ReciprocalVector> find_reciprocal_vectors(Geometry const& g, long double tol, int rg) {
  Lattice const& l = g.lattice;
  auto reciprocal = [&](Vec3 const& u, Vec3 const& v) {
    Vec3 const n = cross(u, v);
    return Vec3{((n[0] * 2) * pi) / g.volume, ((n[1] * 2) * pi) / g.volume, ((n[2] * 2) * pi) / g.volume};
  };
  Vec3 const g1 = reciprocal(l.b, l.c);
  Vec3 const g2 = reciprocal(l.c, l.a);
  Vec3 const g3 = reciprocal(l.a, l.b);
  long double const shortest = std::min(std::min(length(g1), length(g2)), length(g3));
  std::int64_t k0 = 0;
  if (!truncate_to_count(g.gmax / shortest, k0)) {
    return {};
  }
  std::int64_t const extent = k0 != 0 ? static_cast<std::int64_t>(rg) * k0 : rg;
  if (extent < 0) {
    return {};
  }
  // G.a = 2 pi u bounds |u| by gmax |a| / (2 pi); likewise for v and w.
  Offset limit{0, 0, 0};
  if (!walk_limit(g.gmax, two_pi / length(l.a), extent, limit[0]) ||
      !walk_limit(g.gmax, two_pi / length(l.b), extent, limit[1]) ||
      !walk_limit(g.gmax, two_pi / length(l.c), extent, limit[2])) {
    return {};
  }
  std::vector<ReciprocalVector> vectors;
  for (std::int64_t u = -limit[0]; u <= limit[0]; ++u) {
    long double const lu = static_cast<long double>(u);
    for (std::int64_t v = -limit[1]; v <= limit[1]; ++v) {
      long double const lv = static_cast<long double>(v);
      for (std::int64_t w = -limit[2]; w <= limit[2]; ++w) {
        long double const lw = static_cast<long double>(w);
        Vec3 gv;
        for (int d = 0; d < 3; ++d) {
          gv[d] = (lu * g1[d] + lv * g2[d]) + lw * g3[d];
        }
        long double const len = length(gv);
        if (len < g.gmax && len > tol) {
          vectors.push_back({gv[0], gv[1], gv[2], len * len});
        }
      }
    }
  }
  return vectors;
}

// Remembers the values of a pure function of one extended-precision argument,
// keyed by the argument's exact bits, so a repeated argument gives the same
// bits without a new libm call. Supercells repeat distances and phases
// massively (a few hundred distinct values among millions of terms); once the
// table is half full it stops remembering, so inputs without repeats only pay
// the lookup.
template <std::size_t Outputs>
struct ExactMemo {
  struct Slot {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    bool used = false;
    std::array<long double, Outputs> values{};
  };
  // Room for twice the possible distinct arguments, at most 2^16 slots.
  explicit ExactMemo(std::size_t arguments) {
    while (capacity < std::size_t{1} << 16 && capacity < 2 * arguments) {
      capacity *= 2;
    }
    slots.resize(capacity);
  }

  std::size_t capacity = 64;  // a power of two
  std::vector<Slot> slots;
  std::size_t filled = 0;

  template <typename Compute>
  std::array<long double, Outputs> const& get(long double x, Compute compute) {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    std::memcpy(&mantissa, &x, sizeof mantissa);
    std::memcpy(&exponent, reinterpret_cast<unsigned char const*>(&x) + sizeof mantissa, sizeof exponent);
    std::uint64_t const key = mantissa ^ (static_cast<std::uint64_t>(exponent) << 48);
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (capacity - 1);
    while (slots[at].used) {
      if (slots[at].mantissa == mantissa && slots[at].exponent == exponent) {
        return slots[at].values;
      }
      at = (at + 1) & (capacity - 1);
    }
    if (2 * filled >= capacity) {
      scratch = compute(x);
      return scratch;
    }
    Slot& slot = slots[at];
    slot.mantissa = mantissa;
    slot.exponent = exponent;
    slot.used = true;
    slot.values = compute(x);
    ++filled;
    return slot.values;
  }

 private:
  std::array<long double, Outputs> scratch{};
};

int saturated_count(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// Adds every admitted image term erfc(alpha d)/d to the pair matrix, cell by
// cell in list order for each entry; returns the number of terms.
std::uint64_t fill_pair_matrix(SwapEnergyCache& cache, Geometry const& g, long double tol,
                               std::vector<Vec3> const& fractional, std::vector<Offset> const& offsets) {
  std::size_t const n = fractional.size();
  std::size_t const n_cells = offsets.size() + 1;
  if (n == 0) {
    return 0;
  }
  std::vector<long double> px(n_cells * n), py(n_cells * n), pz(n_cells * n);
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    Offset const shift = cell == 0 ? Offset{0, 0, 0} : offsets[cell - 1];
    for (std::size_t j = 0; j < n; ++j) {
      Vec3 const& f = fractional[j];
      Vec3 const r = cell == 0 ? cartesian(f[0], f[1], f[2], g.lattice)
                               : cartesian(f[0] + static_cast<long double>(shift[0]),
                                           f[1] + static_cast<long double>(shift[1]),
                                           f[2] + static_cast<long double>(shift[2]), g.lattice);
      px[cell * n + j] = r[0];
      py[cell * n + j] = r[1];
      pz[cell * n + j] = r[2];
    }
  }
  // Bounding box of each cell's positions: rounding is monotonic, so every
  // computed d^2 of a site to a cell is at least its computed d^2 to the box,
  // and a box beyond the skip bound admits none of its terms.
  std::vector<std::array<long double, 6>> boxes(n_cells);
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    std::size_t const base = cell * n;
    auto const [x0, x1] = std::minmax_element(px.begin() + base, px.begin() + base + n);
    auto const [y0, y1] = std::minmax_element(py.begin() + base, py.begin() + base + n);
    auto const [z0, z1] = std::minmax_element(pz.begin() + base, pz.begin() + base + n);
    boxes[cell] = {*x0, *x1, *y0, *y1, *z0, *z1};
  }
  auto gap = [](long double v, long double lo, long double hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0.0L); };
  // d^2 beyond this certainly rounds to d >= rmax, so sqrt and erfc are skipped
  // there without changing which terms are admitted.
  long double const skip_beyond = (g.rmax * g.rmax) * (1.0L + 1e-9L);
  ExactMemo<1> screened(n * n * n_cells);  // erfc(alpha d)/d by d
  std::uint64_t terms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long double* row = cache.pair_matrix.data() + i * n;
    long double const xi = px[i], yi = py[i], zi = pz[i];
    for (std::size_t cell = 0; cell < n_cells; ++cell) {
      std::array<long double, 6> const& box = boxes[cell];
      long double const bx = gap(xi, box[0], box[1]);
      long double const by = gap(yi, box[2], box[3]);
      long double const bz = gap(zi, box[4], box[5]);
      if ((bx * bx + by * by) + bz * bz > skip_beyond) {
        continue;
      }
      std::size_t const base = cell * n;
      for (std::size_t j = 0; j < n; ++j) {
        long double const dx = px[base + j] - xi;
        long double const dy = py[base + j] - yi;
        long double const dz = pz[base + j] - zi;
        long double const d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 > skip_beyond) {
          continue;
        }
        long double const d = sqrtl(d2);
        if (tol < d && d < g.rmax) {
          row[j] = row[j] + screened.get(d, [&](long double r) {
            return std::array<long double, 1>{erfcl(g.alpha * r) / r};
          })[0];
          ++terms;
        }
      }
    }
  }
  return terms;
}

bool charges_match(std::vector<long double> const& charges, StructureModel const& structure) {
  if (charges.size() != structure.sites.size()) {
    return false;
  }
  std::size_t const n = charges.size();
  for (std::size_t i = 0; i < n; ++i) {
    long double const& q = structure.sites[i].oxidation;
    if (!same_finite_bits(charges[i], q) && !(charges[i] == q)) {
      return false;
    }
  }
  return true;
}

void refresh_real_part(SwapEnergyCache& cache, StructureModel const& structure, bool matches_cached) {
  if (cache.real_valid && cache.real_for_cached_charges && matches_cached) {
    return;
  }
  std::size_t const n = structure.sites.size();
  // The scratch list holds the charges contiguously without allocating.
  std::vector<long double>& q = cache.charge_deltas_scratch;
  q.clear();
  q.reserve(n);
  for (Site const& site : structure.sites) {
    q.push_back(site.oxidation);
  }
  long double s = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    long double const* row = cache.pair_matrix.data() + i * n;
    long double const qi = q[i];
    for (std::size_t j = 0; j < n; ++j) {
      s = s + (row[j] * qi) * q[j];
    }
  }
  cache.real_energy = n == 0 ? 0.0L : (s * 0.5L) * k_coulomb;
  cache.real_valid = true;
  cache.real_for_cached_charges = matches_cached;
}

void refresh_point_part(SwapEnergyCache& cache, StructureModel const& structure, bool matches_cached) {
  if (cache.point_valid && cache.point_for_cached_charges && matches_cached) {
    return;
  }
  long double s = 0.0L;
  for (Site const& site : structure.sites) {
    s = s + site.oxidation * site.oxidation;
  }
  cache.point_energy = s * cache.self_coefficient;
  cache.point_valid = true;
  cache.point_for_cached_charges = matches_cached;
}

void refresh_recip_part(SwapEnergyCache& cache, StructureModel const& structure, bool matches_cached) {
  if (cache.recip_valid && matches_cached) {
    return;
  }
  std::size_t const n = structure.sites.size();
  std::size_t const kk = cache.kpoint_weights.size();
  cache.cached_charges.clear();
  cache.cached_charges.reserve(n);
  for (Site const& site : structure.sites) {
    cache.cached_charges.push_back(site.oxidation);
  }
  std::vector<long double>& sc = cache.structure_factor_cos;
  std::vector<long double>& ss = cache.structure_factor_sin;
  sc.assign(kk, 0.0L);
  ss.assign(kk, 0.0L);
  // Site-outer walk over the site-major tables; each factor still sums in site order.
  for (std::size_t i = 0; i < n; ++i) {
    long double const q = cache.cached_charges[i];
    long double const* crow = cache.cos_table.data() + i * kk;
    long double const* srow = cache.sin_table.data() + i * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      sc[k] = sc[k] + q * crow[k];
      ss[k] = ss[k] + q * srow[k];
    }
  }
  long double e = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    e = (sc[k] * sc[k] + ss[k] * ss[k]) * cache.kpoint_weights[k] + e;
  }
  cache.recip_energy = e;
  count_up(cache.stats.recip_state_rebuilds);
  cache.recip_valid = true;
  // The other parts were computed for charges the cache did not hold then.
  cache.real_for_cached_charges = false;
  cache.point_for_cached_charges = false;
}

}  // namespace

void count_up(int& counter) {
  if (counter < INT_MAX) {
    ++counter;
  }
}

void require_matching_site_count(SwapEnergyCache const& cache, StructureModel const& structure) {
  if (structure.sites.size() != cache.site_count) {
    fail("structure atom count does not match SwapEnergyCache atom count");
  }
}

SwapEnergyCache create_swap_energy_cache(StructureModel const& structure, int rg_find_factor, long double chop_level) {
  SwapEnergyCache cache;
  std::size_t const n = structure.sites.size();
  if (n != 0 && n > cache.pair_matrix.max_size() / n) {
    throw std::length_error("create_swap_energy_cache: site count exceeds the largest possible pair matrix");
  }
  cache.rg_find_factor = rg_find_factor;
  cache.chop_level = chop_level;
  cache.site_count = n;
  cache.pair_matrix.assign(n * n, 0.0L);
  cache.stats.diff_cache_enabled = true;
  cache.cached_charges.reserve(n);
  cache.changed_sites_scratch.reserve(n);
  cache.charge_deltas_scratch.reserve(n);

  long double const tol = powl(10.0L, -chop_level);
  Geometry const g = describe_geometry(structure.lattice, n);
  cache.self_coefficient = (g.alpha * (-k_coulomb)) / sqrt_pi;

  std::vector<Vec3> fractional;
  fractional.reserve(n);
  for (Site const& site : structure.sites) {
    fractional.push_back({site.x, site.y, site.z});
  }
  std::vector<Offset> const offsets = find_image_offsets(g, rg_find_factor);
  cache.stats.real_pair_terms = saturated_count(fill_pair_matrix(cache, g, tol, fractional, offsets));

  std::vector<ReciprocalVector> const vectors = find_reciprocal_vectors(g, tol, rg_find_factor);
  std::size_t const kk = vectors.size();
  if (kk != 0 && n > cache.cos_table.max_size() / kk) {
    throw std::length_error(
        "create_swap_energy_cache: sites times reciprocal vectors exceed the largest possible table");
  }
  // |V|: a left-handed cell must not flip the sign of the reciprocal part.
  long double const factor = (two_pi / fabsl(g.volume)) * k_coulomb;
  cache.kpoint_weights.reserve(kk);
  for (ReciprocalVector const& v : vectors) {
    cache.kpoint_weights.push_back((expl(-v.g2 / (g.eta * 4.0L)) * factor) / v.g2);
  }
  cache.cos_table.assign(n * kk, 0.0L);
  cache.sin_table.assign(n * kk, 0.0L);
  ExactMemo<2> phases(n * kk);  // (sin, cos) by phase
  for (std::size_t i = 0; i < n; ++i) {
    Vec3 const r = cartesian(fractional[i][0], fractional[i][1], fractional[i][2], g.lattice);
    long double* crow = cache.cos_table.data() + i * kk;
    long double* srow = cache.sin_table.data() + i * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      ReciprocalVector const& v = vectors[k];
      long double const phase = (v.gx * r[0] + v.gy * r[1]) + v.gz * r[2];
      std::array<long double, 2> const& sc = phases.get(phase, [](long double p) {
        std::array<long double, 2> out{};
        sincosl(p, &out[0], &out[1]);
        return out;
      });
      srow[k] = sc[0];
      crow[k] = sc[1];
    }
  }
  cache.structure_factor_cos.assign(kk, 0.0L);
  cache.structure_factor_sin.assign(kk, 0.0L);
  cache.stats.recip_kpoint_terms = saturated_count(kk);
  return cache;
}

void refresh_real_energy_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  refresh_real_part(cache, structure, charges_match(cache.cached_charges, structure));
}

void refresh_point_energy_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  refresh_point_part(cache, structure, charges_match(cache.cached_charges, structure));
}

void refresh_recip_energy_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  refresh_recip_part(cache, structure, charges_match(cache.cached_charges, structure));
}

void refresh_all_energy_parts(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  bool const matches = charges_match(cache.cached_charges, structure);
  refresh_real_part(cache, structure, matches);
  refresh_point_part(cache, structure, matches);
  refresh_recip_part(cache, structure, matches);
  // All three were just made (or found) current for these charges, which the
  // cache now holds.
  cache.real_for_cached_charges = true;
  cache.point_for_cached_charges = true;
}

long double evaluate_real_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  count_up(cache.stats.real_cache_evaluations);
  refresh_real_part(cache, structure, charges_match(cache.cached_charges, structure));
  return cache.real_energy;
}

long double evaluate_point_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  count_up(cache.stats.point_cache_evaluations);
  refresh_point_part(cache, structure, charges_match(cache.cached_charges, structure));
  return cache.point_energy;
}

long double evaluate_recip_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  count_up(cache.stats.recip_cache_evaluations);
  refresh_recip_part(cache, structure, charges_match(cache.cached_charges, structure));
  return cache.recip_energy;
}

long double evaluate_total_with_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  count_up(cache.stats.real_cache_evaluations);
  count_up(cache.stats.point_cache_evaluations);
  count_up(cache.stats.recip_cache_evaluations);
  refresh_all_energy_parts(cache, structure);
  return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

long double evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, StructureModel const& structure,
                                               long double real, long double point, long double* total) {
  require_matching_site_count(cache, structure);
  ReadyModel const view = ready_view_from_structure(structure, cache.rg_find_factor);
  count_up(cache.stats.full_evaluations);
  count_up(cache.stats.recip_fallback_evaluations);
  EwaldEnergyResult const e = evaluate_ready_energy(view, cache.rg_find_factor, cache.chop_level);
  if (total != nullptr) {
    *total = e.total;
  }
  return (e.total - real) - point;
}

}  // namespace zel::solve_steps
