// Incremental Ewald energies of one fixed supercell geometry: everything of the
// Ewald sum that depends on positions alone, computed once, with the three
// charge-dependent parts cached on top.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/records.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::solve_steps {

// Counters of one cache. They only grow and stop at the largest signed 32-bit value.
struct SwapCacheStats {
  int full_evaluations = 0;            // full Ewald sums made by the fallback
  int diff_evaluations = 0;            // swap deltas, site-update deltas, incremental totals that found changes
  int real_cache_evaluations = 0;      // cached real-part evaluations
  int real_incremental_updates = 0;    // commits and incremental totals that changed charges
  int point_cache_evaluations = 0;     // cached self-part evaluations
  int point_incremental_updates = 0;   // moves with real_incremental_updates
  int recip_cache_evaluations = 0;     // cached reciprocal-part evaluations
  int recip_state_rebuilds = 0;        // full rebuilds of the structure factors
  int recip_incremental_updates = 0;   // moves with real_incremental_updates
  int recip_fallback_evaluations = 0;  // fallback evaluations
  bool diff_cache_enabled = false;     // true in every cache from construction on
  int real_pair_terms = 0;             // image terms admitted into the pair matrix
  int recip_kpoint_terms = 0;          // K, admitted reciprocal vectors
};

// n = site count, K = number of admitted reciprocal vectors. Every operation
// takes the structure for its current charges; its sites must be those the
// cache was built for (a different site count is refused).
struct SwapEnergyCache {
  int rg_find_factor = 0;               // image factor given at construction
  long double chop_level = 0.0L;        // chop level given at construction
  std::uint64_t site_count = 0;         // n
  long double self_coefficient = 0.0L;  // (alpha * -k_e) / sqrt(pi), eV per e^2
  // n*n, row-major: R[i][j] = sum of erfc(alpha d)/d over the admitted images of
  // site j seen from site i, 1/angstrom.
  std::vector<long double> pair_matrix;
  std::vector<long double> kpoint_weights;  // K, eV per e^2
  std::vector<long double> cos_table;       // n*K, site-major so a site's row is contiguous: cos(G_k.r_i) at i*K + k
  std::vector<long double> sin_table;       // n*K, same layout: sin(G_k.r_i)
  std::vector<long double> cached_charges;  // charges (e) of the structure factors; empty until the first rebuild
  long double real_energy = 0.0L;           // eV
  bool real_valid = false;
  long double point_energy = 0.0L;  // eV
  bool point_valid = false;
  std::vector<long double> structure_factor_cos;  // K: sum_i q_i cos(G_k.r_i) for cached_charges
  std::vector<long double> structure_factor_sin;  // K: sum_i q_i sin(G_k.r_i)
  long double recip_energy = 0.0L;                // eV
  bool recip_valid = false;
  SwapCacheStats stats;
  // A real or self energy computed for other charges than cached_charges is
  // never returned for cached_charges: these say whether they belong to them.
  bool real_for_cached_charges = false;
  bool point_for_cached_charges = false;
  // Charges (e) the real and self energies were last summed for from scratch,
  // so that a reciprocal rebuild for those charges keeps them; emptied when a
  // commit or incremental total moves the energies on.
  std::vector<long double> real_charges;
  std::vector<long double> point_charges;
  // Working lists of the incremental operations, capacity n, so that the hot
  // paths never allocate; their contents mean nothing between calls.
  std::vector<std::uint64_t> changed_sites_scratch;
  std::vector<long double> charge_deltas_scratch;
};

// Refuses a cache of `site_count` sites whose pair matrix cannot fit.
void require_swap_energy_cache_memory(std::size_t site_count);
// Refuses a cache of `site_count` sites on `lattice` that cannot fit, from
// the geometry alone (splitting, image cells, reciprocal vectors), before
// any sum: the check create_swap_energy_cache makes first.
void require_swap_energy_cache_memory(Lattice const& lattice, std::size_t site_count, int rg_find_factor,
                                      long double chop_level);
