/*
 * Builds a GuideInput from a parsed guider text. It reads the POSCAR file named on the first
 * recipe line and refuses any recipe whose source kind the structure lacks. It then turns each
 * target fraction into a rounded site count and copies the ion charges, recipes, space group and
 * options across. The path-based entry point first parses the guider file and falls back to that
 * file's directory as the base. Each overload without a poll delegates with an idle poll, so both
 * forms run the same code.
 */
#include "core/adapter/guider_normalisation.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

#include "core/adapter/poscar.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

std::string join_path(std::string const& base_dir, std::string const& file_name) {
  if (base_dir.empty()) return file_name;
  return (std::filesystem::path(base_dir) / file_name).string();
}

// llroundl is unspecified beyond the long long range and the count is 32-bit,
// so a product that cannot be stored is refused rather than wrapped.
int round_target_count(int n_target_sites, FractionEntry const& entry) {
  long double const product = static_cast<long double>(n_target_sites) * entry.fraction;
  // Written as !(x < bound) so that a NaN product is refused as well. The bound 4e18 stays below
  // the long long limit of about 9.2e18, where llroundl is defined.
  if (!(fabsl(product) < 4.0e18L)) {
    fail("Target fraction of ", entry.kind, " gives a site count outside the 32-bit range");
  }
  // Example: 16 sites at fraction 0.40625 give 6.5, which llroundl rounds away from zero to 7.
  long long const count = llroundl(product);
  // The first check only keeps llroundl defined; this one enforces the int range. A product of
  // 3e9, for example, passes the first check but fails here.
  if (count < INT_MIN || count > INT_MAX) {
    fail("Target fraction of ", entry.kind, " gives a site count outside the 32-bit range");
  }
  return static_cast<int>(count);
}

std::string recipe_text(zel::RecipeSpec const& recipe) {
  // For example, from O to O and F gives "(O -> O F)", the form that the error message below
  // quotes.
  std::string text = "(" + recipe.from + " ->";
  for (std::string const& to : recipe.to) text += " " + to;
  return text + ")";
}

// The kinds of the structure's sites, each once, in order of first site.
std::string kinds_held(zel::StructureModel const& structure) {
  std::vector<std::string> kinds;
  for (zel::Site const& site : structure.sites) {
    if (std::find(kinds.begin(), kinds.end(), site.kind) == kinds.end()) kinds.push_back(site.kind);
  }
  std::string text;
  for (std::string const& kind : kinds) text += (text.empty() ? "" : ", ") + kind;
  // A structure without sites is shown as "none" rather than as an empty list.
  return kinds.empty() ? "none" : text;
}

// A recipe whose source kind has no site in the structure shares out no
// pool: its targets would silently go missing from the model.
void refuse_recipes_without_sites(GuiderTextIntermediate const& intermediate, GuiderRecipeLine const& line,
                                  zel::StructureModel const& structure, std::string const& poscar_path) {
  for (zel::RecipeSpec const& recipe : line.recipes) {
    // Scans every site for each recipe and stops at the first site whose kind matches.
    bool const has_sites = std::any_of(structure.sites.begin(), structure.sites.end(),
                                       [&](zel::Site const& site) { return site.kind == recipe.from; });
    if (has_sites) continue;
    fail("Recipe ", recipe_text(recipe), " acts on ", recipe.from, ", but no site of the POSCAR file ", poscar_path,
         " is ", recipe.from, "; its sites are ", kinds_held(structure), " (in ", intermediate.path, ", line ",
         line.line, "): name a kind of the structure before the arrow");
  }
}

}  // namespace

zel::GuideInput normalize_guider_text(GuiderTextIntermediate const& intermediate, std::string const& base_dir) {
  CancelPoll idle;
  return normalize_guider_text(intermediate, base_dir, idle);
}

zel::GuideInput normalize_guider_text(GuiderTextIntermediate const& intermediate, std::string const& base_dir,
                                      CancelPoll& poll) {
  // An intermediate from parse_guider_text_file always has a recipe line; this check guards one
  // that was built some other way.
  if (intermediate.recipe_lines.empty()) fail("normalize_guider_text requires at least one recipe line");
  GuiderRecipeLine const& first = intermediate.recipe_lines.front();

  zel::GuideInput input;
  std::string const poscar_path = join_path(base_dir, first.poscar_filename);
  input.structure = parse_poscar_file(poscar_path, poll);
  // Runs straight after the read, so the message quotes the joined path that was actually opened.
  refuse_recipes_without_sites(intermediate, first, input.structure, poscar_path);
  // The POSCAR file's own title is replaced by the output prefix.
  input.structure.title = first.output_prefix;

  input.composition.n_target_sites = intermediate.n_target_sites;
  input.composition.number_fixed_at = intermediate.number_fixed_at;
  for (FractionEntry const& entry : intermediate.target_fractions) {
    zel::CompositionEntry composition_entry;
    composition_entry.kind = entry.kind;
    composition_entry.count = round_target_count(intermediate.n_target_sites, entry);
    input.composition.entries.push_back(composition_entry);
  }

  // The charges are copied in the order read from the last ion-list section; no kind here is
  // matched against the structure.
  input.charges.values = intermediate.ion_list;
  input.recipes = first.recipes;
  input.symmetry.space_group = first.space_group;
  input.options = intermediate.options;
  return input;
}

zel::GuideInput parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir) {
  CancelPoll idle;
  return parse_guider_text_to_guide_input(guider_path, base_dir, idle);
}

zel::GuideInput parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir,
                                                 CancelPoll& poll) {
  GuiderTextIntermediate const intermediate = parse_guider_text_file(guider_path, poll);
  // The parent path of a bare file name is empty, so the base is then empty too, and join_path
  // leaves the POSCAR name relative to the working directory.
  std::string const base = base_dir.empty() ? std::filesystem::path(guider_path).parent_path().string() : base_dir;
  // The same poll covers both the guider file and the POSCAR read.
  return normalize_guider_text(intermediate, base, poll);
}

}  // namespace zel::adapter
