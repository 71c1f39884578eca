// Scanners of the two patterns a guider recipe line is searched for:
//   recipe          \(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\)
//   declared count  NRecipe=\s*([0-9]+)
// (ECMAScript grammar, \s the classic-locale blanks). Each gives the matches
// a backtracking matcher gives, in one pass over the line and without
// recursion, so that neither time nor stack grows faster than the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zel::adapter {

// Offsets [begin, end) into the scanned line.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One recipe match: the whole "(...)" and its two groups.
struct RecipeMatch {
  TextSpan whole;
  TextSpan from;  // group 1: the source kind
  TextSpan to;    // group 2: the target kinds, blanks between them kept
};

// Whether `text` is a kind as a recipe names one (group 1): one or more
// letters, digits and "_".
bool is_kind_name(std::string const& text);

// Every non-overlapping recipe match, left to right.
std::vector<RecipeMatch> find_recipe_matches(std::string const& line);

// The first declared-count match, if any: the whole "NRecipe=..." text and
// group 1 (the digits).
struct DeclaredCountMatch {
  TextSpan whole;
  TextSpan digits;
};
std::optional<DeclaredCountMatch> find_declared_count(std::string const& line);

}  // namespace zel::adapter
