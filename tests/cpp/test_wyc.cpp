/*
 * Tests the wyc reader, which takes a header word and an entry count, then each entry's label and
 * a three-by-four matrix. The reader goes token by token, so line breaks fall anywhere.
 * parse_wyc_file_to_symmetry_model wraps the entries with a given space group. Refusals are
 * runtime errors checked through text_fixtures::expect_failures: malformed structure names the
 * path, and bad number tokens add line and token. Text refusals, a NUL byte or bytes that are not
 * UTF-8, name file and line with advice and no trailing path.
 */
#include "core/adapter/wyc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

using Matrix = std::array<std::array<long double, 4>, 3>;

// Entries on one line, one row per line and one number per line read alike;
// a label that looks like a number is still a label; entries beyond the
// declared count are ignored.
TEST(WycReader, ReadsEntriesWhateverTheLayout) {
  WycFile const wyc = parse_wyc_file(data_path("wyc_three_entries.wyc"));
  // The header key is whatever word comes first; the symmetry test below uses "ops".
  EXPECT_EQ(wyc.header_key, "NWYC");
  EXPECT_EQ(wyc.declared_n_wyc, 3);
  ASSERT_EQ(wyc.entries.size(), 3u);
  EXPECT_EQ(wyc.entries[0].label, "identity");
  EXPECT_EQ(wyc.entries[0].matrix, (Matrix{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}));
  EXPECT_EQ(wyc.entries[1].label, "mirror");
  EXPECT_EQ(wyc.entries[1].matrix, (Matrix{{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0.5L}}}));
  // The token at a label's place is kept as text, even when it reads as a number.
  EXPECT_EQ(wyc.entries[2].label, "2");
  EXPECT_EQ(wyc.entries[2].matrix, (Matrix{{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0.25L}}}));
}

// What follows the declared entries is never read, so bytes that are no
// text there (a NUL, no UTF-8) do not matter; before them they are refused.
TEST(WycReader, CountOfZeroOrBelowReadsNothingAfterIt) {
  // Tail bytes: a line feed, a NUL and 0xff.
  std::string const binary("\n\0\xff", 3);
  // With a count of 0 or -4, nothing after the count is read, so neither "not a matrix" nor the
  // binary tail is refused.
  for (std::string const& text : {"NWYC 0 not a matrix" + binary, "NWYC -4\nlabel 1 2" + binary}) {
    WycFile const wyc = parse_wyc_file(write_scratch_file("count", text));
    EXPECT_TRUE(wyc.entries.empty()) << text;
  }
  std::string const entry = "NWYC 1\nid 1 0 0 0 0 1 0 0 0 0 1 0\n";
  // After the one declared entry's twelve numbers the reader stops, so the binary tail is never
  // reached.
  EXPECT_EQ(parse_wyc_file(write_scratch_file("entries", entry + binary)).entries.size(), 1u);
  expect_failures([](std::string const& path) { parse_wyc_file(path); },
                  {
                      {"nul_in_an_entry", "NWYC 1\nid 1 0 0 0\n0 1" + binary, Error::runtime,
                       "Wyc file holds a NUL byte", false, 4, "it is not a text file"},
                      {"label_not_utf8", "NWYC 1\nid\xe9 1 0 0 0 0 1 0 0 0 0 1 0\n", Error::runtime,
                       "Wyc file is not UTF-8", false, 2, "save the file as UTF-8"},
                  });
}

TEST(WycReader, SymmetryModelKeepsTheMatricesInFileOrder) {
  std::string text = "ops 48\n";
  // Entry i holds i at row 0, column 3, so the order can be read back from the matrices.
  for (int i = 0; i < 48; ++i) text += "op" + std::to_string(i) + " 1 0 0 " + std::to_string(i) + " 0 1 0 0 0 0 1 0\n";
  // The space group given is kept as passed, and the model is marked as not coming from spglib.
  SymmetryModel const symmetry = parse_wyc_file_to_symmetry_model(write_scratch_file("ops.wyc", text), 225);
  EXPECT_EQ(symmetry.space_group, 225);
  EXPECT_FALSE(symmetry.from_spglib);
  ASSERT_EQ(symmetry.wyc_operations.size(), 48u);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(symmetry.wyc_operations[i].matrix[0][3], static_cast<long double>(i));
}

