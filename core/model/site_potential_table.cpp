#include "core/model/site_potential_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace zel::solve_steps {
namespace {

constexpr long double k_coulomb_half = 7.199822735293115L;  // exactly half of k_e, eV*angstrom

// sum_k w_k (c_e c_f + s_e s_f) for every pair of table sites, from the rows
// of the site-major tables; symmetric by construction. Rows e go in blocks
// so that each row f streamed from memory serves a whole block.
void fill_reciprocal_coupling(SitePotentialTable& table, SwapEnergyCache const& cache, CancelPoll& poll) {
  constexpr std::size_t block = 4;
  std::size_t const p = table.sites.size();
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* w = cache.kpoint_weights.data();
  // Weighted cos and sin rows of the block; rows past the last site stay 0.
  std::vector<long double> weighted(2 * block * kk);
  for (std::size_t e0 = 0; e0 < p; e0 += block) {
    std::fill(weighted.begin(), weighted.end(), 0.0L);
    for (std::size_t b = 0; b < block && e0 + b < p; ++b) {
      long double const* ce = cache.cos_table.data() + table.sites[e0 + b] * kk;
      long double const* se = cache.sin_table.data() + table.sites[e0 + b] * kk;
      long double* wc = weighted.data() + (2 * b) * kk;
      long double* ws = wc + kk;
      for (std::size_t k = 0; k < kk; ++k) {
        wc[k] = w[k] * ce[k];
        ws[k] = w[k] * se[k];
      }
    }
    for (std::size_t f = e0; f < p; ++f) {
      poll.check();
      long double const* cf = cache.cos_table.data() + table.sites[f] * kk;
      long double const* sf = cache.sin_table.data() + table.sites[f] * kk;
      long double acc[block] = {};
      for (std::size_t k = 0; k < kk; ++k) {
        for (std::size_t b = 0; b < block; ++b) {
          long double const* wc = weighted.data() + (2 * b) * kk;
          acc[b] = acc[b] + (wc[k] * cf[k] + wc[kk + k] * sf[k]);
        }
      }
      for (std::size_t b = 0; b < block; ++b) {
        std::size_t const e = e0 + b;
        if (e >= p || f < e) continue;
        table.coupling[e * p + f] = acc[b];
        table.coupling[f * p + e] = acc[b];
      }
    }
  }
}

// Adds (k_e/2) R[e][f] and, on the diagonal, the self coefficient.
void add_real_and_self_coupling(SitePotentialTable& table, SwapEnergyCache const& cache, CancelPoll& poll) {
  std::size_t const p = table.sites.size();
  std::size_t const n = cache.site_count;
  for (std::size_t e = 0; e < p; ++e) {
    poll.check();
    long double const* row = cache.pair_matrix.data() + table.sites[e] * n;
    for (std::size_t f = 0; f < p; ++f) {
      long double& a = table.coupling[e * p + f];
      a = k_coulomb_half * row[table.sites[f]] + a;
    }
    table.coupling[e * p + e] = table.coupling[e * p + e] + cache.self_coefficient;
  }
}

// sum_j A[site][j] q_j over all n sites for the cache's charges and structure factors.
long double potential_at(SwapEnergyCache const& cache, std::uint64_t site) {
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  long double const* row = cache.pair_matrix.data() + site * n;
  long double const* q = cache.cached_charges.data();
  long double real = 0.0L;
  for (std::size_t j = 0; j < n; ++j) {
    real = real + row[j] * q[j];
  }
  long double const* c = cache.cos_table.data() + site * kk;
  long double const* s = cache.sin_table.data() + site * kk;
  long double const* w = cache.kpoint_weights.data();
  long double recip = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    recip = recip + (c[k] * cache.structure_factor_cos[k] + s[k] * cache.structure_factor_sin[k]) * w[k];
  }
  return (k_coulomb_half * real + recip) + cache.self_coefficient * q[site];
}

// Whether a row-major table holds exactly `rows` rows of `columns` values.
bool holds_rows(std::size_t size, std::size_t rows, std::size_t columns) {
  if (rows == 0 || columns == 0) return size == 0;
  return size % rows == 0 && size / rows == columns;
}

// The table reads whole rows of the cache's tables by site index.
void require_cache_tables(SwapEnergyCache const& cache) {
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  if (!holds_rows(cache.pair_matrix.size(), n, n) || !holds_rows(cache.cos_table.size(), n, kk) ||
      !holds_rows(cache.sin_table.size(), n, kk) || cache.structure_factor_cos.size() != kk ||
      cache.structure_factor_sin.size() != kk) {
    fail("site potential table: the cache's tables do not match its ", n, " sites and ", kk, " reciprocal vectors");
  }
}

// phi[g] += A[slot_i][g] delta_i for i = 0 .. m - 1, in that order for every
// g, so each element sums as m passes over the table would, in one pass over
// the potentials.
void add_changed_rows(long double* phi, long double const* a, std::size_t p, std::size_t const* slots,
                      long double const* delta, std::size_t m) {
  if (m == 1) {
    long double const* r0 = a + slots[0] * p;
    long double const d0 = delta[0];
    for (std::size_t g = 0; g < p; ++g) phi[g] = phi[g] + r0[g] * d0;
    return;
  }
  if (m == 2) {
    long double const* r0 = a + slots[0] * p;
    long double const* r1 = a + slots[1] * p;
    long double const d0 = delta[0];
    long double const d1 = delta[1];
    for (std::size_t g = 0; g < p; ++g) phi[g] = (phi[g] + r0[g] * d0) + r1[g] * d1;
    return;
  }
  for (std::size_t g = 0; g < p; ++g) {
    long double v = phi[g];
    for (std::size_t i = 0; i < m; ++i) v = v + a[slots[i] * p + g] * delta[i];
    phi[g] = v;
  }
}

}  // namespace

