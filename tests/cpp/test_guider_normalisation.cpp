/*
 * Tests the step that turns a parsed guider text intermediate into a GuideInput or RunInput. Each
 * test either builds an intermediate directly, through intermediate_for and with_recipes, or
 * parses a guider file from the test data or the scratch directory. The tests check four things:
 * how target fractions round to per-kind site counts, what the first recipe line contributes, how
 * the POSCAR path is resolved against a base directory or the guider's own directory, and which
 * error message each failure gives. counts_of flattens the resulting composition so that whole
 * count lists can be compared in one expectation.
 */
#include "core/adapter/guider_normalisation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/solve/guider_run_input.hpp"
#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

// Keeps the entries in their original order and keeps repeated kinds, so a comparison also checks
// ordering and duplicates.
std::vector<std::pair<std::string, int>> counts_of(GuideInput const& input) {
  std::vector<std::pair<std::string, int>> counts;
  for (CompositionEntry const& entry : input.composition.entries) counts.emplace_back(entry.kind, entry.count);
  return counts;
}

// An intermediate whose only recipe line names `poscar`.
GuiderTextIntermediate intermediate_for(std::string const& poscar, int n_target_sites,
                                        std::vector<FractionEntry> fractions) {
  // Only the target block and a single recipe line are filled in; every other field keeps its
  // default value.
  GuiderTextIntermediate intermediate;
  intermediate.n_target_sites = n_target_sites;
  intermediate.target_fractions = std::move(fractions);
  GuiderRecipeLine line;
  line.poscar_filename = poscar;
  line.output_prefix = "prefix";
  intermediate.recipe_lines.push_back(line);
  return intermediate;
}

// Each count is n_target_sites × fraction, rounded to the nearest integer: 7 × 0.5 = 3.5 gives 4,
// and 10 × 0.25 = 2.5 gives 3. For 96 × (1/3 − 1e-12) the result is about 32 − 1e-10, which gives
// 32. A repeated kind stays a separate entry, and a negative site count carries its sign through,
// so −8 × 0.5 gives −4.
TEST(GuiderNormalisation, CountsRoundHalvesAwayFromZero) {
  struct Case {
    int n_target_sites;
    std::vector<FractionEntry> fractions;
    std::vector<std::pair<std::string, int>> counts;
  } const cases[] = {
      {7, {{"Li", 0.5L}}, {{"Li", 4}}},
      {10, {{"Li", 0.25L}}, {{"Li", 3}}},
      {96, {{"Li", 1.0L / 3.0L - 1e-12L}}, {{"Li", 32}}},
      {10, {{"A", 0.3L}, {"B", 0.3L}, {"A", 0.3L}}, {{"A", 3}, {"B", 3}, {"A", 3}}},  // sum 9, unchecked
      {-8, {{"Li", 0.5L}}, {{"Li", -4}}},
  };
  // An absolute POSCAR name needs no base directory.
  std::string const poscar = data_path("poscar_scaled_direct.vasp");
  for (Case const& c : cases) {
    // The "/nowhere" base directory is never used, because the POSCAR name is already absolute.
    GuideInput const input = normalize_guider_text(intermediate_for(poscar, c.n_target_sites, c.fractions), "/nowhere");
    EXPECT_EQ(counts_of(input), c.counts) << c.n_target_sites;
  }
}

TEST(GuiderNormalisation, FirstRecipeLineGivesStructureRecipesAndSpaceGroup) {
  // An empty base directory makes the POSCAR name resolve against the directory of
  // guider_basic.txt.
  GuideInput const input = parse_guider_text_to_guide_input(data_path("guider_basic.txt"), "");
  EXPECT_EQ(input.structure.title, "LiMnO");  // the output prefix, not the POSCAR title
  EXPECT_EQ(input.structure.sites.size(), 4u);
  EXPECT_EQ(input.structure.lattice.a[0], 4.0L);
  EXPECT_EQ(counts_of(input), (std::vector<std::pair<std::string, int>>{{"Li", 16}, {"Mn", 32}, {"O", 16}}));
  EXPECT_EQ(input.composition.n_target_sites, 64);
  EXPECT_EQ(input.composition.number_fixed_at, "O");
  EXPECT_EQ(input.charges.values.size(), 3u);
  ASSERT_EQ(input.recipes.size(), 2u);
  EXPECT_EQ(input.recipes[1].from, "O");
  EXPECT_EQ(input.recipes[1].to, (std::vector<std::string>{"O", "vac"}));
  // The space group comes from the recipe line, so no Wyckoff operations are filled in and the
  // symmetry is not marked as coming from spglib.
  EXPECT_EQ(input.symmetry.space_group, 225);
  EXPECT_TRUE(input.symmetry.wyc_operations.empty());
  EXPECT_FALSE(input.symmetry.from_spglib);
  EXPECT_EQ(input.options.n_random_seeds, 150);
  EXPECT_EQ(input.options.fixed_rg_find_factor, -1);
  EXPECT_FALSE(input.supercell_expansion_given);
  // When the guider gives no supercell expansion, it defaults to 1 × 1 × 1.
  EXPECT_EQ(input.supercell_expansion, (std::array<int, 3>{1, 1, 1}));
}

// A minimal guider whose only recipe line names a POSCAR by a relative path. That POSCAR holds two
// sites, which is how the tests tell that the right file was read.
std::string const kGuider =
    "Target Na 0.5 Cl 0.5\nNTargetSites 4\n"
    "====InputFilename_Prefix_SapceGroup_Recipe_List====\nposcar_selective_cartesian.vasp NaCl 1 NRecipe=1 (Na -> "
    "Na)\nSTOP\n";

