#include "core/model/site_potential_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "tests/cpp/cache_test_fixtures.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_steps {
namespace {

// The table and a structure-factor update are the same quadratic form in two
// associations of 80-bit sums (epsilon 5e-20), a fresh Ewald sum the same
// energy summed a third way; over hundreds of updates of O(10 eV) terms on
// totals of O(100 eV) they part by far less than the 1e-12 relative the
// pricing promises, so any wrong or missing term shows.
constexpr long double kRelative = 1e-12L;

using cache_test::expect_same_counters;

SupercellLayout layout_of(ReadyModel const& ready) {
  SupercellLayout layout;
  for (std::size_t d = 0; d < 3; ++d) layout.cells[d] = static_cast<std::size_t>(ready.supercell_expansion[d]);
  layout.atoms_per_cell = ready.atoms.size();
  return layout;
}

bool close(long double a, long double b) { return fabsl(a - b) <= kRelative * fabsl(b); }

// Twin caches follow the same random changes of the table sites, one priced
// through the table and one through the structure factors: neutral
// rearrangements, charge transfers between two sites, and touched sites
// whose charge stays (listed twice, or rewritten with the same value); the
// reference is not the starting structure, so the walk starts away from it.
TEST(SitePotentialTable, RandomChangesPriceAsTheStructureFactorUpdate) {
  ReadyModel ready = window_test::twelve_site_model();
  ready.supercell_expansion = {2, 2, 1};
  StructureModel structure = materialize_canonical_structure(ready);
  std::size_t const n = structure.sites.size();
  SwapEnergyCache factors = create_swap_energy_cache(structure, 1, 8.0L);
  evaluate_total_with_incremental_update(factors, structure);
  SwapEnergyCache priced = factors;

  std::vector<std::uint64_t> sites;  // two thirds of the sites; the rest never change
  for (std::uint64_t s = 0; s < n; ++s) {
    if (s % 3 != 2) sites.push_back(s);
  }
  StructureModel reference = structure;
  for (std::uint64_t s : sites) reference.sites[s].oxidation = s % 2 == 0 ? 1.0L : -0.5L;
  SitePotentialTable table = build_site_potential_table(priced, layout_of(ready), sites, reference);
  load_site_potentials(table, structure);
  EXPECT_TRUE(close(table.total, (factors.real_energy + factors.point_energy) + factors.recip_energy));

  std::mt19937 rng{20261215u};
  auto pick = [&] { return sites[std::uniform_int_distribution<std::size_t>(0, sites.size() - 1)(rng)]; };
  for (int trial = 0; trial < 300; ++trial) {
    StructureModel next = structure;
    std::vector<std::uint64_t> touched;
    int const m = 1 + trial % 7;
    while (static_cast<int>(touched.size()) < m) {
      std::uint64_t const s = pick();
      if (std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
    }
    switch (trial % 3) {
      case 0: {
        std::vector<long double> charges;
        for (std::uint64_t s : touched) charges.push_back(next.sites[s].oxidation);
        std::shuffle(charges.begin(), charges.end(), rng);
        for (std::size_t i = 0; i < touched.size(); ++i) next.sites[touched[i]].oxidation = charges[i];
        break;
      }
      case 1:
        for (std::size_t i = 0; i + 1 < touched.size(); i += 2) {
          long double const x = std::uniform_real_distribution<long double>(-0.5L, 0.5L)(rng);
          next.sites[touched[i]].oxidation += x;
          next.sites[touched[i + 1]].oxidation -= x;
        }
        break;
      default:
        break;  // nothing changes
    }
    touched.push_back(touched.front());
    long double const by_table = price_site_potential_change(table, priced, next, touched);
    long double const by_factors = evaluate_total_with_incremental_update(factors, next);
    ASSERT_TRUE(close(by_table, by_factors)) << "trial " << trial;
    expect_same_counters(priced.stats, factors.stats);
    structure = next;
  }
  EXPECT_EQ(factors.stats.recip_state_rebuilds, 1);

  // Storing hands the cache the last state without counting, and the cache
  // then goes on as its twin does.
  SwapCacheStats const before_store = priced.stats;
  store_site_potentials(table, priced, structure);
  EXPECT_FALSE(table.loaded);
  expect_same_counters(priced.stats, before_store);
  EXPECT_EQ(priced.cached_charges, factors.cached_charges);
  StructureModel next = structure;
  std::swap(next.sites[0].oxidation, next.sites[n - 1].oxidation);
  long double const stored = evaluate_total_with_incremental_update(priced, next);
  long double const twin = evaluate_total_with_incremental_update(factors, next);
  EXPECT_TRUE(close(stored, twin));
  expect_same_counters(priced.stats, factors.stats);
}

// Random occupations of rock-salt supercells of 8 to 216 sites and of the
// low-symmetry twelve sites, each priced against a fresh Ewald sum of its
// structure, with a few substituted sites as the walk has them and with
// whole pools shuffled; the arrangement moved by one primitive cell, whose
// fresh sum differs in the last bits only, is priced within the tolerance too.
TEST(SitePotentialTable, PricesRandomOccupationsAsAFreshEwaldSum) {
  struct Case {
    char const* name;
    ReadyModel ready;
  };
  ReadyModel skewed = window_test::twelve_site_model();
  skewed.supercell_expansion = {2, 3, 1};
  Case const cases[] = {
      {"rock salt 1x1x1", window_test::rock_salt_model({1, 1, 1}, 3)},
      {"rock salt 2x2x2", window_test::rock_salt_model({2, 2, 2}, 3)},
      {"rock salt 3x3x3", window_test::rock_salt_model({3, 3, 3}, 3)},
      {"twelve sites 2x3x1", skewed},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    StructureModel const host = materialize_canonical_structure(c.ready);
    std::size_t const n = host.sites.size();
    SwapEnergyCache cache = create_swap_energy_cache(host, 1, 8.0L);
    std::vector<std::uint64_t> sites(n);
    for (std::size_t s = 0; s < n; ++s) sites[s] = s;
    SupercellLayout const layout = layout_of(c.ready);
    SitePotentialTable table = build_site_potential_table(cache, layout, sites, host);
    load_site_potentials(table, host);
    EXPECT_TRUE(close(table.total, window_test::full_energy(host)));

    std::mt19937 rng{7u + static_cast<unsigned>(n)};
    StructureModel current = host;
    for (int trial = 0; trial < 24; ++trial) {
      StructureModel next = host;
      if (trial % 2 == 0) {
        // A few substituted sites: each a charge one up or down.
        for (int k = 0; k < 3; ++k) {
          std::size_t const s = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
          next.sites[s].oxidation += (s % 2 == 0 ? -1.0L : 1.0L);
        }
      } else {
        std::vector<Site> shuffled = window_test::shuffled_start(c.ready, static_cast<unsigned>(trial));
        for (std::size_t s = 0; s < n; ++s) next.sites[s].oxidation = shuffled[s].oxidation;
        next.sites[0].oxidation += 0.5L;
        next.sites[n - 1].oxidation -= 0.5L;
      }
      std::vector<std::uint64_t> touched;
      for (std::size_t s = 0; s < n; ++s) {
        if (!(next.sites[s].oxidation == current.sites[s].oxidation)) touched.push_back(s);
      }
      long double const priced = price_site_potential_change(table, cache, next, touched);
      long double const fresh = window_test::full_energy(next);
      ASSERT_TRUE(close(priced, fresh)) << "trial " << trial << ": " << static_cast<double>(priced) << " vs "
                                        << static_cast<double>(fresh);
      current = next;
    }

    // The last arrangement moved by one cell along a.
    std::size_t const per_cell = c.ready.atoms.size();
    std::size_t const plane = layout.cells[1] * layout.cells[2] * per_cell;
    StructureModel moved = current;
    for (std::size_t s = 0; s < n; ++s) moved.sites[(s + plane) % n].oxidation = current.sites[s].oxidation;
    long double const fresh = window_test::full_energy(current);
    long double const fresh_moved = window_test::full_energy(moved);
    EXPECT_LE(fabsl(fresh - fresh_moved), 1e-15L * fabsl(fresh));
    std::vector<std::uint64_t> all(sites);
    long double const priced_moved = price_site_potential_change(table, cache, moved, all);
    EXPECT_TRUE(close(priced_moved, fresh_moved));
  }
}

TEST(SitePotentialTable, AffordableWhenCheapBesideTheCacheOrRepaidByTheWalk) {
  SupercellLayout magnesia;  // 2x2x2 conventional MgO cells: 64 sites
  magnesia.cells = {2, 2, 2};
  magnesia.atoms_per_cell = 8;
  SupercellLayout one_cell;  // 64 sites in one cell: no pair repeats
  one_cell.cells = {1, 1, 1};
  one_cell.atoms_per_cell = 64;
  struct Case {
    char const* name;
    SupercellLayout layout;
    std::size_t basis, table_sites;
    std::uint64_t leaves;
    bool affordable;
  };
  Case const cases[] = {
      {"one pool of a supercell, one leaf", magnesia, 4, 32, 1, true},
      {"both pools of a supercell, one leaf", magnesia, 8, 64, 1, false},
      {"both pools of a supercell, a window of leaves", magnesia, 8, 64, 1000, true},
      {"nothing to tabulate", magnesia, 0, 0, 1000000, false},
      {"one cell, one leaf", one_cell, 64, 64, 1, false},
      {"one cell, a long walk", one_cell, 64, 64, 100000, true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(site_potentials_affordable(c.layout, 500, c.basis, c.table_sites, c.leaves), c.affordable) << c.name;
  }
}

}  // namespace
}  // namespace zel::solve_steps

namespace zel::solve_steps {
namespace {

// Bad sites, layouts and references, an unloaded table and a mismatched
// cache are refused in every build, before any row is read.
TEST(SitePotentialTable, RefusesSitesAndStatesItCannotIndex) {
  ReadyModel ready = window_test::twelve_site_model();
  StructureModel const structure = materialize_canonical_structure(ready);
  std::size_t const n = structure.sites.size();
  SwapEnergyCache cache = create_swap_energy_cache(structure, 1, 8.0L);
  SupercellLayout const layout = layout_of(ready);
  auto message_of = [](auto const& call) {
    try {
      call();
    } catch (std::runtime_error const& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of([&] {
              build_site_potential_table(cache, layout, {0, n}, structure);
            }),
            "build_site_potential_table: site " + std::to_string(n) + " is not below the cache's site count " +
                std::to_string(n));
  EXPECT_EQ(message_of([&] {
              build_site_potential_table(cache, layout, {1, 2, 1}, structure);
            }),
            "build_site_potential_table: site 1 is listed twice");
  SupercellLayout wrong = layout;
  wrong.cells[2] = 2;
  EXPECT_EQ(message_of([&] { build_site_potential_table(cache, wrong, {0}, structure); }),
            "build_site_potential_table: the layout's cells and atoms do not make the cache's 12 sites");
  StructureModel shorter = structure;
  shorter.sites.pop_back();
  EXPECT_EQ(message_of([&] { build_site_potential_table(cache, layout, {0}, shorter); }),
            "build_site_potential_table: the reference has 11 sites, the cache 12");
  SitePotentialTable table = build_site_potential_table(cache, layout, {0, 1}, structure);
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {0}); }),
            "price_site_potential_change: the table is not loaded");
  EXPECT_EQ(message_of([&] { load_site_potentials(table, shorter); }),
            "load_site_potentials: the table was not built for this structure's 11 sites");
  load_site_potentials(table, structure);
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {2}); }),
            "price_site_potential_change: site 2 is not a table site");
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {n + 5}); }),
            "price_site_potential_change: site " + std::to_string(n + 5) + " is not a table site");
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, shorter, {0}); }),
            "price_site_potential_change: the structure has " + std::to_string(n - 1) + " sites, the table's cache " +
                std::to_string(n));
  SwapEnergyCache cut = cache;
  cut.cos_table.pop_back();
  EXPECT_NE(message_of([&] {
              build_site_potential_table(cut, layout, {0}, structure);
            }).find("site potential table: the cache's tables do not match its "),
            std::string::npos);
}

