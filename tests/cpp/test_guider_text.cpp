/*
 * Tests the reader that turns a guider text file into a GuiderTextIntermediate. The reader
 * classifies lines as scalar fields, "====" sections and unknown lines, splits each recipe line
 * into its tokens and parenthesised recipes, and types the options. It also reports each malformed
 * input with its file, line number and a hint. The kTarget, kCount and kRecipes blocks make up
 * kMinimal, a five-line file the reader accepts, and most tests append their lines to it or leave
 * one block out. read_text writes a text to a scratch file and reads it back. run_on_small_stack
 * checks that even very long recipe lines are read within a bounded stack.
 */
#include "core/adapter/guider_text.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The three blocks every guider file needs, to be surrounded by the lines under test.
std::string const kTarget = "Target Li 1\n";
std::string const kCount = "NTargetSites 8\n";
std::string const kRecipes =
    "====InputFilename_Prefix_SapceGroup_Recipe_List====\nPOSCAR out 1 NRecipe=1 (Li -> Na)\nSTOP\n";
std::string const kMinimal = kTarget + kCount + kRecipes;

GuiderTextIntermediate read_text(std::string const& text) {
  // Every call writes the same scratch name, so each read replaces the file the previous call
  // wrote.
  return parse_guider_text_file(write_scratch_file("guider.txt", text));
}

// Flattens each recipe into its from kind and its to kinds, so that whole recipe lists can be
// compared in one expectation.
std::vector<std::pair<std::string, std::vector<std::string>>> recipes_of(std::vector<RecipeSpec> const& recipes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (RecipeSpec const& recipe : recipes) out.emplace_back(recipe.from, recipe.to);
  return out;
}

