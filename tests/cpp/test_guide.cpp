#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/adapter/poscar.hpp"
#include "core/guide/added_ions.hpp"
#include "core/guide/guide.hpp"
#include "core/guide/image_factor.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/ewald.hpp"
#include "tests/cpp/text_file_fixtures.hpp"

namespace {

constexpr long double h = 0.5L;

// Conventional rock-salt cell (a = 5.64), four Na then four Cl; target 16
// sites with one Li on the Na pool: the supercell becomes [2,1,1].
zel::GuideInput rocksalt_li_input() {
  zel::GuideInput input;
  input.structure.title = "NaCl";
  input.structure.lattice.a = {5.64L, 0.0L, 0.0L};
  input.structure.lattice.b = {0.0L, 5.64L, 0.0L};
  input.structure.lattice.c = {0.0L, 0.0L, 5.64L};
  input.structure.sites = {{"Na", 0, 0, 0, 0}, {"Na", 0, h, h, 0}, {"Na", h, 0, h, 0}, {"Na", h, h, 0, 0},
                           {"Cl", h, 0, 0, 0}, {"Cl", 0, h, 0, 0}, {"Cl", 0, 0, h, 0}, {"Cl", h, h, h, 0}};
  input.composition.entries = {{"Na", 7}, {"Li", 1}, {"Cl", 8}};
  input.composition.n_target_sites = 16;
  input.charges.values = {{"Na", 1.0L}, {"Li", 1.0L}, {"Cl", -1.0L}};
  input.recipes = {{"Na", {"Na", "Li"}}};
  return input;
}

std::vector<std::string> head(std::vector<std::string> const& lines, std::size_t n) {
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size()))};
}

std::vector<std::string> tail_from(std::vector<std::string> const& lines, std::size_t first) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
}

// Same kinds at the same coordinates, in the same order.
void expect_same_atoms(zel::ReadyModel const& got, zel::ReadyModel const& want) {
  ASSERT_EQ(got.atoms.size(), want.atoms.size());
  for (std::size_t i = 0; i < want.atoms.size(); ++i) {
    EXPECT_EQ(got.atoms[i].kind, want.atoms[i].kind) << i;
    EXPECT_EQ(got.atoms[i].x, want.atoms[i].x) << i;
    EXPECT_EQ(got.atoms[i].y, want.atoms[i].y) << i;
    EXPECT_EQ(got.atoms[i].z, want.atoms[i].z) << i;
  }
}

