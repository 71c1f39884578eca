/*
 * Checks that write_ready_file_text renders a ReadyModel and ReadyFileWriteOptions as ready-file
 * text: lattice vectors, atom lines, a settings block, the recipes between ruled separators, an
 * energy table and a closing tip. li_oxide supplies the model, and settings_lines and join rebuild
 * the expected text. Each test either compares the whole text or looks for newline-framed lines,
 * which also shows which model fields the options override.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/guide/ready_file_writer.hpp"

namespace {

using zel::ReadyModel;
using zel::guide_steps::ReadyFileWriteOptions;
using zel::guide_steps::write_ready_file_text;

// Separator line of 154 '=' characters; the writer puts it after the settings block, on both sides
// of the legend, after the recipes and on both sides of the energy table's default line.
std::string const rule(154, '=');

// Two atoms, three recipes of which the second changes nothing.
ReadyModel li_oxide() {
  ReadyModel ready;
  ready.lattice.a = {4.0L, 0.0L, 0.0L};
  ready.lattice.b = {-0.25L, 4.5L, 0.0L};
  ready.lattice.c = {0.0L, 0.125L, 6.0L};
  ready.atoms = {{"Li", 1.0L, 0.5L, 0.0L, 0.25L}, {"O", -2.0L, 0.0L, 0.5L, 0.75L}};
  ready.poscar_species_counts = {{"Li", 1}, {"O", 1}};  // not written
  ready.supercell_expansion = {2, 3, 1};
  ready.rg_find_factor = 3;
  ready.chop_level = 12.5L;  // the options' chop level is written instead
  ready.output_prefix = "LiO";
  // Fields are from kind, oxidation, random pickup, pickup trial and a list of (to kind,
  // oxidation, number); the empty list of the second recipe is why the expected text declares
  // NRecipe 2.
  ready.recipes = {{"O", -2.0L, 10, 3, {{"vac", 0.0L, 2}, {"N", -3.0L, 1}}},
                   {"Li", 1.0L, 4, 1, {}},
                   {"Li", 1.0L, 4, 2, {{"Mg", 2.0L, 0}, {"Na", 1.0L, -1}}}};
  return ready;
}

std::string join(std::vector<std::string> const& lines) {
  std::string text;
  // Newlines go only between lines, since the writer's text has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}

std::string const legend =
    "kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;\"vac\"->delete)=to_which(oxidation)="
    "to_which(number)]]]";
std::string const tip =
    "Tips on SWAP: \"STOPSWAP.txt\" created during swap() will abort swap() in the middle of swap().";

// Settings block for default options, with the prefix line and the running-index delta passed in
// already formatted.
std::vector<std::string> settings_lines(std::string const& prefix_line, std::string const& delta) {
  return {"SupercellExpansion 2 3 1",
          "ChopLevel 8",
          "RGFindFactor 3",
          prefix_line,
          "verbose(Yes1No0) 0",
          "CreateRecipeStrictMode(Yes1No0) 0",
          "PrintTheStablestUnstablest(Yes1No0) 1",
          "RunningIndexDelta(Negative:TargetCPUTimeInSec) " + delta,
          "RunningIndexMonitor(No-1) 10000",
          "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 1",
          "MaxSwap(NoLimit-1) 100",
          "RestartRecipeFilename(IfNo;none) none",
          rule};
}

TEST(ReadyFileWriter, WholeTextWithDefaultOptions) {
  std::vector<std::string> lines = {"vec_a 4.0000000000 0.0000000000 0.0000000000",
                                    "vec_b -0.2500000000 4.5000000000 0.0000000000",
                                    "vec_c 0.0000000000 0.1250000000 6.0000000000",
                                    "NAtomConfig 2",
                                    "AtomConfig",
                                    "Li 1.000 0.5000000000 0.0000000000 0.2500000000",
                                    "O -2.000 0.0000000000 0.5000000000 0.7500000000"};
  // The default prefix line gets _001 appended, and the delta reads -600, as the zero-delta case
  // with a 600-second budget does below.
  for (std::string const& line : settings_lines("OutputPrefix LiO_001", "-600")) lines.push_back(line);
  // Oxidations print with three decimals, while pickup counts and modification numbers print as
  // integers, negative ones included.
  for (std::string const& line :
       {std::string("NRecipe 2"), rule, legend, rule, std::string("O -2.000 10 3 vac 0.000 2 N -3.000 1"),
        std::string("Li 1.000 4 2 Mg 2.000 0 Na 1.000 -1"), rule, std::string("NEnergyTableLine(if-1,auto) 1"), rule,
        std::string("-1000000000000000000000000000 0 X"), rule, tip}) {
    lines.push_back(line);
  }
  std::string const text = write_ready_file_text(li_oxide(), ReadyFileWriteOptions{});
  EXPECT_EQ(text, join(lines));
  EXPECT_NE(text.back(), '\n');
}

TEST(ReadyFileWriter, EveryOptionReachesItsLine) {
  ReadyFileWriteOptions o;
  o.target_cpu_time_sec = 1;  // ignored: the delta is given
  // A delta past the int range must come out in full.
  o.running_index_delta = 5000000000LL;
  o.chop_level = -3;
  o.verbose = 7;
  o.create_recipe_strict_mode = -1;
  o.print_stablest_unstablest = 0;
  o.running_index_monitor = -1;
  o.swap = 2;
  o.max_swap = -1;
  o.restart_recipe_filename = "restart.txt";
  o.n_energy_table_line = -1;
  o.energy_table_default_line = "  free text ";
  // An empty suffix leaves the line as OutputPrefix LiO.
  o.output_prefix_suffix = "";
  std::string const text = write_ready_file_text(li_oxide(), o);
  // Newlines on both sides make each needle match a whole line; the default energy line keeps its
  // outer spaces verbatim.
  for (char const* line :
       {"\nChopLevel -3\n", "\nOutputPrefix LiO\n", "\nverbose(Yes1No0) 7\n", "\nCreateRecipeStrictMode(Yes1No0) -1\n",
        "\nPrintTheStablestUnstablest(Yes1No0) 0\n", "\nRunningIndexDelta(Negative:TargetCPUTimeInSec) 5000000000\n",
        "\nRunningIndexMonitor(No-1) -1\n", "\nSwap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 2\n",
        "\nMaxSwap(NoLimit-1) -1\n", "\nRestartRecipeFilename(IfNo;none) restart.txt\n",
        "\nNEnergyTableLine(if-1,auto) -1\n", "\n  free text \n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(ReadyFileWriter, PrefixAndRunningIndexDelta) {
  struct Case {
    std::string prefix;
    std::string suffix;
    long long delta;
    int budget;
    std::string prefix_line;
    std::string delta_text;
  } const cases[] = {
      {"Li Co O", "_001", 0, 600, "OutputPrefix Li_Co_O_001", "-600"},
      {"", "_001", 5000, 600, "OutputPrefix zelpy_001", "5000"},
      {"a\tb\nc\vd\fe\rf", "_x-y", -3600, 600, "OutputPrefix a_b_c_d_e_f_x-y", "-3600"},
      {"", "", 0, -2147483647 - 1, "OutputPrefix zelpy", "2147483648"},
  };
  // In these cases each whitespace character of the prefix becomes one underscore and an empty
  // prefix becomes zelpy. A nonzero delta wins over the budget, and a zero delta writes the budget
  // negated, which for the lowest int gives 2147483648 without wrapping.
  for (Case const& c : cases) {
    ReadyModel ready = li_oxide();
    ready.output_prefix = c.prefix;
    ReadyFileWriteOptions o;
    o.output_prefix_suffix = c.suffix;
    o.running_index_delta = c.delta;
    o.target_cpu_time_sec = c.budget;
    std::string const text = write_ready_file_text(ready, o);
    std::vector<std::string> expected = settings_lines(c.prefix_line, c.delta_text);
    // Searching for the whole block framed by newlines pins both the varying lines and their place
    // among the fixed ones.
    EXPECT_NE(text.find("\n" + join(expected) + "\n"), std::string::npos) << c.prefix_line;
  }
}

TEST(ReadyFileWriter, NoAtomsAndNoRecipes) {
  ReadyModel ready = li_oxide();
  ready.atoms.clear();
  ready.recipes.clear();
  std::string const text = write_ready_file_text(ready, ReadyFileWriteOptions{});
  // With no atoms the count is 0 and the settings follow AtomConfig directly.
  EXPECT_NE(text.find("\nNAtomConfig 0\nAtomConfig\nSupercellExpansion 2 3 1\n"), std::string::npos);
  // With no recipes the legend's closing rule is met at once by the rule that ends the recipe
  // section.
  EXPECT_NE(text.find("\n" + rule + "\nNRecipe 0\n" + rule + "\n" + legend + "\n" + rule + "\n" + rule +
                      "\nNEnergyTableLine(if-1,auto) 1\n"),
            std::string::npos);
}

}  // namespace
