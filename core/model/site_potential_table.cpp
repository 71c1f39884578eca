/*
 * Prices the Ewald energy of supercells that differ from a reference only in the charges of chosen
 * table sites. It uses E = E_ref + Σ 2δ_e φ_e + Σ δ_a δ_b A[a][b], where δ is the charge
 * difference from the reference. A is stored once per basis-atom pair and cell offset, taken from
 * the SwapEnergyCache's pair matrix and phase tables. The call order is: build once, load for a
 * structure, price each leaf from the sites it touched, and store before the cache is used again.
 * Pricing updates a running total, and a full resum every kSitePotentialResumPeriod prices keeps
 * rounding from piling up.
 */
#include "core/model/site_potential_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace zel::solve_steps {
namespace {

// The pair matrix is summed over both orders of each pair, so half of k_e counts each pair once.
constexpr long double k_coulomb_half = 7.199822735293115L;  // exactly half of k_e, eV*angstrom

std::size_t cell_count(SupercellLayout const& layout) { return layout.cells[0] * layout.cells[1] * layout.cells[2]; }

std::array<std::int32_t, 3> cell_of_site(SupercellLayout const& layout, std::size_t site) {
  // Sites are numbered cell by cell, and cells with the last axis fastest. For cells {2,3,4} and 5
  // atoms per cell, site 67 is in cell 13, which is (1, 0, 1).
  std::size_t const cell = site / layout.atoms_per_cell;
  std::size_t const plane = layout.cells[1] * layout.cells[2];
  return {static_cast<std::int32_t>(cell / plane),
          static_cast<std::int32_t>((cell / layout.cells[2]) % layout.cells[1]),
          static_cast<std::int32_t>(cell % layout.cells[2])};
}

std::size_t cell_index(SupercellLayout const& layout, std::array<std::int32_t, 3> const& cell) {
  return (static_cast<std::size_t>(cell[0]) * layout.cells[1] + static_cast<std::size_t>(cell[1])) * layout.cells[2] +
         static_cast<std::size_t>(cell[2]);
}

// The cell `to` seen from the cell `from`, as an index among the cells.
inline std::size_t offset_index(SupercellLayout const& layout, std::array<std::int32_t, 3> const& from,
                                std::array<std::int32_t, 3> const& to) {
  std::array<std::int32_t, 3> d{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::int32_t step = to[axis] - from[axis];
    // A negative step wraps round the supercell. For example, a step from 1 to 0 over 3 cells
    // becomes 2, so every offset lies in [0, cells).
    if (step < 0) step += static_cast<std::int32_t>(layout.cells[axis]);
    d[axis] = step;
  }
  return cell_index(layout, d);
}

// The cell offset opposite to cell offset `t`.
std::size_t opposite_offset(SupercellLayout const& layout, std::size_t t) {
  std::array<std::int32_t, 3> const zero{};
  // Offset t is taken as a cell and the step back to cell 0 is measured. For cells {1,1,4}, t = 1
  // gives (0,0,3), which is index 3.
  return offset_index(layout, cell_of_site(layout, t * layout.atoms_per_cell), zero);
}

// A[e][f] for two distinct table slots.
inline long double pair_energy(SitePotentialTable const& table, std::size_t e, std::size_t f) {
  TableSitePlace const& a = table.places[e];
  TableSitePlace const& b = table.places[f];
  std::size_t const cells = cell_count(table.layout);
  // Only the cell offset from a to b matters, because the energy is the same under any translation
  // of both sites by whole cells.
  return table
      .pair_energies[(a.atom * table.basis_count + b.atom) * cells + offset_index(table.layout, a.cell, b.cell)];
}

// Whether a row-major table holds exactly `rows` rows of `columns` values.
bool holds_rows(std::size_t size, std::size_t rows, std::size_t columns) {
  // An empty side allows only an empty table, and this also avoids dividing by zero rows.
  if (rows == 0 || columns == 0) return size == 0;
  return size % rows == 0 && size / rows == columns;
}

// The table reads whole rows of the cache's tables by site index.
void require_cache_tables(SwapEnergyCache const& cache) {
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  // Whole rows are read by site index later, so the pair matrix must be n by n and each phase
  // table n by K.
  if (!holds_rows(cache.pair_matrix.size(), n, n) || !holds_rows(cache.cos_table.size(), n, kk) ||
      !holds_rows(cache.sin_table.size(), n, kk)) {
    fail("site potential table: the cache's tables do not match its ", n, " sites and ", kk, " reciprocal vectors");
  }
}

// Slots, places and basis atoms of the table's sites.
std::vector<std::size_t> place_table_sites(SitePotentialTable& table, std::size_t site_count) {
  std::size_t const p = table.sites.size();
  SupercellLayout const& layout = table.layout;
  // The value p marks a site with no slot; position uses the same mark.
  table.slot_of_site.assign(site_count, p);
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> basis_of_atom(layout.atoms_per_cell, none);
  std::vector<std::size_t> basis_atoms;
  table.places.resize(p);
  for (std::size_t e = 0; e < p; ++e) {
    std::uint64_t const site = table.sites[e];
    // A site outside the cache, or one given twice, would corrupt slot_of_site, so both are
    // refused before any table is filled.
    if (site >= site_count) {
      fail("build_site_potential_table: site ", site, " is not below the cache's site count ", site_count);
    }
    if (table.slot_of_site[site] != p) fail("build_site_potential_table: site ", site, " is listed twice");
    table.slot_of_site[site] = e;
    std::size_t const atom = site % layout.atoms_per_cell;
    // Basis indices are given in the order atoms first appear among the table sites, so B counts
    // only atoms that occur. For example, sites 7 and 2 with 5 atoms per cell share atom 2, which
    // gives one basis atom.
    if (basis_of_atom[atom] == none) {
      basis_of_atom[atom] = basis_atoms.size();
      basis_atoms.push_back(atom);
    }
    table.places[e] = {static_cast<std::uint32_t>(basis_of_atom[atom]), cell_of_site(layout, site)};
  }
  table.basis_count = basis_atoms.size();
  return basis_atoms;
}

// A between basis atom a in cell 0 and basis atom b in every cell, from the
// rows of a's site in the cache's tables: each pair of cells is a translate
// of such a pair. Both orders of a pair get the bits of the one computed.
// The weighted rows of every basis atom's cell-0 site are held at once, so
// that each other row of the tables is read once.
void fill_pair_energies(SitePotentialTable& table, SwapEnergyCache const& cache,
                        std::vector<std::size_t> const& basis_atoms, CancelPoll& poll) {
  SupercellLayout const& layout = table.layout;
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  std::size_t const basis = basis_atoms.size();
  std::size_t const cells = cell_count(layout);
  std::vector<std::size_t> opposite(cells);
  // Opposite offsets are computed once here instead of inside the loops below.
  for (std::size_t t = 0; t < cells; ++t) opposite[t] = opposite_offset(layout, t);
  table.pair_energies.assign(basis * basis * cells, 0.0L);
  // For each basis atom, this holds K weighted cosine terms followed by K weighted sine terms of
  // its cell-0 site.
  std::vector<long double> weighted(2 * kk * basis);
  long double const* w = cache.kpoint_weights.data();
  for (std::size_t a = 0; a < basis; ++a) {
    // In cell 0 a site's index equals its atom index.
    std::size_t const origin = basis_atoms[a];  // the atom's site in cell 0
    long double const* co = cache.cos_table.data() + origin * kk;
    long double const* so = cache.sin_table.data() + origin * kk;
    long double* wc = weighted.data() + 2 * kk * a;
    for (std::size_t k = 0; k < kk; ++k) {
      wc[k] = w[k] * co[k];
      wc[kk + k] = w[k] * so[k];
    }
  }
  for (std::size_t b = 0; b < basis; ++b) {
    for (std::size_t t = 0; t < cells; ++t) {
      poll.check();
      std::size_t const site = t * layout.atoms_per_cell + basis_atoms[b];
      long double const* cf = cache.cos_table.data() + site * kk;
      long double const* sf = cache.sin_table.data() + site * kk;
      for (std::size_t a = 0; a <= b; ++a) {
        // Only a ≤ b is computed, and the mirror write fills (b, a) at the opposite offset. For a
        // == b, offsets t and opposite[t] are the same pair seen from each end, so only one is
        // computed. When they coincide, as at offset 0, the value is written twice.
        if (a == b && opposite[t] < t) continue;
        long double const* wc = weighted.data() + 2 * kk * a;
        long double recip = 0.0L;
        for (std::size_t k = 0; k < kk; ++k) {
          recip = recip + (wc[k] * cf[k] + wc[kk + k] * sf[k]);
        }
        // Uses the same real-space pair term, scaled by k_e/2, that fill_reference sums.
        long double const real = cache.pair_matrix[basis_atoms[a] * n + site];
        long double const value = k_coulomb_half * real + recip;
        table.pair_energies[(a * basis + b) * cells + t] = value;
        table.pair_energies[(b * basis + a) * cells + opposite[t]] = value;
      }
    }
  }
}

// E_ref and phi at the table sites, the cache's three parts summed afresh
// for the reference charges.
void fill_reference(SitePotentialTable& table, SwapEnergyCache const& cache, StructureModel const& reference,
                    CancelPoll& poll) {
  std::size_t const n = cache.site_count;
  std::size_t const kk = cache.kpoint_weights.size();
  std::size_t const p = table.sites.size();
  std::vector<long double> q(n);
  // The charges come from the reference; the caller has already checked that it has exactly n
  // sites.
  for (std::size_t i = 0; i < n; ++i) q[i] = reference.sites[i].oxidation;
  std::vector<long double> real_potentials(p, 0.0L);
  long double real = 0.0L;
  long double squares = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    poll.check();
    long double const* row = cache.pair_matrix.data() + i * n;
    long double r = 0.0L;
    for (std::size_t j = 0; j < n; ++j) r = r + row[j] * q[j];
    real = real + r * q[i];
    squares = squares + q[i] * q[i];
    // The unscaled row sum (Mq)_i is kept at table sites to make their potentials below.
    if (table.slot_of_site[i] != p) real_potentials[table.slot_of_site[i]] = r;
  }
  StructureFactorSums const factors = sum_structure_factors(cache, reference);
  long double const* w = cache.kpoint_weights.data();
  long double recip = 0.0L;
  for (std::size_t k = 0; k < kk; ++k) {
    recip = (factors.cos_sums[k] * factors.cos_sums[k] + factors.sin_sums[k] * factors.sin_sums[k]) * w[k] + recip;
  }
  // E_ref is the real, self and reciprocal parts for the reference charges.
  table.reference_total = (k_coulomb_half * real + squares * cache.self_coefficient) + recip;
  table.reference_charges.resize(p);
  table.reference_potentials.resize(p);
  for (std::size_t e = 0; e < p; ++e) {
    std::uint64_t const site = table.sites[e];
    long double const* c = cache.cos_table.data() + site * kk;
    long double const* s = cache.sin_table.data() + site * kk;
    long double r = 0.0L;
    for (std::size_t k = 0; k < kk; ++k) {
      r = r + (c[k] * factors.cos_sums[k] + s[k] * factors.sin_sums[k]) * w[k];
    }
    table.reference_charges[e] = q[site];
    // φ_e is half of dE/dq_e: k_e/2 (Mq)_e, plus the reciprocal part, plus c q_e. That makes the
    // quadratic form in the overview exact.
    table.reference_potentials[e] = (k_coulomb_half * real_potentials[e] + r) + cache.self_coefficient * q[site];
  }
}