// The build answers its poll between rows: a poll saying no gives the
// unpolled table's bits, one saying yes stops it at its first ask.
TEST(SitePotentialTable, BuildAnswersItsPoll) {
  ReadyModel ready = window_test::twelve_site_model();
  ready.supercell_expansion = {2, 2, 1};
  StructureModel const structure = materialize_canonical_structure(ready);
  SwapEnergyCache const cache = create_swap_energy_cache(structure, 1, 8.0L);
  std::vector<std::uint64_t> sites(structure.sites.size());
  for (std::size_t s = 0; s < sites.size(); ++s) sites[s] = s;
  SupercellLayout const layout = layout_of(ready);
  SitePotentialTable const expected = build_site_potential_table(cache, layout, sites, structure);

  auto const stepping = poll_test::stepping_clock();
  int asked = 0;
  CancelPoll going_on([&asked] { return ++asked, false; }, "unused", PollTiming{}, stepping);
  SitePotentialTable const polled = build_site_potential_table(cache, layout, sites, structure, going_on);
  EXPECT_GT(asked, 1);
  EXPECT_TRUE(same_bits(polled.pair_energies, expected.pair_energies));
  EXPECT_TRUE(same_bits(polled.reference_potentials, expected.reference_potentials));
  EXPECT_TRUE(same_bits(polled.reference_total, expected.reference_total));
  CancelPoll cancelled([] { return true; }, "solve cancelled", PollTiming{}, stepping);
  EXPECT_THROW(build_site_potential_table(cache, layout, sites, structure, cancelled), std::runtime_error);
}

}  // namespace
}  // namespace zel::solve_steps