void expect_runtime_error(zel::GuideInput const& input, char const* message) {
  try {
    zel::guide(input);
    ADD_FAILURE() << "expected: " << message;
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(Guide, RocksaltWithOneLithiumEndToEnd) {
  zel::GuideInput const input = rocksalt_li_input();
  zel::GuideResult const r = zel::guide(input);
  zel::ReadyModel const& ready = r.ready;

  EXPECT_EQ(ready.output_prefix, "NaCl");
  EXPECT_EQ(ready.chop_level, 100.0L);
  EXPECT_EQ(ready.supercell_expansion, (std::array<int, 3>{2, 1, 1}));
  ASSERT_EQ(ready.atoms.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ready.atoms[i].kind, i < 4 ? "Na" : "Cl");
    EXPECT_EQ(ready.atoms[i].oxidation, i < 4 ? 1.0L : -1.0L);
    EXPECT_EQ(ready.atoms[i].x, input.structure.sites[i].x);
    EXPECT_EQ(ready.atoms[i].z, input.structure.sites[i].z);
  }
  ASSERT_EQ(ready.poscar_species_counts.size(), 3u);
  EXPECT_EQ(ready.poscar_species_counts[0].kind, "Na");
  EXPECT_EQ(ready.poscar_species_counts[0].count, 4);
  EXPECT_EQ(ready.poscar_species_counts[2].kind, "Li");
  EXPECT_EQ(ready.poscar_species_counts[2].count, 0);

  // The Na pool holds one Li; Cl keeps its sites; Li is no recipe of its own.
  ASSERT_EQ(ready.recipes.size(), 2u);
  EXPECT_EQ(ready.recipes[0].from, "Na");
  EXPECT_EQ(ready.recipes[0].random_pickup, 8);
  EXPECT_EQ(ready.recipes[0].random_pickup_trial, 1);
  ASSERT_EQ(ready.recipes[0].modifications.size(), 1u);
  EXPECT_EQ(ready.recipes[0].modifications[0].to, "Li");
  EXPECT_EQ(ready.recipes[0].modifications[0].oxidation, 1.0L);
  EXPECT_EQ(ready.recipes[0].modifications[0].count, 1);
  EXPECT_EQ(ready.recipes[1].from, "Cl");
  EXPECT_EQ(ready.recipes[1].random_pickup, 8);
  EXPECT_TRUE(ready.recipes[1].modifications.empty());
  ASSERT_EQ(r.resolved_assignments.size(), 2u);
  EXPECT_EQ(r.resolved_assignments[0].from, "Na");
  ASSERT_EQ(r.resolved_assignments[0].assigned_counts.size(), 1u);
  EXPECT_EQ(r.resolved_assignments[0].assigned_counts[0].kind, "Li");
  EXPECT_EQ(r.resolved_assignments[0].assigned_counts[0].count, 1);
  EXPECT_TRUE(r.resolved_assignments[1].assigned_counts.empty());

  // The chosen factor is where the total of the factor's shells first
  // repeats exactly; there it is the periodic total.
  int const k = r.rg_find_factor;
  EXPECT_EQ(ready.rg_find_factor, k);
  zel::CancelPoll idle;
  auto shells_total = [&](int factor) {
    return zel::evaluate_ready_energy(ready, factor, 100.0L, idle, zel::ImageWalk::factor_shells).total;
  };
  long double const total = zel::evaluate_ready_energy(ready, k, 100.0L).total;
  EXPECT_EQ(shells_total(k), total);
  EXPECT_EQ(shells_total(k + 1), total);
  if (k > 1) {
    EXPECT_NE(shells_total(k - 1), total);
  }
  // Two conventional cells of rock salt: twice its Madelung energy.
  EXPECT_NEAR(static_cast<double>(total / (2 * -35.6940575881795L)), 1.0, 1e-10);

  EXPECT_EQ(r.n_atom_config, 8);
  EXPECT_EQ(r.supercell_expansion, (std::array<int, 3>{2, 1, 1}));

  std::vector<std::string> const expected_head{
      "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8",
      "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 16 *",
      "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 32",
      "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,1,1]",
      "For n(Na)= 8: Needs 0 (currently, 8)",
      "... n(Li)= 1",
      "For n(Cl)= 8: Needs 0 (currently, 8)",
  };
  EXPECT_EQ(head(r.messages, expected_head.size()), expected_head);
  std::vector<std::string> expected_tail = zel::guide_steps::optimize_rg_find_factor(ready, input.options).log;
  expected_tail.push_back("guide() core stub reached");
  EXPECT_EQ(tail_from(r.messages, expected_head.size()), expected_tail);
}

TEST(Guide, SiteChargesOfTheStructureAreIgnored) {
  zel::GuideInput input = rocksalt_li_input();
  input.options.skip_rg_optimization = true;
  zel::GuideResult const plain = zel::guide(input);
  for (std::size_t i = 0; i < input.structure.sites.size(); ++i) input.structure.sites[i].oxidation = 3.0L + i;
  zel::GuideResult const charged = zel::guide(input);
  ASSERT_EQ(plain.ready.atoms.size(), charged.ready.atoms.size());
  for (std::size_t i = 0; i < plain.ready.atoms.size(); ++i) {
    EXPECT_EQ(plain.ready.atoms[i].oxidation, charged.ready.atoms[i].oxidation);
  }
  EXPECT_EQ(plain.messages, charged.messages);
}

TEST(Guide, ExplicitExpansion) {
  zel::GuideInput input = rocksalt_li_input();
  input.options.skip_ewald_evaluation = true;
  input.supercell_expansion_given = true;
  input.supercell_expansion = {1, 2, 1};
  zel::GuideResult const r = zel::guide(input);
  EXPECT_EQ(r.ready.supercell_expansion, (std::array<int, 3>{1, 2, 1}));
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages[0], "Explicit SupercellExpansion = [1,2,1]: ExpandedNAtomConfig= 16");
  EXPECT_EQ(r.messages[1], "For n(Na)= 8: Needs 0 (currently, 8)");
  EXPECT_EQ(r.ready.recipes[0].random_pickup, 8);

  input.composition.n_target_sites = 17;
  expect_runtime_error(input, "explicit supercell expansion does not match n_target_sites");
  // A product that overflows 32 bits never matches, however it wraps.
  input.supercell_expansion = {65536, 65536, 1};
  input.composition.n_target_sites = 0;
  expect_runtime_error(input, "explicit supercell expansion does not match n_target_sites");
}