// The same for the canonical supercell of `ready`, for callers that sum the
// model or build other per-site tables before their cache.
void require_swap_energy_cache_memory(ReadyModel const& ready, int rg_find_factor, long double chop_level);

// Positions are read as fractional coordinates of the structure's lattice;
// charges are not read.
SwapEnergyCache create_swap_energy_cache(StructureModel const& structure, int rg_find_factor, long double chop_level);
// The same, checking `poll` between rows of the pair matrix and of the phase
// tables, so that a build over thousands of sites can be cancelled.
SwapEnergyCache create_swap_energy_cache(StructureModel const& structure, int rg_find_factor, long double chop_level,
                                         CancelPoll& poll);

long double evaluate_real_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure);
long double evaluate_point_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure);
long double evaluate_recip_energy_from_cache(SwapEnergyCache& cache, StructureModel const& structure);
// (real + point) + recip, the parts evaluated in this order.
long double evaluate_total_with_cache(SwapEnergyCache& cache, StructureModel const& structure);

// Reciprocal part by a full Ewald sum of the structure: (total - real) - point.
// `total` receives the full total when given. The cached sums are not touched.
// Exported for the tests only.
long double evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, StructureModel const& structure,
                                               long double real, long double point, long double* total);

// The structure factors of the structure's charges summed afresh from the
// tables: what a full Ewald sum of the same sites forms (see ewald_sites_are).
StructureFactorSums sum_structure_factors(SwapEnergyCache const& cache, StructureModel const& structure);

// Bring the reciprocal part up to date for the structure's charges (no
// counter moves except the rebuild counter).
void refresh_recip_energy_cache(SwapEnergyCache& cache, StructureModel const& structure);
// The three refreshes in the order real, point, reciprocal; afterwards all
// three parts and cached_charges belong to the structure's charges.
void refresh_all_energy_parts(SwapEnergyCache& cache, StructureModel const& structure);

// Returns the cache to the state create_swap_energy_cache leaves it in: the
// geometry (pair matrix, weights, phase tables) is kept, everything that
// depends on charges and every counter starts again, so what follows gives
// the same bits as on a freshly built cache of the same geometry.
void reset_swap_energy_cache_charges(SwapEnergyCache& cache);

// True when a cache built on `built_on` with (rg_find_factor, chop_level) is
// the one create_swap_energy_cache would build on `structure`: the same
// lattice and site positions bit for bit, the same options.
bool swap_energy_cache_fits(SwapEnergyCache const& cache, StructureModel const& built_on,
                            StructureModel const& structure, int rg_find_factor, long double chop_level);

// Fails with "structure atom count does not match SwapEnergyCache atom count".
void require_matching_site_count(SwapEnergyCache const& cache, StructureModel const& structure);

// True when x and y hold the same bits of a finite, canonically encoded
// number: then x == y and y - x is exactly 0. Lets the O(n) charge scans skip
// the x87 compare for the common unchanged site; any other pair must still be
// compared as numbers (+0 and -0, NaN, infinities).
inline bool same_finite_bits(long double const& x, long double const& y) {
  std::uint64_t mx = 0;
  std::uint64_t my = 0;
  std::uint16_t ex = 0;
  std::uint16_t ey = 0;
  std::memcpy(&mx, &x, sizeof mx);
  std::memcpy(&my, &y, sizeof my);
  std::memcpy(&ex, reinterpret_cast<unsigned char const*>(&x) + sizeof mx, sizeof ex);
  std::memcpy(&ey, reinterpret_cast<unsigned char const*>(&y) + sizeof my, sizeof ey);
  unsigned const exponent = ex & 0x7fffu;
  return mx == my && ex == ey && exponent != 0x7fffu && ((mx >> 63) != 0 || exponent == 0);
}

// Adds one to a counter unless it already holds the largest signed 32-bit value.
void count_up(int& counter);

}  // namespace zel::solve_steps