// The charge's difference from the reference; exactly 0 for the same bits.
inline long double reference_delta(SitePotentialTable const& table, std::size_t e, long double const& q) {
  long double const& reference = table.reference_charges[e];
  // Identical bits give exactly 0, so a site back at its reference charge leaves the differing
  // list.
  return same_finite_bits(q, reference) ? 0.0L : q - reference;
}

// The total summed afresh over the differing sites, taken in slot order so
// that it depends on the charges alone.
long double summed_total(SitePotentialTable& table) {
  std::vector<std::size_t>& differing = table.differing;
  // Set_delta's removals scramble the order, so the list is sorted and positions are rebuilt to
  // match.
  std::sort(differing.begin(), differing.end());
  for (std::size_t i = 0; i < differing.size(); ++i) table.position[differing[i]] = i;
  long double linear = 0.0L;
  long double quadratic = 0.0L;
  for (std::size_t a : differing) {
    long double const da = table.deltas[a];
    linear = linear + da * (table.reference_potentials[a] * 2.0L);
    long double row = 0.0L;
    for (std::size_t b : differing) {
      // The diagonal holds the site's own offset-0 pair energy plus the self coefficient.
      row = row + table.deltas[b] * (a == b ? table.diagonal[a] : pair_energy(table, a, b));
    }
    quadratic = quadratic + da * row;
  }
  return table.reference_total + (linear + quadratic);
}