TEST(Guide, ErrorsOfTheAllocationPassThrough) {
  zel::GuideInput input = rocksalt_li_input();
  input.options.strict_no_added_sites = true;
  input.composition.entries = {{"Na", 8}, {"Cl", 7}};
  input.recipes.clear();
  expect_runtime_error(input, "StrictNoAddedSites requires an exact target count for non-recipe species Cl. Delta=-1.");
}

// A kind that comes back after another (O, O, Li, O, as writers that do not
// sort by species lay a cell out) joins its first ion: the guide sees the
// cell grouped by kind in order of first appearance, sites in their order.
TEST(Guide, KindThatComesBackJoinsItsFirstIon) {
  zel::GuideInput input;
  input.structure.lattice.a = {4.0L, 0.0L, 0.0L};
  input.structure.lattice.b = {0.0L, 4.0L, 0.0L};
  input.structure.lattice.c = {0.0L, 0.0L, 4.0L};
  input.structure.sites = {{"O", 0, 0, 0, 0}, {"O", h, h, 0, 0}, {"Li", h, 0, h, 0}, {"O", 0, h, h, 0}};
  input.composition.entries = {{"O", 2}, {"F", 1}, {"Li", 1}};
  input.composition.n_target_sites = 4;
  input.charges.values = {{"O", -2.0L}, {"Li", 1.0L}, {"F", -1.0L}};
  input.recipes = {{"O", {"O", "F"}}};
  zel::GuideInput grouped = input;
  grouped.structure.sites = {{"O", 0, 0, 0, 0}, {"O", h, h, 0, 0}, {"O", 0, h, h, 0}, {"Li", h, 0, h, 0}};

  zel::GuideResult const r = zel::guide(input);
  zel::GuideResult const g = zel::guide(grouped);
  EXPECT_EQ(r.messages, g.messages);
  ASSERT_EQ(r.ready.poscar_species_counts.size(), 3u);
  EXPECT_EQ(r.ready.poscar_species_counts[0].kind, "O");
  EXPECT_EQ(r.ready.poscar_species_counts[0].count, 3);
  EXPECT_EQ(r.ready.poscar_species_counts[1].kind, "Li");
  expect_same_atoms(r.ready, g.ready);
  // One O pool of all three sites, one F in it; Li keeps its site.
  ASSERT_EQ(r.ready.recipes.size(), 2u);
  EXPECT_EQ(r.ready.recipes[0].from, "O");
  EXPECT_EQ(r.ready.recipes[0].random_pickup, 3);
  ASSERT_EQ(r.ready.recipes[0].modifications.size(), 1u);
  EXPECT_EQ(r.ready.recipes[0].modifications[0].to, "F");
  EXPECT_EQ(r.ready.recipes[0].modifications[0].count, 1);
  EXPECT_EQ(r.ready.recipes[1].from, "Li");
  EXPECT_EQ(r.rg_find_factor, g.rg_find_factor);
}

