#include "core/adapter/guider_text.hpp"

#include <array>
#include <cstddef>
#include <regex>

#include "core/adapter/text_lines.hpp"
#include "core/model/charge_check.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

constexpr char kIonListHeader[] = "====IonList====";
constexpr char kRecipeListHeader[] = "====InputFilename_Prefix_SapceGroup_Recipe_List====";
constexpr char kZelHeaderPrefix[] = "=====SH_Header_forZEL";
constexpr char kVaspHeaderPrefix[] = "=====SH_Header_forVASP";

// Keys of key/value lines; the first nine are typed into the options, the
// rest are carried as text for other tools.
constexpr std::array<char const*, 23> kKnownKeys{
    "NRandomSeeds", "ShellWidth", "WYCIdentityLength", "ABCWeights", "ChopLevel", "TargetCPUTimeInSec",
    "StrictNoAddedSites", "SkipRGOptimization", "SkipEwaldEvaluation", "OutputFilename", "SHJobnameCommand",
    "WhichZEL", "WhichVarnock", "WhichVASP", "QSubCommand(ForChain)", "ChainCommand(WorksForAFTERANY_Only)",
    "MPIcommand", "VASPTransfer(Yes1No0)", "VASPNPAR", "VASPOutputDirectory", "VASPPseudoDir",
    "VASPMLFF(Yes1No0)", "VASPGGA"};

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

std::regex const& recipe_pattern() {
  static std::regex const pattern(R"(\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\))",
                                  std::regex::ECMAScript);
  return pattern;
}

std::regex const& declared_count_pattern() {
  static std::regex const pattern(R"(NRecipe=\s*([0-9]+))", std::regex::ECMAScript);
  return pattern;
}

void add_scalar_field(GuiderTextIntermediate& intermediate, std::string key, std::string value) {
  intermediate.scalar_fields.emplace_back(std::move(key), std::move(value));
}

// The rest of the trimmed line after its first token, trimmed.
std::string value_after_key(std::string const& line, std::string const& key) {
  std::size_t const key_at = line.find(key);
  return trim_whitespace(line.substr(key_at + key.size()));
}

void read_target_line(GuiderTextIntermediate& intermediate, std::string const& line) {
  std::vector<std::string> const tokens = split_whitespace(line);
  if (tokens.size() < 3 || tokens.size() % 2 == 0) fail("Malformed Target line");
  std::vector<FractionEntry> fractions;
  for (std::size_t t = 1; t + 1 < tokens.size(); t += 2) fractions.push_back({tokens[t], std::stold(tokens[t + 1])});
  intermediate.target_fractions = std::move(fractions);
  add_scalar_field(intermediate, "Target", line);
}

GuiderRecipeLine read_recipe_line(std::string const& line) {
  std::vector<std::string> const tokens = split_whitespace(line);
  if (tokens.size() < 5) fail("Malformed guider recipe line");
  GuiderRecipeLine recipe_line;
  recipe_line.poscar_filename = tokens[0];
  recipe_line.output_prefix = tokens[1];
  recipe_line.space_group = std::stoi(tokens[2]);
  recipe_line.recipes = parse_recipe_specs(line);
  recipe_line.raw_line = line;
  std::smatch count;
  if (std::regex_search(line, count, declared_count_pattern())) recipe_line.declared_n_recipe = std::stoi(count[1]);
  return recipe_line;
}

// `first_line` is the file's line number (from 1) of the section's first line.
void read_section(GuiderTextIntermediate& intermediate, GuiderSection const& section, std::string const& path,
                  std::size_t first_line) {
  if (section.header == kIonListHeader) {
    std::vector<std::pair<std::string, long double>> ions;
    for (std::size_t k = 0; k < section.lines.size(); ++k) {
      std::vector<std::string> const tokens = split_whitespace(section.lines[k]);
      if (tokens.size() < 2) continue;
      ions.emplace_back(tokens[0], std::stold(tokens[1]));
      check_file_charge(ions.back().second, path, first_line + k);
    }
    intermediate.ion_list = std::move(ions);
  } else if (section.header == kRecipeListHeader) {
    for (std::string const& raw : section.lines) {
      std::string const line = trim_whitespace(raw);
      if (!line.empty()) intermediate.recipe_lines.push_back(read_recipe_line(line));
    }
  } else if (begins_with(section.header, kZelHeaderPrefix)) {
    intermediate.sh_header_for_zel = section.lines;
  } else if (begins_with(section.header, kVaspHeaderPrefix)) {
    intermediate.sh_header_for_vasp = section.lines;
  }
}