TEST(GuiderTextReader, ReadsEveryPartOfAFile) {
  GuiderTextIntermediate const g = parse_guider_text_file(data_path("guider_basic.txt"));
  ASSERT_EQ(g.target_fractions.size(), 3u);
  EXPECT_EQ(g.target_fractions[1].kind, "Mn");
  EXPECT_EQ(g.target_fractions[1].fraction, 0.5L);
  EXPECT_EQ(g.number_fixed_at, "O");
  EXPECT_EQ(g.n_target_sites, 64);

  EXPECT_EQ(g.options.n_random_seeds, 150);
  // These are the typed values; scalar_fields below keeps the raw text they were typed from.
  EXPECT_EQ(g.options.shell_width, 1.25L);
  EXPECT_EQ(g.options.wyc_identity_length, 0.2L);
  EXPECT_EQ(g.options.abc_weights, (std::array<long double, 3>{1.0L, 2.0L, 3.0L}));
  EXPECT_EQ(g.options.chop_level, 12.0L);
  EXPECT_EQ(g.options.target_cpu_time_sec, 900);
  // "True" and "1" both read as set, but "yes" does not.
  EXPECT_TRUE(g.options.strict_no_added_sites);
  EXPECT_FALSE(g.options.skip_rg_optimization);  // "yes" is no flag spelling
  EXPECT_TRUE(g.options.skip_ewald_evaluation);
  EXPECT_EQ(g.options.fixed_rg_find_factor, -1);

  EXPECT_EQ(g.ion_list, (std::vector<std::pair<std::string, long double>>{{"Li", 1.0L}, {"Mn", 3.5L}, {"O", -2.0L}}));

  ASSERT_EQ(g.recipe_lines.size(), 2u);
  GuiderRecipeLine const& first = g.recipe_lines[0];
  EXPECT_EQ(first.poscar_filename, "poscar_scaled_direct.vasp");
  EXPECT_EQ(first.output_prefix, "LiMnO");
  EXPECT_EQ(first.space_group, 225);
  // The declared count is read from "NRecipe= 2" even with a blank after the equals sign, and
  // raw_line keeps that blank as written.
  EXPECT_EQ(first.declared_n_recipe, 2);
  EXPECT_EQ(recipes_of(first.recipes), (decltype(recipes_of({})){{"Mn", {"Mn", "Li"}}, {"O", {"O", "vac"}}}));
  EXPECT_EQ(first.raw_line, "poscar_scaled_direct.vasp LiMnO 225 NRecipe= 2 (Mn -> Mn Li) (O -> O vac)");
  // The second recipe line is still read, even though only the first is used to build the
  // structure.
  EXPECT_EQ(g.recipe_lines[1].poscar_filename, "not_read.vasp");

  ASSERT_EQ(g.sections.size(), 5u);
  // A section header keeps the words that follow its "====" marker.
  EXPECT_EQ(g.sections[2].header, "=====SH_Header_forZEL extra words");
  EXPECT_EQ(g.sections[4].header, "====Settings====");
  EXPECT_EQ(g.sections[4].lines, (Lines{"VASPNPAR 4"}));
  // Shell-header lines keep their indentation and blank lines, because they are copied verbatim.
  EXPECT_EQ(g.sh_header_for_zel, (Lines{"#!/bin/sh", "  indented line", ""}));
  EXPECT_EQ(g.sh_header_for_vasp, (Lines{"module load vasp"}));

  // Each scalar field pairs its key with the rest of the line, in file order. Inner runs of blanks
  // are kept, as in "run  output.log".
  EXPECT_EQ(g.scalar_fields, (Pairs{{"Target", "Target Li 0.25 Mn 0.5 O 0.25"},
                                    {"NumberFixedAt", "O"},
                                    {"NTargetSites", "64"},
                                    {"NRandomSeeds", "150"},
                                    {"ShellWidth", "1.25"},
                                    {"ABCWeights", "1 2 3"},
                                    {"ChopLevel", "12"},
                                    {"TargetCPUTimeInSec", "900"},
                                    {"StrictNoAddedSites", "True"},
                                    {"SkipRGOptimization", "yes"},
                                    {"SkipEwaldEvaluation", "1"},
                                    {"OutputFilename", "run  output.log"},
                                    {"WhichZEL", "/opt/zel/bin/zel"}}));
  EXPECT_EQ(g.unknown_lines, (Lines{"# a hash line is no comment: it is kept as an unknown line", "UnknownKey 5"}));
}

// A recipe matches only a bracket, a kind, a blank-bounded arrow and target kinds. "(O ->)" has no
// blank after the arrow, so it gives no recipe, while trailing blanks give a recipe with no
// targets. Charged spellings such as O2- or Na+ are skipped silently here; refusing them is left
// to the line reader.
TEST(GuiderTextReader, RecipeExpressionFindsEachWellFormedRecipe) {
  struct Case {
    char const* line;
    std::vector<std::pair<std::string, std::vector<std::string>>> recipes;
  } const cases[] = {
      {"(O -> N vac F)", {{"O", {"N", "vac", "F"}}}},
      {"a (Li->Na) b ( Mg  ->  Ca\tSr ) c", {{"Li", {"Na"}}, {"Mg", {"Ca", "Sr"}}}},
      {"((O -> N)", {{"O", {"N"}}}},
      {"(O ->)", {}},
      {"(O ->   )", {{"O", {}}}},  // blanks after the arrow still match
      {"(O2- -> N) (Li -> Na+) (Li -> Na)", {{"Li", {"Na"}}}},
      {"no recipe here", {}},
  };
  for (Case const& c : cases) EXPECT_EQ(recipes_of(parse_recipe_specs(c.line)), c.recipes) << c.line;
}