// A target the model cannot hold would be priced as another cell (short of
// ions, charged): a negative count, counts beyond the target sites, and a
// species or pool asking for more sites than it has when no operation can
// add them are refused, naming the kind and the counts. Fractions summing
// below one stay allowed: the missing ions become vacancies.
TEST(Guide, TargetsTheModelCannotHoldAreRefused) {
  struct Case {
    char const* name;
    std::vector<zel::CompositionEntry> composition;  // of 16 target sites, on [2,1,1]
    char const* error;                               // or none
  } const cases[] = {
      {"kind_without_sites",
       {{"Na", 7}, {"Li", 1}, {"Cl", 6}, {"F", 2}},
       "guide: the target asks for 2 sites of F, but the supercell holds 0 and no recipe places F: correct the kind's "
       "name, name it in a recipe, or give symmetry operations to add the 2 missing sites"},
      {"lower_case_kind",
       {{"Na", 7}, {"li", 1}, {"Cl", 8}},
       "guide: the target asks for 1 sites of li, but the supercell holds 0 and no recipe places li: correct the "
       "kind's name, name it in a recipe, or give symmetry operations to add the 1 missing sites"},
      {"pool_too_small",
       {{"Na", 9}, {"Li", 0}, {"Cl", 7}},
       "guide: the recipe on Na asks for 9 sites (Na 9, Li 0), but the supercell holds 8 sites of Na: lower those "
       "target counts, or give symmetry operations to add the 1 missing sites"},
      {"negative_count", {{"Na", 8}, {"Li", -3}, {"Cl", 8}}, "Target count of Li is -3: a count cannot be negative"},
      {"fractions_summing_to_two",
       {{"Na", 16}, {"Li", 16}, {"Cl", 16}},
       "guide: the target counts add up to 48 (Na 16, Li 16, Cl 16), more than the 16 target sites: lower them "
       "(target fractions add up to at most 1), or give symmetry operations to add sites"},
      {"fractions_below_one", {{"Na", 6}, {"Li", 1}, {"Cl", 7}}, nullptr},
  };
  for (Case const& c : cases) {
    zel::GuideInput input = rocksalt_li_input();
    input.composition.entries = c.composition;
    input.charges.values.push_back({"F", -1.0L});
    input.options.skip_ewald_evaluation = true;
    if (c.error != nullptr) {
      expect_runtime_error(input, c.error);
      continue;
    }
    zel::GuideResult const r = zel::guide(input);
    ASSERT_EQ(r.ready.recipes.size(), 2u) << c.name;
    EXPECT_EQ(r.ready.recipes[0].modifications.back().to, "vac") << c.name;
    EXPECT_EQ(r.ready.recipes[0].modifications.back().count, 1) << c.name;
    EXPECT_EQ(r.ready.recipes[1].modifications.back().count, 1) << c.name;
  }
}

// With an operation the F site is placed by the added-ion search seeded with
// F's position among the cell ions (2), against the eight existing sites.
TEST(Guide, MissingSitesAddedFromOperations) {
  zel::GuideInput input = rocksalt_li_input();
  input.composition.entries = {{"Na", 4}, {"Cl", 4}, {"F", 1}};
  input.composition.n_target_sites = 9;
  input.charges.values.push_back({"F", -1.0L});
  input.recipes.clear();
  input.options.skip_ewald_evaluation = true;
  input.options.n_random_seeds = 25;
  zel::SymmetryOperation identity;
  for (int r = 0; r < 3; ++r) identity.matrix[r][r] = 1.0L;
  input.symmetry.wyc_operations = {identity};

  zel::GuideResult const r = zel::guide(input);

  std::vector<std::array<long double, 3>> existing;
  for (zel::Site const& s : input.structure.sites) existing.push_back({s.x, s.y, s.z});
  zel::guide_steps::AddIonsOptions options;
  options.n_random_seeds = 25;
  options.random_seed = 2;
  zel::guide_steps::AddIonsResult const added =
      zel::guide_steps::compute_add_ions(input.structure.lattice, existing, input.symmetry.wyc_operations, 1, options);
  ASSERT_EQ(added.added_sites.size(), 1u);

  std::vector<std::string> expected_head;
  for (std::string const& line : added.log) expected_head.push_back("[ADD_IONS F] " + line);
  char seed[128];
  std::snprintf(seed, sizeof seed, "[ADD_IONS F] seed=(%f,%f,%f)", static_cast<double>(added.chosen_random_seeds[0][0]),
                static_cast<double>(added.chosen_random_seeds[0][1]),
                static_cast<double>(added.chosen_random_seeds[0][2]));
  expected_head.push_back(seed);
  expected_head.push_back("SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8 *");
  EXPECT_EQ(head(r.messages, expected_head.size()), expected_head);

  ASSERT_EQ(r.ready.atoms.size(), 9u);
  zel::ReadyAtom const& f = r.ready.atoms[8];
  EXPECT_EQ(f.kind, "F");
  EXPECT_EQ(f.oxidation, -1.0L);
  EXPECT_EQ(f.x, added.added_sites[0].fractional[0]);
  EXPECT_EQ(f.y, added.added_sites[0].fractional[1]);
  EXPECT_EQ(f.z, added.added_sites[0].fractional[2]);
  EXPECT_EQ(r.n_atom_config, 9);
  EXPECT_EQ(r.ready.poscar_species_counts[2].count, 1);
  EXPECT_EQ(r.ready.recipes[2].random_pickup, 1);
}

