/*
 * Builds the ready file as a list of lines that are joined with '\n' only at the end, so the text
 * has no trailing line feed. The header comes first: lattice vectors, one line per stored atom,
 * then the run settings taken from the options. After that come rule-separated sections holding
 * the recipe count, a column legend, the recipe lines, the energy-table settings and a closing
 * tip. Every label is checked with require_writable_label before it is written, so a failure
 * leaves no partial text. The overload without a poll hands in an idle poll.
 */
#include "core/guide/ready_file_writer.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "core/guide/writable_label.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/ewald.hpp"
#include "core/model/number_text.hpp"
#include "core/model/token_space.hpp"

namespace zel::guide_steps {

namespace {

// Separator line written between the sections below; six of them appear in every file.
std::string const rule(154, '=');

// Oxidations and recipe charges go through this helper, while coordinates and lattice components
// use format_fixed10.
std::string format_fixed3(long double value) { return format_fixed(value, 3); }

std::string format_vector_line(std::string const& name, std::array<long double, 3> const& v) {
  return name + " " + format_fixed10(v[0]) + " " + format_fixed10(v[1]) + " " + format_fixed10(v[2]);
}

// The prefix becomes one token of its line, so no whitespace may survive.
std::string prefix_token(std::string const& output_prefix) {
  // An empty prefix becomes "zelpy" so the OutputPrefix line still carries a token; otherwise
  // blanks are replaced, e.g. "my run" becomes "my_run".
  if (output_prefix.empty()) return "zelpy";
  std::string token = output_prefix;
  for (char& c : token) {
    if (is_token_space(c)) c = '_';
  }
  return token;
}

// Writer name placed in every LabelPlace, so failure messages name this function.
char const* const writer = "write_ready_file_text";

// A recipe line is split at blanks: each kind must be one token of it.
std::string recipe_line(ReadyRecipe const& recipe, std::size_t index) {
  LabelPlace const place{writer, "kind", "a ready-file recipe line"};
  require_writable_label(recipe.from, LabelShape::token, place, "recipe ", index);
  for (std::size_t k = 0; k < recipe.modifications.size(); ++k) {
    require_writable_label(recipe.modifications[k].to, LabelShape::token, place, "recipe ", index, ", modification ",
                           k);
  }
  std::string line = recipe.from + " " + format_fixed3(recipe.oxidation) + " " + std::to_string(recipe.random_pickup) +
                     " " + std::to_string(recipe.random_pickup_trial);
  for (ReadyRecipeModification const& m : recipe.modifications) {
    line += " " + m.to + " " + format_fixed3(m.oxidation) + " " + std::to_string(m.count);
  }
  return line;
}

}  // namespace

std::string write_ready_file_text(ReadyModel const& ready, ReadyFileWriteOptions const& options) {
  CancelPoll idle;
  return write_ready_file_text(ready, options, idle);
}

std::string write_ready_file_text(ReadyModel const& ready, ReadyFileWriteOptions const& options, CancelPoll& poll) {
  std::vector<std::string> lines;
  lines.push_back(format_vector_line("vec_a", ready.lattice.a));
  lines.push_back(format_vector_line("vec_b", ready.lattice.b));
  lines.push_back(format_vector_line("vec_c", ready.lattice.c));
  // Counts the stored primitive atoms, not the supercell; the expansion is written separately
  // below.
  lines.push_back("NAtomConfig " + std::to_string(ready.atoms.size()));
  lines.push_back("AtomConfig");
  LabelPlace const atom_place{writer, "kind", "a ready-file atom line"};
  for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
    // Checked before each atom, so a cancel stops the writer before the next atom line.
    poll.check();
    ReadyAtom const& atom = ready.atoms[i];
    require_writable_label(atom.kind, LabelShape::token, atom_place, "atom ", i);
    lines.push_back(atom.kind + " " + format_fixed3(atom.oxidation) + " " + format_fixed10(atom.x) + " " +
                    format_fixed10(atom.y) + " " + format_fixed10(atom.z));
  }
  auto const& e = ready.supercell_expansion;
  lines.push_back("SupercellExpansion " + std::to_string(e[0]) + " " + std::to_string(e[1]) + " " +
                  std::to_string(e[2]));
  // The options' chop level is written, not any chop level the model carries.
  lines.push_back("ChopLevel " + std::to_string(options.chop_level));
  lines.push_back("RGFindFactor " + std::to_string(ready.rg_find_factor));
  // The suffix is appended unchanged, so the whole token is checked.
  std::string const prefix = prefix_token(ready.output_prefix) + options.output_prefix_suffix;
  require_writable_label(prefix, LabelShape::token, {writer, "output prefix with its suffix", "the OutputPrefix line"},
                         "the model");
  lines.push_back("OutputPrefix " + prefix);
  lines.push_back("verbose(Yes1No0) " + std::to_string(options.verbose));
  lines.push_back("CreateRecipeStrictMode(Yes1No0) " + std::to_string(options.create_recipe_strict_mode));
  lines.push_back("PrintTheStablestUnstablest(Yes1No0) " + std::to_string(options.print_stablest_unstablest));
  // A nonzero running_index_delta is written as it is; otherwise the time budget is written
  // negated, e.g. the defaults 0 and 600 give -600.
  std::int64_t const delta = options.running_index_delta != 0 ? options.running_index_delta
                                                              : -static_cast<std::int64_t>(options.target_cpu_time_sec);
  lines.push_back("RunningIndexDelta(Negative:TargetCPUTimeInSec) " + std::to_string(delta));
  lines.push_back("RunningIndexMonitor(No-1) " + std::to_string(options.running_index_monitor));
  lines.push_back("Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) " + std::to_string(options.swap));
  lines.push_back("MaxSwap(NoLimit-1) " + std::to_string(options.max_swap));
  // The file name follows its label on the same line, so it must be a single token.
  require_writable_label(options.restart_recipe_filename, LabelShape::token,
                         {writer, "value", "the RestartRecipeFilename line"}, "the option restart_recipe_filename");
  lines.push_back("RestartRecipeFilename(IfNo;none) " + options.restart_recipe_filename);
  lines.push_back(rule);

