/*
 * Builds and serves an Ewald energy cache for one fixed set of site positions: a pair matrix of
 * screened real-space image terms, per-site cosine and sine tables over the reciprocal vectors
 * with their weights, and a self coefficient. The real, point and reciprocal parts are then summed
 * lazily for a structure's charges and reused when those charges match the ones already summed
 * for. `cached_charges` names the charges the structure-factor sums belong to, and the
 * `*_for_cached_charges` flags record whether the real and point parts belong to them too. Memory
 * is checked before anything is allocated, and a full evaluation can stand in for the reciprocal
 * part.
 */
#include "core/model/swap_energy_cache.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/ready_structure.hpp"

namespace zel::solve_steps {
namespace {

// Clamps a 64-bit count into the int statistics fields: for example, 3,000,000,000 becomes
// INT_MAX, while 42 stays 42.
int saturated_count(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// A size hint only: a product past the largest size stays the largest.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  // __builtin_mul_overflow returns true when a * b does not fit in size_t, and then SIZE_MAX is
  // returned instead of a wrapped product.
  std::size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

// The positions and reciprocal vectors a cache is built from: geometry alone,
// listed before any sum so that the cache's size is known first.
struct CacheGeometry {
  EwaldSplitting split;
  std::vector<ImageOffset> offsets;
  std::vector<ReciprocalVector> vectors;
};

// The splitting depends only on the lattice and the site count. Image offsets and reciprocal
// vectors are then found for it, with 10^-chop_level as the reciprocal cutoff; for example,
// chop_level 12 gives 1e-12.
CacheGeometry list_cache_geometry(Lattice const& lattice, std::size_t n, int rg_find_factor, long double chop_level) {
  CacheGeometry geometry;
  geometry.split = compute_ewald_splitting(lattice, n);
  geometry.offsets = find_image_offsets(lattice, geometry.split, rg_find_factor);
  geometry.vectors = find_reciprocal_vectors(lattice, geometry.split, powl(10.0L, -chop_level), rg_find_factor);
  return geometry;
}

// The cache at its two peaks must be addressable and fit in memory: the pair
// matrix with the image positions (three coordinates per site and image cell)
// its real-space sum walks, and the pair matrix with the phase tables.
void require_cache_geometry_memory(std::size_t n, CacheGeometry const& geometry, int rg_find_factor) {
  // The home cell is not among the offsets, hence the + 1. Cell 0 is the unshifted cell in
  // fill_pair_matrix.
  std::size_t const n_cells = geometry.offsets.size() + 1;
  std::size_t const kk = geometry.vectors.size();
  std::size_t total = 0;
  // n_cells * n is the length of each of the three image-coordinate arrays. An overflowing
  // product, or one past what a vector can hold, throws length_error before any memory check.
  if (__builtin_mul_overflow(n_cells, n, &total) || total > std::vector<long double>().max_size()) {
    throw std::length_error("create_swap_energy_cache: image cells exceed the largest possible list");
  }
  // The division avoids overflow when checking the n-by-K tables, and a cell with no reciprocal
  // vectors skips the check rather than dividing by zero.
  if (kk != 0 && n > std::vector<long double>().max_size() / kk) {
    throw std::length_error(
        "create_swap_energy_cache: sites times reciprocal vectors exceed the largest possible table");
  }
  long double const sites = static_cast<long double>(n);
  long double const real = static_cast<long double>(sizeof(long double));
  // Byte counts are formed in long double so they cannot wrap. For example, 1000 sites with a
  // 16-byte long double give 1.6e7 bytes for the pair matrix.
  long double const pair_matrix = sites * sites * real;
  std::string const what = "the energy cache of " + std::to_string(n) + " sites and ";
  std::string const factor = " (rg_find_factor=" + std::to_string(rg_find_factor) + ")";
  // First peak: the pair matrix plus the x, y and z arrays of every image position. Second peak:
  // the pair matrix plus four long doubles per site and reciprocal vector.
  require_memory(pair_matrix + 3.0L * static_cast<long double>(total) * real,
                 what + std::to_string(n_cells) + " image cells" + factor);
  require_memory(pair_matrix + 4.0L * sites * static_cast<long double>(kk) * real,
                 what + std::to_string(kk) + " reciprocal vectors" + factor);
}

// Adds every admitted image term erfc(alpha d)/d to the pair matrix, cell by
// cell in list order for each entry; returns the number of terms.
std::uint64_t fill_pair_matrix(SwapEnergyCache& cache, Lattice const& lattice, EwaldSplitting const& g, long double tol,
                               std::vector<Vec3> const& fractional, std::vector<ImageOffset> const& offsets,
                               CancelPoll& poll) {
  std::size_t const n = fractional.size();
  std::size_t const n_cells = offsets.size() + 1;
  // With no sites there are no terms, and the pair matrix stays empty.
  if (n == 0) {
    return 0;
  }
  std::size_t const images = n_cells * n;  // checked by the caller
  std::vector<long double> px(images), py(images), pz(images);
  // Positions are stored as three separate arrays indexed cell * n + j. Cell c > 0 is shifted by
  // offsets[c - 1].
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    ImageOffset const shift = cell == 0 ? ImageOffset{0, 0, 0} : offsets[cell - 1];
    for (std::size_t j = 0; j < n; ++j) {
      Vec3 const& f = fractional[j];
      Vec3 const r = cell == 0 ? fractional_to_cartesian(f[0], f[1], f[2], lattice)
                               : fractional_to_cartesian(f[0] + static_cast<long double>(shift[0]),
                                                         f[1] + static_cast<long double>(shift[1]),
                                                         f[2] + static_cast<long double>(shift[2]), lattice);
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
  // Distance from v to the interval [lo, hi] along one axis, 0 inside it. For example, v = 5, lo =
  // 1, hi = 3 gives 2.
  auto gap = [](long double v, long double lo, long double hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0.0L); };
  // d^2 beyond this certainly rounds to d >= rmax, so sqrt and erfc are skipped
  // there without changing which terms are admitted.
  long double const skip_beyond = (g.rmax * g.rmax) * (1.0L + 1e-9L);
  // Equal distances recur across a periodic cell, so each distinct d has its erfc(alpha d)/d
  // evaluated once. The size is only a capacity hint.
  ExactMemo<1> screened(saturating_product(n, images));  // erfc(alpha d)/d by d
  std::uint64_t terms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Site i's own position is its cell-0 image, at index i of the coordinate arrays.
    long double* row = cache.pair_matrix.data() + i * n;
    long double const xi = px[i], yi = py[i], zi = pz[i];
    for (std::size_t cell = 0; cell < n_cells; ++cell) {
      std::array<long double, 6> const& box = boxes[cell];
      long double const bx = gap(xi, box[0], box[1]);
      long double const by = gap(yi, box[2], box[3]);
      long double const bz = gap(zi, box[4], box[5]);
      // The whole cell is skipped when even the nearest point of its box lies past the bound.
      if ((bx * bx + by * by) + bz * bz > skip_beyond) {
        continue;
      }
      // Cancellation is checked once per row and admitted cell, so a large cell can be stopped
      // part way through filling.
      poll.check();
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
        // tol < d drops the zero-distance self term of cell 0 and any coincident images. The
        // diagonal therefore holds only image terms.
        if (tol < d && d < g.rmax) {
          row[j] = row[j] + screened.get(d, [&](long double r) {
            return std::array<long double, 1>{screening(r, g.alpha) / r};
          })[0];
          // Counts each admitted (i, j, cell) term, so a pair is counted from both of its rows.
          ++terms;
        }
      }
    }
  }
  return terms;
}

// Sizes must agree. An entry then matches when same_finite_bits holds or when it compares equal,
// so for example 0.0 and -0.0 match through ==.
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

bool same_charges(std::vector<long double> const& a, std::vector<long double> const& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_finite_bits(a[i], b[i]) && !(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

// Charges are copied in site order, replacing whatever `charges` held.
void copy_charges(StructureModel const& structure, std::vector<long double>& charges) {
  charges.clear();
  charges.reserve(structure.sites.size());
  for (Site const& site : structure.sites) {
    charges.push_back(site.oxidation);
  }
}

// Work is skipped only when a valid real part was summed for the cached charges and the structure
// carries those same charges. Otherwise q^T P q is summed over the full n-by-n matrix. For
// example, q = (1, -1) with P = [[a, b], [b, a]] gives s = 2a - 2b and an energy of (a - b) k_e.
void refresh_real_part(SwapEnergyCache& cache, StructureModel const& structure, bool matches_cached) {
  if (cache.real_valid && cache.real_for_cached_charges && matches_cached) {
    return;
  }
  std::size_t const n = structure.sites.size();
  // The charges summed for, held contiguously; kept to recognise them later.
  std::vector<long double>& q = cache.real_charges;
  copy_charges(structure, q);
  long double s = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    long double const* row = cache.pair_matrix.data() + i * n;
    long double const qi = q[i];
    for (std::size_t j = 0; j < n; ++j) {
      s = s + (row[j] * qi) * q[j];
    }
  }
  // An empty structure gives 0 rather than a scaled empty sum.
  cache.real_energy = n == 0 ? 0.0L : (s * 0.5L) * ewald_k_coulomb;
  cache.real_valid = true;
  // If the structure's charges are not the cached ones, this real part belongs to other charges,
  // and a later call with the cached charges must sum again.
  cache.real_for_cached_charges = matches_cached;
}

// The point part is sum q^2 times the self coefficient, which is -alpha k_e / sqrt(pi). For
// example, charges (2, -2) give 8 * self_coefficient.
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
  // Kept so that refresh_recip_part can tell whether this point part belongs to new cached
  // charges.
  copy_charges(structure, cache.point_charges);
}

// sc[k] and ss[k]: the sums over the sites, in site order, of q_i times the
// tables' entries. Four sites per walk over the tables (cosines and sines
// apart, so that the four charges stay in registers) quarter the loads and
// stores of the sums; each sum still adds its terms one by one in site order.
void sum_tables(SwapEnergyCache const& cache, std::vector<long double> const& q, std::vector<long double>& sc,
                std::vector<long double>& ss) {
  // The tables are row-major, with site i's entry for vector k at i * kk + k. Both sums restart
  // from zero.
  std::size_t const n = q.size();
  std::size_t const kk = cache.kpoint_weights.size();
  sc.assign(kk, 0.0L);
  ss.assign(kk, 0.0L);
  long double* c = sc.data();
  long double* s = ss.data();
  std::size_t i = 0;
  // c0[k + m * kk] is site i + m's entry for vector k. The nesting adds q0's term first and q3's
  // last, keeping site order.
  for (; i + 4 <= n; i += 4) {
    long double const q0 = q[i];
    long double const q1 = q[i + 1];
    long double const q2 = q[i + 2];
    long double const q3 = q[i + 3];
    long double const* c0 = cache.cos_table.data() + i * kk;
    long double const* s0 = cache.sin_table.data() + i * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      c[k] = add_site_term(add_site_term(add_site_term(add_site_term(c[k], q0, c0[k]), q1, c0[k + kk]), q2,
                                         c0[k + 2 * kk]),
                           q3, c0[k + 3 * kk]);
    }
    for (std::size_t k = 0; k < kk; ++k) {
      s[k] = add_site_term(add_site_term(add_site_term(add_site_term(s[k], q0, s0[k]), q1, s0[k + kk]), q2,
                                         s0[k + 2 * kk]),
                           q3, s0[k + 3 * kk]);
    }
  }
  // The remaining n mod 4 sites are added one at a time. For example, n = 10 gives two blocks
  // covering sites 0 to 7, then sites 8 and 9 here.
  for (; i < n; ++i) {
    long double const q0 = q[i];
    long double const* c0 = cache.cos_table.data() + i * kk;
    long double const* s0 = cache.sin_table.data() + i * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      c[k] = add_site_term(c[k], q0, c0[k]);
      s[k] = add_site_term(s[k], q0, s0[k]);
    }
  }
}

