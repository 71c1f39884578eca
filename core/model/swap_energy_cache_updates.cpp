#include "core/model/swap_energy_cache_updates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/model/exact_bits.hpp"
#include "core/model/fail.hpp"

namespace zel::solve_steps {
namespace {

constexpr long double k_coulomb_half = 7.199822735293115L;  // exactly half of k_e, eV*angstrom

// The energies are about to follow cached_charges by an update, so they no
// longer belong to the charges they were last summed for.
void forget_summed_charges(SwapEnergyCache& cache) {
  cache.real_charges.clear();
  cache.point_charges.clear();
}

// Rows of the large tables are streamed from memory: ask for the lines a few
// hundred bytes ahead (a hint only; never faults, results unchanged).
constexpr std::size_t prefetch_distance = 64;  // elements

inline void prefetch_row(long double const* row, std::size_t k, std::size_t length) {
  if (k + prefetch_distance < length) {
    __builtin_prefetch(row + k + prefetch_distance);
  }
}

// Both indices must address a site of the cache and of the structure.
bool valid_pair(SwapEnergyCache const& cache, StructureModel const& structure, unsigned long a, unsigned long b) {
  unsigned long const top = std::max(a, b);
  return a != b && top < cache.site_count && top < structure.sites.size();
}

// Common start of the swap deltas: counts the evaluation and yields
// d = q_b - q_a when the pair is valid and its charges differ.
bool count_swap_difference(SwapEnergyCache& cache, StructureModel const& structure, unsigned long a, unsigned long b,
                           long double& d) {
  count_up(cache.stats.diff_evaluations);
  if (!valid_pair(cache, structure, a, b)) {
    return false;
  }
  require_matching_site_count(cache, structure);
  d = structure.sites[b].oxidation - structure.sites[a].oxidation;
  return !(d == 0.0L);
}

// sum_k (R[a][k] - R[b][k]) q_k, with q_k = charge(k): the structure's
// charges, or the cache's own when they are the structure's.
template <typename Charge>
long double swap_real_sum(SwapEnergyCache const& cache, unsigned long a, unsigned long b, Charge charge) {
  std::size_t const n = cache.site_count;
  long double const* ra = cache.pair_matrix.data() + a * n;
  long double const* rb = cache.pair_matrix.data() + b * n;
  long double s = 0.0L;
  for (std::size_t k = 0; k < n; ++k) {
    if ((k & 3) == 0) {
      prefetch_row(ra, k, n);
      prefetch_row(rb, k, n);
    }
    s = s + (ra[k] - rb[k]) * charge(k);
  }
  return s;
}

long double swap_real_sum(SwapEnergyCache const& cache, StructureModel const& structure, unsigned long a,
                          unsigned long b) {
  Site const* sites = structure.sites.data();
  return swap_real_sum(cache, a, b, [sites](std::size_t k) -> long double const& { return sites[k].oxidation; });
}

long double swap_real_sum(SwapEnergyCache const& cache, unsigned long a, unsigned long b) {
  long double const* q = cache.cached_charges.data();
  return swap_real_sum(cache, a, b, [q](std::size_t k) -> long double const& { return q[k]; });
}

// One reciprocal vector's term of an exchange's change, fa and fb being how
// far its structure factors (sc, ss) move.
inline long double swap_recip_term(long double fa, long double fb, long double sc, long double ss, long double w) {
  return ((((fa * (sc * 2.0L)) + fa * fa) + fb * (ss * 2.0L)) + fb * fb) * w;
}

// Real-space change of moving charge difference d = q_b - q_a across the pair;
// the pair matrix is used as if symmetric.
long double swap_real_change(SwapEnergyCache const& cache, unsigned long a, unsigned long b, long double d,
                             long double s) {
  std::size_t const n = cache.site_count;
  long double const* r = cache.pair_matrix.data();
  long double const raa = r[a * n + a];
  long double const rab = r[a * n + b];
  long double const rbb = r[b * n + b];
  return (((raa - (rab + rab)) + rbb) * (d * d) + s * (d + d)) * k_coulomb_half;
}

// Reciprocal change of the exchange; with Apply the structure factors move by it.
template <bool Apply>
long double swap_recip_change(SwapEnergyCache& cache, unsigned long a, unsigned long b, long double d) {
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* ca = cache.cos_table.data() + a * kk;
  long double const* cb = cache.cos_table.data() + b * kk;
  long double const* sa = cache.sin_table.data() + a * kk;
  long double const* sb = cache.sin_table.data() + b * kk;
  long double const* w = cache.kpoint_weights.data();
  long double* sc = cache.structure_factor_cos.data();
  long double* ss = cache.structure_factor_sin.data();
  long double s = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    if ((k & 3) == 0) {
      prefetch_row(ca, k, kk);
      prefetch_row(cb, k, kk);
      prefetch_row(sa, k, kk);
      prefetch_row(sb, k, kk);
    }
    long double const fa = d * (ca[k] - cb[k]);
    long double const fb = d * (sa[k] - sb[k]);
    long double const sck = sc[k];
    long double const ssk = ss[k];
    s = s + swap_recip_term(fa, fb, sck, ssk, w[k]);
    if constexpr (Apply) {
      sc[k] = sck + fa;
      ss[k] = ssk + fb;
    }
  }
  return s;
}

// swap_real_sum over the cache's charges and swap_recip_change<false> for the
// exchanges of `a` with b0 and with b1, in one walk over a's rows: each sum
// keeps its own operations in its own order.
void swap_sums_sharing_site(SwapEnergyCache const& cache, unsigned long a, unsigned long b0, unsigned long b1,
                            long double d0, long double d1, long double real[2], long double recip[2]) {
  std::size_t const n = cache.site_count;
  long double const* ra = cache.pair_matrix.data() + a * n;
  long double const* r0 = cache.pair_matrix.data() + b0 * n;
  long double const* r1 = cache.pair_matrix.data() + b1 * n;
  long double const* q = cache.cached_charges.data();
  long double s0 = 0.0L;
  long double s1 = 0.0L;
  for (std::size_t k = 0; k < n; ++k) {
    long double const rak = ra[k];
    long double const qk = q[k];
    s0 = s0 + (rak - r0[k]) * qk;
    s1 = s1 + (rak - r1[k]) * qk;
  }
  real[0] = s0;
  real[1] = s1;
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* ca = cache.cos_table.data() + a * kk;
  long double const* sa = cache.sin_table.data() + a * kk;
  long double const* c0 = cache.cos_table.data() + b0 * kk;
  long double const* sn0 = cache.sin_table.data() + b0 * kk;
  long double const* c1 = cache.cos_table.data() + b1 * kk;
  long double const* sn1 = cache.sin_table.data() + b1 * kk;
  long double const* w = cache.kpoint_weights.data();
  long double const* sc = cache.structure_factor_cos.data();
  long double const* ss = cache.structure_factor_sin.data();
  long double t0 = 0.0L;
  long double t1 = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    long double const cak = ca[k];
    long double const sak = sa[k];
    t0 = t0 + swap_recip_term(d0 * (cak - c0[k]), d0 * (sak - sn0[k]), sc[k], ss[k], w[k]);
    t1 = t1 + swap_recip_term(d1 * (cak - c1[k]), d1 * (sak - sn1[k]), sc[k], ss[k], w[k]);
  }
  recip[0] = t0;
  recip[1] = t1;
}

