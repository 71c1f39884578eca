#include "core/adapter/poscar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

std::string const kHead = "cell\n1.0\n4 0 0\n0 4 0\n0 0 4\n";

TEST(PoscarReader, ReadsScaledDirectFile) {
  StructureModel const s = parse_poscar_file(data_path("poscar_scaled_direct.vasp"));
  EXPECT_EQ(s.title, "Li Mn O   test  cell");
  EXPECT_EQ(s.lattice.a, (std::array<long double, 3>{4.0L, 0.0L, 0.0L}));
  EXPECT_EQ(s.lattice.b, (std::array<long double, 3>{0.0L, 4.0L, 0.0L}));
  EXPECT_EQ(s.lattice.c, (std::array<long double, 3>{0.0L, 0.0L, 4.0L}));
  EXPECT_TRUE(s.fractional_coordinates);
  ASSERT_EQ(s.sites.size(), 4u);
  std::vector<std::string> kinds;
  for (Site const& site : s.sites) kinds.push_back(site.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"Li", "Mn", "Mn", "O"}));
  EXPECT_EQ(s.sites[2].x, 0.5L);
  EXPECT_EQ(s.sites[2].y, 0.0L);
  EXPECT_EQ(s.sites[2].z, 0.5L);
  EXPECT_EQ(s.sites[2].oxidation, 0.0L);
}

// A negative scale negates the vectors; Cartesian coordinates stay as written
// and selective-dynamics flags and labels after them are ignored.
TEST(PoscarReader, ReadsSelectiveDynamicsCartesianFile) {
  StructureModel const s = parse_poscar_file(data_path("poscar_selective_cartesian.vasp"));
  EXPECT_EQ(s.lattice.a, (std::array<long double, 3>{-3.0L, -0.0L, -0.0L}));
  EXPECT_EQ(s.lattice.c, (std::array<long double, 3>{-0.0L, -0.0L, -3.5L}));
  EXPECT_FALSE(s.fractional_coordinates);
  ASSERT_EQ(s.sites.size(), 2u);
  EXPECT_EQ(s.sites[1].kind, "Cl");
  EXPECT_EQ(s.sites[1].x, 1.5L);
  EXPECT_EQ(s.sites[1].z, 1.75L);
}

TEST(PoscarReader, ModeIsItsFirstLetter) {
  struct Case {
    char const* mode;
    bool fractional;
  } const cases[] = {{"D", true}, {"direct extra words", true}, {"Cartesian", false}, {"c", false}};
  for (Case const& c : cases) {
    std::string const path = write_scratch_file("mode", kHead + "Li\n1\n" + c.mode + "\n0 0 0\n");
    EXPECT_EQ(parse_poscar_file(path).fractional_coordinates, c.fractional) << c.mode;
  }
}

TEST(PoscarReader, CountsOfZeroOrBelowAddNoSiteAndConsumeNoLine) {
  std::string const empty = write_scratch_file("empty", kHead + "Li O\n0 0\nDirect\n");
  EXPECT_TRUE(parse_poscar_file(empty).sites.empty());

  std::string const path = write_scratch_file("negative", kHead + "Li Na O\n1 -1 1\nD\n0 0 0\n0.5 0.5 0.5\n");
  StructureModel const s = parse_poscar_file(path);
  ASSERT_EQ(s.sites.size(), 2u);
  EXPECT_EQ(s.sites[1].kind, "O");
  EXPECT_EQ(s.sites[1].x, 0.5L);
}

TEST(PoscarReader, FailuresNameTheirCause) {
  expect_failures([](std::string const& path) { parse_poscar_file(path); }, {
      {"too_short", "t\n1\n4 0 0\n0 4 0\n0 0 4\nLi\n1\n", Error::runtime, "POSCAR is too short: "},
      {"empty_scale", "t\n  \n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
       "POSCAR scale line is empty: "},
      {"scale_word", "t\nx\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold", false, 2},
      {"short_a", "t\n1\n4 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
       "POSCAR a must have at least 3 numeric values", false},
      {"short_c", "t\n1\n4 0 0\n0 4 0\n\nLi\n1\nD\n0 0 0\n", Error::runtime,
       "POSCAR c must have at least 3 numeric values", false},
      {"lattice_word", "t\n1\n4 0 0\n0 four 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold", false, 4},
      {"species_mismatch", kHead + "Li O\n1 1 1\nD\n0 0 0\n0 0 0\n0 0 0\n", Error::runtime,
       "Species/count mismatch in POSCAR: "},
      {"count_word", kHead + "Li\nx\nD\n0 0 0\n", Error::invalid_argument, "stoi", false, 7},
      {"count_overflow", kHead + "Li\n3000000000\nD\n0 0 0\n", Error::out_of_range, "stoi", false, 7},
      {"selective_last", kHead + "Li\n0\nselective\n", Error::runtime,
       "POSCAR ended after Selective dynamics line: "},
      {"unknown_mode", kHead + "Li\n1\n  Kartesian  \n0 0 0\n", Error::runtime,
       "Unknown coordinate mode in POSCAR: Kartesian", false},
      {"empty_mode", kHead + "Li\n1\n\n0 0 0\n", Error::runtime, "Unknown coordinate mode in POSCAR: ", false},
      {"unknown_mode_after_selective", kHead + "Li\n1\nS\nKart\n0 0 0\n", Error::runtime,
       "Unknown coordinate mode in POSCAR: Kart", false},
      {"missing_lines", kHead + "Li O\n2 1\nD\n0 0 0\n0 0 0\n", Error::runtime,
       "POSCAR has fewer coordinate lines than expected: "},
      // The negative count balances the sum, but the lines it asks for do not exist.
      {"negative_count_past_end", kHead + "Li O\n3 -3\nD\n", Error::runtime,
       "POSCAR has fewer coordinate lines than expected: "},
      {"counts_beyond_32_bits", kHead + "Li O\n2147483647 2147483647\nD\n0 0 0\n", Error::runtime,
       "POSCAR has fewer coordinate lines than expected: "},
      {"short_coordinates", kHead + "Li\n1\nD\n0 0\n", Error::runtime, "Malformed coordinate line in POSCAR: "},
      {"coordinate_word", kHead + "Li\n1\nD\n0 x 0\n", Error::invalid_argument, "stold", false, 9},
  });
}

TEST(PoscarReader, UnreadablePathsCannotBeOpened) {
  for (std::string const& path : {data_path("no_such_file.vasp"), text_fixtures::scratch_dir().string()}) {
    auto const [error, message] = caught([&] { parse_poscar_file(path); });
    EXPECT_EQ(error, Error::runtime);
    EXPECT_EQ(message, "Could not open POSCAR file: " + path);
  }
}

}  // namespace
}  // namespace zel::adapter