TEST(WycReader, FailuresNameTheirPlace) {
  expect_failures([](std::string const& path) { parse_wyc_file(path); },
                  {
                      {"empty", "", Error::runtime, "Malformed wyc header in: "},
                      {"one_word", "NWYC\n", Error::runtime, "Malformed wyc header in: "},
                      {"count_word", "NWYC two", Error::runtime, "Malformed wyc header in: ", true, 0, "",
                       " (line 1: \"two\" is not an integer)"},
                      {"count_with_letters", "NWYC\n16abc\n", Error::runtime, "Malformed wyc header in: ", true, 0, "",
                       " (line 2: \"16abc\" is not an integer)"},
                      {"count_overflow", "NWYC 3000000000", Error::runtime, "Malformed wyc header in: ", true, 0, "",
                       " (line 1: \"3000000000\" is out of range)"},
                      {"second_label_missing", "NWYC 2 id 1 0 0 0 0 1 0 0 0 0 1 0\n", Error::runtime,
                       "Missing label for wyc entry 1 in: "},
                      {"first_value_missing", "NWYC 1 id", Error::runtime,
                       "Missing matrix value for wyc entry 0 (row 0, col 0) in: "},
                      // With 11 numbers the next label stands where the last value belongs.
                      {"eleven_numbers", "NWYC 2 id 1 0 0 0 0 1 0 0 0 0 1\nnext 1 0 0 0 0 1 0 0 0 0 1 0",
                       Error::runtime, "Missing matrix value for wyc entry 0 (row 2, col 3) in: ", true, 0, "",
                       " (line 2: \"next\" is not a number)"},
                      {"word_in_matrix", "NWYC 1 id 1 0 0 0 0 x 0 0 0 0 1 0", Error::runtime,
                       "Missing matrix value for wyc entry 0 (row 1, col 1) in: ", true, 0, "",
                       " (line 1: \"x\" is not a number)"},
                      // Numbers glued together are refused, not split at the sign.
                      {"glued_numbers", "NWYC 1\nid\n1 0 0 0\n0 1 0 0\n0 0 1 0.5-0.5\n", Error::runtime,
                       "Missing matrix value for wyc entry 0 (row 2, col 3) in: ", true, 0, "",
                       " (line 5: \"0.5-0.5\" is not a number)"},
                      {"decimal_comma", "NWYC 1 id 1 0 0 0 0 1 0 0 0 0 1 0,5", Error::runtime,
                       "Missing matrix value for wyc entry 0 (row 2, col 3) in: ", true, 0, "",
                       " (line 1: \"0,5\" is not a number)"},
                  });
}

TEST(WycReader, UnreadablePathsCannotBeOpened) {
  // Both a missing file and a directory fail as "Could not open".
  for (std::string const& path : {data_path("no_such_file.wyc"), text_fixtures::scratch_dir().string()}) {
    auto const [error, message] = caught([&] { parse_wyc_file_to_symmetry_model(path, 1); });
    EXPECT_EQ(error, Error::runtime);
    EXPECT_EQ(message, "Could not open wyc file: " + path);
  }
  // A NUL byte would end the name early and open the file before it.
  std::string const existing = data_path("wyc_three_entries.wyc");
  auto const [error, message] = caught([&] { parse_wyc_file(existing + std::string(1, '\0') + "x"); });
  EXPECT_EQ(error, Error::runtime);
  // In the message the NUL is written as the two characters \0.
  EXPECT_EQ(message, "Could not open wyc file: " + existing + "\\0x");
}

}  // namespace
}  // namespace zel::adapter
