/*
 * Runs parse_poscar_file on fixture files and on scratch files written per case, and checks the
 * title, lattice, kinds and fractions it returns, or the exact class and text of each refusal.
 * Every accepted file comes back with fractional_coordinates set, Cartesian input included, so the
 * tests compare fractions whatever mode the file used. data_path names fixture files and
 * write_scratch_file writes the text of one case. caught and expect_failures turn a thrown error
 * into its class and message for comparison. kHead gives most cases a common header, so they
 * differ only in the species, counts, mode and coordinate lines.
 */
#include "core/adapter/poscar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/model/ewald_geometry.hpp"

#include "tests/cpp/text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using namespace text_fixtures;

std::string const kHead = "cell\n1.0\n4 0 0\n0 4 0\n0 0 4\n";

// The title line is kept as it stands, with its inner runs of blanks. Each site takes one kind
// from the species and counts lines, and a direct file gives every site an oxidation of 0.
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

// Cartesian coordinates are scaled with the vectors and become fractions;
// selective-dynamics flags and labels after them are ignored.
TEST(PoscarReader, ReadsSelectiveDynamicsCartesianFile) {
  StructureModel const s = parse_poscar_file(data_path("poscar_selective_cartesian.vasp"));
  // These are the vectors after the file's scale is applied, not the numbers as written.
  EXPECT_EQ(s.lattice.a, (std::array<long double, 3>{3.0L, 0.0L, 0.0L}));
  EXPECT_EQ(s.lattice.c, (std::array<long double, 3>{0.0L, 0.0L, 3.5L}));
  EXPECT_TRUE(s.fractional_coordinates);
  ASSERT_EQ(s.sites.size(), 2u);
  EXPECT_EQ(s.sites[1].kind, "Cl");
  EXPECT_EQ(s.sites[1].x, 0.5L);
  EXPECT_EQ(s.sites[1].z, 0.5L);
}

// C or K first is Cartesian, any other first letter (or none) direct; a
// selective-dynamics line before the mode leaves the rule as it is.
TEST(PoscarReader, ModeIsItsFirstLetter) {
  // mode is written as the line after the counts. x is the expected first fraction: 2 read as a
  // fraction stays 2, while 2 along a 4-long edge is 0.5.
  struct Case {
    char const* mode;
    long double x;  // of the coordinate line "2 1 0" in the 4 angstrom cube
  } const cases[] = {{"D", 2.0L},
                     {"direct extra words", 2.0L},
                     {"Fractional", 2.0L},
                     {"", 2.0L},
                     {"Cartesian", 0.5L},
                     {"c", 0.5L},
                     {"K", 0.5L},
                     {"  kartesian  ", 0.5L},
                     {"Selective dynamics\nKartesian", 0.5L},
                     {"s\nReciprocal", 2.0L}};
  // A mode text holding a line break writes two lines, so the first becomes a Selective dynamics
  // line and the second is read as the mode.
  for (Case const& c : cases) {
    std::string const path = write_scratch_file("mode", kHead + "Li\n1\n" + c.mode + "\n2 1 0\n");
    StructureModel const s = parse_poscar_file(path);
    EXPECT_TRUE(s.fractional_coordinates) << c.mode;
    EXPECT_EQ(s.sites[0].x, c.x) << c.mode;
  }
}

