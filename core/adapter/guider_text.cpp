#include "core/adapter/guider_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "core/adapter/recipe_scanner.hpp"
#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

constexpr char kIonListHeader[] = "====IonList====";
constexpr char kRecipeListHeader[] = "====InputFilename_Prefix_SapceGroup_Recipe_List====";
constexpr char kZelHeaderPrefix[] = "=====SH_Header_forZEL";
constexpr char kVaspHeaderPrefix[] = "=====SH_Header_forVASP";

// Keys of key/value lines; the first nine are typed into the options, the
// rest are carried as text for other tools.
constexpr std::array<char const*, 23> kKnownKeys{"NRandomSeeds",
                                                 "ShellWidth",
                                                 "WYCIdentityLength",
                                                 "ABCWeights",
                                                 "ChopLevel",
                                                 "TargetCPUTimeInSec",
                                                 "StrictNoAddedSites",
                                                 "SkipRGOptimization",
                                                 "SkipEwaldEvaluation",
                                                 "OutputFilename",
                                                 "SHJobnameCommand",
                                                 "WhichZEL",
                                                 "WhichVarnock",
                                                 "WhichVASP",
                                                 "QSubCommand(ForChain)",
                                                 "ChainCommand(WorksForAFTERANY_Only)",
                                                 "MPIcommand",
                                                 "VASPTransfer(Yes1No0)",
                                                 "VASPNPAR",
                                                 "VASPOutputDirectory",
                                                 "VASPPseudoDir",
                                                 "VASPMLFF(Yes1No0)",
                                                 "VASPGGA"};