// std::thread cannot choose its stack size: run `work` on a POSIX thread
// whose stack is `stack_bytes`, and pass on what it throws.
template <typename Work>
void run_on_small_stack(std::size_t stack_bytes, Work work) {
  // The work is held by reference; it outlives the thread because pthread_join runs before this
  // function returns.
  struct Job {
    Work& work;
    std::exception_ptr error;
  } job{work, nullptr};
  // A capture-free lambda converts to the C function pointer that pthread_create needs. An
  // exception cannot leave the thread's start routine, so it is stored in the Job and rethrown
  // after the join.
  auto const body = [](void* raw) -> void* {
    Job& j = *static_cast<Job*>(raw);
    try {
      j.work();
    } catch (...) {
      j.error = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // Setting the stack size fails if stack_bytes is below PTHREAD_STACK_MIN.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &job), 0);
  // The attributes are only read when the thread is created, so they can be destroyed before the
  // join.
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  if (job.error) std::rethrow_exception(job.error);
}

// Lines far beyond any stack a backtracking matcher would need are read, in
// the shapes that backtrack deepest, on a 512 KiB stack.
TEST(GuiderTextReader, LongRecipeLinesAreReadOnASmallStack) {
  // With n = 200000 the file holds three kinds of long input: a 200000-character target kind,
  // 200000 blanks before a closing bracket, and 200000 blanks between "NRecipe=" and its value.
  // The 5000 repeated recipes plus the two long ones give 5002 recipes, which matches the declared
  // count.
  std::size_t const n = 200000;
  std::string const long_target = "(a -> " + std::string(n, 'b') + ")";
  std::string const long_blanks = "(a -> b" + std::string(n, ' ') + ")";
  std::string many;
  for (int r = 0; r < 5000; ++r) many += " (Li -> Na  vac) ";
  std::string const path =
      write_scratch_file("long.txt", kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\n" +
                                         "P out 1 " + long_target + " " + long_blanks + many +
                                         " NRecipe=" + std::string(n, ' ') + "5002\nSTOP\n");
  GuiderTextIntermediate g;
  // The lambda assigns g by reference, so the result read on the other thread is visible here
  // after the join.
  run_on_small_stack(512 * 1024, [&] { g = parse_guider_text_file(path); });
  ASSERT_EQ(g.recipe_lines.size(), 1u);
  std::vector<RecipeSpec> const& recipes = g.recipe_lines[0].recipes;
  ASSERT_EQ(recipes.size(), 5002u);
  EXPECT_EQ(recipes[0].to, (std::vector<std::string>{std::string(n, 'b')}));
  EXPECT_EQ(recipes[1].to, (std::vector<std::string>{"b"}));
  EXPECT_EQ(recipes.back().to, (std::vector<std::string>{"Na", "vac"}));
  EXPECT_EQ(g.recipe_lines[0].declared_n_recipe, 5002);
}

TEST(GuiderTextReader, RecipeLineReadsTokensAndCount) {
  GuiderTextIntermediate const g =
      read_text(kTarget + kCount +
                "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                "  P1 out1 12 (Li -> Na)(O->F vac)  \n\n"
                "P2 out2 -3 NRecipe=\t1 (Li -> Na)\n"
                "STOP\n"
                "====InputFilename_Prefix_SapceGroup_Recipe_List====\nP3 out3 1 NRecipe=1 (Li -> )\nSTOP\n");
  ASSERT_EQ(g.recipe_lines.size(), 3u);
  EXPECT_EQ(g.recipe_lines[0].space_group, 12);
  // The first line has no "NRecipe=" at all, so declared_n_recipe stays 0 and no count check is
  // made.
  EXPECT_EQ(g.recipe_lines[0].declared_n_recipe, 0);  // no count written: none to compare
  ASSERT_EQ(g.recipe_lines[0].recipes.size(), 2u);
  EXPECT_EQ(g.recipe_lines[0].recipes[1].to, (Lines{"F", "vac"}));
  EXPECT_EQ(g.recipe_lines[0].raw_line, "P1 out1 12 (Li -> Na)(O->F vac)");
  EXPECT_EQ(g.recipe_lines[0].line, 4u);
  // A negative space group is accepted as written.
  EXPECT_EQ(g.recipe_lines[1].space_group, -3);
  EXPECT_EQ(g.recipe_lines[1].declared_n_recipe, 1);
  EXPECT_EQ(g.recipe_lines[1].line, 6u);
  EXPECT_EQ(g.recipe_lines[2].output_prefix, "out3");
  EXPECT_TRUE(g.recipe_lines[2].recipes.at(0).to.empty());
}

// Text after the space group that is neither the count nor a recipe would be
// a recipe dropped without a word; a count other than the recipes written
// says the line lost one. Both are refused, quoting the text.
TEST(GuiderTextReader, RecipesThatWouldVanishAreRefused) {
  std::string const head = kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\n";
  auto const stray = [](char const* text) { return "Malformed recipe text \"" + std::string(text) + "\""; };
  struct Case {
    char const* name;
    std::string line;     // the recipe line, on line 4
    std::string message;  // up to the place
    std::string after;    // after the place
  } const cases[] = {
      {"no_brackets", "P out 225 NRecipe=2 (Mg -> Mg Li) O -> O F", stray("O -> O F"),
       ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"},
      {"no_arrow", "P out 225 NRecipe=1 (Mg Mg Li)", stray("(Mg Mg Li)"),
       ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"},
      {"charged_kind", "P out 225 (Fe3+ -> Fe) (O -> O F)", stray("(Fe3+ -> Fe)"),
       ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"},
      {"comma_between", "P out 225 (Mg -> Mg Li), (O -> O F)", stray(","),
       ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"},
      {"count_without_digits", "P out 225 NRecipe=two (O -> O F)", stray("NRecipe=two"),
       ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"},
      {"count_above", "P out 225 NRecipe=3 (Mg -> Mg Li) (O -> O F)",
       "NRecipe=3 does not match the number of recipes written, 2",
       ": \"P out 225 NRecipe=3 (Mg -> Mg Li) (O -> O F)\""},
      {"count_below", "P out 225 NRecipe=0 (O -> O F)", "NRecipe=0 does not match the number of recipes written, 1",
       ": \"P out 225 NRecipe=0 (O -> O F)\""},
  };
  for (Case const& c : cases) {
    std::string const path = write_scratch_file(c.name, head + c.line + "\nSTOP\n");
    auto const [error, message] = caught([&] { parse_guider_text_file(path); });
    EXPECT_EQ(error, Error::runtime) << c.name;
    // Each case gets its own file name, so the path in the message tells the cases apart.
    EXPECT_EQ(message, c.message + " (in " + path + ", line 4)" + c.after) << c.name;
  }
}

TEST(GuiderTextReader, LaterBlocksReplaceEarlierOnes) {
  GuiderTextIntermediate const g =
      read_text("Target Li 0.5 O 0.5\nTarget Na 0.2 Na 0.8\n" + kCount + kRecipes +
                "====IonList====\nLi 1\nSTOP\n====IonList====\nNa 1\nNa 2\nSTOP\n"
                "=====SH_Header_forZEL\nfirst\nSTOP\n=====SH_Header_forZEL\nsecond\nSTOP\n");
  ASSERT_EQ(g.target_fractions.size(), 2u);
  EXPECT_EQ(g.target_fractions[1].kind, "Na");
  EXPECT_EQ(g.target_fractions[1].fraction, 0.8L);
  // scalar_fields keeps every occurrence, even when only the last one counts.
  EXPECT_EQ(g.scalar_fields[0].second, "Target Li 0.5 O 0.5");
  EXPECT_EQ(g.scalar_fields[1].second, "Target Na 0.2 Na 0.8");
  EXPECT_EQ(g.ion_list, (std::vector<std::pair<std::string, long double>>{{"Na", 1.0L}, {"Na", 2.0L}}));
  EXPECT_EQ(g.sh_header_for_zel, (Lines{"second"}));

  // An IonList section with no lines still replaces the earlier list, leaving it empty.
  GuiderTextIntermediate const emptied = read_text(kMinimal + "====IonList====\nLi 1\nSTOP\n====IonList====\nSTOP\n");
  EXPECT_TRUE(emptied.ion_list.empty());
}

// Classified lines lose the carriage return by trimming; section content keeps it.
TEST(GuiderTextReader, CarriageReturnsStayOnlyInSectionContent) {
  // The last line has no final line feed, so its carriage return is the final byte of the file.
  GuiderTextIntermediate const g = read_text(
      "Target Li 1\r\nNTargetSites 8\r\n"
      "====InputFilename_Prefix_SapceGroup_Recipe_List====\r\nPOSCAR out 1 (Li -> Na)\r\nSTOP\r\n"
      "====IonList====\r\nLi 1\r\nSTOP\r\n=====SH_Header_forVASP\r\n#!/bin/sh\r\nSTOP\r\nWhichVASP vasp\r");
  EXPECT_EQ(g.n_target_sites, 8);
  EXPECT_EQ(g.recipe_lines[0].raw_line, "POSCAR out 1 (Li -> Na)");
  EXPECT_EQ(g.ion_list[0].second, 1.0L);
  // A shell header keeps the carriage return, because section content is copied verbatim.
  EXPECT_EQ(g.sh_header_for_vasp, (Lines{"#!/bin/sh\r"}));
  EXPECT_EQ(g.sections[0].lines, (Lines{"POSCAR out 1 (Li -> Na)\r"}));
  EXPECT_EQ(g.scalar_fields.back(), (std::pair<std::string, std::string>{"WhichVASP", "vasp"}));  // no final line feed
}

TEST(GuiderTextReader, SectionWithoutStopTakesTheRest) {
  // A section with no STOP runs to the end of the file. Any key or header line inside it becomes
  // content, so NTargetSites 99 does not replace the 8 set earlier.
  GuiderTextIntermediate const g = read_text(kMinimal + "====Notes====\nNTargetSites 99\n====Other====\n");
  ASSERT_EQ(g.sections.size(), 2u);
  EXPECT_EQ(g.sections[1].lines, (Lines{"NTargetSites 99", "====Other===="}));
  EXPECT_EQ(g.n_target_sites, 8);
}

TEST(GuiderTextReader, PrefixRulesAndUnknownLines) {
  // A key is recognised by its prefix: "NTargetSites123 -16" sets the count to −16, and the digits
  // glued to the key are not part of the value. A bare "NumberFixedAt" takes the key itself as its
  // value, a bare "WhichVASP" gets an empty value, and a bare "Target" goes to the unknown lines.
  // A line of form feed and vertical tab counts as blank and is dropped.
  GuiderTextIntermediate const g =
      read_text(kMinimal + "NTargetSites123 -16\nNumberFixedAt\nTarget\nWhichVASP\nVASPGGA  PE  extra \n\f\v\n");
  EXPECT_EQ(g.n_target_sites, -16);
  EXPECT_EQ(g.number_fixed_at, "NumberFixedAt");
  EXPECT_EQ(g.scalar_fields, (Pairs{{"Target", "Target Li 1"},
                                    {"NTargetSites", "8"},
                                    {"NTargetSites", "-16"},
                                    {"NumberFixedAt", "NumberFixedAt"},
                                    {"WhichVASP", ""},
                                    {"VASPGGA", "PE  extra"}}));
  EXPECT_EQ(g.unknown_lines, (Lines{"Target"}));
}

TEST(GuiderTextReader, OptionsTakeTheLastOccurrence) {
  struct Case {
    char const* name;
    std::string lines;
    std::array<long double, 3> abc_weights;
    bool strict;
  } const cases[] = {
      {"two_weights", "ABCWeights 1 1\n", {2.0L, 2.0L, 1.0L}, false},
      {"three_then_two", "ABCWeights 1 1 3\nABCWeights 4 4\n", {1.0L, 1.0L, 3.0L}, false},
      {"no_weights", "ABCWeights\nStrictNoAddedSites\n", {2.0L, 2.0L, 1.0L}, false},
      {"flag_then_zero", "StrictNoAddedSites TRUE\nStrictNoAddedSites 0\n", {2.0L, 2.0L, 1.0L}, false},
      {"zero_then_flag", "StrictNoAddedSites 0\nStrictNoAddedSites true\n", {2.0L, 2.0L, 1.0L}, true},
  };
  for (Case const& c : cases) {
    GuiderTextIntermediate const g = read_text(kMinimal + c.lines);
    EXPECT_EQ(g.options.abc_weights, c.abc_weights) << c.name;
    EXPECT_EQ(g.options.strict_no_added_sites, c.strict) << c.name;
  }
}

TEST(GuiderTextReader, FailuresNameTheirCause) {
  // Shared message tails for the cases below. A Target line must alternate kinds and fractions,
  // and each kind uses the same characters as a recipe kind.
  std::string const kPairs = ": write kinds and fractions in pairs, e.g. Target Mg 0.5 O 0.5";
  std::string const kNoKind =
      " is no kind (a kind is letters, digits and _, as in recipes): write only kinds and fractions after Target, "
      "e.g. Target Mg 0.5 O 0.5";
  expect_failures(
      [](std::string const& path) { parse_guider_text_file(path); },
      {
          {"target_one_species", "Target Li\n" + kCount + kRecipes, Error::runtime, "Malformed Target line", false, 1,
           "\"Target Li\"" + kPairs},
          {"target_missing_fraction", "Target Li 0.5 O\n" + kCount + kRecipes, Error::runtime, "Malformed Target line",
           false, 1, "\"Target Li 0.5 O\"" + kPairs},
          // A word after the pairs is no kind, whatever follows it.
          {"target_comment_then_number", "Target Li 0.5 O 0.5 # 0\n" + kCount + kRecipes, Error::runtime,
           "Malformed Target line", false, 1, "\"#\"" + kNoKind},
          {"target_comment_words", "Target Li 0.5 O 0.5 # co-doping\n" + kCount + kRecipes, Error::runtime,
           "Malformed Target line", false, 1, "\"#\"" + kNoKind},
          {"target_comment_word", "Target Li 0.5 O 0.5 !\n" + kCount + kRecipes, Error::runtime,
           "Malformed Target line", false, 1, "\"!\"" + kNoKind},
          {"target_charged_kind", "Target Li+ 0.5 O 0.5\n" + kCount + kRecipes, Error::runtime, "Malformed Target line",
           false, 1, "\"Li+\"" + kNoKind},
          {"target_fraction_first", "Target 0.5 Li 0.5 O\n" + kCount + kRecipes, Error::runtime,
           "Malformed Target line", false, 1, "\"0.5\"" + kNoKind},
          {"target_word", "Target Li half\n" + kCount + kRecipes, Error::invalid_argument, "stold", false, 1,
           "\"half\" is not a number"},
          {"target_decimal_comma", "Target Li 0,5 O 0.5\n" + kCount + kRecipes, Error::invalid_argument, "stold", false,
           1, "\"0,5\" is not a number"},
          {"no_target", kCount + kRecipes, Error::runtime, "Missing Target block in guider text file: "},
          {"bare_target", "Target\n" + kCount + kRecipes, Error::runtime, "Missing Target block in guider text file: "},
          {"no_count", kTarget + kRecipes, Error::runtime, "Missing NTargetSites in guider text file: "},
          {"zero_count", kTarget + "NTargetSites 0\n" + kRecipes, Error::runtime,
           "Missing NTargetSites in guider text file: "},
          // Which of the numbers is meant cannot be told.
          {"count_then_comment", kTarget + "NTargetSites 16 # was 32\n" + kRecipes, Error::runtime,
           "NTargetSites takes one number, but the line holds more", false, 2,
           "\"NTargetSites 16 # was 32\": write the count alone after the key"},
          {"glued_key_then_word", kTarget + "NTargetSites8 sites\n" + kRecipes, Error::invalid_argument, "stoi", false,
           2, "\"sites\" is not an integer"},
          {"count_with_letters", kTarget + "NTargetSites 16abc\n" + kRecipes, Error::invalid_argument, "stoi", false, 2,
           "\"16abc\" is not an integer"},
          {"no_recipes", kTarget + kCount, Error::runtime, "Missing InputFilename/Recipe block in guider text file: "},
          {"empty_recipe_section", kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\n\nSTOP\n",
           Error::runtime, "Missing InputFilename/Recipe block in guider text file: "},
          {"short_recipe_line",
           kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\nP out 1 (Li->Na)\nSTOP\n",
           Error::runtime, "Malformed guider recipe line", false, 4,
           "\"P out 1 (Li->Na)\": write the POSCAR file, the output prefix, the space group, NRecipe= and the recipes"},
          {"comment_in_recipe_list",
           kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\n# P out 1 (Li->Na)\nSTOP\n",
           Error::runtime, "Malformed guider recipe line", false, 4,
           "\"# P out 1 (Li->Na)\": the recipe list takes no comment lines; write comments outside the sections"},
          {"space_group_word",
           kTarget + kCount + "====InputFilename_Prefix_SapceGroup_Recipe_List====\nP out Fm3m a b\nSTOP\n",
           Error::invalid_argument, "stoi", false, 4, "\"Fm3m\" is not an integer"},
          {"recipe_count_overflow",
           kTarget + kCount +
               "====InputFilename_Prefix_SapceGroup_Recipe_List====\nP out 1 NRecipe=99999999999 a\nSTOP\n",
           Error::out_of_range, "stoi", false, 4, "\"99999999999\" is out of range"},
          {"ion_charge_word", kMinimal + "====IonList====\nLi one\nSTOP\n", Error::invalid_argument, "stold", false, 7,
           "\"one\" is not a number"},
          {"ion_charge_sign_last", kMinimal + "====IonList====\nLi 1\nO 2-\nSTOP\n", Error::invalid_argument, "stold",
           false, 8, "\"2-\" is not a number: a charge's sign goes first, as in -2"},
          // Options are typed after the walk but before the block checks.
          {"bare_seed_count", kTarget + "NRandomSeeds\n", Error::invalid_argument, "stoi", false, 2,
           "\"\" is not an integer"},
          {"seed_count_with_letters", kMinimal + "NRandomSeeds 20x0\n", Error::invalid_argument, "stoi", false, 6,
           "\"20x0\" is not an integer"},
          {"cpu_time_overflow", kMinimal + "TargetCPUTimeInSec 4000000000\n", Error::out_of_range, "stoi", false, 6,
           "\"4000000000\" is out of range"},
          {"weight_word", kMinimal + "ABCWeights 1 x 1\n", Error::invalid_argument, "stold", false, 6,
           "\"x\" is not a number"},
      });
}

TEST(GuiderTextReader, MissingFileCannotBeOpened) {
  std::string const path = data_path("no_such_guider.txt");
  // A missing guider file is a runtime error, and the message carries the full path.
  auto const [error, message] = caught([&] { parse_guider_text_file(path); });
  EXPECT_EQ(error, Error::runtime);
  EXPECT_EQ(message, "Could not open guider text file: " + path);
  // A NUL byte would end the name early and open the file before it.
  std::string const existing = data_path("guider_basic.txt");
  auto const [nul_error, nul_message] = caught([&] { parse_guider_text_file(existing + std::string(1, '\0') + "x"); });
  EXPECT_EQ(nul_error, Error::runtime);
  // The message prints the NUL byte as the two characters backslash and 0, so the whole name is
  // still shown.
  EXPECT_EQ(nul_message, "Could not open guider text file: " + existing + "\\0x");
}

}  // namespace
}  // namespace zel::adapter
