/*
 * Tests parse_add_sites_monte_carlo_spec, which reads a solver text file into an
 * AddSitesMonteCarloSpecFile: a NAddKind count line, then AddMeshes, MinDistanceBetweenAddedSites,
 * NMonteCarlo and MonteCarloMonitorIndex lines, then one line per added kind, each with optional
 * neighbour rules of four fields. The text_fixtures helpers supply stored or scratch files and
 * check the error type, message and detail of each failure. The cases pin down when the file
 * counts as present, that nothing is read before the count or after the declared kinds, and how
 * each malformed token or non-text byte is reported.
 */
#include "core/adapter/add_sites_spec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

// All four scalars with valid values, one per line, so that after a count line only the kind lines
// are left to vary.
std::string const kScalars =
    "AddMeshes 0.5 0.5 0.5\nMinDistanceBetweenAddedSites 1\nNMonteCarlo 3\n"
    "MonteCarloMonitorIndex 1\n";

// Lines before the count line are ignored, an added-kind line before the last
// scalar is ignored, a later scalar replaces an earlier one, and nothing after
// the declared number of kinds is read.
TEST(AddSitesSpecReader, ReadsTheKindsAfterTheScalars) {
  // The stored file repeats scalars and places a kind line among them; the values checked below
  // are the ones that survive those rules.
  AddSitesMonteCarloSpecFile const file = parse_add_sites_monte_carlo_spec(data_path("add_sites_two_kinds.txt"));
  EXPECT_TRUE(file.present);
  EXPECT_EQ(file.n_add_kind, 2);
  solve_steps::AddSitesMonteCarloSpec const& spec = file.spec;
  // The three mesh steps may differ, as 0.5, 0.25 and 1.0 do here.
  EXPECT_EQ(spec.add_meshes, (std::array<long double, 3>{0.5L, 0.25L, 1.0L}));
  EXPECT_EQ(spec.min_distance_between_added_sites, 1.5L);
  // A negative trial count is kept as written; the run then counts its magnitude.
  EXPECT_EQ(spec.n_monte_carlo, -20);
  EXPECT_EQ(spec.monte_carlo_monitor_index, 5);
  ASSERT_EQ(spec.added_kinds.size(), 2u);
  EXPECT_EQ(spec.added_kinds[0].kind, "Li");
  EXPECT_EQ(spec.added_kinds[0].n_added, 2);
  EXPECT_EQ(spec.added_kinds[0].oxidation, 1.0L);
  EXPECT_TRUE(spec.added_kinds[0].neighbor_kinds.empty());

  // A kind line reads kind, count and charge, then each rule as kind, charge change, minimum and
  // maximum distance; two rules follow Ca here.
  AddedKindSpec const& ca = spec.added_kinds[1];
  EXPECT_EQ(ca.kind, "Ca");
  EXPECT_EQ(ca.oxidation, 2.0L);
  ASSERT_EQ(ca.neighbor_kinds.size(), 2u);
  EXPECT_EQ(ca.neighbor_kinds[0].kind, "O");
  EXPECT_EQ(ca.neighbor_kinds[0].doxidation, -0.5L);
  EXPECT_EQ(ca.neighbor_kinds[0].dist_min, 1.8L);
  EXPECT_EQ(ca.neighbor_kinds[0].dist_max, 2.6L);
  EXPECT_EQ(ca.neighbor_kinds[1].kind, "F");
  EXPECT_EQ(ca.neighbor_kinds[1].dist_max, 20000.0L);
}

TEST(AddSitesSpecReader, CountLineDecidesWhetherAnythingIsRead) {
  // With no count line, or with one only inside a comment, present stays false; a zero or negative
  // count sets it but reads nothing more, so every case keeps zero meshes, zero trials and no
  // kinds.
  struct Case {
    char const* name;
    std::string text;
    bool present;
  } const cases[] = {
      {"empty", "", false},
      {"no_count_line", "# nothing\n" + kScalars + "Li 1 1\n", false},
      {"count_in_comment", "  # NAddKind 1\n", false},
      // A zero count ends the reading, however broken the rest is.
      {"zero_count", "NAddKind 0\nAddMeshes\nLi x\n" + std::string(1, '\0') + "\xff", true},
      {"negative_count", "NAddKind -1\n", true},
  };
  for (Case const& c : cases) {
    AddSitesMonteCarloSpecFile const file = parse_add_sites_monte_carlo_spec(write_scratch_file(c.name, c.text));
    EXPECT_EQ(file.present, c.present) << c.name;
    EXPECT_EQ(file.spec.add_meshes, (std::array<long double, 3>{0.0L, 0.0L, 0.0L})) << c.name;
    EXPECT_EQ(file.spec.n_monte_carlo, 0) << c.name;
    EXPECT_TRUE(file.spec.added_kinds.empty()) << c.name;
  }
}

