// Energy changes of swaps and site updates priced on a swap energy cache,
// their commits, and incremental totals of whole charge vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel::solve_steps {

struct SiteUpdateDelta {
  long double real_delta = 0.0L;                         // eV
  long double point_delta = 0.0L;                        // eV
  long double recip_delta = 0.0L;                        // eV
  std::vector<std::uint64_t> changed_indices;            // requested sites whose charge really changes, request order
  std::vector<long double> charge_deltas;                // new - cached charge (e), one per changed index
  std::vector<long double> structure_factor_cos_deltas;  // K when something changed, else empty
  std::vector<long double> structure_factor_sin_deltas;  // K when something changed, else empty
};

// The swap operations take the structure before the exchange. An index pair
// with a = b or an index at or beyond the site count prices 0 and commits nothing.
long double evaluate_swap_real_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                unsigned long a, unsigned long b);
// Always 0: an exchange keeps the sum of squared charges (a valid pair with a
// structure of another site count is still refused).
long double evaluate_swap_point_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                 unsigned long a, unsigned long b);
long double evaluate_swap_recip_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                 unsigned long a, unsigned long b);
// True when the cache's charges are the structure's bit for bit and its
// reciprocal sums belong to them, as after evaluate_total_with_cache and
// after each commit_swap_state followed by the caller's exchange.
bool swap_cache_in_sync(SwapEnergyCache const& cache, StructureModel const& structure);
// For a cache in sync with its structure: the sum (real + point) + recip of
// the three deltas above, their bits and counters, without reading the
// structure (the cache holds its charges contiguously).
long double evaluate_swap_delta_in_sync(SwapEnergyCache& cache, unsigned long a, unsigned long b);

// The two deltas of exchanging `a` with b0 and with b1, as two calls of
// evaluate_swap_delta_in_sync would give them, counters included, in one walk
// over a's rows.
void evaluate_swap_deltas_in_sync(SwapEnergyCache& cache, unsigned long a, unsigned long b0, unsigned long b1,
                                  long double deltas[2]);

// Bound on the rounding error of the swap delta of (a, b) (real + point +
// recip, as the three functions above compute it, refreshed parts assumed):
// a computed change whose size is below it may be rounding noise, as between
// symmetry-equivalent sites. 0 where the delta is exactly 0 (invalid pair,
// equal charges). Costs O(n + K), like one delta.
long double swap_delta_rounding_bound(SwapEnergyCache const& cache, StructureModel const& structure, unsigned long a,
                                      unsigned long b);
// The same bound for the site-update delta of giving sites a and b the charges
// new_a and new_b (evaluate_site_update_delta_from_cache with these two
// sites): an exchange of kinds whose charges come from tables. 0 where
// neither charge changes.
long double site_pair_update_rounding_bound(SwapEnergyCache const& cache, StructureModel const& structure,
                                            unsigned long a, unsigned long b, long double new_a, long double new_b);
// Updates the cache only; the caller exchanges the two sites' kind and
// oxidation in its structure afterwards.
void commit_swap_state(SwapEnergyCache& cache, StructureModel const& structure, unsigned long a, unsigned long b);

// Total of the structure's charge vector by a low-rank update of the cached
// sums (falls back to evaluate_total_with_cache when they are not ready).
long double evaluate_total_with_incremental_update(SwapEnergyCache& cache, StructureModel const& structure);

// Prices giving sites[indices[i]] the charge new_charges[i]; `count` moves diff_evaluations.
// Exported for the tests only.
SiteUpdateDelta evaluate_site_update_delta_core(SwapEnergyCache& cache, StructureModel const& structure,
                                                std::vector<unsigned long> const& indices,
                                                std::vector<long double> const& new_charges, bool count);
// (real + point) + recip change; the cache's sums stay, apart from refreshes.
long double evaluate_site_update_delta_from_cache(SwapEnergyCache& cache, StructureModel const& structure,
                                                  std::vector<unsigned long> const& indices,
                                                  std::vector<long double> const& new_charges);
// Applies the update to the cache and writes the charges (and the kinds, when
// given) into the structure.
void commit_site_update_state(SwapEnergyCache& cache, StructureModel& structure,
                              std::vector<unsigned long> const& indices, std::vector<std::string> const& new_kinds,
                              std::vector<long double> const& new_charges);

}  // namespace zel::solve_steps