// Adds r_e (Delta_e 2) for B changed sites, r_e = sum_k R[e][k] cached_k; the
// B dot products run side by side, each in site order.
template <int B>
long double add_row_block(long double s, SwapEnergyCache const& cache, std::uint64_t const* idx,
                          long double const* delta) {
  std::size_t const n = cache.site_count;
  long double const* q = cache.cached_charges.data();
  long double const* rows[B];
  long double acc[B];
  for (int t = 0; t < B; ++t) {
    rows[t] = cache.pair_matrix.data() + idx[t] * n;
    acc[t] = 0.0L;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if ((k & 3) == 0) {
      for (int t = 0; t < B; ++t) {
        prefetch_row(rows[t], k, n);
      }
    }
    long double const qk = q[k];
    for (int t = 0; t < B; ++t) {
      acc[t] = acc[t] + rows[t][k] * qk;
    }
  }
  for (int t = 0; t < B; ++t) {
    s = s + acc[t] * (delta[t] * 2.0L);
  }
  return s;
}

// Quadratic-form change of the real part (before the k_e/2 factor) for the
// changed sites held in the scratch lists, against cached_charges.
long double real_update_sum(SwapEnergyCache const& cache, std::size_t m) {
  std::uint64_t const* idx = cache.changed_sites_scratch.data();
  long double const* delta = cache.charge_deltas_scratch.data();
  long double s = 0.0L;
  std::size_t e = 0;
  for (; e + 4 <= m; e += 4) {
    s = add_row_block<4>(s, cache, idx + e, delta + e);
  }
  for (; e + 2 <= m; e += 2) {
    s = add_row_block<2>(s, cache, idx + e, delta + e);
  }
  for (; e < m; ++e) {
    s = add_row_block<1>(s, cache, idx + e, delta + e);
  }
  std::size_t const n = cache.site_count;
  long double const* r = cache.pair_matrix.data();
  for (std::size_t i = 0; i < m; ++i) {
    long double const* row = r + idx[i] * n;
    for (std::size_t j = 0; j < m; ++j) {
      s = s + (delta[i] * row[idx[j]]) * delta[j];
    }
  }
  return s;
}