// sum over the differing sites b other than e of delta_b A[e][b].
inline long double coupling_to_differing(SitePotentialTable const& table, std::size_t e) {
  TableSitePlace const& place = table.places[e];
  std::size_t const cells = cell_count(table.layout);
  long double const* row = table.pair_energies.data() + place.atom * table.basis_count * cells;
  long double s = 0.0L;
  for (std::size_t b : table.differing) {
    // The site's own term is priced through the diagonal in the change formula.
    if (b == e) continue;
    TableSitePlace const& other = table.places[b];
    s = s + table.deltas[b] * row[other.atom * cells + offset_index(table.layout, place.cell, other.cell)];
  }
  return s;
}

void set_delta(SitePotentialTable& table, std::size_t e, long double delta) {
  std::size_t const p = table.sites.size();
  // position[e] == p means slot e is not in the differing list.
  bool const was = table.position[e] != p;
  // Negative zero counts as zero, so it is not listed.
  bool const is = !(delta == 0.0L);
  table.deltas[e] = delta;
  if (is && !was) {
    table.position[e] = table.differing.size();
    table.differing.push_back(e);
  } else if (!is && was) {
    // The last entry fills the removed entry's place, which makes removal cost constant time.
    std::size_t const at = table.position[e];
    std::size_t const last = table.differing.back();
    table.differing[at] = last;
    table.position[last] = at;
    table.differing.pop_back();
    table.position[e] = p;
  }
}

}  // namespace