// The conventional rock-salt cell written in every layout a POSCAR allows:
// each must reach the guide as the same crystal, so each has the Madelung
// energy of four NaCl pairs at a = 5.64 (tolerance as in the end-to-end test).
TEST(Guide, RocksaltFromEveryPoscarLayoutHasItsMadelungEnergy) {
  struct Case {
    char const* name;
    char const* scale;
    char const* edge;  // the cell is written as edge * unit vectors
    char const* mode;
    char const* half;  // the coordinate written for half a cell edge
  } const cases[] = {
      {"direct", "1.0", "5.64", "Direct", "0.5"},
      {"cartesian", "1.0", "5.64", "Cartesian", "2.82"},
      {"cartesian_scaled", "2.0", "2.82", "Cartesian", "1.41"},
      {"cartesian_volume", "-179.406144", "1", "Cartesian", "0.5"},
      {"direct_volume", "-179.406144", "2", "Direct", "0.5"},
  };
  for (Case const& c : cases) {
    std::string const e = c.edge, h2 = c.half, o = "0";
    auto line = [](std::string const& x, std::string const& y, std::string const& z) {
      return x + " " + y + " " + z + "\n";
    };
    std::string const text = std::string("NaCl\n") + c.scale + "\n" + line(e, o, o) + line(o, e, o) + line(o, o, e) +
                             "Na Cl\n4 4\n" + c.mode + "\n" + line(o, o, o) + line(o, h2, h2) + line(h2, o, h2) +
                             line(h2, h2, o) + line(h2, o, o) + line(o, h2, o) + line(o, o, h2) + line(h2, h2, h2);
    zel::GuideInput input = rocksalt_li_input();
    input.structure = zel::adapter::parse_poscar_file(zel::text_fixtures::write_scratch_file(c.name, text));
    input.composition.entries = {{"Na", 4}, {"Cl", 4}};
    input.composition.n_target_sites = 8;
    input.recipes.clear();
    input.options.chop_level = 100.0L;
    zel::GuideResult const r = zel::guide(input);
    long double const total = zel::evaluate_ready_energy(r.ready, r.rg_find_factor, 100.0L).total;
    EXPECT_NEAR(static_cast<double>(total / -35.6940575881795L), 1.0, 1e-10) << c.name;
  }
}

