/*
 * Checks the conversion between StructureModel and ReadyModel in both directions.
 * ready_view_from_structure copies the lattice, title and sites into a ready view with fixed
 * defaults, and structure_from_ready copies the lattice, prefix and atoms back. distinct_structure
 * gives every number its own value so that a swapped field fails, and expect_same_sites compares
 * sites field by field.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/model/ready_structure.hpp"

namespace {

using zel::solve_steps::ready_view_from_structure;
using zel::solve_steps::structure_from_ready;

// Every field carries its own value, so a field moved to the wrong place shows.
zel::StructureModel distinct_structure(bool fractional) {
  zel::StructureModel s;
  s.title = "cell::candidate";
  s.lattice.a = {1.5L, 0.1L, 0.2L};
  s.lattice.b = {0.3L, 2.5L, 0.4L};
  s.lattice.c = {0.5L, 0.6L, 3.5L};
  // Site fields run kind, x, y, z, oxidation, while ReadyModel atoms put oxidation second; the
  // distinct values catch a copy that keeps one order for both.
  s.sites = {{"Li", 0.11L, 0.12L, 0.13L, 1.0L}, {"O", 0.21L, 0.22L, 0.23L, -2.0L}, {"Co", 0.31L, 0.32L, 0.33L, 3.0L}};
  s.fractional_coordinates = fractional;
  return s;
}

void expect_same_sites(zel::StructureModel const& got, zel::StructureModel const& want) {
  ASSERT_EQ(got.sites.size(), want.sites.size());
  for (std::size_t i = 0; i < got.sites.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.sites[i].kind, want.sites[i].kind);
    EXPECT_EQ(got.sites[i].x, want.sites[i].x);
    EXPECT_EQ(got.sites[i].y, want.sites[i].y);
    EXPECT_EQ(got.sites[i].z, want.sites[i].z);
    EXPECT_EQ(got.sites[i].oxidation, want.sites[i].oxidation);
  }
}

TEST(ReadyStructure, ViewMovesChargeBeforeCoordinatesAndKeepsDefaults) {
  struct Case {
    bool fractional;
    int rg;
  } const cases[] = {{true, 3}, {false, 0}, {false, -4}};
  // The factor is copied as given, so zero and negative values come through unchanged.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rg);
    // Cartesian numbers are copied as they are: the flag is not consulted.
    zel::StructureModel const s = distinct_structure(c.fractional);
    zel::ReadyModel const view = ready_view_from_structure(s, c.rg);
    ASSERT_EQ(view.atoms.size(), s.sites.size());
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
      EXPECT_EQ(view.atoms[i].kind, s.sites[i].kind);
      EXPECT_EQ(view.atoms[i].oxidation, s.sites[i].oxidation);
      EXPECT_EQ(view.atoms[i].x, s.sites[i].x);
      EXPECT_EQ(view.atoms[i].y, s.sites[i].y);
      EXPECT_EQ(view.atoms[i].z, s.sites[i].z);
    }
    EXPECT_EQ(view.lattice.a, s.lattice.a);
    EXPECT_EQ(view.lattice.b, s.lattice.b);
    EXPECT_EQ(view.lattice.c, s.lattice.c);
    // The view's expansion, chop level and prefix come from fixed defaults and the title, not from
    // anything else in the structure.
    EXPECT_EQ(view.supercell_expansion, (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(view.rg_find_factor, c.rg);
    EXPECT_EQ(view.chop_level, 8.0L);
    EXPECT_EQ(view.output_prefix, s.title);
    EXPECT_TRUE(view.poscar_species_counts.empty());
    EXPECT_TRUE(view.recipes.empty());

    // Round trip: same sites, lattice and title, and the flag back to fractional.
    zel::StructureModel const back = structure_from_ready(view);
    expect_same_sites(back, s);
    EXPECT_EQ(back.lattice.a, s.lattice.a);
    EXPECT_EQ(back.lattice.c, s.lattice.c);
    EXPECT_EQ(back.title, s.title);
    EXPECT_TRUE(back.fractional_coordinates);
  }
}

TEST(ReadyStructure, StructureIgnoresExpansionAndRecipes) {
  zel::ReadyModel ready;
  ready.lattice.a = {2.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 3.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 4.0L};
  // Atom fields here are kind, oxidation, x, y, z, the order the view uses.
  ready.atoms = {{"Na", 1.0L, 0.1L, 0.2L, 0.3L}, {"Cl", -1.0L, 0.6L, 0.7L, 0.8L}, {"K", 0.5L, 0.4L, 0.5L, 0.9L}};
  ready.supercell_expansion = {2, 2, 2};
  ready.output_prefix = "NaCl";
  ready.recipes = {zel::ReadyRecipe{"Na", 1.0L, 1, 1, {{"K", 1.0L, 1}}}};
  zel::StructureModel const s = structure_from_ready(ready);
  EXPECT_EQ(s.title, "NaCl");
  EXPECT_EQ(s.lattice.a, ready.lattice.a);  // not scaled by the expansion
  EXPECT_EQ(s.lattice.b, ready.lattice.b);
  EXPECT_EQ(s.lattice.c, ready.lattice.c);
  ASSERT_EQ(s.sites.size(), 3u);
  EXPECT_EQ(s.sites[1].kind, "Cl");
  EXPECT_EQ(s.sites[1].x, 0.6L);
  EXPECT_EQ(s.sites[1].z, 0.8L);
  EXPECT_EQ(s.sites[1].oxidation, -1.0L);
  EXPECT_EQ(s.sites[2].kind, "K");  // recipes are not applied

  // With the atoms cleared, the title and lattice are still copied, giving a structure with no
  // sites.
  ready.atoms.clear();
  zel::StructureModel const empty = structure_from_ready(ready);
  EXPECT_TRUE(empty.sites.empty());
  EXPECT_EQ(empty.title, "NaCl");
  EXPECT_EQ(empty.lattice.b, ready.lattice.b);
}

}  // namespace