// The reciprocal part always belongs to `cached_charges`, so validity and a match suffice to skip
// it. Otherwise the structure's charges become the cached ones, the structure factors are resummed
// in O(n K), and the energy is sum_k w_k (C_k^2 + S_k^2).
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
  // These are references to the vectors themselves, so they stay usable after sum_tables reassigns
  // those vectors.
  std::vector<long double> const& sc = cache.structure_factor_cos;
  std::vector<long double> const& ss = cache.structure_factor_sin;
  sum_tables(cache, cache.cached_charges, cache.structure_factor_cos, cache.structure_factor_sin);
  long double e = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    // Terms are accumulated in vector order, each weighted after squaring.
    e = (sc[k] * sc[k] + ss[k] * ss[k]) * cache.kpoint_weights[k] + e;
  }
  cache.recip_energy = e;
  count_up(cache.stats.recip_state_rebuilds);
  cache.recip_valid = true;
  // The other parts belong to the new charges only if they were summed for them.
  cache.real_for_cached_charges = same_charges(cache.real_charges, cache.cached_charges);
  cache.point_for_cached_charges = same_charges(cache.point_charges, cache.cached_charges);
}

}  // namespace

// Statistics counters stop at INT_MAX instead of overflowing.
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

// The n * n overflow test divides rather than multiplies. A site count of 0 skips it, leaving
// require_memory a zero-byte pair matrix.
void require_swap_energy_cache_memory(std::size_t site_count) {
  if (site_count != 0 && site_count > std::vector<long double>().max_size() / site_count) {
    throw std::length_error("create_swap_energy_cache: site count exceeds the largest possible pair matrix");
  }
  long double const sites = static_cast<long double>(site_count);
  require_memory(sites * sites * static_cast<long double>(sizeof(long double)),
                 "the energy cache of " + std::to_string(site_count) + " sites (pair matrix)");
}