// The typed keys, in file order, so that the last occurrence decides.
void type_options(GuiderTextIntermediate& intermediate) {
  zel::GuideOptions& options = intermediate.options;
  for (auto const& [key, value] : intermediate.scalar_fields) {
    if (key == "NRandomSeeds") {
      options.n_random_seeds = std::stoi(value);
    } else if (key == "ShellWidth") {
      options.shell_width = std::stold(value);
    } else if (key == "WYCIdentityLength") {
      options.wyc_identity_length = std::stold(value);
    } else if (key == "ABCWeights") {
      std::vector<std::string> const weights = split_whitespace(value);
      if (weights.size() == 3) {
        for (int k = 0; k < 3; ++k) options.abc_weights[k] = std::stold(weights[k]);
      }
    } else if (key == "ChopLevel") {
      options.chop_level = std::stold(value);
    } else if (key == "TargetCPUTimeInSec") {
      options.target_cpu_time_sec = std::stoi(value);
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
  if (line.size() > kMaxGuiderRecipeLineLength) {
    fail("Guider recipe line longer than ", kMaxGuiderRecipeLineLength, " characters");
  }
  std::vector<zel::RecipeSpec> recipes;
  for (std::sregex_iterator match(line.begin(), line.end(), recipe_pattern()), end; match != end; ++match) {
    zel::RecipeSpec recipe;
    recipe.from = (*match)[1].str();
    recipe.to = split_whitespace((*match)[2].str());
    recipes.push_back(std::move(recipe));
  }
  return recipes;
}

GuiderTextIntermediate parse_guider_text_file(std::string const& path) {
  std::optional<std::vector<std::string>> const read = read_text_lines(path);
  if (!read) fail("Could not open guider text file: ", path);
  std::vector<std::string> const& lines = *read;

  GuiderTextIntermediate intermediate;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string const line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    if (begins_with(line, "Target ") || begins_with(line, "Target\t")) {
      read_target_line(intermediate, line);
    } else if (begins_with(line, "NumberFixedAt")) {
      intermediate.number_fixed_at = split_whitespace(line).back();
      add_scalar_field(intermediate, "NumberFixedAt", intermediate.number_fixed_at);
    } else if (begins_with(line, "NTargetSites")) {
      intermediate.n_target_sites = std::stoi(split_whitespace(line).back());
      add_scalar_field(intermediate, "NTargetSites", std::to_string(intermediate.n_target_sites));
    } else if (begins_with(line, "====")) {
      GuiderSection section;
      section.header = line;
      std::size_t const first_line = i + 2;  // counted from 1
      std::size_t j = i + 1;
      for (; j < lines.size() && trim_whitespace(lines[j]) != "STOP"; ++j) section.lines.push_back(lines[j]);
      i = j;  // the STOP line (or the end) is consumed
      intermediate.sections.push_back(section);
      read_section(intermediate, intermediate.sections.back(), path, first_line);
    } else {
      std::vector<std::string> const tokens = split_whitespace(line);
      // A line of vertical tabs or form feeds survives the trim but has no token.
      std::string const key = tokens.empty() ? std::string() : tokens[0];
      if (is_known_key(key)) {
        add_scalar_field(intermediate, key, value_after_key(line, key));
      } else {
        intermediate.unknown_lines.push_back(line);
      }
    }
  }

  type_options(intermediate);

  if (intermediate.target_fractions.empty()) fail("Missing Target block in guider text file: ", path);
  if (intermediate.n_target_sites == 0) fail("Missing NTargetSites in guider text file: ", path);
  if (intermediate.recipe_lines.empty()) fail("Missing InputFilename/Recipe block in guider text file: ", path);
  return intermediate;
}

}  // namespace zel::adapter