  // A recipe without modifications changes nothing, so it is neither listed nor counted.
  std::vector<std::string> recipe_lines;
  for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
    ReadyRecipe const& recipe = ready.recipes[r];
    // Polled once per recipe, with the recipe's modification count added to the step, whether or
    // not the recipe is written.
    poll.check(1 + recipe.modifications.size());
    // recipe_line receives the index in ready.recipes, so an error names the recipe's place in the
    // model even when earlier recipes were skipped.
    if (!recipe.modifications.empty()) recipe_lines.push_back(recipe_line(recipe, r));
  }
  // NRecipe counts only the lines actually written, so it matches the recipe block that follows.
  lines.push_back("NRecipe " + std::to_string(recipe_lines.size()));
  lines.push_back(rule);
  lines.push_back(
      "kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;\"vac\"->delete)=to_which(oxidation)="
      "to_which(number)]]]");
  lines.push_back(rule);
  lines.insert(lines.end(), recipe_lines.begin(), recipe_lines.end());
  lines.push_back(rule);
  lines.push_back("NEnergyTableLine(if-1,auto) " + std::to_string(options.n_energy_table_line));
  lines.push_back(rule);
  // This line is written verbatim, so only a line break or a NUL is refused.
  require_writable_label(options.energy_table_default_line, LabelShape::line, {writer, "value", "a ready-file line"},
                         "the option energy_table_default_line");
  lines.push_back(options.energy_table_default_line);
  lines.push_back(rule);
  lines.push_back("Tips on SWAP: \"STOPSWAP.txt\" created during swap() will abort swap() in the middle of swap().");

  std::string text;
  // Lines are joined with '\n' only between them, which leaves no line feed after the last line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace zel::guide_steps