enum class FactorUse { price, apply, store };

// Reciprocal change for the changed sites in the scratch lists: per vector,
// g = sum Delta cos and h = sum Delta sin in changed order; `use` decides
// whether the structure factors move by (g, h) or (g, h) are stored.
template <int M>
long double recip_update_rows(SwapEnergyCache& cache, std::size_t m, FactorUse use, SiteUpdateDelta* out) {
  constexpr std::size_t max_rows = 8;
  std::size_t const rows = M > 0 ? static_cast<std::size_t>(M) : m;
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* crow[max_rows];
  long double const* srow[max_rows];
  long double delta[max_rows];
  for (std::size_t c = 0; c < rows; ++c) {
    std::uint64_t const site = cache.changed_sites_scratch[c];
    crow[c] = cache.cos_table.data() + site * kk;
    srow[c] = cache.sin_table.data() + site * kk;
    delta[c] = cache.charge_deltas_scratch[c];
  }
  long double const* w = cache.kpoint_weights.data();
  long double* sc = cache.structure_factor_cos.data();
  long double* ss = cache.structure_factor_sin.data();
  long double t = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    if ((k & 3) == 0) {
      for (std::size_t c = 0; c < rows; ++c) {
        prefetch_row(crow[c], k, kk);
        prefetch_row(srow[c], k, kk);
      }
    }
    long double g = 0.0L;
    long double h = 0.0L;
    for (std::size_t c = 0; c < rows; ++c) {
      g = g + delta[c] * crow[c][k];
      h = h + delta[c] * srow[c][k];
    }
    long double const sck = sc[k];
    long double const ssk = ss[k];
    t = t + (h * h + ((g * g + g * (sck * 2.0L)) + h * (ssk * 2.0L))) * w[k];
    if (use == FactorUse::apply) {
      sc[k] = sck + g;
      ss[k] = ssk + h;
    } else if (use == FactorUse::store) {
      out->structure_factor_cos_deltas[k] = g;
      out->structure_factor_sin_deltas[k] = h;
    }
  }
  return t;
}

// Any number of changed sites: the factor changes are summed into whole lists
// first, site by site, which keeps the per-vector order of the sums.
long double recip_update_lists(SwapEnergyCache& cache, std::size_t m, FactorUse use, SiteUpdateDelta* out) {
  std::size_t const kk = cache.kpoint_weights.size();
  std::vector<long double> g(kk, 0.0L);
  std::vector<long double> h(kk, 0.0L);
  for (std::size_t c = 0; c < m; ++c) {
    std::uint64_t const site = cache.changed_sites_scratch[c];
    long double const dc = cache.charge_deltas_scratch[c];
    long double const* crow = cache.cos_table.data() + site * kk;
    long double const* srow = cache.sin_table.data() + site * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      g[k] = g[k] + dc * crow[k];
      h[k] = h[k] + dc * srow[k];
    }
  }
  long double const* w = cache.kpoint_weights.data();
  long double* sc = cache.structure_factor_cos.data();
  long double* ss = cache.structure_factor_sin.data();
  long double t = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    long double const sck = sc[k];
    long double const ssk = ss[k];
    t = t + (h[k] * h[k] + ((g[k] * g[k] + g[k] * (sck * 2.0L)) + h[k] * (ssk * 2.0L))) * w[k];
    if (use == FactorUse::apply) {
      sc[k] = sck + g[k];
      ss[k] = ssk + h[k];
    }
  }
  if (use == FactorUse::store) {
    out->structure_factor_cos_deltas = std::move(g);
    out->structure_factor_sin_deltas = std::move(h);
  }
  return t;
}