// Sites in angstrom (the flag false) are the cell the POSCAR reader makes of
// the same numbers in a Cartesian file, to the last bit, in a cell whose
// vectors lean on each other.
TEST(Guide, CartesianSitesMeanWhatTheirPoscarMeans) {
  char const* const lattice[3] = {"5.64 0 0", "1.1 5.64 0", "0.3 -0.7 5.64"};
  char const* const sites[8] = {"0 0 0",    "0.7 2.47 2.82", "2.97 -0.35 2.82", "3.37 2.82 0",
                                "2.82 0 0", "0.55 2.82 0",   "0.15 -0.35 2.82", "3.52 2.47 2.82"};
  std::string text = "NaCl\n1.0\n";
  for (char const* row : lattice) text += std::string(row) + "\n";
  text += "Na Cl\n4 4\nCartesian\n";
  for (char const* site : sites) text += std::string(site) + "\n";
  zel::GuideInput from_file = rocksalt_li_input();
  from_file.structure = zel::adapter::parse_poscar_file(zel::text_fixtures::write_scratch_file("leaning", text));

  zel::GuideInput given = rocksalt_li_input();
  given.structure.fractional_coordinates = false;
  zel::Lattice& cell = given.structure.lattice;
  std::array<long double, 3>* const rows[3] = {&cell.a, &cell.b, &cell.c};
  for (int axis = 0; axis < 3; ++axis) {
    std::array<long double, 3>& row = *rows[axis];
    std::sscanf(lattice[axis], "%Lf %Lf %Lf", &row[0], &row[1], &row[2]);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    zel::Site& site = given.structure.sites[i];
    std::sscanf(sites[i], "%Lf %Lf %Lf", &site.x, &site.y, &site.z);
  }
  given.structure.title = from_file.structure.title;

  zel::GuideResult const want = zel::guide(from_file);
  zel::GuideResult const got = zel::guide(given);
  expect_same_atoms(got.ready, want.ready);
  EXPECT_NEAR(static_cast<double>(want.ready.atoms[7].x), 0.5, 1e-15);  // the file meant rock salt
  EXPECT_EQ(got.messages, want.messages);
}

// Every added primitive position is repeated in each of the S cells of the
// supercell: the search is asked for wanted / S positions, and a wanted
// count that S does not divide is refused rather than rounded up into sites
// that the solve would keep (a charged cell). Choosing an explicit expansion
// is advised only to a guide that chose the expansion itself.
TEST(Guide, AddedPositionsAreCountedPerPrimitiveCell) {
  struct Case {
    std::array<int, 3> expansion;  // also what the guide chooses for the target when none is given
    bool given;
    int wanted;         // F sites the supercell needs
    int positions;      // primitive positions added
    char const* error;  // or the refusal
  } const cases[] = {
      {{1, 1, 1}, true, 2, 2, nullptr},
      {{2, 1, 1}, true, 2, 1, nullptr},
      {{2, 2, 1}, false, 8, 2, nullptr},
      {{2, 1, 1},
       true,
       3,
       0,
       "guide: 3 sites of F are missing, but the supercell of 2 primitive cells can only add them 2 at a time "
       "(each added position repeats in every cell): the target count of F must be a multiple of 2"},
      {{2, 2, 1},
       false,
       1,
       0,
       "guide: 1 sites of F are missing, but the supercell of 4 primitive cells can only add them 4 at a time "
       "(each added position repeats in every cell): the target count of F must be a multiple of 4, or choose an "
       "explicit supercell expansion"},
  };
  zel::SymmetryOperation identity;
  for (int r = 0; r < 3; ++r) identity.matrix[r][r] = 1.0L;
  for (Case const& c : cases) {
    int const cells = c.expansion[0] * c.expansion[1] * c.expansion[2];
    zel::GuideInput input = rocksalt_li_input();
    input.supercell_expansion_given = c.given;
    input.supercell_expansion = c.expansion;
    input.composition.entries = {{"Na", 4 * cells}, {"Cl", 4 * cells}, {"F", c.wanted}};
    input.composition.n_target_sites = 8 * cells;
    input.charges.values.push_back({"F", -1.0L});
    input.recipes.clear();
    input.options.skip_ewald_evaluation = true;
    input.options.n_random_seeds = 5;
    input.symmetry.wyc_operations = {identity};
    std::string const name = "S=" + std::to_string(cells) + " wanted=" + std::to_string(c.wanted);
    if (c.error != nullptr) {
      expect_runtime_error(input, c.error);
      continue;
    }
    zel::GuideResult const r = zel::guide(input);

    EXPECT_EQ(r.ready.supercell_expansion, c.expansion) << name;
    EXPECT_EQ(r.ready.atoms.size(), 8u + static_cast<std::size_t>(c.positions)) << name;
    ASSERT_EQ(r.ready.recipes.size(), 3u) << name;
    zel::ReadyRecipe const& f = r.ready.recipes[2];
    EXPECT_EQ(f.from, "F") << name;
    EXPECT_EQ(f.random_pickup, c.wanted) << name;
    EXPECT_TRUE(f.modifications.empty()) << name;
  }
}