bool supercell_layout_fits(SupercellLayout const& layout, std::size_t site_count) {
  std::size_t product = layout.atoms_per_cell;
  if (product == 0) return false;
  for (std::size_t cells : layout.cells) {
    // The product is compared with site_count / cells before multiplying, so it cannot overflow.
    // For 4 atoms and cells {2,2,2}, 32 sites fit and 33 do not.
    if (cells == 0 || product > site_count / cells) return false;
    product *= cells;
  }
  return product == site_count;
}

long double site_potential_table_bytes(SupercellLayout const& layout, std::size_t basis_count,
                                       std::size_t table_sites) {
  long double const cells = static_cast<long double>(layout.cells[0]) * static_cast<long double>(layout.cells[1]) *
                            static_cast<long double>(layout.cells[2]);
  long double const sites = cells * static_cast<long double>(layout.atoms_per_cell);
  long double const basis = static_cast<long double>(basis_count);
  long double const per_slot = 4.0L * sizeof(long double) + 3.0L * sizeof(std::size_t) + sizeof(TableSitePlace);
  // The memory is the pair energies, the per-slot arrays, and one size_t per supercell site for
  // slot_of_site.
  return basis * basis * cells * sizeof(long double) + static_cast<long double>(table_sites) * per_slot +
         sites * sizeof(std::size_t);
}

// Rule, measured with bench_walk_cost: a leaf priced through the structure
// factors costs about (m + 1)(n + 2K) products with m ~ 2 sites changed, the
// table about B (B + 1) N K / 2 for its pair energies and n^2 + 2nK + P(n + K)
// for the reference. It is built when that is within four times the
// products of the cache's own pair matrix and phase tables (whose making, an
// erfc or a sine and cosine each, costs far more), and otherwise when the
// walk's leaves save more than it costs.
bool site_potentials_affordable(SupercellLayout const& layout, std::size_t kpoint_count, std::size_t basis_count,
                                std::size_t table_sites, std::uint64_t leaves) {
  if (table_sites == 0 || basis_count == 0) return false;
  long double const cells = static_cast<long double>(layout.cells[0]) * static_cast<long double>(layout.cells[1]) *
                            static_cast<long double>(layout.cells[2]);
  long double const n = cells * static_cast<long double>(layout.atoms_per_cell);
  long double const kk = static_cast<long double>(kpoint_count);
  long double const b = static_cast<long double>(basis_count);
  long double const p = static_cast<long double>(table_sites);
  // Example: 8 cells of 10 atoms (n = 80), K = 100, B = 2 and P = 16 give a build of 2400 + 25280
  // = 27680 products. That is within 4 × (6400 + 8000) = 57600, so the table is cheap.
  long double const build = b * (b + 1.0L) / 2.0L * cells * kk + (n * n + 2.0L * n * kk + p * (n + kk));
  bool const cheap = build <= 4.0L * (n * n + n * kk);
  bool const repaid = static_cast<long double>(leaves) * (n + 2.0L * kk) >= build;
  if (!cheap && !repaid) return false;
  MemoryCeiling const ceiling = memory_ceiling();
  // The table may take at most a quarter of the known memory ceiling; an unknown ceiling refuses
  // nothing.
  return ceiling.bytes <= 0.0L || site_potential_table_bytes(layout, basis_count, table_sites) <= ceiling.bytes / 4.0L;
}

SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, SupercellLayout const& layout,
                                              std::vector<std::uint64_t> sites, StructureModel const& reference) {
  CancelPoll idle;
  return build_site_potential_table(cache, layout, std::move(sites), reference, idle);
}

