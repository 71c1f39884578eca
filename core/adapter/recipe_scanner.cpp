#include "core/adapter/recipe_scanner.hpp"

#include <algorithm>

#include "core/model/token_space.hpp"

namespace zel::adapter {
namespace {

bool is_kind_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <typename Class>
std::size_t skip(std::string const& line, std::size_t at, Class in_class) {
  while (at < line.size() && in_class(line[at])) ++at;
  return at;
}

// The recipe match that starts at the "(" at `open`, if there is one.
// Blanks and kind characters are disjoint and neither holds "(", "-" or ")",
// so every repetition but group 2's is forced to take its whole run, and the
// scan never passes another "(": all scans of a line together look at each
// character at most twice.
std::optional<RecipeMatch> recipe_match_at(std::string const& line, std::size_t open) {
  RecipeMatch match;
  match.from.begin = skip(line, open + 1, is_token_space);
  match.from.end = skip(line, match.from.begin, is_kind_char);
  if (match.from.end == match.from.begin) return std::nullopt;
  std::size_t const arrow = skip(line, match.from.end, is_token_space);
  if (line.compare(arrow, 2, "->") != 0) return std::nullopt;
  std::size_t const after_arrow = arrow + 2;
  std::size_t const first_kind = skip(line, after_arrow, is_token_space);
  std::size_t const close = skip(line, after_arrow, [](char c) { return is_token_space(c) || is_kind_char(c); });
  if (close == line.size() || line[close] != ')') return std::nullopt;
  if (first_kind < close) {
    // The blanks before group 2 are taken first and group 2 is lazy, so it
    // runs from the first kind character to the last one.
    std::size_t last = close;
    while (is_token_space(line[last - 1])) --last;
    match.to = {first_kind, last};
  } else {
    // Only blanks: group 2 needs one character, so it takes the last blank.
    if (close == after_arrow) return std::nullopt;
    match.to = {close - 1, close};
  }
  match.whole = {open, close + 1};
  return match;
}

}  // namespace

bool is_kind_name(std::string const& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_kind_char);
}

std::vector<RecipeMatch> find_recipe_matches(std::string const& line) {
  std::vector<RecipeMatch> matches;
  std::size_t open = line.find('(');
  while (open != std::string::npos) {
    std::optional<RecipeMatch> const match = recipe_match_at(line, open);
    std::size_t next = open + 1;
    if (match) {
      matches.push_back(*match);
      next = match->whole.end;
    }
    open = line.find('(', next);
  }
  return matches;
}

std::optional<DeclaredCountMatch> find_declared_count(std::string const& line) {
  static constexpr char kKey[] = "NRecipe=";
  constexpr std::size_t kKeyLength = sizeof kKey - 1;
  for (std::size_t at = line.find(kKey); at != std::string::npos; at = line.find(kKey, at + 1)) {
    std::size_t const digits = skip(line, at + kKeyLength, is_token_space);
    std::size_t const end = skip(line, digits, is_digit);
    if (end > digits) return DeclaredCountMatch{{at, end}, {digits, end}};
  }
  return std::nullopt;
}

}  // namespace zel::adapter