// Rule, measured with bench_leaf_pricing: building the coupling costs about
// 2 ns per table pair and reciprocal vector (P^2 K / 2 of them: 0.55 s at
// P = n = 512, 3.2 s at 1000), a leaf priced through the structure factors
// about 1.4 ns per (m + 1)(n + 2K) with m ~ 2 sites changed, one priced here
// about m P. The set-up pays back after P^2 K / (4.2 (n + 2K)) < P^2 / 8
// leaves (measured: P^2 / 11), so the window must hold at least P^2 / 4 of
// them; and P^2 <= n K / 2 keeps the table within a quarter of the cache's
// sine and cosine tables.
bool site_potentials_affordable(std::size_t site_count, std::size_t kpoint_count, std::size_t table_sites,
                                std::uint64_t leaves) {
  if (table_sites == 0) return false;
  long double const squared = static_cast<long double>(table_sites) * static_cast<long double>(table_sites);
  long double const tables = static_cast<long double>(site_count) * static_cast<long double>(kpoint_count);
  return squared <= tables / 2.0L && static_cast<long double>(leaves) >= squared / 4.0L;
}

SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, std::vector<std::uint64_t> sites) {
  CancelPoll idle;
  return build_site_potential_table(cache, std::move(sites), idle);
}

SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, std::vector<std::uint64_t> sites,
                                              CancelPoll& poll) {
  require_cache_tables(cache);
  SitePotentialTable table;
  table.sites = std::move(sites);
  std::size_t const p = table.sites.size();
  table.slot_of_site.assign(cache.site_count, p);
  for (std::size_t e = 0; e < p; ++e) {
    std::uint64_t const site = table.sites[e];
    if (site >= cache.site_count) {
      fail("build_site_potential_table: site ", site, " is not below the cache's site count ", cache.site_count);
    }
    if (table.slot_of_site[site] != p) fail("build_site_potential_table: site ", site, " is listed twice");
    table.slot_of_site[site] = e;
  }
  table.coupling.assign(p * p, 0.0L);
  fill_reciprocal_coupling(table, cache, poll);
  add_real_and_self_coupling(table, cache, poll);
  table.potentials.assign(p, 0.0L);
  table.charges.assign(p, 0.0L);
  table.changed_slots.reserve(p);
  table.charge_deltas.reserve(p);
  return table;
}

void load_site_potentials(SitePotentialTable& table, SwapEnergyCache const& cache) {
  if (!(cache.real_valid && cache.point_valid && cache.recip_valid)) {
    fail("load_site_potentials: the cache holds no cached total to start from");
  }
  require_cache_tables(cache);
  if (cache.cached_charges.size() != cache.site_count || table.slot_of_site.size() != cache.site_count ||
      table.potentials.size() != table.sites.size() || table.charges.size() != table.sites.size()) {
    fail("load_site_potentials: the table was not built for this cache");
  }
  for (std::size_t e = 0; e < table.sites.size(); ++e) {
    table.potentials[e] = potential_at(cache, table.sites[e]);
    table.charges[e] = cache.cached_charges[table.sites[e]];
  }
  table.total = (cache.real_energy + cache.point_energy) + cache.recip_energy;
  table.loaded = true;
}

long double price_site_potential_change(SitePotentialTable& table, SwapEnergyCache& cache,
                                        StructureModel const& structure, std::vector<std::uint64_t> const& touched) {
  if (!table.loaded) fail("price_site_potential_change: the table is not loaded");
  std::size_t const p = table.sites.size();
  std::size_t const n = table.slot_of_site.size();
  if (structure.sites.size() != n) {
    fail("price_site_potential_change: the structure has ", structure.sites.size(), " sites, the table's cache ", n);
  }
  table.changed_slots.clear();
  table.charge_deltas.clear();
  Site const* sites = structure.sites.data();
  for (std::uint64_t site : touched) {
    std::size_t const e = site < n ? table.slot_of_site[site] : p;
    if (e == p) fail("price_site_potential_change: site ", site, " is not a table site");
    long double const& q = sites[site].oxidation;
    if (same_finite_bits(q, table.charges[e])) continue;
    long double const delta = q - table.charges[e];
    if (!(delta == 0.0L)) {
      table.changed_slots.push_back(e);
      table.charge_deltas.push_back(delta);
      table.charges[e] = q;  // a repeated site then shows no further change
    }
  }
  std::size_t const m = table.changed_slots.size();
  if (m == 0) return table.total;

  std::size_t const* slots = table.changed_slots.data();
  long double const* delta = table.charge_deltas.data();
  long double const* a = table.coupling.data();
  long double linear = 0.0L;
  long double quadratic = 0.0L;
  for (std::size_t i = 0; i < m; ++i) {
    linear = linear + delta[i] * (table.potentials[slots[i]] * 2.0L);
    long double const* row = a + slots[i] * p;
    for (std::size_t j = 0; j < m; ++j) {
      quadratic = quadratic + (delta[i] * row[slots[j]]) * delta[j];
    }
  }
  table.total = table.total + (linear + quadratic);
  add_changed_rows(table.potentials.data(), a, p, slots, delta, m);
  count_up(cache.stats.diff_evaluations);
  count_up(cache.stats.real_incremental_updates);
  count_up(cache.stats.point_incremental_updates);
  count_up(cache.stats.recip_incremental_updates);
  return table.total;
}

void store_site_potentials(SitePotentialTable& table, SwapEnergyCache& cache, StructureModel const& structure) {
  // Every leaf was counted when it was priced.
  SwapCacheStats const counted = cache.stats;
  evaluate_total_with_incremental_update(cache, structure);
  cache.stats = counted;
  table.loaded = false;
}

}  // namespace zel::solve_steps