long double recip_update_sum(SwapEnergyCache& cache, std::size_t m, FactorUse use, SiteUpdateDelta* out) {
  if (use == FactorUse::store) {
    out->structure_factor_cos_deltas.assign(cache.kpoint_weights.size(), 0.0L);
    out->structure_factor_sin_deltas.assign(cache.kpoint_weights.size(), 0.0L);
  }
  switch (m) {
    case 1:
      return recip_update_rows<1>(cache, m, use, out);
    case 2:
      return recip_update_rows<2>(cache, m, use, out);
    case 3:
      return recip_update_rows<3>(cache, m, use, out);
    case 4:
      return recip_update_rows<4>(cache, m, use, out);
    default:
      return m <= 8 ? recip_update_rows<0>(cache, m, use, out) : recip_update_lists(cache, m, use, out);
  }
}

void clear_scratch(SwapEnergyCache& cache) {
  cache.changed_sites_scratch.clear();
  cache.charge_deltas_scratch.clear();
  cache.changed_sites_scratch.reserve(cache.site_count);
  cache.charge_deltas_scratch.reserve(cache.site_count);
}

struct PricedUpdate {
  long double real_delta = 0.0L;
  long double point_delta = 0.0L;
  long double recip_delta = 0.0L;
  std::size_t changed = 0;  // entries of the scratch lists
};

// Validates a site update, refreshes the parts for the structure and prices
// it; the changed sites and their charge changes are left in the scratch lists.
PricedUpdate price_site_update(SwapEnergyCache& cache, StructureModel const& structure,
                               std::vector<unsigned long> const& indices, std::vector<long double> const& new_charges,
                               FactorUse use, SiteUpdateDelta* out) {
  if (indices.size() != new_charges.size()) {
    fail("changed_indices and new_oxidations must have the same length");
  }
  require_matching_site_count(cache, structure);
  refresh_all_energy_parts(cache, structure);
  clear_scratch(cache);
  PricedUpdate priced;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    unsigned long const site = indices[i];
    if (site >= cache.site_count) {
      fail("changed site index is out of range");
    }
    if (std::find(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(i), site) !=
        indices.begin() + static_cast<std::ptrdiff_t>(i)) {
      fail("changed site indices must be unique");
    }
    long double const c = cache.cached_charges[site];
    long double const delta = new_charges[i] - c;
    if (!(delta == 0.0L)) {
      cache.changed_sites_scratch.push_back(site);
      cache.charge_deltas_scratch.push_back(delta);
      priced.point_delta = (((delta + c) * (delta + c)) - c * c) * cache.self_coefficient + priced.point_delta;
    }
  }
  priced.changed = cache.changed_sites_scratch.size();
  if (priced.changed != 0) {
    priced.real_delta = real_update_sum(cache, priced.changed) * k_coulomb_half;
    priced.recip_delta = recip_update_sum(cache, priced.changed, use, out);
  }
  return priced;
}

// Whether the changed sites' squared charges before and after are the same
// multiset, as for any rearrangement; NaN squares never pair up.
bool same_squares(SwapEnergyCache const& cache, StructureModel const& structure, std::size_t m) {
  std::uint64_t const* idx = cache.changed_sites_scratch.data();
  auto old_square = [&](std::size_t i) { return cache.cached_charges[idx[i]] * cache.cached_charges[idx[i]]; };
  auto new_square = [&](std::size_t i) {
    long double const q = structure.sites[idx[i]].oxidation;
    return q * q;
  };
  auto balanced = [&](long double x) {
    std::size_t before = 0;
    std::size_t after = 0;
    for (std::size_t j = 0; j < m; ++j) {
      before += old_square(j) == x ? 1 : 0;
      after += new_square(j) == x ? 1 : 0;
    }
    return before == after && before != 0;
  };
  for (std::size_t i = 0; i < m; ++i) {
    if (!balanced(old_square(i)) || !balanced(new_square(i))) {
      return false;
    }
  }
  return true;
}