void require_swap_energy_cache_memory(Lattice const& lattice, std::size_t site_count, int rg_find_factor,
                                      long double chop_level) {
  // The pair matrix alone first: a cell too large for it is refused before
  // its geometry is listed.
  require_swap_energy_cache_memory(site_count);
  require_cache_geometry_memory(site_count, list_cache_geometry(lattice, site_count, rg_find_factor, chop_level),
                                rg_find_factor);
}

void require_swap_energy_cache_memory(ReadyModel const& ready, int rg_find_factor, long double chop_level) {
  // A ready model is checked on its expanded supercell lattice and its supercell site count.
  require_swap_energy_cache_memory(expanded_lattice(ready), count_supercell_sites(ready), rg_find_factor, chop_level);
}

SwapEnergyCache create_swap_energy_cache(StructureModel const& structure, int rg_find_factor, long double chop_level) {
  // The overload without a poll passes a local CancelPoll to the polling overload.
  CancelPoll idle;
  return create_swap_energy_cache(structure, rg_find_factor, chop_level, idle);
}

SwapEnergyCache create_swap_energy_cache(StructureModel const& structure, int rg_find_factor, long double chop_level,
                                         CancelPoll& poll) {
  SwapEnergyCache cache;
  std::size_t const n = structure.sites.size();
  // The bare pair-matrix check runs before the geometry is listed, so an oversized cell fails
  // without the cost of listing its vectors.
  require_swap_energy_cache_memory(n);
  Lattice const& lattice = structure.lattice;
  // Listed before anything is allocated or summed: a cache that cannot fit is refused at once.
  CacheGeometry const geometry = list_cache_geometry(lattice, n, rg_find_factor, chop_level);
  require_cache_geometry_memory(n, geometry, rg_find_factor);
  cache.rg_find_factor = rg_find_factor;
  cache.chop_level = chop_level;
  cache.site_count = n;
  cache.pair_matrix.assign(n * n, 0.0L);
  // Both the new cache and a reset one start with this flag set.
  cache.stats.diff_cache_enabled = true;
  cache.cached_charges.reserve(n);
  cache.changed_sites_scratch.reserve(n);
  cache.charge_deltas_scratch.reserve(n);

  long double const tol = powl(10.0L, -chop_level);
  EwaldSplitting const& g = geometry.split;
  // The point part's per-charge-squared coefficient, which is negative for a positive alpha.
  cache.self_coefficient = (g.alpha * (-ewald_k_coulomb)) / ewald_sqrt_pi;

  std::vector<Vec3> fractional;
  fractional.reserve(n);
  for (Site const& site : structure.sites) {
    fractional.push_back({site.x, site.y, site.z});
  }
  // The term count is saturated to fit the int statistics field.
  cache.stats.real_pair_terms =
      saturated_count(fill_pair_matrix(cache, lattice, g, tol, fractional, geometry.offsets, poll));

  std::vector<ReciprocalVector> const& vectors = geometry.vectors;
  std::size_t const kk = vectors.size();
  // |V|: a left-handed cell must not flip the sign of the reciprocal part.
  long double const factor = (ewald_two_pi / fabsl(g.volume)) * ewald_k_coulomb;
  cache.kpoint_weights.reserve(kk);
  for (ReciprocalVector const& v : vectors) {
    // Each weight is 2 pi k_e / |V| * exp(-g2 / (4 eta)) / g2. For example, a vector with g2 = 4
    // eta gets factor * e^-1 / g2.
    cache.kpoint_weights.push_back((expl(-v.g2 / (g.eta * 4.0L)) * factor) / v.g2);
  }
  cache.cos_table.assign(n * kk, 0.0L);
  cache.sin_table.assign(n * kk, 0.0L);
  // Equal phases share one sine and cosine evaluation. Entry 0 of each memo value is the sine and
  // entry 1 the cosine.
  ExactMemo<2> phases(n * kk);  // (sin, cos) by phase
  for (std::size_t i = 0; i < n; ++i) {
    // Cancellation is checked once per site row of the phase tables.
    poll.check();
    Vec3 const r = fractional_to_cartesian(fractional[i][0], fractional[i][1], fractional[i][2], lattice);
    long double* crow = cache.cos_table.data() + i * kk;
    long double* srow = cache.sin_table.data() + i * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      ReciprocalVector const& v = vectors[k];
      long double const phase = reciprocal_phase(v, r[0], r[1], r[2]);
      std::array<long double, 2> const& sc = phases.get(phase, phase_sine_cosine);
      srow[k] = sc[0];
      crow[k] = sc[1];
    }
  }
  // The structure-factor sums start at zero and are only filled by the first reciprocal refresh.
  cache.structure_factor_cos.assign(kk, 0.0L);
  cache.structure_factor_sin.assign(kk, 0.0L);
  cache.stats.recip_kpoint_terms = saturated_count(kk);
  return cache;
}

