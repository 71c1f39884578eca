// Energies of charge changes confined to a fixed set of sites of a supercell,
// priced over the sites that differ from a reference occupation: with the
// energy written as one quadratic form E = q^T A q over the cache's pair
// matrix, reciprocal tables and self coefficient, and d = q - q_ref,
//   E = E_ref + 2 sum_a d_a phi_a + sum_ab d_a d_b A_ab
// over the k table sites where d is not 0, with phi = A q_ref. A supercell's
// pair energies repeat with its cells, so A is kept per pair of basis atoms
// and cell offset, built from one row of the cache's tables per basis atom;
// a change of one site then costs O(k), however many sites and reciprocal
// vectors the cell has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::solve_steps {

// How the sites of a canonical supercell repeat: site s is basis atom
// s mod atoms_per_cell of cell c = s / atoms_per_cell, and cell (i, j, k) is
// c = (i * cells[1] + j) * cells[2] + k.
struct SupercellLayout {
  std::array<std::size_t, 3> cells{};
  std::size_t atoms_per_cell = 0;
};

// Where one table site sits: its basis atom (among the table's) and cell.
struct TableSitePlace {
  std::uint32_t atom = 0;
  std::array<std::int32_t, 3> cell{};
};

// P = number of table sites, B = number of basis atoms among them, N = cells.
// Built once for one cache geometry and reference; the walk state (charges,
// the sites that differ from the reference, the total) is loaded from a
// structure and follows the structures priced after it.
struct SitePotentialTable {
  SupercellLayout layout;
  std::vector<std::uint64_t> sites;       // P cache site indices, the only ones whose charges may change
  std::vector<std::size_t> slot_of_site;  // n: position in `sites`, or P for a site outside the table
  std::vector<TableSitePlace> places;     // P
  std::size_t basis_count = 0;            // B
  // B*B*N: A between basis atoms a (cell 0) and b (cell t) at (a * B + b) * N + t,
  // (k_e/2) R + sum_k w_k (cos cos + sin sin), eV per e^2; the same bits for
  // either order of a pair.
  std::vector<long double> pair_energies;
  std::vector<long double> diagonal;              // P: A[e][e], the self coefficient included
  std::vector<long double> reference_charges;     // P (e)
  std::vector<long double> reference_potentials;  // P: phi = sum_j A[e][j] q_ref_j over all n sites, eV per e
  long double reference_total = 0.0L;             // E_ref, eV: the cache's three parts summed afresh for q_ref

  // Walk state.
  bool loaded = false;
  std::vector<long double> deltas;        // P: charge - reference charge
  std::vector<std::size_t> differing;     // slots whose delta is not 0, in no particular order
  std::vector<std::size_t> position;      // P: index in `differing`, or P
  long double total = 0.0L;               // energy of the current charges, eV
  std::uint64_t priced_since_summed = 0;  // leaves priced since `total` was summed afresh
};

// Leaves priced incrementally before the total is summed afresh over the
// differing sites, so that rounding does not grow with the walk.
constexpr std::uint64_t kSitePotentialResumPeriod = 65536;

// Whether `layout` describes a cache of `site_count` sites.
bool supercell_layout_fits(SupercellLayout const& layout, std::size_t site_count);

// Bytes a table of `table_sites` sites over `basis_count` basis atoms holds.
long double site_potential_table_bytes(SupercellLayout const& layout, std::size_t basis_count, std::size_t table_sites);

// Whether such a table is worth building for a walk of `leaves` leaves on a
// cache of `site_count` sites and `kpoint_count` reciprocal vectors: when it
// costs little beside the cache's own tables, or the walk's leaves, each
// saving a structure-factor update, pay for it; and it fits in memory.
bool site_potentials_affordable(SupercellLayout const& layout, std::size_t kpoint_count, std::size_t basis_count,
                                std::size_t table_sites, std::uint64_t leaves);

// The table of the given sites (distinct, each below the cache's site count,
// else a runtime error) of a cache laid out as `layout`, with the charges of
// `reference` (the cache's sites; those outside the table keep theirs during
// the walk) as the reference. Costs O(B P K + n^2 + n K) and answers the
// poll between rows.
SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, SupercellLayout const& layout,
                                              std::vector<std::uint64_t> sites, StructureModel const& reference);
SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, SupercellLayout const& layout,
                                              std::vector<std::uint64_t> sites, StructureModel const& reference,
                                              CancelPoll& poll);

// Takes the structure's charges as the walk state, its total summed afresh
// over the sites that differ from the reference.
void load_site_potentials(SitePotentialTable& table, StructureModel const& structure);

// Total of the structure whose charges differ from the loaded state at most
// at the `touched` sites (table sites, repeats allowed; a site outside the
// table or an unloaded table is a runtime error). Moves the cache counters
// as evaluate_total_with_incremental_update does for the same change; the
// cache's sums are left behind until store_site_potentials.
long double price_site_potential_change(SitePotentialTable& table, SwapEnergyCache& cache,
                                        StructureModel const& structure, std::vector<std::uint64_t> const& touched);

// Brings the cache's sums and charges to the structure's (the last priced
// one) by a structure-factor update that moves no counter, and unloads.
void store_site_potentials(SitePotentialTable& table, SwapEnergyCache& cache, StructureModel const& structure);

}  // namespace zel::solve_steps