// Sum of the sizes of the terms that pricing a change of sites a and b adds,
// for charge changes no larger than m in size: the real sum with |R[a][k]| +
// |R[b][k]| in place of |R[a][k] - R[b][k]| so that the entries' own rounding
// is covered, and the reciprocal sum, where q1 bounds every |structure
// factor| and so the size of its rounding.
long double pair_change_size(SwapEnergyCache const& cache, StructureModel const& structure, unsigned long a,
                             unsigned long b, long double m) {
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* ra = cache.pair_matrix.data() + a * n;
  long double const* rb = cache.pair_matrix.data() + b * n;
  long double row = 0.0L;
  long double q1 = 0.0L;
  for (std::size_t k = 0; k < n; ++k) {
    long double const q = fabsl(structure.sites[k].oxidation);
    row += (fabsl(ra[k]) + fabsl(rb[k])) * q;
    q1 += q;
  }
  long double const diagonal = (fabsl(ra[a]) + 2.0L * fabsl(ra[b])) + fabsl(rb[b]);
  long double size = (diagonal * (m * m) + row * (m + m)) * k_coulomb_half;
  long double const* ca = cache.cos_table.data() + a * kk;
  long double const* cb = cache.cos_table.data() + b * kk;
  long double const* sa = cache.sin_table.data() + a * kk;
  long double const* sb = cache.sin_table.data() + b * kk;
  for (std::size_t k = 0; k < kk; ++k) {
    long double const fa = m * (fabsl(ca[k]) + fabsl(cb[k]));
    long double const fb = m * (fabsl(sa[k]) + fabsl(sb[k]));
    size += ((fa + fb) * (q1 + q1) + (fa * fa + fb * fb)) * fabsl(cache.kpoint_weights[k]);
  }
  return size;
}

// Recursive summation of N terms errs by at most (N - 1) u times the sum of
// their sizes (u = 2^-64); a delta sums n real and K reciprocal terms, each
// formed by a few roundings from inputs (pair entries, phase tables,
// structure factors) that carry their own: the margin covers those.
long double rounding_bound_of_size(SwapEnergyCache const& cache, long double size) {
  long double const units =
      static_cast<long double>(cache.site_count) + static_cast<long double>(cache.kpoint_weights.size()) + 8.0L;
  return units * 0x1p-64L * size;
}

}  // namespace

long double evaluate_swap_real_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                unsigned long a, unsigned long b) {
  long double d = 0.0L;
  if (!count_swap_difference(cache, structure, a, b, d)) {
    return 0.0L;
  }
  return swap_real_change(cache, a, b, d, swap_real_sum(cache, structure, a, b));
}

long double evaluate_swap_point_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                 unsigned long a, unsigned long b) {
  if (valid_pair(cache, structure, a, b)) {
    require_matching_site_count(cache, structure);
  }
  return 0.0L;
}

long double evaluate_swap_recip_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                 unsigned long a, unsigned long b) {
  long double d = 0.0L;
  if (!count_swap_difference(cache, structure, a, b, d)) {
    return 0.0L;
  }
  refresh_recip_energy_cache(cache, structure);
  if (cache.kpoint_weights.empty()) {
    return 0.0L;
  }
  return swap_recip_change<false>(cache, a, b, d);
}

bool swap_cache_in_sync(SwapEnergyCache const& cache, StructureModel const& structure) {
  if (!cache.recip_valid || cache.cached_charges.size() != cache.site_count ||
      structure.sites.size() != cache.site_count) {
    return false;
  }
  for (std::size_t i = 0; i < cache.site_count; ++i) {
    if (!same_bits(cache.cached_charges[i], structure.sites[i].oxidation)) return false;
  }
  return true;
}

long double evaluate_swap_delta_in_sync(SwapEnergyCache& cache, unsigned long a, unsigned long b) {
  // Counted as the real and the reciprocal delta count themselves.
  count_up(cache.stats.diff_evaluations);
  count_up(cache.stats.diff_evaluations);
  if (a == b || std::max(a, b) >= cache.site_count) {
    return (0.0L + 0.0L) + 0.0L;
  }
  long double const d = cache.cached_charges[b] - cache.cached_charges[a];
  if (d == 0.0L) {
    return (0.0L + 0.0L) + 0.0L;
  }
  long double const real = swap_real_change(cache, a, b, d, swap_real_sum(cache, a, b));
  long double const recip = cache.kpoint_weights.empty() ? 0.0L : swap_recip_change<false>(cache, a, b, d);
  return (real + 0.0L) + recip;
}