// Drops every charge-dependent sum and flag while keeping the geometry tables. The fresh
// statistics carry over only the two term counts fixed at construction.
void reset_swap_energy_cache_charges(SwapEnergyCache& cache) {
  cache.cached_charges.clear();
  cache.real_energy = 0.0L;
  cache.real_valid = false;
  cache.point_energy = 0.0L;
  cache.point_valid = false;
  cache.structure_factor_cos.assign(cache.kpoint_weights.size(), 0.0L);
  cache.structure_factor_sin.assign(cache.kpoint_weights.size(), 0.0L);
  cache.recip_energy = 0.0L;
  cache.recip_valid = false;
  SwapCacheStats fresh;
  fresh.diff_cache_enabled = true;
  fresh.real_pair_terms = cache.stats.real_pair_terms;
  fresh.recip_kpoint_terms = cache.stats.recip_kpoint_terms;
  cache.stats = fresh;
  cache.real_for_cached_charges = false;
  cache.point_for_cached_charges = false;
  cache.real_charges.clear();
  cache.point_charges.clear();
}

// A cache is reusable when its options match bit for bit and the lattice and every site position
// equal those of the structure it was built on. Charges are not compared, since they are summed
// per call.
bool swap_energy_cache_fits(SwapEnergyCache const& cache, StructureModel const& built_on,
                            StructureModel const& structure, int rg_find_factor, long double chop_level) {
  if (cache.rg_find_factor != rg_find_factor || !same_bits(cache.chop_level, chop_level) ||
      cache.site_count != structure.sites.size() || built_on.sites.size() != structure.sites.size() ||
      !same_bits(built_on.lattice, structure.lattice)) {
    return false;
  }
  for (std::size_t i = 0; i < structure.sites.size(); ++i) {
    Site const& p = built_on.sites[i];
    Site const& q = structure.sites[i];
    if (!same_bits(p.x, q.x) || !same_bits(p.y, q.y) || !same_bits(p.z, q.z)) return false;
  }
  return true;
}

