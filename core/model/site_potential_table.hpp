// Energies of charge changes confined to a fixed set of sites, priced through
// the sites' electrostatic potentials instead of the structure factors: with
// the energy written as one quadratic form E = q^T A q over the cache's pair
// matrix, reciprocal tables and self coefficient, a change of m of the P table
// sites costs O(m P) however many reciprocal vectors the cell has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::solve_steps {

// P = number of table sites. Built once for one cache geometry; loaded from
// the cache's current state before use and stored back into it afterwards.
struct SitePotentialTable {
  std::vector<std::uint64_t> sites;       // P cache site indices, the only ones whose charges may change
  std::vector<std::size_t> slot_of_site;  // n: position in `sites`, or P for a site outside the table
  // P*P, row-major over slots: A[e][f] = (k_e/2) R[e][f]
  // + sum_k w_k (cos_e cos_f + sin_e sin_f) + self coefficient when e = f, eV per e^2.
  std::vector<long double> coupling;
  std::vector<long double> potentials;  // P: sum_j A[e][j] q_j over all n sites, eV per e
  std::vector<long double> charges;     // P: the table sites' current charges (e)
  long double total = 0.0L;             // energy of the current charges, eV
  bool loaded = false;                  // potentials, charges and total follow a loaded cache state
  // Working lists of one leaf, capacity P, so that pricing never allocates.
  std::vector<std::size_t> changed_slots;
  std::vector<long double> charge_deltas;
};

// Whether a table of `table_sites` sites is worth building for a walk of at
// most `leaves` leaves on a cache of `site_count` sites and `kpoint_count`
// reciprocal vectors.
bool site_potentials_affordable(std::size_t site_count, std::size_t kpoint_count, std::size_t table_sites,
                                std::uint64_t leaves);

// The coupling of the given sites (distinct, each below the cache's site
// count, else a runtime error) from the cache's geometry tables; not yet
// loaded. The build takes O(P^2 K) and answers the poll between rows.
SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, std::vector<std::uint64_t> sites);
SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, std::vector<std::uint64_t> sites,
                                              CancelPoll& poll);

// Takes the cache's charges and cached energies as the starting state; the
// three parts must be valid for cached_charges (after a first cached total)
// and the table built for the cache's geometry, else a runtime error.
void load_site_potentials(SitePotentialTable& table, SwapEnergyCache const& cache);

// Total of the structure whose charges differ from the loaded state at most
// at the `touched` sites (table sites, repeats allowed; a site outside the
// table or an unloaded table is a runtime error). Moves the cache
// counters as evaluate_total_with_incremental_update does for the same
// change; the cache's sums are left behind until store_site_potentials.
long double price_site_potential_change(SitePotentialTable& table, SwapEnergyCache& cache,
                                        StructureModel const& structure, std::vector<std::uint64_t> const& touched);

// Brings the cache's sums and charges to the structure's (the last priced
// one) by a structure-factor update that moves no counter, and unloads.
void store_site_potentials(SitePotentialTable& table, SwapEnergyCache& cache, StructureModel const& structure);

}  // namespace zel::solve_steps
