/*
 * Checks how compute_supercell_expansion grows a lattice from [1,1,1] toward a target site count,
 * and which candidate it keeps. Each step raises the multiplier of the shortest scaled edge, with
 * ties going to the earlier axis. Growth stops once the count passes the target, and the nearer of
 * the last two candidates wins, the smaller one on equal distance. The tests compare the
 * expansion, the site count and the exact log lines, then the errors for non-positive cells,
 * overflowing counts, too many steps and a cancelling poll.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/guide/supercell_expansion.hpp"
#include "core/model/cancel_poll.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace {

using zel::guide_steps::compute_supercell_expansion;

// Axis-aligned cell with edge lengths a, b and c, so each test decides which scaled edge is
// shortest.
zel::Lattice orthorhombic(long double a, long double b, long double c) {
  zel::Lattice lattice;
  lattice.a = {a, 0.0L, 0.0L};
  lattice.b = {0.0L, b, 0.0L};
  lattice.c = {0.0L, 0.0L, c};
  return lattice;
}

TEST(SupercellExpansion, LogsEveryCandidateAndMarksTheClosest) {
  // 10 toward 40: a (4) ties b and goes first, then b grows, giving 40. 40 does not exceed 40, so
  // c grows once more to 80. 40, at distance 0, beats 80.
  auto const result = compute_supercell_expansion(orthorhombic(4.0L, 4.0L, 6.0L), 10, 40);
  EXPECT_EQ(result.expansion, (std::array<int, 3>{2, 2, 1}));
  EXPECT_EQ(result.expanded_n_atom_config, 40);
  std::vector<std::string> const expected{
      "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 10",
      "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 20",
      "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 40 *",
      "SupercellExpansion = [2,2,2]: ExpandedNAtomConfig= 80",  // c is now the shortest edge
      "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,1]",
  };
  // Every candidate is logged, the kept one marked " *", then a summary line names the choice.
  EXPECT_EQ(result.log, expected);
}

TEST(SupercellExpansion, EdgeLengthsUseAllComponents) {
  // |a| = 5 from (3, 4, 0): b (length 4.5) must grow first.
  zel::Lattice lattice;
  lattice.a = {3.0L, 4.0L, 0.0L};
  lattice.b = {0.0L, 0.0L, 4.5L};
  lattice.c = {0.0L, 6.0L, 6.0L};
  auto const result = compute_supercell_expansion(lattice, 1, 1);
  // c is 6√2 long, about 8.49, so b at 4.5 is the shortest and the first grown line is [1,2,1].
  EXPECT_EQ(result.log[1], "SupercellExpansion = [1,2,1]: ExpandedNAtomConfig= 2");
}

TEST(SupercellExpansion, ChoiceBetweenTheLastTwoCandidates) {
  struct Case {
    char const* name;
    std::array<long double, 3> edges;
    int n_atom_config;
    int n_target_sites;
    std::array<int, 3> expansion;
    int count;
    std::vector<std::string> grown;  // candidate lines after [1,1,1], marks included
  } const cases[] = {
      {"target equals the cell", {4, 4, 4}, 10, 10, {1, 1, 1}, 10, {"[2,1,1]: ExpandedNAtomConfig= 20"}},
      {"halfway keeps the smaller", {4, 4, 4}, 10, 15, {1, 1, 1}, 10, {"[2,1,1]: ExpandedNAtomConfig= 20"}},
      {"just past the half takes the larger", {4, 4, 4}, 10, 16, {2, 1, 1}, 20,
       {"[2,1,1]: ExpandedNAtomConfig= 20 *"}},
      {"cubic cell grows a, b, c in turn", {4, 4, 4}, 1, 20, {3, 3, 2}, 18,
       {"[2,1,1]: ExpandedNAtomConfig= 2", "[2,2,1]: ExpandedNAtomConfig= 4", "[2,2,2]: ExpandedNAtomConfig= 8",
        "[3,2,2]: ExpandedNAtomConfig= 12", "[3,3,2]: ExpandedNAtomConfig= 18 *",
        "[3,3,3]: ExpandedNAtomConfig= 27"}},
      {"b wins a tie with c", {4, 5, 5}, 1, 4, {2, 2, 1}, 4,
       {"[2,1,1]: ExpandedNAtomConfig= 2", "[2,2,1]: ExpandedNAtomConfig= 4 *", "[2,2,2]: ExpandedNAtomConfig= 8"}},
      {"long a grows last", {9, 4, 4}, 2, 5, {1, 2, 1}, 4,
       {"[1,2,1]: ExpandedNAtomConfig= 4 *", "[1,2,2]: ExpandedNAtomConfig= 8"}},
  };
  // 10 toward 15 is 5 from both 10 and 20, so the smaller stays. Toward 16, 20 is 4 away against 6
  // and wins. In the cube the last two are 18 and 27 around 20.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const result = compute_supercell_expansion(orthorhombic(c.edges[0], c.edges[1], c.edges[2]),
                                                    c.n_atom_config, c.n_target_sites);
    EXPECT_EQ(result.expansion, c.expansion);
    EXPECT_EQ(result.expanded_n_atom_config, c.count);
    // The [1,1,1] line carries the mark only when no growth is kept.
    std::string first = "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= " + std::to_string(c.n_atom_config);
    if (c.expansion == std::array<int, 3>{1, 1, 1}) first += " *";
    std::vector<std::string> expected{first};
    for (std::string const& line : c.grown) expected.push_back("SupercellExpansion = " + line);
    expected.push_back("ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [" +
                       std::to_string(c.expansion[0]) + "," + std::to_string(c.expansion[1]) + "," +
                       std::to_string(c.expansion[2]) + "]");
    EXPECT_EQ(result.log, expected);
  }
}

TEST(SupercellExpansion, CellAboveTheTargetIsNotGrown) {
  for (int n_atom_config : {11, 0}) {
    SCOPED_TRACE(n_atom_config);
    // 0 toward -1 returns [1,1,1] instead of the positivity error, because 0 > -1 is met first.
    // The {0, 0} case below reaches the error.
    int const target = n_atom_config - 1;
    auto const result = compute_supercell_expansion(orthorhombic(4.0L, 4.0L, 6.0L), n_atom_config, target);
    EXPECT_EQ(result.expansion, (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(result.expanded_n_atom_config, n_atom_config);
    EXPECT_EQ(result.log, std::vector<std::string>{"NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"});
  }
}

TEST(SupercellExpansion, RefusesInputsWhoseGrowthCannotEndOrFit) {
  struct Case {
    int n_atom_config;
    int n_target_sites;
    char const* message;
  } const cases[] = {
      {0, 5, "compute_supercell_expansion: n_atom_config must be positive (got 0)"},
      {0, 0, "compute_supercell_expansion: n_atom_config must be positive (got 0)"},
      {-3, 5, "compute_supercell_expansion: n_atom_config must be positive (got -3)"},
      // [2,1,1] lies one site past the target and wins, but holds 2^31 sites.
      {1 << 30, INT_MAX, "compute_supercell_expansion: expanded site count 2147483648 exceeds the 32-bit range"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      compute_supercell_expansion(orthorhombic(4.0L, 4.0L, 6.0L), c.n_atom_config, c.n_target_sites);
      ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace

namespace {

// A needle (or flat) cell would take up to millions of steps and log lines;
// the bound refuses it before the first, naming the lattice, while a small
// target on the same cell and a large one on a cube still grow.
TEST(SupercellExpansion, RefusesAGrowthOfTooManyStepsBeforeItStarts) {
  struct Case {
    zel::Lattice lattice;
    int n_target_sites;
  } const refused[] = {
      {orthorhombic(1.0L, 1.0L, 1e-9L), 100000000},
      {orthorhombic(1e-6L, 1.0L, 1.0L), 100000000},
      {orthorhombic(1.0L, 1.0L, 0.0L), 100000000},
  };
  // Only the fixed parts of the message are pinned, not the printed vectors or step estimate.
  for (Case const& c : refused) {
    try {
      compute_supercell_expansion(c.lattice, 1, c.n_target_sites);
      ADD_FAILURE() << "grown";
    } catch (std::runtime_error const& e) {
      std::string const message = e.what();
      EXPECT_EQ(message.rfind("compute_supercell_expansion: cannot grow the lattice a=(", 0), 0u) << message;
      EXPECT_NE(message.find("to n_target_sites=100000000 with 1 sites per cell: up to "), std::string::npos)
          << message;
      EXPECT_NE(message.find(" steps, more than 1e+06"), std::string::npos) << message;
    }
  }
  // The same needle toward 1000 sites grows c alone, far under the bound.
  EXPECT_EQ(compute_supercell_expansion(orthorhombic(1.0L, 1.0L, 1e-9L), 1, 1000).expansion,
            (std::array<int, 3>{1, 1, 1000}));
  // Two short edges of 10^4 steps each: a bound that ignored the long axis
  // staying at 1 would refuse it.
  EXPECT_EQ(compute_supercell_expansion(orthorhombic(1e-12L, 1e-12L, 1.0L), 1, 100000000).expansion,
            (std::array<int, 3>{10000, 10000, 1}));
  // A zero-length c stays the shortest edge, so only c grows.
  EXPECT_EQ(compute_supercell_expansion(orthorhombic(1.0L, 1.0L, 0.0L), 1, 5).expansion,
            (std::array<int, 3>{1, 1, 5}));
  // A cube toward 10^9 cycles a, b, c for about 3000 steps.
  EXPECT_EQ(compute_supercell_expansion(orthorhombic(4.0L, 4.0L, 4.0L), 1, 1000000000).expansion,
            (std::array<int, 3>{1000, 1000, 1000}));
}

// The growth answers its poll between steps.
TEST(SupercellExpansion, AnswersItsPollBetweenSteps) {
  // The callback counts its calls and answers true each time, which ends the growth with the given
  // message.
  int asked = 0;
  zel::CancelPoll poll([&asked] { return ++asked, true; }, "guide cancelled", zel::PollTiming{},
                       zel::poll_test::stepping_clock());
  try {
    compute_supercell_expansion(orthorhombic(1.0L, 1.0L, 1e-3L), 1, 900000, poll);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "guide cancelled");
  }
  // One call shows the very first poll stops the growth.
  EXPECT_EQ(asked, 1);
}

}  // namespace