// Sums the structure factors for the structure's charges into a separate result, leaving the
// cache's own sums and flags untouched.
StructureFactorSums sum_structure_factors(SwapEnergyCache const& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  std::vector<long double> charges;
  copy_charges(structure, charges);
  StructureFactorSums sums;
  sum_tables(cache, charges, sums.cos_sums, sums.sin_sums);
  return sums;
}

void refresh_recip_energy_cache(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  refresh_recip_part(cache, structure, charges_match(cache.cached_charges, structure));
}

void refresh_all_energy_parts(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  // The match must be taken before refresh_recip_part replaces `cached_charges` with the
  // structure's charges.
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
  // Each evaluation counts one use, then sums the part afresh only if the stored one does not fit
  // these charges.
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
  // The parts are added in a fixed order, real and point first, so the same parts always give the
  // same total bits.
  return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

long double evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, StructureModel const& structure,
                                               long double real, long double point, long double* total) {
  require_matching_site_count(cache, structure);
  // A full Ewald evaluation of the structure replaces the cached reciprocal sum. The cache's sums
  // are left as they were, and only its counters move.
  ReadyModel const view = ready_view_from_structure(structure, cache.rg_find_factor);
  count_up(cache.stats.full_evaluations);
  count_up(cache.stats.recip_fallback_evaluations);
  EwaldEnergyResult const e = evaluate_ready_energy(view, cache.rg_find_factor, cache.chop_level);
  if (total != nullptr) {
    *total = e.total;
  }
  // The reciprocal part is recovered as the full total minus the caller's real and point parts.
  // The full total is also written out when `total` is not null.
  return (e.total - real) - point;
}

}  // namespace zel::solve_steps