void evaluate_swap_deltas_in_sync(SwapEnergyCache& cache, unsigned long a, unsigned long b0, unsigned long b1,
                                  long double deltas[2]) {
  bool const valid = a != b0 && a != b1 && std::max(a, std::max(b0, b1)) < cache.site_count;
  long double const d0 = valid ? cache.cached_charges[b0] - cache.cached_charges[a] : 0.0L;
  long double const d1 = valid ? cache.cached_charges[b1] - cache.cached_charges[a] : 0.0L;
  if (d0 == 0.0L || d1 == 0.0L || cache.kpoint_weights.empty()) {
    deltas[0] = evaluate_swap_delta_in_sync(cache, a, b0);
    deltas[1] = evaluate_swap_delta_in_sync(cache, a, b1);
    return;
  }
  for (int counted = 0; counted < 4; ++counted) {
    count_up(cache.stats.diff_evaluations);
  }
  long double real[2];
  long double recip[2];
  swap_sums_sharing_site(cache, a, b0, b1, d0, d1, real, recip);
  deltas[0] = (swap_real_change(cache, a, b0, d0, real[0]) + 0.0L) + recip[0];
  deltas[1] = (swap_real_change(cache, a, b1, d1, real[1]) + 0.0L) + recip[1];
}

long double swap_delta_rounding_bound(SwapEnergyCache const& cache, StructureModel const& structure, unsigned long a,
                                      unsigned long b) {
  if (!valid_pair(cache, structure, a, b) || structure.sites.size() != cache.site_count) {
    return 0.0L;
  }
  long double const d = structure.sites[b].oxidation - structure.sites[a].oxidation;
  if (d == 0.0L) {
    return 0.0L;
  }
  return rounding_bound_of_size(cache, pair_change_size(cache, structure, a, b, fabsl(d)));
}

long double site_pair_update_rounding_bound(SwapEnergyCache const& cache, StructureModel const& structure,
                                            unsigned long a, unsigned long b, long double new_a, long double new_b) {
  if (!valid_pair(cache, structure, a, b) || structure.sites.size() != cache.site_count) {
    return 0.0L;
  }
  long double const qa = structure.sites[a].oxidation;
  long double const qb = structure.sites[b].oxidation;
  long double const da = new_a - qa;
  long double const db = new_b - qb;
  if (da == 0.0L && db == 0.0L) {
    return 0.0L;
  }
  // Unlike an exchange, an update may change the sum of squared charges: the
  // self term's size joins the others.
  long double const point = fabsl(cache.self_coefficient) * ((new_a * new_a + qa * qa) + (new_b * new_b + qb * qb));
  return rounding_bound_of_size(cache,
                                pair_change_size(cache, structure, a, b, std::max(fabsl(da), fabsl(db))) + point);
}

void commit_swap_state(SwapEnergyCache& cache, StructureModel const& structure, unsigned long a, unsigned long b) {
  if (!valid_pair(cache, structure, a, b)) {
    return;
  }
  require_matching_site_count(cache, structure);
  refresh_all_energy_parts(cache, structure);
  long double const d = cache.cached_charges[b] - cache.cached_charges[a];
  if (d == 0.0L) {
    return;
  }
  forget_summed_charges(cache);
  cache.real_energy = cache.real_energy + swap_real_change(cache, a, b, d, swap_real_sum(cache, structure, a, b));
  count_up(cache.stats.real_incremental_updates);
  count_up(cache.stats.point_incremental_updates);
  cache.recip_energy = swap_recip_change<true>(cache, a, b, d) + cache.recip_energy;
  count_up(cache.stats.recip_incremental_updates);
  std::swap(cache.cached_charges[a], cache.cached_charges[b]);
}