// A recipe that lists "vac" among its targets already has a vacancy entry:
// the pool's surplus joins it (one entry, the sum), as without that target.
TEST(Guide, RecipeNamingVacHasOneVacancyEntry) {
  struct Case {
    std::vector<std::string> to;
    std::vector<zel::CompositionEntry> extra;  // composition beyond Na and Cl
    int vac;
  } const cases[] = {
      {{"Cl", "vac"}, {}, 1},
      {{"Cl", "vac"}, {{"vac", 1}}, 1},
      {{"Cl"}, {}, 1},
  };
  for (Case const& c : cases) {
    zel::GuideInput input = rocksalt_li_input();
    input.composition.entries = {{"Na", 4}, {"Cl", 3}};
    input.composition.entries.insert(input.composition.entries.end(), c.extra.begin(), c.extra.end());
    input.composition.n_target_sites = 8;
    input.recipes = {{"Cl", c.to}};
    input.options.skip_ewald_evaluation = true;
    zel::GuideResult const r = zel::guide(input);
    ASSERT_EQ(r.ready.recipes.size(), 2u);
    zel::ReadyRecipe const& cl = r.ready.recipes[1];
    int entries = 0;
    int vac = 0;
    for (zel::ReadyRecipeModification const& m : cl.modifications) {
      if (m.to != "vac") continue;
      ++entries;
      vac += m.count;
    }
    EXPECT_EQ(entries, 1) << c.to.size() << " " << c.extra.size();
    EXPECT_EQ(vac, c.vac) << c.to.size() << " " << c.extra.size();
  }
}

// A kind that would sit on sites without a charge is refused (it would be
// priced as 0); a charge of 0 written out, a kind left without sites, and
// "vac" need no charge.
TEST(Guide, KindsOnSitesNeedACharge) {
  zel::SymmetryOperation identity;
  for (int r = 0; r < 3; ++r) identity.matrix[r][r] = 1.0L;
  struct Case {
    char const* name;
    std::vector<std::pair<std::string, long double>> charges;
    std::vector<zel::CompositionEntry> composition;
    std::vector<zel::RecipeSpec> recipes;
    bool operations;
    char const* missing;  // the kind refused, or none
  } const cases[] = {
      {"structure_kind",
       {{"Na", 1}, {"Li", 1}},
       {{"Na", 7}, {"Li", 1}, {"Cl", 8}},
       {{"Na", {"Na", "Li"}}},
       false,
       "Cl"},
      {"target", {{"Na", 1}, {"Cl", -1}}, {{"Na", 7}, {"Li", 1}, {"Cl", 8}}, {{"Na", {"Na", "Li"}}}, false, "Li"},
      {"lower_case_target",
       {{"Na", 1}, {"Li", 1}, {"Cl", -1}},
       {{"Na", 7}, {"li", 1}, {"Cl", 8}},
       {{"Na", {"Na", "li"}}},
       false,
       "li"},
      {"target_with_no_site",
       {{"Na", 1}, {"Cl", -1}},
       {{"Na", 8}, {"Li", 0}, {"Cl", 8}},
       {{"Na", {"Na", "Li"}}},
       false,
       nullptr},
      {"explicit_zero",
       {{"Na", 1}, {"Li", 0}, {"Cl", -1}},
       {{"Na", 7}, {"Li", 1}, {"Cl", 8}},
       {{"Na", {"Na", "Li"}}},
       false,
       nullptr},
      {"vacancy", {{"Na", 1}, {"Cl", -1}}, {{"Na", 7}, {"vac", 1}, {"Cl", 8}}, {{"Na", {"Na", "vac"}}}, false, nullptr},
      {"added_ion", {{"Na", 1}, {"Cl", -1}}, {{"Na", 8}, {"Cl", 8}, {"F", 2}}, {}, true, "F"},
  };
  for (Case const& c : cases) {
    zel::GuideInput input = rocksalt_li_input();
    input.charges.values = c.charges;
    input.composition.entries = c.composition;
    input.recipes = c.recipes;
    input.options.skip_ewald_evaluation = true;
    input.options.n_random_seeds = 3;
    if (c.operations) input.symmetry.wyc_operations = {identity};
    if (c.missing == nullptr) {
      EXPECT_NO_THROW(zel::guide(input)) << c.name;
      continue;
    }
    std::string const message = std::string("guide: kind ") + c.missing +
                                " has sites in the ready model but its charge is missing: give it a charge (the "
                                "guider text's IonList; 0 is allowed)";
    expect_runtime_error(input, message.c_str());
  }
}