// One skewed cell written with several scales and in both modes: every file
// describes the same crystal, so lattice and fractions must agree. The skew
// catches a transposed conversion; 1e-17 is a few ulps of these magnitudes.
TEST(PoscarReader, ScalesAndCartesianCoordinatesGiveOneCrystal) {
  // b leans back along x and c leans along x and y, so each fraction depends on more than one
  // Cartesian component. Its triple product is 4 * 3 * 6 = 72.
  Lattice cell;
  cell.a = {4.0L, 0.0L, 0.0L};
  cell.b = {-1.5L, 3.0L, 0.0L};
  cell.c = {0.5L, 0.25L, 6.0L};
  // The same cell mirrored: left-handed, its triple product -72, while a
  // volume scale is the cell's volume, 72 either way.
  Lattice mirrored = cell;
  // Negating the z of c flips the sign of the triple product and leaves its size alone.
  mirrored.c[2] = -mirrored.c[2];
  // A scale written as -72 asks for the vectors to be scaled until the cell's volume is 72. The
  // volume cases write the vectors halved (factor 2), a volume of 72 / 8 = 9, so the reader must
  // find a length factor of (72 / 9)^(1/3) = 2.
  long double const volume = 72.0L;
  std::array<long double, 3> const f{0.125L, 0.75L, 0.375L};
  struct Case {
    char const* name;
    // direct_2 writes halves and restores them with scale 2. cartesian_half writes doubled numbers
    // and restores them with scale 0.5.
    long double written_factor;  // cell and Cartesian numbers are written divided by it
    long double scale;
    bool cartesian;
    bool left_handed = false;
  } const cases[] = {{"direct_1", 1, 1, false},
                     {"direct_2", 2, 2, false},
                     {"cartesian_1", 1, 1, true},
                     {"cartesian_half", 0.5L, 0.5L, true},
                     {"volume_direct", 2, -volume, false},
                     {"volume_cartesian", 2, -volume, true},
                     {"volume_unit_cell", 1, -volume, true},
                     {"volume_left_handed", 2, -volume, false, true},
                     {"volume_left_handed_cartesian", 2, -volume, true, true}};
  // Twenty-one significant digits let a long double with a 64-bit significand be read back as the
  // same value, so the numbers in the file add no rounding of their own.
  auto text = [](long double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.21Lg", v);
    return std::string(buffer);
  };
  // With by equal to 1 the row is written unchanged; this is how the direct cases write f.
  auto row = [&](Vec3 const& v, long double by) {
    return text(v[0] / by) + " " + text(v[1] / by) + " " + text(v[2] / by);
  };
  for (Case const& c : cases) {
    Lattice const& lattice = c.left_handed ? mirrored : cell;
    // The Cartesian position is divided by the same factor as the vectors, so the reader's scale
    // restores both at once.
    Vec3 const r = fractional_to_cartesian(f[0], f[1], f[2], lattice);
    std::string const coordinates = c.cartesian ? row(r, c.written_factor) : row(f, 1);
    std::string const path =
        write_scratch_file(c.name, "t\n" + text(c.scale) + "\n" + row(lattice.a, c.written_factor) + "\n" +
                                       row(lattice.b, c.written_factor) + "\n" + row(lattice.c, c.written_factor) +
                                       "\nLi\n1\n" + (c.cartesian ? "Cartesian" : "Direct") + "\n" + coordinates +
                                       "\n");
    StructureModel const s = parse_poscar_file(path);
    auto expect_near = [&](Vec3 const& got, Vec3 const& want) {
      // Each of the three components is checked on its own, and a miss names the case and the
      // component.
      for (int k = 0; k < 3; ++k) EXPECT_LT(fabsl(got[k] - want[k]), 1e-17L) << c.name << " " << k;
    };
    expect_near(s.lattice.a, lattice.a);
    expect_near(s.lattice.b, lattice.b);
    expect_near(s.lattice.c, lattice.c);
    EXPECT_TRUE(s.fractional_coordinates) << c.name;
    // The fractions must come back as f whatever mode and scale wrote them.
    expect_near({s.sites[0].x, s.sites[0].y, s.sites[0].z}, f);
  }
}

