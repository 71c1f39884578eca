/*
 * Tests SwapEnergyCache, which stores Ewald data per structure (a real-space pair matrix,
 * per-k-point weights, cos and sin tables and a self coefficient) and prices totals, swap deltas
 * and multi-site charge updates from it. create_swap_energy_cache builds the tables.
 * evaluate_total_with_cache rebuilds the reciprocal sums only when the structure's charges differ
 * from the cached ones. The delta functions price a change without moving the sums, while
 * commit_swap_state and commit_site_update_state move them to the new charges. Results are checked
 * against full Ewald evaluations or freshly built caches, together with the stats counters, the
 * error messages and their order, and the drift over many commits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "tests/cpp/cache_test_fixtures.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

// Fractional 1/2: Na sits on the face-centred positions, Cl on edge midpoints and the body centre.
constexpr long double h = 0.5L;

// Each atom entry is kind, oxidation, then fractional x, y and z. The same expansion is set on all
// three axes.
ReadyModel rocksalt_ready(long double a, int expansion) {
  ReadyModel ready;
  ready.lattice.a = {a, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, a, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, a};
  ready.atoms = {{"Na", 1, 0, 0, 0}, {"Na", 1, 0, h, h}, {"Na", 1, h, 0, h}, {"Na", 1, h, h, 0},
                 {"Cl", -1, h, 0, 0}, {"Cl", -1, 0, h, 0}, {"Cl", -1, 0, 0, h}, {"Cl", -1, h, h, h}};
  ready.supercell_expansion = {expansion, expansion, expansion};
  return ready;
}

// The 8-site conventional cell, a = 5.64 angstrom.
StructureModel rocksalt_a564_cell() { return structure_from_ready(rocksalt_ready(5.64L, 1)); }

// Relative error. A zero reference yields infinity or NaN, so it suits only nonzero energies.
long double relative(long double x, long double reference) { return fabsl(x - reference) / fabsl(reference); }

// The reference total comes from a new cache for the structure's current charges, so no earlier
// sums or counters can leak in.
long double fresh_total(StructureModel const& structure, int rg) {
  SwapEnergyCache fresh = create_swap_energy_cache(structure, rg, 8.0L);
  return evaluate_total_with_cache(fresh, structure);
}

// A swap moves kind and charge between two sites and leaves positions in place, which is what the
// swap deltas price.
void exchange_sites(StructureModel& structure, unsigned long a, unsigned long b) {
  std::swap(structure.sites[a].kind, structure.sites[b].kind);
  std::swap(structure.sites[a].oxidation, structure.sites[b].oxidation);
}

// The real and reciprocal parts are summed in another association than the
// full evaluation (pair matrix first, weights folded in), so they agree to
// rounding of sums over a few thousand terms; the self part is the same sum.
TEST(SwapEnergyCacheConstruction, RocksaltFactor3MatchesTheFullEvaluation) {
  StructureModel const cell = rocksalt_a564_cell();
  // The table sizes follow the layout: an 8×8 pair matrix, one cos row of 250 k-points per site
  // and one weight per k-point. cached_charges stays empty until the first evaluation.
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  EXPECT_EQ(cache.site_count, 8u);
  EXPECT_EQ(cache.stats.recip_kpoint_terms, 250);
  EXPECT_EQ(cache.stats.real_pair_terms, 2912);
  EXPECT_TRUE(cache.stats.diff_cache_enabled);
  EXPECT_EQ(cache.pair_matrix.size(), 64u);
  EXPECT_EQ(cache.cos_table.size(), 8u * 250u);
  EXPECT_EQ(cache.kpoint_weights.size(), 250u);
  EXPECT_TRUE(cache.cached_charges.empty());

  EwaldEnergyResult const full = evaluate_ready_energy(rocksalt_ready(5.64L, 1), 3, 8.0L);
  long double const total = evaluate_total_with_cache(cache, cell);
  EXPECT_EQ(cache.point_energy, full.point);
  EXPECT_LT(relative(cache.real_energy, full.real), 1e-13L);
  EXPECT_LT(relative(cache.recip_energy, full.recip), 1e-13L);
  EXPECT_LT(relative(total, full.total), 1e-13L);
}

TEST(SwapEnergyCacheConstruction, CanonicalSupercellMatchesTheFullEvaluation) {
  ReadyModel const ready = rocksalt_ready(5.64L, 2);
  StructureModel const supercell = materialize_canonical_structure(ready);
  SwapEnergyCache cache = create_swap_energy_cache(supercell, 2, 8.0L);
  EwaldEnergyWithCounts const full = evaluate_ready_energy_with_counts(ready, 2, 8.0L);
  long double const total = evaluate_total_with_cache(cache, supercell);
  // The 64-site supercell must admit exactly the reciprocal vectors and real-space terms the full
  // evaluation counts, not merely give a close energy.
  EXPECT_EQ(static_cast<std::uint64_t>(cache.stats.recip_kpoint_terms), full.reciprocal_vectors);
  EXPECT_EQ(static_cast<std::uint64_t>(cache.stats.real_pair_terms), full.real_terms);
  EXPECT_EQ(cache.point_energy, full.result.point);
  EXPECT_LT(relative(total, full.result.total), 1e-13L);
}

// Exchanging b and c (and the y and z coordinates) describes the same crystal
// with a negative triple product; the weights use |V|.
TEST(SwapEnergyCacheConstruction, LeftHandedCellGivesTheRightHandedEnergy) {
  StructureModel const right = rocksalt_a564_cell();
  StructureModel left = right;
  std::swap(left.lattice.b, left.lattice.c);
  for (Site& site : left.sites) {
    std::swap(site.y, site.z);
  }
  SwapEnergyCache right_cache = create_swap_energy_cache(right, 3, 8.0L);
  SwapEnergyCache left_cache = create_swap_energy_cache(left, 3, 8.0L);
  long double const right_total = evaluate_total_with_cache(right_cache, right);
  long double const left_total = evaluate_total_with_cache(left_cache, left);
  // A positive reciprocal part equal to the right-handed one shows the sign of the triple product
  // has no effect.
  EXPECT_GT(left_cache.recip_energy, 0.0L);
  EXPECT_LT(relative(left_cache.recip_energy, right_cache.recip_energy), 1e-13L);
  EXPECT_LT(relative(left_total, right_total), 1e-13L);
}

TEST(SwapEnergyCacheConstruction, StructureWithoutSitesHasNoTermsAndZeroEnergies) {
  StructureModel empty = rocksalt_a564_cell();
  empty.sites.clear();
  SwapEnergyCache cache = create_swap_energy_cache(empty, 3, 8.0L);
  EXPECT_EQ(cache.stats.recip_kpoint_terms, 0);
  EXPECT_EQ(cache.stats.real_pair_terms, 0);
  EXPECT_EQ(evaluate_total_with_cache(cache, empty), 0.0L);
  EXPECT_EQ(evaluate_total_with_incremental_update(cache, empty), 0.0L);
}

// Both orders of every pair count: a far cut-off-free origin cell has n(n - 1) terms.
// Every factor prices the periodic cell, 0 and below like 1: the same terms,
// the same bits.
TEST(SwapEnergyCacheConstruction, EveryFactorBuildsThePeriodicCache) {
  StructureModel const cell = rocksalt_a564_cell();
  SwapEnergyCache const converged = create_swap_energy_cache(cell, 3, 8.0L);
  for (int rg : {-2, 0, 1, 2, 4}) {
    SCOPED_TRACE(rg);
    SwapEnergyCache const cache = create_swap_energy_cache(cell, rg, 8.0L);
    EXPECT_EQ(cache.stats.real_pair_terms, converged.stats.real_pair_terms);
    EXPECT_EQ(cache.stats.recip_kpoint_terms, converged.stats.recip_kpoint_terms);
    // same_bits compares stored representations, so a difference in the last bit fails.
    EXPECT_TRUE(zel::same_bits(cache.pair_matrix, converged.pair_matrix));
    EXPECT_TRUE(zel::same_bits(cache.kpoint_weights, converged.kpoint_weights));
    EXPECT_TRUE(zel::same_bits(cache.cos_table, converged.cos_table));
  }
}

// Every entry is the sum over the admitted image cells, origin first, of the
// direct term erfc(alpha d)/d: the stored bits must be exactly those of the
// direct formula (repeated distances share one libm call).
TEST(SwapEnergyCacheConstruction, PairMatrixEqualsTheDirectTermsBitForBit) {
  StructureModel const cell = rocksalt_a564_cell();
  SwapEnergyCache const cache = create_swap_energy_cache(cell, 1, 8.0L);
  // The splitting is rebuilt from the lattice to get the alpha and rmax the cache used.
  zel::EwaldSplitting const split = zel::compute_ewald_splitting(cell.lattice, 8);
  std::vector<zel::ImageOffset> offsets = zel::find_image_offsets(cell.lattice, split, 1);
  // The factor-1 offsets lack the home cell, so it is put first, giving the origin-first order
  // that bit equality needs.
  offsets.insert(offsets.begin(), zel::ImageOffset{0, 0, 0});
  int terms = 0;
  // The loops cover all 64 ordered pairs. The diagonal gets only image terms, because d = 0 is
  // excluded.
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      Site const& si = cell.sites[i];
      Site const& sj = cell.sites[j];
      zel::Vec3 const ri = zel::fractional_to_cartesian(si.x, si.y, si.z, cell.lattice);
      long double expected = 0.0L;
      for (zel::ImageOffset const& o : offsets) {
        bool const origin = o == zel::ImageOffset{0, 0, 0};
        // The origin converts the site's own coordinates. Other images shift sj by the integer
        // offset before conversion.
        zel::Vec3 const rj =
            origin ? zel::fractional_to_cartesian(sj.x, sj.y, sj.z, cell.lattice)
                   : zel::fractional_to_cartesian(sj.x + static_cast<long double>(o[0]), sj.y + static_cast<long double>(o[1]),
                                                  sj.z + static_cast<long double>(o[2]), cell.lattice);
        long double const dx = rj[0] - ri[0];
        long double const dy = rj[1] - ri[1];
        long double const dz = rj[2] - ri[2];
        // The distance is associated as (dx² + dy²) + dz², and the sum starts from 0; both are
        // part of matching the bits.
        long double const d = sqrtl((dx * dx + dy * dy) + dz * dz);
        // Only distances strictly between 1e-8 and rmax count, and each admitted image adds one to
        // terms.
        if (powl(10.0L, -8.0L) < d && d < split.rmax) {
          expected = expected + erfcl(split.alpha * d) / d;
          ++terms;
        }
      }
      EXPECT_TRUE(zel::same_bits(cache.pair_matrix[i * 8 + j], expected)) << i << " " << j;
    }
  }
  EXPECT_EQ(cache.stats.real_pair_terms, terms);
  EXPECT_GT(terms, 8 * 7);  // more than the origin cell's pairs
}

TEST(SwapEnergyCacheReuse, CountersAndReuseFollowTheChargesTheSumsBelongTo) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  long double const first = evaluate_total_with_cache(cache, cell);
  // The first total finds no cached charges, so the reciprocal state is rebuilt once and each
  // part's evaluation counter reaches 1.
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  EXPECT_EQ(cache.stats.real_cache_evaluations, 1);
  EXPECT_EQ(cache.stats.point_cache_evaluations, 1);
  EXPECT_EQ(cache.stats.recip_cache_evaluations, 1);
  // Unchanged charges reuse the sums. The same bits come back and only the evaluation counters
  // move.
  EXPECT_EQ(evaluate_total_with_cache(cache, cell), first);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  EXPECT_EQ(cache.stats.real_cache_evaluations, 2);
  EXPECT_EQ(cache.stats.recip_cache_evaluations, 2);

  StructureModel changed = cell;
  changed.sites[3].oxidation = 2.0L;
  // One changed oxidation forces a second rebuild, and the result equals a fresh cache bit for
  // bit.
  EXPECT_EQ(evaluate_total_with_cache(cache, changed), fresh_total(changed, 3));
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);

  // A real or self part refreshed for other charges is not handed out later
  // for the charges the cache holds.
  long double const changed_real = cache.real_energy;
  long double const changed_point = cache.point_energy;
  SwapEnergyCache reference = create_swap_energy_cache(cell, 3, 8.0L);
  // Pricing the original charges again must give the reference's values, not the changed_real or
  // changed_point left by the last call.
  EXPECT_EQ(evaluate_real_energy_from_cache(cache, cell), evaluate_real_energy_from_cache(reference, cell));
  EXPECT_EQ(evaluate_point_energy_from_cache(cache, cell), evaluate_point_energy_from_cache(reference, cell));
  EXPECT_EQ(evaluate_real_energy_from_cache(cache, changed), changed_real);
  EXPECT_EQ(evaluate_point_energy_from_cache(cache, changed), changed_point);
  // The sums still belong to changed, so the incremental total uses them without another rebuild.
  EXPECT_EQ(evaluate_total_with_incremental_update(cache, changed), fresh_total(changed, 3));
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);

  // The fallback prices the reciprocal part by a full sum and leaves the sums alone.
  long double full_total = 0.0L;
  long double const recip =
      evaluate_recip_energy_via_fallback(cache, changed, cache.real_energy, cache.point_energy, &full_total);
  EwaldEnergyResult const full = evaluate_ready_energy(ready_view_from_structure(changed, 3), 3, 8.0L);
  EXPECT_EQ(full_total, full.total);
  // The returned part is the full total minus the cached real, then self, parts. The full total
  // itself goes out through the pointer.
  EXPECT_EQ(recip, (full.total - cache.real_energy) - cache.point_energy);
  EXPECT_EQ(cache.stats.full_evaluations, 1);
  EXPECT_EQ(cache.stats.recip_fallback_evaluations, 1);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);
}

TEST(SwapEnergyCacheReuse, PartsSummedForTheRebuiltChargesStayValidUntilACommitMovesThem) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  evaluate_total_with_cache(cache, cell);

  // Real, self, then reciprocal for new charges: all three belong to them, so
  // the incremental total neither falls back nor resums.
  StructureModel changed = cell;
  exchange_sites(changed, 0, 4);
  evaluate_real_energy_from_cache(cache, changed);
  evaluate_point_energy_from_cache(cache, changed);
  evaluate_recip_energy_from_cache(cache, changed);
  // Snapshot of the counters, so the next checks can show the incremental total added no real
  // evaluation and no rebuild.
  SwapCacheStats const before = cache.stats;
  EXPECT_EQ(evaluate_total_with_incremental_update(cache, changed), fresh_total(changed, 3));
  EXPECT_EQ(cache.stats.real_cache_evaluations, before.real_cache_evaluations);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, before.recip_state_rebuilds);

  // After a commit the sums follow the committed charges: a rebuild for the
  // charges they were once summed for must not take them back.
  commit_swap_state(cache, changed, 0, 4);
  evaluate_recip_energy_from_cache(cache, changed);
  EXPECT_EQ(evaluate_total_with_incremental_update(cache, changed), fresh_total(changed, 3));
}

TEST(SwapEnergyCacheReuse, RealPartAloneAndNanChargesNeverReuseStaleSums) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  // Real-only evaluations never touch the reciprocal state: two calls count two evaluations and no
  // rebuild.
  long double const real = evaluate_real_energy_from_cache(cache, cell);
  EXPECT_EQ(evaluate_real_energy_from_cache(cache, cell), real);
  EXPECT_EQ(cache.stats.real_cache_evaluations, 2);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 0);

  // A NaN compares unequal even to itself, so the cached charges can never match and each total
  // rebuilds.
  cell.sites[0].oxidation = std::numeric_limits<long double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(evaluate_total_with_cache(cache, cell)));
  EXPECT_TRUE(std::isnan(evaluate_total_with_cache(cache, cell)));
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);
  // Restoring 1.0 differs from the stored NaN, which forces a third rebuild that must reproduce a
  // fresh total exactly.
  cell.sites[0].oxidation = 1.0L;
  EXPECT_EQ(evaluate_total_with_cache(cache, cell), fresh_total(cell, 3));
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 3);
}

TEST(SwapEnergyCacheReuse, IncrementalTotalFallsBackOnAFreshCacheThenUpdates) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  // A fresh cache has no sums to update from, so the first incremental total is priced in full:
  // one rebuild, one real evaluation, no diff.
  long double const first = evaluate_total_with_incremental_update(cache, cell);
  EXPECT_EQ(first, fresh_total(cell, 3));
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  EXPECT_EQ(cache.stats.real_cache_evaluations, 1);
  EXPECT_EQ(cache.stats.diff_evaluations, 0);

  SwapCacheStats const before = cache.stats;
  // The charges are the same again, so neither a diff nor an update is counted.
  EXPECT_EQ(evaluate_total_with_incremental_update(cache, cell), first);
  EXPECT_EQ(cache.stats.diff_evaluations, before.diff_evaluations);
  EXPECT_EQ(cache.stats.real_incremental_updates, before.real_incremental_updates);

  exchange_sites(cell, 0, 4);
  // Swapping an Na with a Cl is priced as a difference: one diff, one update per part, and still
  // the single rebuild.
  long double const swapped = evaluate_total_with_incremental_update(cache, cell);
  EXPECT_NEAR(static_cast<double>(swapped), static_cast<double>(fresh_total(cell, 3)), 1e-10);
  EXPECT_EQ(cache.stats.diff_evaluations, 1);
  EXPECT_EQ(cache.stats.real_incremental_updates, 1);
  EXPECT_EQ(cache.stats.point_incremental_updates, 1);
  EXPECT_EQ(cache.stats.recip_incremental_updates, 1);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
}

TEST(SwapEnergyCacheReuse, EqualChargesSwapToZeroAndCommitNothing) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  long double const total = evaluate_total_with_cache(cache, cell);
  struct Case {
    unsigned long a, b;
  } const cases[] = {{0, 1}, {2, 2}, {0, 8}, {8, 9}};
  for (Case const& c : cases) {
    SwapCacheStats const before = cache.stats;
    EXPECT_EQ(evaluate_swap_real_delta_from_cache(cache, cell, c.a, c.b), 0.0L);
    EXPECT_EQ(evaluate_swap_point_delta_from_cache(cache, cell, c.a, c.b), 0.0L);
    EXPECT_EQ(evaluate_swap_recip_delta_from_cache(cache, cell, c.a, c.b), 0.0L);
    // The three delta calls together add 2 to diff_evaluations, even when they price 0.
    EXPECT_EQ(cache.stats.diff_evaluations, before.diff_evaluations + 2);
    // Committing such a pair updates neither the real nor the reciprocal sums.
    commit_swap_state(cache, cell, c.a, c.b);
    EXPECT_EQ(cache.stats.real_incremental_updates, before.real_incremental_updates);
    EXPECT_EQ(cache.stats.recip_incremental_updates, before.recip_incremental_updates);
  }
  // Bits equal to the starting total show that no commit moved anything.
  EXPECT_EQ(evaluate_total_with_cache(cache, cell), total);
}

// Rock salt with one F and one N on O sites: exchanges of
// sites related by the cell's symmetry change the computed energy by rounding
// alone; the bound must sit above all of them and far below every real change.
TEST(SwapEnergyCacheReuse, RoundingBoundSeparatesNoiseFromRealChanges) {
  StructureModel const structure = materialize_canonical_structure(window_test::rock_salt_model({2, 2, 2}, 0));
  SwapEnergyCache cache = create_swap_energy_cache(structure, 1, 8.0L);
  evaluate_total_with_cache(cache, structure);
  int noise = 0;
  int real = 0;
  for (unsigned long a = 0; a < structure.sites.size(); ++a) {
    for (unsigned long b = a + 1; b < structure.sites.size(); ++b) {
      // Only pairs of different charge are tried; equal charges price 0 and have no bound.
      if (structure.sites[a].oxidation == structure.sites[b].oxidation) continue;
      SCOPED_TRACE(testing::Message() << a << " " << b);
      long double const d = (evaluate_swap_real_delta_from_cache(cache, structure, a, b) +
                             evaluate_swap_point_delta_from_cache(cache, structure, a, b)) +
                            evaluate_swap_recip_delta_from_cache(cache, structure, a, b);
      long double const bound = swap_delta_rounding_bound(cache, structure, a, b);
      ASSERT_GT(bound, 0.0L);
      EXPECT_LT(bound, 1e-12L);
      // Deltas under 1e-9 count as symmetry noise and must sit a hundredfold under the bound. All
      // other deltas must exceed it a millionfold.
      if (fabsl(d) < 1e-9L) {
        ++noise;
        EXPECT_LT(fabsl(d) * 100.0L, bound);
      } else {
        ++real;
        EXPECT_GT(fabsl(d), 1e6L * bound);
      }
    }
  }
  // Both groups must occur for the split to be tested.
  EXPECT_GT(noise, 0);
  EXPECT_GT(real, 10);
  // Pairs whose delta is exactly 0 have no rounding to bound.
  EXPECT_EQ(swap_delta_rounding_bound(cache, structure, 0, 1), 0.0L);
  // A site paired with itself, or an index equal to the site count, also gives 0.
  EXPECT_EQ(swap_delta_rounding_bound(cache, structure, 0, 0), 0.0L);
  EXPECT_EQ(swap_delta_rounding_bound(cache, structure, 0, structure.sites.size()), 0.0L);
}

TEST(SwapEnergyCacheReuse, CountersStopAtTheLargestSignedValue) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  // Four counters start at INT_MAX. After a total, a swap delta and a commit, each must stay there
  // instead of wrapping negative.
  cache.stats.diff_evaluations = INT_MAX;
  cache.stats.real_cache_evaluations = INT_MAX;
  cache.stats.recip_state_rebuilds = INT_MAX;
  cache.stats.real_incremental_updates = INT_MAX;
  evaluate_total_with_cache(cache, cell);
  evaluate_swap_real_delta_from_cache(cache, cell, 0, 4);
  commit_swap_state(cache, cell, 0, 4);
  EXPECT_EQ(cache.stats.diff_evaluations, INT_MAX);
  EXPECT_EQ(cache.stats.real_cache_evaluations, INT_MAX);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, INT_MAX);
  EXPECT_EQ(cache.stats.real_incremental_updates, INT_MAX);
  // A counter not preset counts normally, so the commit's reciprocal update reaches 1.
  EXPECT_EQ(cache.stats.recip_incremental_updates, 1);
}

TEST(SwapEnergyCacheErrors, MessagesAndTheirPrecedence) {
  StructureModel const cell = rocksalt_a564_cell();
  StructureModel shorter = cell;
  shorter.sites.pop_back();
  std::string const count_error = "structure atom count does not match SwapEnergyCache atom count";
  std::string const length_error = "changed_indices and new_oxidations must have the same length";
  std::string const range_error = "changed site index is out of range";
  std::string const unique_error = "changed site indices must be unique";
  std::string const kinds_error = "new_kinds must be empty or have the same length as changed_indices";
  using Call = std::function<void(SwapEnergyCache&)>;
  // The builders capture by value, so each Call owns its inputs. The commit lambda is mutable
  // because commit_site_update_state writes into its structure copy.
  auto delta = [](StructureModel const& s, std::vector<unsigned long> i, std::vector<long double> q) -> Call {
    return [=](SwapEnergyCache& c) { evaluate_site_update_delta_from_cache(c, s, i, q); };
  };
  auto commit = [](StructureModel s, std::vector<unsigned long> i, std::vector<std::string> k,
                   std::vector<long double> q) -> Call {
    return [=](SwapEnergyCache& c) mutable { commit_site_update_state(c, s, i, k, q); };
  };
  struct Case {
    char const* name;
    Call call;
    std::string message;
  } const cases[] = {
      {"real", [&](SwapEnergyCache& c) { evaluate_real_energy_from_cache(c, shorter); }, count_error},
      {"point", [&](SwapEnergyCache& c) { evaluate_point_energy_from_cache(c, shorter); }, count_error},
      {"recip", [&](SwapEnergyCache& c) { evaluate_recip_energy_from_cache(c, shorter); }, count_error},
      {"total", [&](SwapEnergyCache& c) { evaluate_total_with_cache(c, shorter); }, count_error},
      {"incremental", [&](SwapEnergyCache& c) { evaluate_total_with_incremental_update(c, shorter); }, count_error},
      {"fallback", [&](SwapEnergyCache& c) { evaluate_recip_energy_via_fallback(c, shorter, 0, 0, nullptr); },
       count_error},
      {"swap real", [&](SwapEnergyCache& c) { evaluate_swap_real_delta_from_cache(c, shorter, 0, 4); }, count_error},
      {"swap recip", [&](SwapEnergyCache& c) { evaluate_swap_recip_delta_from_cache(c, shorter, 0, 4); },
       count_error},
      {"swap point", [&](SwapEnergyCache& c) { evaluate_swap_point_delta_from_cache(c, shorter, 0, 4); },
       count_error},
      {"swap commit", [&](SwapEnergyCache& c) { commit_swap_state(c, shorter, 0, 4); }, count_error},
      {"update count", delta(shorter, {0}, {2}), count_error},
      {"length before count", delta(shorter, {0, 1}, {2}), length_error},
      {"length", delta(cell, {0, 1}, {2}), length_error},
      {"range", delta(cell, {8}, {2}), range_error},
      {"range before unique", delta(cell, {8, 8}, {2, 2}), range_error},
      {"unique", delta(cell, {3, 3}, {2, 2}), unique_error},
      {"unique before range", delta(cell, {1, 1, 8}, {2, 2, 2}), unique_error},
      {"commit kinds first", commit(shorter, {0, 1}, {"K"}, {2}), kinds_error},
      {"commit length", commit(cell, {0, 1}, {"K", "K"}, {2}), length_error},
      {"commit count", commit(shorter, {0}, {}, {2}), count_error},
      {"commit unique", commit(cell, {2, 2}, {}, {2, 2}), unique_error},
  };
  // The case names give the check order. For a delta, lengths come before the site count. Indices
  // are scanned in order with range, then uniqueness, so {8,8} fails on range and {1,1,8} on the
  // repeated 1. For a commit, the kinds length comes first.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh evaluated cache per case keeps a failing call from inheriting state from the
    // previous case.
    SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
    evaluate_total_with_cache(cache, cell);
    long double const total = (cache.real_energy + cache.point_energy) + cache.recip_energy;
    SwapCacheStats const before = cache.stats;
    try {
      c.call(cache);
      ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // A failed call must leave the counters and the three cached parts untouched.
    EXPECT_EQ(cache.stats.real_incremental_updates, before.real_incremental_updates);
    EXPECT_EQ(cache.stats.recip_state_rebuilds, before.recip_state_rebuilds);
    EXPECT_EQ((cache.real_energy + cache.point_energy) + cache.recip_energy, total);
  }
}

TEST(SwapEnergyCacheErrors, SwapIndicesBeyondTheStructurePriceZeroWithoutError) {
  StructureModel const cell = rocksalt_a564_cell();
  StructureModel shorter = cell;
  // Six sites against a cache of 8, so indices 6 and 7 exist in the cache but not in the
  // structure.
  shorter.sites.resize(6);
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  // An index at or past the structure's size prices 0 without the count error. The 7-site cases
  // with indices 0 and 4 do reach that error.
  EXPECT_EQ(evaluate_swap_real_delta_from_cache(cache, shorter, 0, 7), 0.0L);
  EXPECT_EQ(evaluate_swap_recip_delta_from_cache(cache, shorter, 6, 1), 0.0L);
  EXPECT_EQ(evaluate_swap_point_delta_from_cache(cache, shorter, 0, 7), 0.0L);
  commit_swap_state(cache, shorter, 0, 7);
  // The three delta calls count 2 diffs, and the commit rebuilds nothing.
  EXPECT_EQ(cache.stats.diff_evaluations, 2);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 0);
}

TEST(SwapEnergyCacheUpdates, SameChargesCommitOnlyKindsAndCoreListsTheChanges) {
  StructureModel cell = rocksalt_a564_cell();
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  long double const total = evaluate_total_with_cache(cache, cell);
  // Sites 0 and 5 already hold 1 and -1, so no charge changes and the delta is 0.
  EXPECT_EQ(evaluate_site_update_delta_from_cache(cache, cell, {0, 5}, {1.0L, -1.0L}), 0.0L);
  // The commit writes the kinds into the structure but, with no charge changed, updates no sums.
  commit_site_update_state(cache, cell, {0, 5}, {"K", "F"}, {1.0L, -1.0L});
  EXPECT_EQ(cell.sites[0].kind, "K");
  EXPECT_EQ(cell.sites[5].kind, "F");
  EXPECT_EQ(cache.stats.real_incremental_updates, 0);
  EXPECT_EQ(evaluate_total_with_cache(cache, cell), total);

  // Site 5 goes from -1 to -2 (delta -1) and site 2 from 1 to 3 (delta 2). Site 0 stays at 1 and
  // is dropped, and the list keeps the input order.
  SiteUpdateDelta const d = evaluate_site_update_delta_core(cache, cell, {5, 0, 2}, {-2.0L, 1.0L, 3.0L}, false);
  EXPECT_EQ(d.changed_indices, (std::vector<std::uint64_t>{5, 2}));
  EXPECT_EQ(d.charge_deltas, (std::vector<long double>{-1.0L, 2.0L}));
  EXPECT_EQ(d.structure_factor_cos_deltas.size(), 250u);
  // Each sin delta starts at 0 and adds the charge delta times the site's entry, in changed order.
  // Tables are site-major, 250 entries per site.
  EXPECT_EQ(d.structure_factor_sin_deltas[7],
            (0.0L + -1.0L * cache.sin_table[5 * 250 + 7]) + 2.0L * cache.sin_table[2 * 250 + 7]);
  // The self delta is Σ(new² − old²) = (4 − 1) + (9 − 1) = 11, times self_coefficient.
  EXPECT_EQ(d.point_delta, (4.0L - 1.0L + 9.0L - 1.0L) * cache.self_coefficient);
  EXPECT_EQ(cache.stats.diff_evaluations, 1);
}

// 0.1, -0.1, 2.1 square-sum to different bits in different orders: the self
// energy of the rearranged vector summed afresh differs in its last bits, yet a
// rearrangement must keep the cached self energy; a real change recomputes it.
TEST(SwapEnergyCacheUpdates, SelfEnergyKeptForRearrangementsAndRecomputedOtherwise) {
  StructureModel cell = rocksalt_a564_cell();
  cell.sites[0].oxidation = 0.1L;
  cell.sites[1].oxidation = -0.1L;
  cell.sites[2].oxidation = 2.1L;
  SwapEnergyCache cache = create_swap_energy_cache(cell, 3, 8.0L);
  evaluate_total_with_cache(cache, cell);
  long double const point = cache.point_energy;

  StructureModel rearranged = cell;
  rearranged.sites[0].oxidation = -0.1L;
  rearranged.sites[1].oxidation = 2.1L;
  rearranged.sites[2].oxidation = 0.1L;
  SwapEnergyCache fresh = create_swap_energy_cache(rearranged, 3, 8.0L);
  // Guard: the bit difference is real for these values; without it the next check would prove
  // nothing.
  ASSERT_NE(evaluate_point_energy_from_cache(fresh, rearranged), point);
  long double const total = evaluate_total_with_incremental_update(cache, rearranged);
  // The incremental path treats a rearrangement as one and keeps the cached self energy bit for
  // bit.
  EXPECT_EQ(cache.point_energy, point);
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(fresh_total(rearranged, 3)), 1e-12);

  StructureModel changed = rearranged;
  // Site 5 goes from -1 to -2, which changes the set of charges, so the self energy must be
  // recomputed to a fresh cache's bits.
  changed.sites[5].oxidation = -2.0L;
  evaluate_total_with_incremental_update(cache, changed);
  SwapEnergyCache changed_fresh = create_swap_energy_cache(changed, 3, 8.0L);
  EXPECT_EQ(cache.point_energy, evaluate_point_energy_from_cache(changed_fresh, changed));
}

// A 64-site rock-salt supercell with mixed charges (including values whose
// squares do not sum exactly). Energies are O(100 eV); rounding of the
// incremental sums stays near 1e-15 eV per step, so 1e-10 eV flags any wrong
// term while tolerating the different association of fresh caches.
class SwapEnergyCacheProperty : public ::testing::Test {
 protected:
  // The factor shared by every cache in these property tests.
  static constexpr int rg = 2;
  void SetUp() override {
    structure = materialize_canonical_structure(rocksalt_ready(5.64L, 2));
    std::uniform_int_distribution<int> pick(0, 4);
    long double const cations[] = {1.0L, 2.0L, 0.0L, 1.5L, 0.3L};
    long double const anions[] = {-1.0L, -2.0L, -1.0L, -0.7L, -1.5L};
    for (Site& site : structure.sites) {
      // Na sites draw a cation value and all other sites an anion value, each at random.
      site.oxidation = site.kind == "Na" ? cations[pick(rng)] : anions[pick(rng)];
    }
  }
  // A uniform index over all sites; repeated draws may return the same site.
  unsigned long site() { return std::uniform_int_distribution<unsigned long>(0, structure.sites.size() - 1)(rng); }
  // A fixed seed, so every run draws the same sites and charges.
  std::mt19937 rng{20240607u};
  StructureModel structure;
};

TEST_F(SwapEnergyCacheProperty, SwapAndSiteUpdateDeltasMatchFreshCaches) {
  SwapEnergyCache cache = create_swap_energy_cache(structure, rg, 8.0L);
  long double const before = evaluate_total_with_cache(cache, structure);
  // Deltas are priced but never committed, so before stays the total of the unchanged structure in
  // every trial.
  for (int trial = 0; trial < 40; ++trial) {
    unsigned long const a = site();
    // b may equal a; such a trial expects a zero delta.
    unsigned long const b = site();
    long double const delta = evaluate_swap_real_delta_from_cache(cache, structure, a, b) +
                              evaluate_swap_point_delta_from_cache(cache, structure, a, b) +
                              evaluate_swap_recip_delta_from_cache(cache, structure, a, b);
    StructureModel swapped = structure;
    exchange_sites(swapped, a, b);
    EXPECT_NEAR(static_cast<double>(before + delta), static_cast<double>(fresh_total(swapped, rg)), 1e-10);

    std::vector<unsigned long> indices;
    std::vector<long double> charges;
    // Each trial picks 1 to 10 distinct sites, cycling with the trial number, and draws each a
    // charge in [-2.5, 2.5).
    int const m = 1 + trial % 10;
    while (static_cast<int>(indices.size()) < m) {
      unsigned long const s = site();
      if (std::find(indices.begin(), indices.end(), s) == indices.end()) {
        indices.push_back(s);
        charges.push_back(std::uniform_real_distribution<long double>(-2.5L, 2.5L)(rng));
      }
    }
    long double const update = evaluate_site_update_delta_from_cache(cache, structure, indices, charges);
    StructureModel updated = structure;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      updated.sites[indices[i]].oxidation = charges[i];
    }
    EXPECT_NEAR(static_cast<double>(before + update), static_cast<double>(fresh_total(updated, rg)), 1e-10);
  }
  // All pricing relies on the one rebuild from the initial total. 120 diffs is three per trial
  // over 40 trials.
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  EXPECT_EQ(cache.stats.diff_evaluations, 120);
}

// The swap loop's pricing of a cache in sync with its structure: one pair or
// two sharing a site, the bits and counters of the three public deltas.
TEST_F(SwapEnergyCacheProperty, PairsPricedInSyncMatchThePublicDeltas) {
  // Three copies of one evaluated cache, so each pricing path's counters can be compared
  // afterwards.
  SwapEnergyCache twos = create_swap_energy_cache(structure, rg, 8.0L);
  evaluate_total_with_cache(twos, structure);
  ASSERT_TRUE(swap_cache_in_sync(twos, structure));
  SwapEnergyCache ones = twos;
  SwapEnergyCache pub = twos;
  for (int trial = 0; trial < 60; ++trial) {
    unsigned long const a = site();
    unsigned long const b0 = trial % 7 == 0 ? a : site();  // a pair with itself prices 0
    unsigned long const b1 = site();
    long double two[2];
    // Prices (a,b0) and (a,b1) in one call. Each result must match the one-pair call and the
    // public three-part sum bit for bit.
    evaluate_swap_deltas_in_sync(twos, a, b0, b1, two);
    for (int t = 0; t < 2; ++t) {
      unsigned long const b = t == 0 ? b0 : b1;
      long double const one = evaluate_swap_delta_in_sync(ones, a, b);
      long double const public_delta = (evaluate_swap_real_delta_from_cache(pub, structure, a, b) +
                                        evaluate_swap_point_delta_from_cache(pub, structure, a, b)) +
                                       evaluate_swap_recip_delta_from_cache(pub, structure, a, b);
      EXPECT_TRUE(same_bits(one, public_delta)) << a << "-" << b;
      EXPECT_TRUE(same_bits(two[t], public_delta)) << a << "-" << b;
    }
  }
  // The in-sync paths must bump the same counters as the public deltas.
  cache_test::expect_same_counters(twos.stats, pub.stats);
  cache_test::expect_same_counters(ones.stats, pub.stats);
  // Charges moved behind the cache's back: no longer in sync.
  StructureModel moved = structure;
  // Changing a charge without the cache makes swap_cache_in_sync report false.
  moved.sites[0].oxidation += 1.0L;
  EXPECT_FALSE(swap_cache_in_sync(twos, moved));
}

TEST_F(SwapEnergyCacheProperty, ThousandCommitsDriftLessThanOneNanoElectronvolt) {
  SwapEnergyCache cache = create_swap_energy_cache(structure, rg, 8.0L);
  long double tracked = evaluate_total_with_cache(cache, structure);
  for (int step = 0; step < 1000; ++step) {
    // Two steps in three are swaps; the third is a single-site charge update.
    if (step % 3 != 2) {
      unsigned long const a = site();
      unsigned long const b = site();
      // The point delta is left out because exchanging two charges keeps the sum of squares the
      // self term depends on.
      tracked += evaluate_swap_real_delta_from_cache(cache, structure, a, b) +
                 evaluate_swap_recip_delta_from_cache(cache, structure, a, b);
      // The cache is committed while structure still holds the old charges, and only then are the
      // sites exchanged.
      commit_swap_state(cache, structure, a, b);
      exchange_sites(structure, a, b);
    } else {
      unsigned long const a = site();
      long double const q = std::uniform_real_distribution<long double>(-2.0L, 2.0L)(rng);
      tracked += evaluate_site_update_delta_from_cache(cache, structure, {a}, {q});
      // commit_site_update_state writes kind X and charge q into structure itself, so no separate
      // assignment follows.
      commit_site_update_state(cache, structure, {a}, {"X"}, {q});
    }
    // Every 100 steps the cached total must match the running sum within 1e-10.
    if (step % 100 == 0) {
      EXPECT_NEAR(static_cast<double>(evaluate_total_with_cache(cache, structure)), static_cast<double>(tracked),
                  1e-10);
    }
  }
  // The commits keep the sums in step with structure, so neither the checks nor the final total
  // rebuild.
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  long double const committed = evaluate_total_with_cache(cache, structure);
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
  // After 1000 commits, both the cached total and the tracked sum stay within 1e-9 of a fresh
  // cache.
  EXPECT_LT(fabsl(committed - fresh_total(structure, rg)), 1e-9L);
  EXPECT_LT(fabsl(tracked - committed), 1e-9L);
}

TEST_F(SwapEnergyCacheProperty, IncrementalTotalsOfArbitraryChargeVectorsMatchFreshCaches) {
  SwapEnergyCache cache = create_swap_energy_cache(structure, rg, 8.0L);
  // The first incremental call prices in full and records the cached charges.
  evaluate_total_with_incremental_update(cache, structure);
  for (int trial = 0; trial < 60; ++trial) {
    StructureModel next = structure;
    // Even trials permute existing charges among 2 to 14 chosen sites; odd trials assign new
    // charges in [-2, 2).
    bool const rearrange = trial % 2 == 0;
    int const m = 2 + trial % 13;
    std::vector<unsigned long> chosen;
    while (static_cast<int>(chosen.size()) < m) {
      unsigned long const s = site();
      if (std::find(chosen.begin(), chosen.end(), s) == chosen.end()) chosen.push_back(s);
    }
    if (rearrange) {
      std::vector<long double> charges;
      for (unsigned long s : chosen) charges.push_back(next.sites[s].oxidation);
      // A shuffle may leave the charges in place, which the checks below still accept.
      std::shuffle(charges.begin(), charges.end(), rng);
      for (std::size_t i = 0; i < chosen.size(); ++i) next.sites[chosen[i]].oxidation = charges[i];
    } else {
      for (unsigned long s : chosen) next.sites[s].oxidation = std::uniform_real_distribution<long double>(-2, 2)(rng);
    }
    long double const point_before = cache.point_energy;
    long double const incremental = evaluate_total_with_incremental_update(cache, next);
    SwapEnergyCache fresh = create_swap_energy_cache(next, rg, 8.0L);
    long double const reference = evaluate_total_with_cache(fresh, next);
    EXPECT_NEAR(static_cast<double>(incremental), static_cast<double>(reference), 1e-10) << trial;
    // A rearrangement must keep the self energy's bits, while new charges must give exactly the
    // fresh cache's value.
    if (rearrange) {
      EXPECT_EQ(cache.point_energy, point_before) << trial;
    } else {
      EXPECT_EQ(cache.point_energy, fresh.point_energy) << trial;
    }
    // The recorded charges must equal those a fresh cache records after one total.
    EXPECT_EQ(cache.cached_charges, fresh.cached_charges);
    // The next trial starts from the charges the cache now holds.
    structure = next;
  }
  // Sixty incremental totals, none rebuilding beyond the first.
  EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
}

}  // namespace
}  // namespace zel::solve_steps