bool begins_with(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_known_key(std::string const& key) {
  for (char const* known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

bool parse_flag(std::string const& value) {
  return value == "1" || value == "true" || value == "TRUE" || value == "True";
}

void add_scalar_field(GuiderTextIntermediate& intermediate, std::string key, std::string value) {
  intermediate.scalar_fields.emplace_back(std::move(key), std::move(value));
}

// The rest of the trimmed line after its first token, trimmed.
std::string value_after_key(std::string const& line, std::string const& key) {
  std::size_t const key_at = line.find(key);
  return trim_whitespace(line.substr(key_at + key.size()));
}

void read_target_line(GuiderTextIntermediate& intermediate, std::string const& line, TextPlace const& place) {
  std::vector<std::string> const tokens = split_whitespace(line);
  // Kinds first: a word after the pairs ("# co-doping") would otherwise be
  // read as one more kind, or make the pairs look uneven.
  for (std::size_t t = 1; t < tokens.size(); t += 2) {
    if (!is_kind_name(tokens[t])) {
      fail("Malformed Target line (in ", place.path, ", line ", place.line, "): \"", tokens[t],
           "\" is no kind (a kind is letters, digits and _, as in recipes): write only kinds and fractions after "
           "Target, e.g. Target Mg 0.5 O 0.5");
    }
  }
  if (tokens.size() < 3 || tokens.size() % 2 == 0) {
    fail("Malformed Target line (in ", place.path, ", line ", place.line, "): \"", line,
         "\": write kinds and fractions in pairs, e.g. Target Mg 0.5 O 0.5");
  }
  std::vector<FractionEntry> fractions;
  for (std::size_t t = 1; t + 1 < tokens.size(); t += 2) {
    fractions.push_back({tokens[t], read_real(tokens[t + 1], place)});
  }
  intermediate.target_fractions = std::move(fractions);
  add_scalar_field(intermediate, "Target", line);
}

std::vector<zel::RecipeSpec> recipes_of(std::string const& line, std::vector<RecipeMatch> const& matches) {
  std::vector<zel::RecipeSpec> recipes;
  for (RecipeMatch const& match : matches) {
    zel::RecipeSpec recipe;
    recipe.from = line.substr(match.from.begin, match.from.end - match.from.begin);
    recipe.to = split_whitespace(line.substr(match.to.begin, match.to.end - match.to.begin));
    recipes.push_back(std::move(recipe));
  }
  return recipes;
}

// Where the n-th token of `line` ends (n counted from 1; the line's end when
// it has fewer tokens).
std::size_t end_of_token(std::string const& line, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t t = 0; t < n; ++t) {
    at = line.find_first_not_of(kTokenSpaces, at);
    if (at == std::string::npos) return line.size();
    at = line.find_first_of(kTokenSpaces, at);
    if (at == std::string::npos) return line.size();
  }
  return at;
}

// After the file name, prefix and space group a recipe line holds only the
// "NRecipe=" count and parenthesised recipes: anything else is a recipe
// that would be dropped (a missing bracket, a missing arrow), so it is
// refused instead, quoting the first such text.
void refuse_stray_recipe_text(std::string const& line, std::vector<RecipeMatch> const& matches,
                              std::optional<DeclaredCountMatch> const& count, TextPlace const& place) {
  std::vector<bool> read(line.size(), false);
  auto const mark = [&](TextSpan const& span) { std::fill(read.begin() + span.begin, read.begin() + span.end, true); };
  for (RecipeMatch const& match : matches) mark(match.whole);
  if (count) mark(count->whole);
  std::size_t at = end_of_token(line, 3);
  while (at < line.size() && (read[at] || is_token_space(line[at]))) ++at;
  if (at == line.size()) return;
  std::size_t end = at;
  while (end < line.size() && !read[end]) ++end;
  fail("Malformed recipe text \"", trim_whitespace(line.substr(at, end - at)), "\" (in ", place.path, ", line ",
       place.line, "): write each recipe as (kind -> kinds ...), e.g. (O -> O F)");
}

GuiderRecipeLine read_recipe_line(std::string const& line, TextPlace const& place) {
  std::vector<std::string> const tokens = split_whitespace(line);
  // The recipe list has no comments: a "#" line there would be read as a
  // recipe line on a POSCAR file named "#".
  if (line[0] == '#') {
    fail("Malformed guider recipe line (in ", place.path, ", line ", place.line, "): \"", line,
         "\": the recipe list takes no comment lines; write comments outside the sections");
  }
  if (tokens.size() < 5) {
    fail("Malformed guider recipe line (in ", place.path, ", line ", place.line, "): \"", line,
         "\": write the POSCAR file, the output prefix, the space group, NRecipe= and the recipes");
  }
  GuiderRecipeLine recipe_line;
  recipe_line.poscar_filename = tokens[0];
  recipe_line.output_prefix = tokens[1];
  recipe_line.space_group = read_int(tokens[2], place);
  std::vector<RecipeMatch> const matches = find_recipe_matches(line);
  recipe_line.recipes = recipes_of(line, matches);
  recipe_line.raw_line = line;
  recipe_line.line = place.line;
  std::optional<DeclaredCountMatch> const count = find_declared_count(line);
  if (count) {
    recipe_line.declared_n_recipe =
        read_int(line.substr(count->digits.begin, count->digits.end - count->digits.begin), place);
  }
  refuse_stray_recipe_text(line, matches, count, place);
  if (count && static_cast<std::size_t>(recipe_line.declared_n_recipe) != recipe_line.recipes.size()) {
    fail("NRecipe=", recipe_line.declared_n_recipe, " does not match the number of recipes written, ",
         recipe_line.recipes.size(), " (in ", place.path, ", line ", place.line, "): \"", line, "\"");
  }
  return recipe_line;
}

// `header_line` is the 1-based file line of the header; content line k
// stands on the line header_line + 1 + k.
void read_section(GuiderTextIntermediate& intermediate, GuiderSection const& section, std::string const& path,
                  std::size_t header_line) {
  if (section.header == kIonListHeader) {
    std::vector<std::pair<std::string, long double>> ions;
    for (std::size_t k = 0; k < section.lines.size(); ++k) {
      std::vector<std::string> const tokens = split_whitespace(section.lines[k]);
      if (tokens.size() < 2) continue;
      ions.emplace_back(tokens[0], read_real(tokens[1], {path, header_line + 1 + k}, NumberUse::charge));
    }
    intermediate.ion_list = std::move(ions);
  } else if (section.header == kRecipeListHeader) {
    for (std::size_t k = 0; k < section.lines.size(); ++k) {
      std::string const line = trim_whitespace(section.lines[k]);
      if (!line.empty()) intermediate.recipe_lines.push_back(read_recipe_line(line, {path, header_line + 1 + k}));
    }
  } else if (begins_with(section.header, kZelHeaderPrefix)) {
    intermediate.sh_header_for_zel = section.lines;
  } else if (begins_with(section.header, kVaspHeaderPrefix)) {
    intermediate.sh_header_for_vasp = section.lines;
  }
}

// The typed keys, in file order, so that the last occurrence decides;
// `field_lines` holds the 1-based file line of each scalar field.
void type_options(GuiderTextIntermediate& intermediate, std::vector<std::size_t> const& field_lines,
                  std::string const& path) {
  zel::GuideOptions& options = intermediate.options;
  for (std::size_t f = 0; f < intermediate.scalar_fields.size(); ++f) {
    auto const& [key, value] = intermediate.scalar_fields[f];
    TextPlace const place{path, field_lines[f]};
    // A word after the number (a unit, a comment) is not part of it.
    std::vector<std::string> const words = split_whitespace(value);
    std::string const number = words.empty() ? std::string() : words[0];
    if (key == "NRandomSeeds") {
      options.n_random_seeds = read_int(number, place);
    } else if (key == "ShellWidth") {
      options.shell_width = read_real(number, place);
    } else if (key == "WYCIdentityLength") {
      options.wyc_identity_length = read_real(number, place);
    } else if (key == "ABCWeights") {
      std::vector<std::string> const weights = split_whitespace(value);
      if (weights.size() == 3) {
        for (int k = 0; k < 3; ++k) options.abc_weights[k] = read_real(weights[k], place);
      }
    } else if (key == "ChopLevel") {
      options.chop_level = read_real(number, place);
    } else if (key == "TargetCPUTimeInSec") {
      options.target_cpu_time_sec = read_int(number, place);
    } else if (key == "StrictNoAddedSites") {
      options.strict_no_added_sites = parse_flag(value);
    } else if (key == "SkipRGOptimization") {
      options.skip_rg_optimization = parse_flag(value);
    } else if (key == "SkipEwaldEvaluation") {
      options.skip_ewald_evaluation = parse_flag(value);
    }
  }
}

}  // namespace

std::vector<zel::RecipeSpec> parse_recipe_specs(std::string const& line) {
  return recipes_of(line, find_recipe_matches(line));
}

GuiderTextIntermediate parse_guider_text_file(std::string const& path) {
  CancelPoll idle;
  return parse_guider_text_file(path, idle);
}

GuiderTextIntermediate parse_guider_text_file(std::string const& path, CancelPoll& poll) {
  // Every line reaches Python as text, so one that cannot be decoded would
  // fail only there, without saying where.
  std::optional<std::vector<std::string>> const read = read_text_lines(path, poll, {"Guider text", true});
  if (!read) fail("Could not open guider text file: ", path_text(path));
  std::vector<std::string> const& lines = *read;

  GuiderTextIntermediate intermediate;
  intermediate.path = path;
  std::vector<std::size_t> field_lines;  // parallel to scalar_fields
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string const line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    if (begins_with(line, "Target ") || begins_with(line, "Target\t")) {
      read_target_line(intermediate, line, {path, i + 1});
    } else if (begins_with(line, "NumberFixedAt")) {
      intermediate.number_fixed_at = split_whitespace(line).back();
      add_scalar_field(intermediate, "NumberFixedAt", intermediate.number_fixed_at);
    } else if (begins_with(line, "NTargetSites")) {
      // One number after the key: of "NTargetSites 16 # was 32" neither
      // number can be told to be meant.
      std::vector<std::string> const tokens = split_whitespace(line);
      if (tokens.size() > 2) {
        fail("NTargetSites takes one number, but the line holds more (in ", path, ", line ", i + 1, "): \"", line,
             "\": write the count alone after the key");
      }
      intermediate.n_target_sites = read_int(tokens.back(), {path, i + 1});
      add_scalar_field(intermediate, "NTargetSites", std::to_string(intermediate.n_target_sites));
    } else if (begins_with(line, "====")) {
      GuiderSection section;
      section.header = line;
      std::size_t const header_line = i + 1;
      std::size_t j = i + 1;
      for (; j < lines.size() && trim_whitespace(lines[j]) != "STOP"; ++j) section.lines.push_back(lines[j]);
      i = j;  // the STOP line (or the end) is consumed
      intermediate.sections.push_back(section);
      read_section(intermediate, intermediate.sections.back(), path, header_line);
    } else {
      // The trim and the split share one set of blanks: a trimmed line has a token.
      std::string const key = split_whitespace(line)[0];
      if (is_known_key(key)) {
        add_scalar_field(intermediate, key, value_after_key(line, key));
      } else {
        intermediate.unknown_lines.push_back(line);
      }
    }
    field_lines.resize(intermediate.scalar_fields.size(), i + 1);
  }

  type_options(intermediate, field_lines, path);

  if (intermediate.target_fractions.empty()) fail("Missing Target block in guider text file: ", path);
  if (intermediate.n_target_sites == 0) fail("Missing NTargetSites in guider text file: ", path);
  if (intermediate.recipe_lines.empty()) fail("Missing InputFilename/Recipe block in guider text file: ", path);
  return intermediate;
}

}  // namespace zel::adapter