// In the longer entries the integer is the line holding the bad token: 6 for a kind line after the
// count and the four kScalars lines, 3 for the NUL after two empty lines. The last string is the
// detail shown with the message.
TEST(AddSitesSpecReader, FailuresNameTheirCause) {
  // Scalars must follow the count: a count on the final line and scalars written before it both
  // end in the missing-fields error. An ADDEDKIND keyword is read as the kind itself, which moves
  // Li into the count field.
  expect_failures(
      [](std::string const& path) { parse_add_sites_monte_carlo_spec(path); },
      {
          {"bare_count", "NAddKind\n", Error::runtime, "Malformed NAddKind line in "},
          {"count_then_word", "NAddKind 2 kinds\n", Error::invalid_argument, "stoi", false, 1,
           "\"kinds\" is not an integer"},
          {"count_with_letters", "NAddKind 16abc\n", Error::invalid_argument, "stoi", false, 1,
           "\"16abc\" is not an integer"},
          {"count_last_line", "# scalars follow\nNAddKind 1", Error::runtime,
           "Missing add-sites Monte Carlo scalar fields in "},
          {"scalars_before_count", kScalars + "NAddKind 1\nLi 1 1\n", Error::runtime,
           "Missing add-sites Monte Carlo scalar fields in "},
          {"short_meshes", "NAddKind 1\nAddMeshes 0.5 0.5\n", Error::runtime, "Malformed AddMeshes line in "},
          {"bare_min_distance", "NAddKind 1\nMinDistanceBetweenAddedSites\n", Error::runtime,
           "Malformed MinDistanceBetweenAddedSites line in "},
          {"bare_n_monte_carlo", "NAddKind 1\nNMonteCarlo\n", Error::runtime, "Malformed NMonteCarlo line in "},
          {"bare_monitor_index", "NAddKind 1\nMonteCarloMonitorIndex\n", Error::runtime,
           "Malformed MonteCarloMonitorIndex line in "},
          {"mesh_word", "NAddKind 1\nAddMeshes 0.5 half 0.5\n", Error::invalid_argument, "stold", false, 2,
           "\"half\" is not a number"},
          {"mesh_decimal_comma", "NAddKind 1\nAddMeshes 0,5 0.5 0.5\n", Error::invalid_argument, "stold", false, 2,
           "\"0,5\" is not a number"},
          {"mesh_overflow", "NAddKind 1\nAddMeshes 0.5 1e999 0.5\n", Error::out_of_range, "stold", false, 2,
           "\"1e999\" is out of range"},
          // Every line reaches the reader, a comment too: bytes that are no text end the reading where they stand.
          {"comment_not_utf8", "# caf\xe9\nNAddKind 1\n", Error::runtime, "Solver text file is not UTF-8", false, 1,
           "save the file as UTF-8"},
          {"nul_before_the_count", "\n\n" + std::string(1, '\0') + "NAddKind 1\n", Error::runtime,
           "Solver text file holds a NUL byte", false, 3, "it is not a text file"},
          {"n_monte_carlo_overflow", "NAddKind 1\nNMonteCarlo 9999999999\n", Error::out_of_range, "stoi", false, 2,
           "\"9999999999\" is out of range"},
          {"short_kind", "NAddKind 1\n" + kScalars + "Li 1\n", Error::runtime, "Malformed ADDEDKIND line in "},
          // Blank to the trim as to the split: skipped, as an empty line is.
          {"form_feed_line", "NAddKind 1\n" + kScalars + "\f\v\n", Error::runtime,
           "ADDEDKIND count does not match NAddKind in "},
          {"keyword_as_kind", "NAddKind 1\n" + kScalars + "ADDEDKIND Li 1 1\n", Error::invalid_argument, "stoi", false,
           6, "\"Li\" is not an integer"},
          {"charge_word_before_payload", "NAddKind 1\n" + kScalars + "Li 1 x O\n", Error::invalid_argument, "stold",
           false, 6, "\"x\" is not a number"},
          {"charge_sign_last", "NAddKind 1\n" + kScalars + "Li 1 1+\n", Error::invalid_argument, "stold", false, 6,
           "\"1+\" is not a number: a charge's sign goes first, as in +1"},
          {"rule_charge_sign_last", "NAddKind 1\n" + kScalars + "Li 1 1 O 2- 1.5 3\n", Error::invalid_argument, "stold",
           false, 6, "\"2-\" is not a number: a charge's sign goes first, as in -2"},
          {"distance_with_unit", "NAddKind 1\n" + kScalars + "Li 1 1 O -1 1.5A 3\n", Error::invalid_argument, "stold",
           false, 6, "\"1.5A\" is not a number"},
          {"partial_rule", "NAddKind 1\n" + kScalars + "Li 1 1 O -1\n", Error::runtime,
           "Malformed NEIGHBORKIND payload in "},
          {"rule_word", "NAddKind 1\n" + kScalars + "Li 1 1 O -1 1.5 far\n", Error::invalid_argument, "stold", false, 6,
           "\"far\" is not a number"},
          {"too_few_kinds", "NAddKind 2\n" + kScalars + "Li 1 1\n", Error::runtime,
           "ADDEDKIND count does not match NAddKind in "},
      });
}

TEST(AddSitesSpecReader, MissingFileCannotBeOpened) {
  std::string const path = data_path("no_such_solver.txt");
  auto const [error, message] = caught([&] { parse_add_sites_monte_carlo_spec(path); });
  EXPECT_EQ(error, Error::runtime);
  // The message carries the path exactly as it was given.
  EXPECT_EQ(message, "Could not open solver text file: " + path);
  // A NUL byte would end the name early and open the file before it.
  std::string const existing = data_path("add_sites_two_kinds.txt");
  auto const [nul_error, nul_message] =
      caught([&] { parse_add_sites_monte_carlo_spec(existing + std::string(1, '\0') + "x"); });
  EXPECT_EQ(nul_error, Error::runtime);
  // The NUL appears in the message as the two characters backslash and zero, so the whole
  // requested name stays visible.
  EXPECT_EQ(nul_message, "Could not open solver text file: " + existing + "\\0x");
}

}  // namespace
}  // namespace zel::adapter