SitePotentialTable build_site_potential_table(SwapEnergyCache const& cache, SupercellLayout const& layout,
                                              std::vector<std::uint64_t> sites, StructureModel const& reference,
                                              CancelPoll& poll) {
  require_cache_tables(cache);
  std::size_t const n = cache.site_count;
  if (!supercell_layout_fits(layout, n)) {
    fail("build_site_potential_table: the layout's cells and atoms do not make the cache's ", n, " sites");
  }
  if (reference.sites.size() != n) {
    fail("build_site_potential_table: the reference has ", reference.sites.size(), " sites, the cache ", n);
  }
  SitePotentialTable table;
  table.layout = layout;
  table.sites = std::move(sites);
  // The places come first because the pair energies need the basis atoms and the reference
  // potentials need slot_of_site.
  std::vector<std::size_t> const basis_atoms = place_table_sites(table, n);
  fill_pair_energies(table, cache, basis_atoms, poll);
  std::size_t const p = table.sites.size();
  std::size_t const cells = cell_count(layout);
  table.diagonal.resize(p);
  for (std::size_t e = 0; e < p; ++e) {
    std::size_t const atom = table.places[e].atom;
    // Offset index 0 is the same cell, so this is A[e][e], which scales δ_e² in the total.
    table.diagonal[e] = table.pair_energies[(atom * table.basis_count + atom) * cells] + cache.self_coefficient;
  }
  fill_reference(table, cache, reference, poll);
  table.deltas.assign(p, 0.0L);
  // A newly built table has no differing sites; it must be loaded with a structure before it
  // prices anything.
  table.position.assign(p, p);
  table.differing.reserve(p);
  return table;
}

void load_site_potentials(SitePotentialTable& table, StructureModel const& structure) {
  std::size_t const p = table.sites.size();
  if (structure.sites.size() != table.slot_of_site.size() || table.deltas.size() != p ||
      table.reference_charges.size() != p) {
    fail("load_site_potentials: the table was not built for this structure's ", structure.sites.size(), " sites");
  }
  table.differing.clear();
  // Every slot is first marked absent with a zero delta, so that set_delta adds exactly the slots
  // that differ.
  table.position.assign(p, p);
  for (std::size_t e = 0; e < p; ++e) {
    table.deltas[e] = 0.0L;
    set_delta(table, e, reference_delta(table, e, structure.sites[table.sites[e]].oxidation));
  }
  // The total is summed afresh here, which also restarts the resum count.
  table.total = summed_total(table);
  table.priced_since_summed = 0;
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
  Site const* sites = structure.sites.data();
  bool changed = false;
  for (std::uint64_t site : touched) {
    std::size_t const e = site < n ? table.slot_of_site[site] : p;
    // A site outside the structure, or one without a table slot, cannot be priced incrementally
    // and is refused.
    if (e == p) fail("price_site_potential_change: site ", site, " is not a table site");
    long double const before = table.deltas[e];
    long double const after = reference_delta(table, e, sites[site].oxidation);
    // An unchanged delta is skipped; the == test also treats 0.0 and -0.0 as the same.
    if (same_finite_bits(after, before) || after == before) continue;
    // The coupling is taken before set_delta, so a site touched earlier in this call is already
    // counted at its new delta. This makes sequential updates exact.
    long double const coupling = coupling_to_differing(table, e);
    long double const change =
        (after - before) * ((table.reference_potentials[e] + coupling) * 2.0L + (before + after) * table.diagonal[e]);
    table.total = table.total + change;
    set_delta(table, e, after);
    changed = true;
  }
  // The cache's counters are raised once per leaf, and only when some charge changed.
  if (changed) {
    count_up(cache.stats.diff_evaluations);
    count_up(cache.stats.real_incremental_updates);
    count_up(cache.stats.point_incremental_updates);
    count_up(cache.stats.recip_incremental_updates);
  }
  table.priced_since_summed += 1;
  // Periodic full resums keep the running total's rounding from growing without bound.
  if (table.priced_since_summed >= kSitePotentialResumPeriod) {
    table.total = summed_total(table);
    table.priced_since_summed = 0;
  }
  return table.total;
}

void store_site_potentials(SitePotentialTable& table, SwapEnergyCache& cache, StructureModel const& structure) {
  // Every leaf was counted when it was priced.
  SwapCacheStats const counted = cache.stats;
  // The cache is brought up to this structure through its own evaluation, and then its counters
  // are restored so the leaf is not counted twice. The table must be loaded again before the next
  // price.
  evaluate_total_with_incremental_update(cache, structure);
  cache.stats = counted;
  table.loaded = false;
}

}  // namespace zel::solve_steps
