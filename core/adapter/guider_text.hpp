// Reader of the guider text: the hand-written job description. Only the
// target composition, the target count, the ion list, the recipe lines and
// nine option keys are typed; everything else is kept as text for the tools
// it configures.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/guide_records.hpp"

namespace zel::adapter {

// One (kind, fraction) pair of a Target line; neither range nor sum checked.
struct FractionEntry {
  std::string kind;
  long double fraction = 0.0L;
};

// One "====" section: trimmed header and the content lines exactly as read
// (untrimmed, empty ones and carriage returns kept).
struct GuiderSection {
  std::string header;
  std::vector<std::string> lines;
};

// One line of the recipe-list section.
struct GuiderRecipeLine {
  std::string poscar_filename;  // relative to the base directory of the normalisation
  std::string output_prefix;
  int space_group = 1;
  int declared_n_recipe = 0;             // the number after "NRecipe="; 0 without one
  std::vector<zel::RecipeSpec> recipes;  // parenthesised recipes in order of appearance
  std::string raw_line;                  // the whole line, trimmed
  std::size_t line = 0;                  // 1-based line in the file, for messages; 0 when not read from one
};

// A faithful image of a guider text file.
struct GuiderTextIntermediate {
  std::vector<FractionEntry> target_fractions;  // of the last Target line
  std::string number_fixed_at = "O";
  int n_target_sites = 0;
  zel::GuideOptions options;                                       // fixed_rg_find_factor stays -1: no key sets it
  std::vector<std::pair<std::string, long double>> ion_list;       // kind, charge in e; last ion-list section
  std::vector<GuiderRecipeLine> recipe_lines;                      // of every recipe-list section, in file order
  std::vector<GuiderSection> sections;                             // every section, in file order
  std::vector<std::pair<std::string, std::string>> scalar_fields;  // key, value; duplicates kept
  std::vector<std::string> sh_header_for_zel;                      // lines of the last such section
  std::vector<std::string> sh_header_for_vasp;                     // lines of the last such section
  std::vector<std::string> unknown_lines;                          // trimmed
  std::string path;                                                // the file read, for messages
};

// Every non-overlapping "(from -> to1 to2 ...)" of the line, left to right;
// parenthesised text that does not fit the pattern is skipped.
// Exported for the tests only.
std::vector<zel::RecipeSpec> parse_recipe_specs(std::string const& line);

// Throws "Could not open guider text file: " + path, the format errors of the
// file (a line that is not UTF-8, recipe text that is no recipe, an
// "NRecipe=" count other than the recipes written) and the missing-block
// errors; number conversions throw their own ("stoi", "stold") followed by
// the file, the line and the token. A number token must be a number as a
// whole: "2-", "0,40625" or "16abc" are refused.
// `poll` is asked while the file is read.
GuiderTextIntermediate parse_guider_text_file(std::string const& path);
GuiderTextIntermediate parse_guider_text_file(std::string const& path, CancelPoll& poll);

}  // namespace zel::adapter
