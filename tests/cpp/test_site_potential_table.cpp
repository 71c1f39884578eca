#include "core/model/site_potential_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "tests/cpp/cache_test_fixtures.hpp"
#include "tests/cpp/window_test_fixtures.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace zel::solve_steps {
namespace {

// Both prices are the same quadratic form in two associations of 80-bit sums
// (epsilon 5e-20); over a few hundred updates of O(10 eV) terms on a total of
// O(100 eV) they part by far less than the 1e-12 relative the pricing
// promises, so any wrong or missing term shows.
constexpr long double kRelative = 1e-12L;

using cache_test::expect_same_counters;

// Twin caches follow the same random changes of the table sites, one priced
// through the potentials and one through the structure factors: neutral
// rearrangements, charge transfers between two sites, and touched sites
// whose charge stays (listed twice, or rewritten with the same value).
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
  SitePotentialTable table = build_site_potential_table(priced, sites);
  load_site_potentials(table, priced);
  EXPECT_EQ(table.total, (factors.real_energy + factors.point_energy) + factors.recip_energy);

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
    long double const by_potentials = price_site_potential_change(table, priced, next, touched);
    long double const by_factors = evaluate_total_with_incremental_update(factors, next);
    ASSERT_LE(fabsl(by_potentials - by_factors), kRelative * fabsl(by_factors)) << "trial " << trial;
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
  EXPECT_LE(fabsl(stored - twin), kRelative * fabsl(twin));
  expect_same_counters(priced.stats, factors.stats);
}

TEST(SitePotentialTable, AffordableWhenSmallBesideTheTablesAndRepaidByTheWindow) {
  struct Case {
    std::size_t sites, kpoints, table_sites;
    std::uint64_t leaves;
    bool affordable;
  };
  Case const cases[] = {
      {32, 494, 32, 256, true},           // the shipped example: P^2 / 4 leaves suffice
      {32, 494, 32, 255, false},          // one leaf short of repaying the set-up
      {32, 494, 0, 1000000, false},       // nothing to tabulate
      {4096, 5600, 4096, ~0ULL, false},   // P^2 beyond a quarter of the sine and cosine tables
      {4096, 5600, 2048, ~0ULL, true},    // one sublattice of the same cell
      {512, 2102, 512, 65536, true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(site_potentials_affordable(c.sites, c.kpoints, c.table_sites, c.leaves), c.affordable)
        << c.sites << " sites, " << c.table_sites << " in the table, " << c.leaves << " leaves";
  }
}

}  // namespace
}  // namespace zel::solve_steps

namespace zel::solve_steps {
namespace {

// Bad sites, an unloaded table and a mismatched cache are refused in every
// build, before any row is read.
TEST(SitePotentialTable, RefusesSitesAndStatesItCannotIndex) {
  ReadyModel ready = window_test::twelve_site_model();
  StructureModel const structure = materialize_canonical_structure(ready);
  std::size_t const n = structure.sites.size();
  SwapEnergyCache cache = create_swap_energy_cache(structure, 1, 8.0L);
  auto message_of = [](auto const& call) {
    try {
      call();
    } catch (std::runtime_error const& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of([&] { build_site_potential_table(cache, {0, n}); }),
            "build_site_potential_table: site " + std::to_string(n) + " is not below the cache's site count " +
                std::to_string(n));
  EXPECT_EQ(message_of([&] { build_site_potential_table(cache, {1, 2, 1}); }),
            "build_site_potential_table: site 1 is listed twice");
  SitePotentialTable table = build_site_potential_table(cache, {0, 1});
  EXPECT_EQ(message_of([&] { load_site_potentials(table, cache); }),
            "load_site_potentials: the cache holds no cached total to start from");
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {0}); }),
            "price_site_potential_change: the table is not loaded");
  evaluate_total_with_incremental_update(cache, structure);
  load_site_potentials(table, cache);
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {2}); }),
            "price_site_potential_change: site 2 is not a table site");
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, structure, {n + 5}); }),
            "price_site_potential_change: site " + std::to_string(n + 5) + " is not a table site");
  StructureModel shorter = structure;
  shorter.sites.pop_back();
  EXPECT_EQ(message_of([&] { price_site_potential_change(table, cache, shorter, {0}); }),
            "price_site_potential_change: the structure has " + std::to_string(n - 1) +
                " sites, the table's cache " + std::to_string(n));
  SwapEnergyCache cut = cache;
  cut.cos_table.pop_back();
  EXPECT_NE(message_of([&] { build_site_potential_table(cut, {0}); })
                .find("site potential table: the cache's tables do not match its "),
            std::string::npos);
}

// The O(P^2 K) build answers its poll between rows: a poll saying no gives
// the unpolled table's bits, one saying yes stops it at its first ask.
TEST(SitePotentialTable, BuildAnswersItsPoll) {
  ReadyModel ready = window_test::twelve_site_model();
  ready.supercell_expansion = {2, 2, 1};
  StructureModel const structure = materialize_canonical_structure(ready);
  SwapEnergyCache const cache = create_swap_energy_cache(structure, 1, 8.0L);
  std::vector<std::uint64_t> sites(structure.sites.size());
  for (std::size_t s = 0; s < sites.size(); ++s) sites[s] = s;
  SitePotentialTable const expected = build_site_potential_table(cache, sites);

  auto const stepping = poll_test::stepping_clock();
  int asked = 0;
  CancelPoll going_on([&asked] { return ++asked, false; }, "unused", PollTiming{}, stepping);
  SitePotentialTable const polled = build_site_potential_table(cache, sites, going_on);
  EXPECT_GT(asked, 1);
  ASSERT_EQ(polled.coupling.size(), expected.coupling.size());
  for (std::size_t i = 0; i < expected.coupling.size(); ++i) {
    ASSERT_EQ(std::memcmp(&polled.coupling[i], &expected.coupling[i], 10), 0) << i;
  }
  CancelPoll cancelled([] { return true; }, "solve cancelled", PollTiming{}, stepping);
  EXPECT_THROW(build_site_potential_table(cache, sites, cancelled), std::runtime_error);
}

}  // namespace
}  // namespace zel::solve_steps
