/*
 * Tests that building the canonical structure lays primitive atoms out cell by cell over the
 * supercell expansion and multiplies each lattice vector by its factor. Recipes then relabel the
 * leading sites of pools of the `from` kind, and oversized expansions are refused.
 * `materialize_canonical_structure_with_pools` returns the structure together with one pool per
 * recipe, while `materialize_canonical_structure` returns only the structure.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/memory_limit.hpp"

namespace {

using zel::ReadyModel;
using zel::ReadyRecipe;
using zel::solve_steps::materialize_canonical_structure;
using zel::solve_steps::materialize_canonical_structure_with_pools;

// Primitive cell O(0.5, 0, 0) and Li(0, 0, 0), repeated n times along a.
ReadyModel li_o_chain(int n) {
  ReadyModel ready;
  // The y component of a makes the scaling visible on the whole vector: for n = 2, a becomes (6,
  // 0.5, 0) while b and c stay unchanged.
  ready.lattice.a = {3.0L, 0.25L, 0.0L};
  ready.lattice.b = {0.0L, 4.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.5L, 5.0L};
  // Each atom reads kind, oxidation, then x, y, z; O comes first, so it precedes Li within every
  // cell.
  ready.atoms = {{"O", -2.0L, 0.5L, 0.0L, 0.0L}, {"Li", 1.0L, 0.0L, 0.0L, 0.0L}};
  ready.supercell_expansion = {n, 1, 1};
  ready.output_prefix = "LiO";
  return ready;
}

TEST(CanonicalSupercell, ExpandsInSupercellOrderWithScaledLattice) {
  ReadyModel const ready = li_o_chain(2);
  auto const result = materialize_canonical_structure_with_pools(ready);
  zel::StructureModel const& s = result.structure;
  EXPECT_EQ(s.title, "LiO::canonical");
  EXPECT_TRUE(s.fractional_coordinates);
  EXPECT_EQ(s.lattice.a, (std::array<long double, 3>{6.0L, 0.5L, 0.0L}));
  EXPECT_EQ(s.lattice.b, ready.lattice.b);
  EXPECT_EQ(s.lattice.c, ready.lattice.c);
  struct Expected {
    char const* kind;
    long double x;
    long double oxidation;
  } const expected[] = {{"O", 0.25L, -2.0L}, {"Li", 0.0L, 1.0L}, {"O", 0.75L, -2.0L}, {"Li", 0.5L, 1.0L}};
  ASSERT_EQ(s.sites.size(), 4u);
  for (std::size_t i = 0; i < s.sites.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.sites[i].kind, expected[i].kind);
    EXPECT_EQ(s.sites[i].x, expected[i].x);
    EXPECT_EQ(s.sites[i].y, 0.0L);
    EXPECT_EQ(s.sites[i].z, 0.0L);
    EXPECT_EQ(s.sites[i].oxidation, expected[i].oxidation);
  }
  // Without recipes no pool is built at all.
  EXPECT_TRUE(result.pools.empty());
}

TEST(CanonicalSupercell, FractionalCoordinatesAreSumThenOneDivision) {
  ReadyModel ready;
  // The default lattice is used, with one atom and 3 * 7 * 3 = 63 sites.
  ready.atoms = {{"X", 0.0L, 0.1L, 0.2L, 0.7L}};
  ready.supercell_expansion = {3, 7, 3};
  zel::StructureModel const s = materialize_canonical_structure(ready);
  ASSERT_EQ(s.sites.size(), 63u);
  // Offset (1, 4, 2) sits at position (1 * 7 + 4) * 3 + 2.
  zel::Site const& site = s.sites[35];
  // The exact comparison fixes the rounding order: computing 1/3 + 0.1/3 instead of (1 + 0.1) / 3
  // could differ in the last bit.
  EXPECT_EQ(site.x, (1.0L + 0.1L) / 3.0L);
  EXPECT_EQ(site.y, (4.0L + 0.2L) / 7.0L);
  EXPECT_EQ(site.z, (2.0L + 0.7L) / 3.0L);
}

TEST(CanonicalSupercell, PlacesSpeciesOnTheFirstPoolSites) {
  std::map<std::string, long double> const charge{{"O", -2.0L}, {"F", -1.0L}, {"S", -2.5L}, {"Cl", -1.5L}};
  // li_o_chain(4) has two atoms per cell with O first, so the O sites are 0, 2, 4 and 6.
  std::vector<std::uint64_t> const o_pool{0, 2, 4, 6};
  struct Case {
    char const* name;
    std::vector<ReadyRecipe> recipes;
    std::vector<std::vector<std::uint64_t>> pools;
    std::vector<std::string> o_site_kinds;  // kinds at the O sites 0, 2, 4, 6 afterwards
  };
  auto recipe = [&](std::string from, std::vector<std::pair<std::string, int>> mods) {
    ReadyRecipe r;
    r.from = std::move(from);
    r.oxidation = 7.0L;  // never written onto a site
    r.random_pickup = 4;
    for (auto const& [to, count] : mods) {
      // A vacancy carries charge 0; any other target must be a key of `charge`, or `at` throws.
      r.modifications.push_back({to, to == "vac" ? 0.0L : charge.at(to), count});
    }
    return r;
  };
  Case const cases[] = {
      {"species_then_vacancy", {recipe("O", {{"F", 2}, {"vac", 1}})}, {o_pool}, {"F", "F", "O", "O"}},
      {"vacancy_does_not_advance", {recipe("O", {{"vac", 1}, {"F", 2}})}, {o_pool}, {"F", "F", "O", "O"}},
      {"stops_at_pool_end", {recipe("O", {{"F", 3}, {"Cl", 3}, {"S", 1}})}, {o_pool}, {"F", "F", "F", "Cl"}},
      {"zero_and_negative_counts_place_nothing",
       {recipe("O", {{"F", 0}, {"Cl", -2}, {"S", 1}})},
       {o_pool},
       {"S", "O", "O", "O"}},
      {"same_label_twice_overwrites_from_start",
       {recipe("O", {{"F", 3}}), recipe("O", {{"S", 1}})},
       {o_pool, o_pool},
       {"S", "F", "F", "O"}},
      {"missing_label_empty_pool",
       {recipe("Na", {{"F", 1}}), recipe("O", {{"Cl", 1}})},
       {{}, o_pool},
       {"Cl", "O", "O", "O"}},
  };
  // Across the cases, a vacancy relabels nothing and consumes no pool slot, and counts of zero or
  // below are skipped. Placement stops at the pool's end, and a repeated label starts again at the
  // pool's first site.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyModel ready = li_o_chain(4);
    ready.recipes = c.recipes;
    auto const result = materialize_canonical_structure_with_pools(ready);
    EXPECT_EQ(result.pools, c.pools);
    auto const& sites = result.structure.sites;
    ASSERT_EQ(sites.size(), 8u);
    for (std::size_t p = 0; p < o_pool.size(); ++p) {
      zel::Site const& site = sites[o_pool[p]];
      EXPECT_EQ(site.kind, c.o_site_kinds[p]) << "pool position " << p;
      // The site takes the modification's charge, not the recipe's 7.
      EXPECT_EQ(site.oxidation, charge.at(c.o_site_kinds[p])) << "pool position " << p;
    }
    // Odd indices hold Li, which no recipe here touches.
    for (std::size_t i = 1; i < sites.size(); i += 2) {
      EXPECT_EQ(sites[i].kind, "Li");
      EXPECT_EQ(sites[i].oxidation, 1.0L);
    }
    EXPECT_EQ(materialize_canonical_structure(ready).sites.size(), sites.size());
    EXPECT_EQ(materialize_canonical_structure(ready).sites[0].kind, sites[0].kind);
  }
}

TEST(CanonicalSupercell, NonPositiveOrHugeExpansion) {
  // `length` means the site count cannot be represented, and `memory` means it is representable
  // but exceeds the memory limit.
  enum class Refusal { none, length, memory };
  struct Case {
    std::array<int, 3> expansion;
    std::size_t sites;
    Refusal refusal;
  } const cases[] = {
      {{0, 1, 1}, 0, Refusal::none},
      {{2, -1, 3}, 0, Refusal::none},
      {{INT_MIN, INT_MIN, 1}, 0, Refusal::none},
      {{3, 2, 1}, 12, Refusal::none},
      // 2 * INT_MAX^3 overflows 64 bits; 2 * INT_MAX^2 fits, but no machine
      // holds that many sites.
      {{INT_MAX, INT_MAX, INT_MAX}, 0, Refusal::length},
      {{INT_MAX, INT_MAX, 1}, 0, Refusal::memory},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expansion));
    ReadyModel ready = li_o_chain(1);
    ready.supercell_expansion = c.expansion;
    // A single O-to-F recipe ensures that even an empty supercell yields exactly one pool.
    ready.recipes = {ReadyRecipe{"O", -2.0L, 1, 1, {{"F", -1.0L, 1}}}};
    if (c.refusal == Refusal::length) {
      EXPECT_THROW(materialize_canonical_structure_with_pools(ready), std::length_error);
      continue;
    }
    if (c.refusal == Refusal::memory) {
      try {
        materialize_canonical_structure_with_pools(ready);
        ADD_FAILURE() << "not refused";
      } catch (zel::MemoryLimitError const& e) {
        // `rfind(..., 0) == 0` checks that the message begins with this text.
        EXPECT_EQ(std::string(e.what()).rfind("supercell_expansion=(2147483647, 2147483647, 1) with 2 atoms", 0), 0u)
            << e.what();
      }
      continue;
    }
    // Any nonpositive factor gives 0 sites without throwing, whereas {3, 2, 1} gives 6 cells * 2
    // atoms = 12.
    EXPECT_EQ(zel::solve_steps::count_supercell_sites(ready), c.sites);
    auto const result = materialize_canonical_structure_with_pools(ready);
    EXPECT_EQ(result.structure.sites.size(), c.sites);
    ASSERT_EQ(result.pools.size(), 1u);
    // The O pool holds half the sites, since each cell holds one O.
    EXPECT_EQ(result.pools[0].size(), c.sites / 2);
  }
}

}  // namespace
