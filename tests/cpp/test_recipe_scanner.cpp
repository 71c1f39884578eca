#include "core/adapter/recipe_scanner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace zel::adapter {
namespace {

// The backtracking matchers the scanners replace, kept here as the reference.
std::regex const& reference_recipe() {
  static std::regex const pattern(R"(\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\))", std::regex::ECMAScript);
  return pattern;
}

std::regex const& reference_count() {
  static std::regex const pattern(R"(NRecipe=\s*([0-9]+))", std::regex::ECMAScript);
  return pattern;
}

// Whole match, group 1 and group 2 of each match, as offsets and lengths.
using Spans = std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>>;

Spans reference_recipe_spans(std::string const& line) {
  Spans spans;
  for (std::sregex_iterator m(line.begin(), line.end(), reference_recipe()), end; m != end; ++m) {
    spans.emplace_back(m->position(0), m->length(0), m->position(1), m->length(1), m->position(2), m->length(2));
  }
  return spans;
}

Spans scanned_recipe_spans(std::string const& line) {
  Spans spans;
  for (RecipeMatch const& m : find_recipe_matches(line)) {
    spans.emplace_back(m.whole.begin, m.whole.end - m.whole.begin, m.from.begin, m.from.end - m.from.begin, m.to.begin,
                       m.to.end - m.to.begin);
  }
  return spans;
}

// The whole match and its digits.
std::string reference_count_digits(std::string const& line) {
  std::smatch m;
  return std::regex_search(line, m, reference_count()) ? m[0].str() + "|" + m[1].str() : "<none>";
}

std::string scanned_count_digits(std::string const& line) {
  std::optional<DeclaredCountMatch> const match = find_declared_count(line);
  if (!match) return "<none>";
  return line.substr(match->whole.begin, match->whole.end - match->whole.begin) + "|" +
         line.substr(match->digits.begin, match->digits.end - match->digits.begin);
}

void expect_same_as_reference(std::string const& line) {
  EXPECT_EQ(scanned_recipe_spans(line), reference_recipe_spans(line)) << '"' << line << '"';
  EXPECT_EQ(scanned_count_digits(line), reference_count_digits(line)) << '"' << line << '"';
}

std::vector<std::string> const kSeeds{
    "(O -> N vac F)",
    "a (Li->Na) b ( Mg  ->  Ca\tSr ) c",
    "((O -> N)",
    "(O ->)",
    "(O ->   )",
    "(O2- -> N) (Li -> Na+) (Li -> Na)",
    "no recipe here",
    "poscar_scaled_direct.vasp LiMnO 225 NRecipe= 2 (Mn -> Mn Li) (O -> O vac)",
    "P out 1 NRecipe=\t7 (Li -> Na)",
    "NRecipe= x NRecipe=12NRecipe=3",
    "(a->b)(c -> d\v)(\fe\r->\r)",
    "(a -> b",
};

// Pieces the random lines are built from: every character class the patterns
// tell apart, and the multi-character words they look for.
std::vector<std::string> const kPieces{"(",        ")",       "->", "-",  ">",  " ",        "  ",  "\t",  "\v",
                                       "\f",       "\r",      "a",  "Li", "O2", "_",        "9",   "vac", "+",
                                       "NRecipe=", "NRecipe", "=",  "12", "x",  "\xc3\xa9", "\x7f"};

TEST(RecipeScanner, MatchesTheBacktrackingReferenceOnFixedLines) {
  for (std::string const& line : kSeeds) expect_same_as_reference(line);
}

TEST(RecipeScanner, MatchesTheBacktrackingReferenceOnRandomLines) {
  std::mt19937 random(20261215u);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int n = 0; n < 50000; ++n) {
    std::string line;
    for (int k = length(random); k > 0; --k) line += kPieces[piece(random)];
    expect_same_as_reference(line);
  }
  // Mutations of the fixed lines: a piece inserted, a character dropped or replaced.
  for (int n = 0; n < 50000; ++n) {
    std::string line = kSeeds[n % kSeeds.size()];
    for (int edits = 1 + n % 3; edits > 0; --edits) {
      std::size_t const at = std::uniform_int_distribution<std::size_t>(0, line.size())(random);
      switch (random() % 3) {
        case 0:
          line.insert(at, kPieces[piece(random)]);
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1);
          break;
        default:
          if (at < line.size()) line[at] = kPieces[piece(random)][0];
      }
    }
    expect_same_as_reference(line);
  }
}

// Unclosed recipes full of blanks drove the backtracking matcher to seconds
// per line; a scan of a million characters of them takes milliseconds (the
// bound holds on a loaded two-core machine).
TEST(RecipeScanner, UnclosedRecipesOfBlanksScanInLinearTime) {
  std::string line;
  while (line.size() < 1000000) line += "(a -> b" + std::string(2000, ' ') + "(a ->" + std::string(2000, '\t');
  auto const start = std::chrono::steady_clock::now();
  EXPECT_TRUE(find_recipe_matches(line).empty());
  EXPECT_FALSE(find_declared_count(line + "NRecipe=" + std::string(1000000, ' ')).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zel::adapter