// Two sites on one place of the periodic cell (also 0 and 1, or closer than
// the tolerance) are refused, naming both; sites 1e-4 A apart are two sites.
// Numbers that are not finite and a model without atoms cannot be priced.
TEST(Guide, StructuresThatCannotBePricedAreRefused) {
  struct Case {
    char const* name;
    zel::Site moved;  // replaces the last Cl
    char const* error;
  } const cases[] = {
      {"same_place",
       {"Cl", h, 0, 0, 0},
       "guide: sites 4 (Cl at 0.5, 0, 0) and 7 (Cl at 0.5, 0, 0) lie on one site (closer than 1e-06 angstrom)"},
      {"across_the_boundary",
       {"Cl", 1.0L, 0.5L, 0.5L, 0},
       "guide: sites 1 (Na at 0, 0.5, 0.5) and 7 (Cl at 1, 0.5, 0.5) lie on one site (closer than 1e-06 angstrom)"},
      {"below_tolerance",
       {"Cl", -1e-8L, 1.0L, 2.0L, 0},
       "guide: sites 0 (Na at 0, 0, 0) and 7 (Cl at -1e-08, 1, 2) lie on one site (closer than 1e-06 angstrom)"},
      {"apart", {"Cl", h + 1e-4L / 5.64L, h, h, 0}, nullptr},
      {"not_finite", {"Cl", h, NAN, h, 0}, "guide: site 7 (Cl) has a coordinate that is not finite: 0.5, nan, 0.5"},
  };
  for (Case const& c : cases) {
    zel::GuideInput input = rocksalt_li_input();
    input.options.skip_ewald_evaluation = true;
    input.structure.sites[7] = c.moved;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(zel::guide(input)) << c.name;
    } else {
      expect_runtime_error(input, c.error);
    }
  }
  zel::GuideInput input = rocksalt_li_input();
  input.structure.lattice.b[1] = INFINITY;
  expect_runtime_error(input, "guide: the structure's lattice holds a number that is not finite: inf");
  input.structure.fractional_coordinates = false;
  expect_runtime_error(input, "guide: the structure's lattice holds a number that is not finite: inf");
  input.structure.lattice.b = input.structure.lattice.a;
  expect_runtime_error(input,
                       "guide: lattice a=(5.64, 0, 0) b=(5.64, 0, 0) c=(0, 0, 5.64) has zero or non-finite volume (0)");

  // No sites and an explicit expansion matching a target of 0: nothing to price.
  zel::GuideInput empty = rocksalt_li_input();
  empty.structure.sites.clear();
  empty.composition.entries.clear();
  empty.composition.n_target_sites = 0;
  empty.recipes.clear();
  empty.supercell_expansion_given = true;
  expect_runtime_error(empty, "guide: the ready model has no atoms (the structure has no sites and none were added)");
}

}  // namespace