TEST(GuiderNormalisation, BaseDirectoryPlacesThePoscarFile) {
  std::string const guider = write_scratch_file("guider.txt", kGuider);
  // data_path("x") is used only for its parent directory, so the file "x" need not exist. Both
  // spellings of the directory, with and without a trailing slash, must find the POSCAR.
  std::string const data_dir = std::filesystem::path(data_path("x")).parent_path().string();
  for (std::string const& base : {data_dir, data_dir + "/"}) {
    EXPECT_EQ(parse_guider_text_to_guide_input(guider, base).structure.sites.size(), 2u) << base;
  }

  // Without a base directory the guider's own directory is used.
  auto const [error, message] = caught([&] { parse_guider_text_to_guide_input(guider, ""); });
  EXPECT_EQ(error, Error::runtime);
  EXPECT_EQ(message, "Could not open POSCAR file: " + (scratch_dir() / "poscar_selective_cartesian.vasp").string());
}

// A bare guider file name has no directory part: the POSCAR name stays
// relative to the working directory.
TEST(GuiderNormalisation, BareGuiderNameResolvesAgainstTheWorkingDirectory) {
  write_scratch_file("guider.txt", kGuider);
  std::filesystem::copy_file(data_path("poscar_selective_cartesian.vasp"),
                             scratch_dir() / "poscar_selective_cartesian.vasp",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::path const previous = std::filesystem::current_path();
  // The working directory is changed for the whole process. Because caught absorbs any throw, the
  // restore on the next line always runs before the expectations.
  std::filesystem::current_path(scratch_dir());
  auto const [error, message] = caught([] { parse_guider_text_to_guide_input("guider.txt", ""); });
  std::filesystem::current_path(previous);
  EXPECT_EQ(error, Error::none) << message;
}

TEST(GuiderNormalisation, RunInputKeepsSolveDefaultsAndOneRank) {
  // The guide part is built from the same file as in the test above; only the solve and runtime
  // parts are new here.
  RunInput const input = parse_guider_text_to_run_input(data_path("guider_basic.txt"), "");
  EXPECT_EQ(input.guide.structure.title, "LiMnO");
  // A default-constructed SolveOptions supplies the expected values, so the test keeps matching if
  // those defaults change.
  SolveOptions const defaults;
  EXPECT_EQ(input.solve.local_enumeration_limit, defaults.local_enumeration_limit);
  EXPECT_EQ(input.solve.max_swap, defaults.max_swap);
  EXPECT_FALSE(input.solve.cancel);
  EXPECT_FALSE(input.runtime.use_mpi);
  EXPECT_EQ(input.runtime.world_size, 1);
  EXPECT_EQ(input.runtime.rank, 0);
}

// The first recipe line's recipes, as read from line 11 of g.txt.
GuiderTextIntermediate with_recipes(GuiderTextIntermediate intermediate, std::vector<RecipeSpec> recipes) {
  intermediate.path = "g.txt";
  intermediate.recipe_lines[0].line = 11;
  intermediate.recipe_lines[0].recipes = std::move(recipes);
  return intermediate;
}

// 64 × 1e30 is far beyond the range of llroundl, and 2e9 × 2 = 4e9 is above 2147483647. A NaN
// fraction has no count at all. All three report the same out-of-range message.
TEST(GuiderNormalisation, FailuresNameTheirCause) {
  std::string const poscar = data_path("poscar_scaled_direct.vasp");
  struct Case {
    char const* name;
    GuiderTextIntermediate intermediate;
    std::string message;
  } const cases[] = {
      {"no_recipe_line", GuiderTextIntermediate{}, "normalize_guider_text requires at least one recipe line"},
      {"missing_poscar", intermediate_for("absent.vasp", 4, {}), "Could not open POSCAR file: /nowhere/absent.vasp"},
      // llroundl has no defined result here, and a count must fit 32 bits.
      {"huge_fraction", intermediate_for(poscar, 64, {{"Li", 1e30L}}),
       "Target fraction of Li gives a site count outside the 32-bit range"},
      {"count_beyond_32_bits", intermediate_for(poscar, 2000000000, {{"Li", 2.0L}}),
       "Target fraction of Li gives a site count outside the 32-bit range"},
      {"nan_fraction", intermediate_for(poscar, 64, {{"Li", std::nanl("")}}),
       "Target fraction of Li gives a site count outside the 32-bit range"},
      // Its pool would be empty and its targets would silently go missing.
      {"recipe_without_sites",
       with_recipes(intermediate_for(poscar, 4, {}), {{"Mn", {"Mn", "Li"}}, {"Zn", {"Zn", "F"}}}),
       "Recipe (Zn -> Zn F) acts on Zn, but no site of the POSCAR file " + poscar +
           " is Zn; its sites are Li, Mn, O (in g.txt, line 11): name a kind of the structure before the arrow"},
  };
  for (Case const& c : cases) {
    auto const [error, message] = caught([&] { normalize_guider_text(c.intermediate, "/nowhere"); });
    EXPECT_EQ(error, Error::runtime) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }

  // A malformed guider file is reported before anything about the POSCAR file.
  std::string const guider = write_scratch_file("bad.txt", "Target Li\n");
  // The target line is malformed, so parsing fails before any POSCAR under "/nowhere" is looked
  // for.
  EXPECT_EQ(caught([&] { parse_guider_text_to_guide_input(guider, "/nowhere"); }).second,
            "Malformed Target line (in " + guider +
                ", line 1): \"Target Li\": write kinds and fractions in pairs, e.g. Target Mg 0.5 O 0.5");
}

}  // namespace
}  // namespace zel::adapter