// Three scale numbers multiply the x, y and z components of every vector and
// of every Cartesian coordinate; a word after one number is no second one.
TEST(PoscarReader, ThreeScaleNumbersScaleEachComponent) {
  std::string const cell = "4 0 0\n-1.5 3 0\n0.5 0.25 6\nLi\n1\n";
  // x components are multiplied by 1.5, y by 2 and z by 0.5. Mode C makes "1 1 1" Cartesian, and
  // scaling it the same way gives (1.5, 2, 0.5).
  std::string const three = write_scratch_file("three", "t\n1.5 2 0.5\n" + cell + "C\n1 1 1\n");
  StructureModel const s = parse_poscar_file(three);
  // For example, b = (-1.5 * 1.5, 3 * 2, 0 * 0.5) = (-2.25, 6, 0).
  EXPECT_EQ(s.lattice.a, (Vec3{6.0L, 0.0L, 0.0L}));
  EXPECT_EQ(s.lattice.b, (Vec3{-2.25L, 6.0L, 0.0L}));
  EXPECT_EQ(s.lattice.c, (Vec3{0.75L, 0.5L, 3.0L}));
  // (1.5, 2, 0.5) in the scaled cell: c holds z, then b, then a.
  long double const fc = 0.5L / 3.0L, fb = (2.0L - 0.5L * fc) / 6.0L, fa = (1.5L + 2.25L * fb - 0.75L * fc) / 6.0L;
  // The bound of 1e-18 leaves room for the reader's own rounding, which need not follow this order
  // of operations.
  EXPECT_LT(fabsl(s.sites[0].x - fa), 1e-18L);
  EXPECT_LT(fabsl(s.sites[0].y - fb), 1e-18L);
  EXPECT_LT(fabsl(s.sites[0].z - fc), 1e-18L);

  // One number followed by a word is one scale, so a becomes 2 * 4 = 8 on x.
  std::string const commented = write_scratch_file("commented", "t\n2.0 ! scale\n" + cell + "D\n0 0 0\n");
  EXPECT_EQ(parse_poscar_file(commented).lattice.a, (Vec3{8.0L, 0.0L, 0.0L}));
}

TEST(PoscarReader, CountsOfZeroOrBelowAddNoSiteAndConsumeNoLine) {
  // With counts 0 0 the file may end right after its mode line.
  std::string const empty = write_scratch_file("empty", kHead + "Li O\n0 0\nDirect\n");
  EXPECT_TRUE(parse_poscar_file(empty).sites.empty());

  // The -1 count for Na neither adds a site nor takes a coordinate line, so the second coordinate
  // line, 0.5 0.5 0.5, goes to O.
  std::string const path = write_scratch_file("negative", kHead + "Li Na O\n1 -1 1\nD\n0 0 0\n0.5 0.5 0.5\n");
  StructureModel const s = parse_poscar_file(path);
  ASSERT_EQ(s.sites.size(), 2u);
  EXPECT_EQ(s.sites[1].kind, "O");
  EXPECT_EQ(s.sites[1].x, 0.5L);
}

// A name that is not UTF-8 would fail only once it reaches Python, without
// a place; text elsewhere in the file is not kept and stays unchecked.
TEST(PoscarReader, SpeciesThatAreNotUtf8AreRefusedWithTheirPlace) {
  std::string const path =
      write_scratch_file("latin1", "caf\xe9\n" + kHead.substr(5) + "Li \xff\n1 1\nD\n0 0 0\n0.5 0.5 0.5 \xe9\n");
  // caught gives the class of the error thrown and its message.
  auto const [error, message] = caught([&] { parse_poscar_file(path); });
  EXPECT_EQ(error, Error::runtime);
  EXPECT_EQ(message, "POSCAR species line is not UTF-8 (in " + path + ", line 6): save the file as UTF-8");
}