long double evaluate_total_with_incremental_update(SwapEnergyCache& cache, StructureModel const& structure) {
  require_matching_site_count(cache, structure);
  if (!cache.real_valid || !cache.point_valid || !cache.recip_valid || !cache.real_for_cached_charges ||
      !cache.point_for_cached_charges || cache.cached_charges.size() != cache.site_count) {
    return evaluate_total_with_cache(cache, structure);
  }
  clear_scratch(cache);
  std::size_t const n = cache.site_count;
  Site const* sites = structure.sites.data();
  long double const* cached = cache.cached_charges.data();
  long double old_squares = 0.0L;
  long double new_squares = 0.0L;
  for (std::size_t c = 0; c < n; ++c) {
    long double const& q = sites[c].oxidation;
    if (same_finite_bits(q, cached[c])) {
      continue;
    }
    long double const delta = q - cached[c];
    if (!(delta == 0.0L)) {
      cache.changed_sites_scratch.push_back(c);
      cache.charge_deltas_scratch.push_back(delta);
      old_squares = old_squares + cached[c] * cached[c];
      new_squares = new_squares + q * q;
    }
  }
  std::size_t const m = cache.changed_sites_scratch.size();
  if (m == 0) {
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
  }
  forget_summed_charges(cache);
  cache.real_energy = cache.real_energy + real_update_sum(cache, m) * k_coulomb_half;
  count_up(cache.stats.real_incremental_updates);
  count_up(cache.stats.point_incremental_updates);
  cache.recip_energy = recip_update_sum(cache, m, FactorUse::apply, nullptr) + cache.recip_energy;
  count_up(cache.stats.recip_incremental_updates);
  // A rearrangement keeps the self energy bit for bit; any other change
  // recomputes it over all sites.
  if (!(old_squares == new_squares) && !same_squares(cache, structure, m)) {
    long double s = 0.0L;
    for (std::size_t c = 0; c < n; ++c) {
      s = s + sites[c].oxidation * sites[c].oxidation;
    }
    cache.point_energy = s * cache.self_coefficient;
  }
  for (std::size_t e = 0; e < m; ++e) {
    std::uint64_t const c = cache.changed_sites_scratch[e];
    cache.cached_charges[c] = sites[c].oxidation;
  }
  count_up(cache.stats.diff_evaluations);
  return cache.recip_energy + (cache.real_energy + cache.point_energy);
}

SiteUpdateDelta evaluate_site_update_delta_core(SwapEnergyCache& cache, StructureModel const& structure,
                                                std::vector<unsigned long> const& indices,
                                                std::vector<long double> const& new_charges, bool count) {
  SiteUpdateDelta out;
  PricedUpdate const priced = price_site_update(cache, structure, indices, new_charges, FactorUse::store, &out);
  out.real_delta = priced.real_delta;
  out.point_delta = priced.point_delta;
  out.recip_delta = priced.recip_delta;
  out.changed_indices.assign(cache.changed_sites_scratch.begin(), cache.changed_sites_scratch.end());
  out.charge_deltas.assign(cache.charge_deltas_scratch.begin(), cache.charge_deltas_scratch.end());
  if (count) {
    count_up(cache.stats.diff_evaluations);
  }
  return out;
}

long double evaluate_site_update_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                  std::vector<unsigned long> const& indices,
                                                  std::vector<long double> const& new_charges) {
  PricedUpdate const priced = price_site_update(cache, structure, indices, new_charges, FactorUse::price, nullptr);
  count_up(cache.stats.diff_evaluations);
  return (priced.real_delta + priced.point_delta) + priced.recip_delta;
}

void commit_site_update_state(SwapEnergyCache& cache, StructureModel& structure,
                              std::vector<unsigned long> const& indices, std::vector<std::string> const& new_kinds,
                              std::vector<long double> const& new_charges) {
  if (!new_kinds.empty() && new_kinds.size() != indices.size()) {
    fail("new_kinds must be empty or have the same length as changed_indices");
  }
  PricedUpdate const priced = price_site_update(cache, structure, indices, new_charges, FactorUse::apply, nullptr);
  if (priced.changed == 0) {
    for (std::size_t i = 0; i < new_kinds.size(); ++i) {
      structure.sites[indices[i]].kind = new_kinds[i];
    }
    return;
  }
  forget_summed_charges(cache);
  cache.real_energy = cache.real_energy + priced.real_delta;
  cache.point_energy = cache.point_energy + priced.point_delta;
  count_up(cache.stats.real_incremental_updates);
  count_up(cache.stats.point_incremental_updates);
  cache.recip_energy = cache.recip_energy + priced.recip_delta;
  count_up(cache.stats.recip_incremental_updates);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    unsigned long const site = indices[i];
    if (site >= structure.sites.size()) {
      fail("changed site index is out of range");
    }
    structure.sites[site].oxidation = new_charges[i];
    cache.cached_charges[site] = new_charges[i];
    if (!new_kinds.empty()) {
      structure.sites[site].kind = new_kinds[i];
    }
  }
}

}  // namespace zel::solve_steps