// Quoted line numbers count from 1, so in cases built on kHead, 6 is the species line, 7 the
// counts, 8 the mode and 9 the first coordinates. Hexadecimal, nan and infinite numbers are
// refused as not numbers, and numbers past the largest double, such as 2e308, as out of range.
// Counts that ask for more coordinate lines than the file holds fail as too few lines. That
// includes 3 -3, which balances the sum, and two counts of 2147483647. A flat cell fails on its
// zero volume under a volume scale and in Cartesian mode alike.
TEST(PoscarReader, FailuresNameTheirCause) {
  // The lambda discards the parsed model, so only what the call throws is compared.
  expect_failures(
      [](std::string const& path) { parse_poscar_file(path); },
      {
          {"too_short", "t\n1\n4 0 0\n0 4 0\n0 0 4\nLi\n1\n", Error::runtime, "POSCAR is too short: "},
          {"empty_scale", "t\n  \n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale line is empty: "},
          {"scale_word", "t\nx\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold", false, 2,
           "\"x\" is not a number"},
          {"scale_with_letters", "t\n1.0x\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold",
           false, 2, "\"1.0x\" is not a number"},
          {"short_a", "t\n1\n4 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR a must have at least 3 numeric values", false},
          {"short_c", "t\n1\n4 0 0\n0 4 0\n\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR c must have at least 3 numeric values", false},
          {"lattice_word", "t\n1\n4 0 0\n0 four 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold", false,
           4, "\"four\" is not a number"},
          {"species_mismatch", kHead + "Li O\n1 1 1\nD\n0 0 0\n0 0 0\n0 0 0\n", Error::runtime,
           "Species/count mismatch in POSCAR: ", true, 0, "",
           ": 2 names on line 6 (\"Li O\") but 3 counts on line 7 (\"1 1 1\"): write one count per species name"},
          {"species_comment", kHead + " Mg O ! species\n4 4\nD\n", Error::runtime,
           "Species/count mismatch in POSCAR: ", true, 0, "",
           ": 4 names on line 6 (\"Mg O ! species\") but 2 counts on line 7 (\"4 4\"): write one count per species "
           "name; the species line takes no comment"},
          {"count_word", kHead + "Li\nx\nD\n0 0 0\n", Error::invalid_argument, "stoi", false, 7,
           "\"x\" is not an integer"},
          {"count_with_letters", kHead + "Li\n1a\nD\n0 0 0\n", Error::invalid_argument, "stoi", false, 7,
           "\"1a\" is not an integer"},
          {"count_with_a_fraction", kHead + "Li O\n1 1.5\nD\n0 0 0\n0 0 0\n", Error::invalid_argument, "stoi", false, 7,
           "\"1.5\" is not an integer"},
          {"comment_for_a_missing_count", kHead + "Li O\n1 ! atoms\nD\n0 0 0\n", Error::invalid_argument, "stoi", false,
           7, "\"!\" is not an integer"},
          {"potential_title_without_element", kHead + "/a1b2c3\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR species \"/a1b2c3\" names no element before its \"/\"", false, 6,
           "write the element first, as in Mg_pv/a1b2c3"},
          // The older layout: the counts stand where the species names belong.
          {"no_species_line", kHead + "1 1\nDirect\n0 0 0\n0.5 0.5 0.5\n", Error::runtime,
           "POSCAR has no species line: line 6 holds the counts (\"1 1\"); write the species names on a line of their "
           "own "
           "before the counts: "},
          {"count_overflow", kHead + "Li\n3000000000\nD\n0 0 0\n", Error::out_of_range, "stoi", false, 7,
           "\"3000000000\" is out of range"},
          {"selective_last", kHead + "Li\n0\nselective\n", Error::runtime,
           "POSCAR ended after Selective dynamics line: "},
          {"missing_lines", kHead + "Li O\n2 1\nD\n0 0 0\n0 0 0\n", Error::runtime,
           "POSCAR has fewer coordinate lines than expected: "},
          // The negative count balances the sum, but the lines it asks for do not exist.
          {"negative_count_past_end", kHead + "Li O\n3 -3\nD\n", Error::runtime,
           "POSCAR has fewer coordinate lines than expected: "},
          {"counts_beyond_32_bits", kHead + "Li O\n2147483647 2147483647\nD\n0 0 0\n", Error::runtime,
           "POSCAR has fewer coordinate lines than expected: "},
          {"short_coordinates", kHead + "Li\n1\nD\n0 0\n", Error::runtime, "Malformed coordinate line in POSCAR: ",
           true, 0, "", " (line 9: \"0 0\"): expected the three coordinates of Li atom 1 of 1"},
          {"comment_among_coordinates", kHead + "Li O\n1 2\nD\n0 0 0\n# O\n0.5 0.5 0.5\n0 0.5 0.5\n", Error::runtime,
           "Malformed coordinate line in POSCAR: ", true, 0, "",
           " (line 10: \"# O\"): expected the three coordinates of O atom 1 of 2"},
          // A blank line before the mode is read as a direct mode line.
          {"blank_line_before_the_mode", kHead + "Li\n1\n\r\nDirect\n0 0 0\n", Error::runtime,
           "Malformed coordinate line in POSCAR: ", true, 0, "",
           " (line 9: \"Direct\"): expected the three coordinates of Li atom 1 of 1; line 8, read as the coordinate "
           "mode, is blank: remove it"},
          {"blank_line_after_selective", kHead + "Li\n1\nSelective\n\nCartesian\n0 0 0\n", Error::runtime,
           "Malformed coordinate line in POSCAR: ", true, 0, "",
           " (line 10: \"Cartesian\"): expected the three coordinates of Li atom 1 of 1; line 9, read as the "
           "coordinate mode, is blank: remove it"},
          {"coordinate_word", kHead + "Li\n1\nD\n0 x 0\n", Error::invalid_argument, "stold", false, 9,
           "\"x\" is not a number"},
          {"coordinate_decimal_comma", kHead + "Li\n1\nD\n0,5 0 0\n", Error::invalid_argument, "stold", false, 9,
           "\"0,5\" is not a number"},
          {"two_scale_numbers", "t\n1.0 2.0\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale line must hold one number or three positive numbers, not 2: "},
          {"four_scale_numbers", "t\n1 1 1 1\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale line must hold one number or three positive numbers, not 4: "},
          {"three_scales_one_negative", "t\n1 -2 1\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale factors must be three finite positive numbers (1 -2 1): "},
          {"three_scales_one_zero", "t\n1 1 0\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale factors must be three finite positive numbers (1 1 0): "},
          {"zero_scale", "t\n0\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR scale must be a finite nonzero number (0): "},
          {"nan_scale", "t\nnan\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold", false, 2,
           "\"nan\" is not a number"},
          {"hexadecimal_lattice", "t\n1\n0x1p2 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::invalid_argument, "stold",
           false, 3, "\"0x1p2\" is not a number"},
          {"infinite_coordinate", kHead + "Li\n1\nD\n0 -inf 0\n", Error::invalid_argument, "stold", false, 9,
           "\"-inf\" is not a number"},
          {"volume_of_flat_cell", "t\n-10\n4 0 0\n8 0 0\n0 0 4\nLi\n1\nD\n0 0 0\n", Error::runtime,
           "POSCAR lattice a=(4, 0, 0) b=(8, 0, 0) c=(0, 0, 4) has zero or non-finite volume (0): "},
          {"cartesian_in_flat_cell", "t\n1\n4 0 0\n0 4 0\n0 4 0\nLi\n1\nC\n0 0 0\n", Error::runtime,
           "POSCAR lattice a=(4, 0, 0) b=(0, 4, 0) c=(0, 4, 0) has zero or non-finite volume (0): "},
          // Numbers that a float cannot hold would reach Python as infinite.
          {"overflowing_lattice", "t\n1\n1e999 0 0\n0 4 0\n0 0 4\nLi\n1\nC\n0 0 0\n", Error::out_of_range, "stold",
           false, 3, "\"1e999\" is out of range"},
          {"overflowing_scale", "t\n-1e400\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nC\n0 0 0\n", Error::out_of_range, "stold",
           false, 2, "\"-1e400\" is out of range"},
          {"overflowing_coordinate", kHead + "Li\n1\nD\n0 0 2e308\n", Error::out_of_range, "stold", false, 9,
           "\"2e308\" is out of range"},
      });
}

TEST(PoscarReader, UnreadablePathsCannotBeOpened) {
  // A missing file and a directory both end in the same message.
  for (std::string const& path : {data_path("no_such_file.vasp"), text_fixtures::scratch_dir().string()}) {
    auto const [error, message] = caught([&] { parse_poscar_file(path); });
    EXPECT_EQ(error, Error::runtime);
    EXPECT_EQ(message, "Could not open POSCAR file: " + path);
  }
  // A NUL byte would end the name early and open the file before it.
  std::string const existing = data_path("poscar_scaled_direct.vasp");
  // The path keeps the NUL and the characters after it. The message shows the NUL as the two
  // characters \0, so no part of the name is lost.
  auto const [error, message] = caught([&] { parse_poscar_file(existing + std::string(1, '\0') + "x"); });
  EXPECT_EQ(error, Error::runtime);
  EXPECT_EQ(message, "Could not open POSCAR file: " + existing + "\\0x");
}

}  // namespace
}  // namespace zel::adapter
