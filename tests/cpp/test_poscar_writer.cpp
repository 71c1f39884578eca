/*
 * Checks write_poscar_text, which turns a ReadyModel into POSCAR text. The text holds
 * output_prefix as the title, scale 1.0, the three vectors and the atom fractions with ten
 * decimals each, and a species line and a counts line. Those two lines come from
 * poscar_species_counts while the counts give every atom its own kind, and from the runs of the
 * atoms' kinds otherwise. Labels the lines cannot hold are refused with a runtime_error. A
 * CancelPoll, when given, is consulted while atom lines are written, and one test reads the text
 * back through parse_poscar_file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/adapter/poscar.hpp"
#include "core/guide/poscar_writer.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"
#include "tests/cpp/text_file_fixtures.hpp"

namespace {

using zel::ReadyModel;
using zel::guide_steps::write_poscar_text;

// Each atom gives its kind, a number that is not written, and then its three fractions. The counts
// match the atoms' kinds, so they are written as stored.
ReadyModel li_oxide() {
  ReadyModel ready;
  ready.output_prefix = "P";
  ready.lattice.a = {4.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 4.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 6.0L};
  ready.poscar_species_counts = {{"Li", 1}, {"O", 1}};
  ready.atoms = {{"Li", 1.0L, 0.0L, 0.0L, 0.0L}, {"O", -2.0L, 0.5L, 0.5L, 0.5L}};
  ready.supercell_expansion = {3, 3, 3};  // none of these four is written
  ready.rg_find_factor = 4;
  ready.recipes = {{"O", -2.0L, 1, 1, {{"vac", 0.0L, 1}}}};
  return ready;
}

TEST(PoscarWriter, WholeText) {
  // Each number line starts with a blank, and no newline follows the last atom line.
  EXPECT_EQ(write_poscar_text(li_oxide()),
            "P\n"
            "1.0\n"
            " 4.0000000000 0.0000000000 0.0000000000\n"
            " 0.0000000000 4.0000000000 0.0000000000\n"
            " 0.0000000000 0.0000000000 6.0000000000\n"
            " Li O\n"
            " 1 1\n"
            "Direct\n"
            " 0.0000000000 0.0000000000 0.0000000000\n"
            " 0.5000000000 0.5000000000 0.5000000000");
}

// Millions of atom lines take seconds: the lines are written between polls.
TEST(PoscarWriter, AtomLinesAnswerTheCancelHook) {
  ReadyModel ready = li_oxide();
  // A thousand copies of the Li atom give the writer enough lines to poll between.
  ready.atoms.assign(1000, ready.atoms[0]);
  // A CancelPoll that is never told to cancel must yield the same text as the overload without
  // one.
  zel::CancelPoll idle;
  EXPECT_EQ(write_poscar_text(ready, idle), write_poscar_text(ready));
  int asked = 0;
  // The hook says cancel on its first call. asked equal to 1 afterwards shows the writer asked
  // once and stopped, and the poll's message becomes the runtime_error text.
  zel::CancelPoll cancelled([&asked] { return ++asked > 0; }, "write_poscar_text cancelled", zel::PollTiming{},
                            zel::poll_test::stepping_clock());
  try {
    write_poscar_text(ready, cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "write_poscar_text cancelled");
  }
  EXPECT_EQ(asked, 1);
}

// Counts that give each atom its kind are written as stored, a zero count
// included.
TEST(PoscarWriter, StoredCountsPrefixAndSigns) {
  ReadyModel ready = li_oxide();
  ready.output_prefix = "Li O  cell";
  // Li 0, O 1, F 0 still give the one O atom its kind, so these counts are kept, zeros included.
  // The negative fraction keeps its sign.
  ready.poscar_species_counts = {{"Li", 0}, {"O", 1}, {"F", 0}};
  ready.atoms = {{"O", -2.0L, -0.25L, 0.125L, 1.0L}};
  EXPECT_EQ(write_poscar_text(ready),
            "Li O  cell\n"
            "1.0\n"
            " 4.0000000000 0.0000000000 0.0000000000\n"
            " 0.0000000000 4.0000000000 0.0000000000\n"
            " 0.0000000000 0.0000000000 6.0000000000\n"
            " Li O F\n"
            " 0 1 0\n"
            "Direct\n"
            " -0.2500000000 0.1250000000 1.0000000000");
}

// Counts that would have a reader give some atom another kind are replaced
// by the runs of the atoms' own kinds, in their order.
TEST(PoscarWriter, CountsThatMislabelAtomsGiveWayToTheAtomsRuns) {
  struct Case {
    char const* name;
    std::vector<zel::CompositionEntry> counts;
    std::vector<char const*> kinds;  // of the atoms, in order
    char const* lines;               // species and counts lines
  } const cases[] = {
      {"described", {{"Sr", 2}, {"Ti", 1}, {"O", 3}}, {"Sr", "Sr", "Ti", "O", "O", "O"}, " Sr Ti O\n 2 1 3\n"},
      {"interleaved",
       {{"Sr", 2}, {"Ti", 1}, {"O", 3}},
       {"Sr", "O", "Ti", "O", "O", "Sr"},
       " Sr O Ti O Sr\n 1 1 1 2 1\n"},
      {"other order", {{"O", 1}, {"Li", 1}}, {"Li", "O"}, " Li O\n 1 1\n"},
      {"none", {}, {"Li", "O"}, " Li O\n 1 1\n"},
      {"too few", {{"Li", 1}}, {"Li", "O"}, " Li O\n 1 1\n"},
      {"too many", {{"Li", 1}, {"O", 2}}, {"Li", "O"}, " Li O\n 1 1\n"},
      {"negative", {{"Li", 2}, {"O", -1}}, {"Li", "O"}, " Li O\n 1 1\n"},
      {"unwritable zero", {{"", 0}, {"Li", 1}, {"O", 1}}, {"Li", "O"}, " Li O\n 1 1\n"},
  };
  for (Case const& c : cases) {
    ReadyModel ready = li_oxide();
    ready.poscar_species_counts = c.counts;
    ready.atoms.clear();
    for (char const* kind : c.kinds) ready.atoms.push_back({kind, 0.0L, 0.0L, 0.0L, 0.0L});
    std::string const text = write_poscar_text(ready);
    // The species and counts lines start after the c vector line " 6.0000000000\n", 14 characters
    // long, and end where "Direct" begins.
    std::size_t const from = text.find(" 6.0000000000\n") + 14;
    EXPECT_EQ(text.substr(from, text.find("Direct\n") - from), c.lines) << c.name;
  }
}

TEST(PoscarWriter, RefusesLabelsItsLinesCannotHold) {
  // Kinds are refused when empty or when they hold a blank, a line break or a NUL, and the message
  // shows that character escaped. The title is refused only for a line break or a NUL.
  std::string const token = "(it is empty or holds a blank, a line break or a NUL)";
  struct Case {
    std::string kind;
    std::string prefix;
    std::string message;
  } const cases[] = {
      {"", "P", "atom 1 has the kind '', which a POSCAR species line cannot hold " + token},
      {"Li a", "P", "atom 1 has the kind 'Li a', which a POSCAR species line cannot hold " + token},
      {"Li\n", "P", "atom 1 has the kind 'Li\\n', which a POSCAR species line cannot hold " + token},
      {std::string("O\0", 2), "P", "atom 1 has the kind 'O\\0', which a POSCAR species line cannot hold " + token},
      {"O", "P\r\nQ",
       "the model has the output prefix 'P\\r\\nQ', which a POSCAR title line cannot hold (it holds a line break or a "
       "NUL)"},
  };
  for (Case const& c : cases) {
    ReadyModel ready = li_oxide();
    ready.atoms[1].kind = c.kind;
    ready.output_prefix = c.prefix;
    ready.poscar_species_counts = {{"Li", 1}, {c.kind, 1}};
    try {
      write_poscar_text(ready);
      ADD_FAILURE() << "expected a refusal for " << c.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), "write_poscar_text: " + c.message);
    }
  }
}

// The title, kinds and positions come back as written through the reader,
// for labels with blanks, tabs and form feeds where a line may hold them.
TEST(PoscarWriter, ReadsBackThroughThePoscarReader) {
  ReadyModel ready = li_oxide();
  // The title holds a tab and a form feed. The third atom repeats the first kind after O, so the
  // stored counts no longer fit and the species line holds Li_sv twice. Each fraction is exact in
  // ten decimals, which lets the read-back compare with equality.
  ready.output_prefix = "Li2O\tspinel \f#2";
  ready.atoms = {{"Li_sv", 1.0L, 0.5L, 0.0L, 0.25L},
                 {"O2-", -2.0L, 0.0L, 0.5L, 0.75L},
                 {"Li_sv", 1.0L, 0.125L, 0.5L, 0.0L}};
  zel::StructureModel const back =
      zel::adapter::parse_poscar_file(zel::text_fixtures::write_scratch_file("back.vasp", write_poscar_text(ready)));
  EXPECT_EQ(back.title, ready.output_prefix);
  ASSERT_EQ(back.sites.size(), ready.atoms.size());
  for (std::size_t i = 0; i < back.sites.size(); ++i) {
    EXPECT_EQ(back.sites[i].kind, ready.atoms[i].kind) << i;
    EXPECT_EQ((std::array{back.sites[i].x, back.sites[i].y, back.sites[i].z}),
              (std::array{ready.atoms[i].x, ready.atoms[i].y, ready.atoms[i].z}))
        << i;
  }
}

TEST(PoscarWriter, NoSpeciesAndNoAtoms) {
  ReadyModel ready = li_oxide();
  ready.poscar_species_counts.clear();
  ready.atoms.clear();
  std::string const text = write_poscar_text(ready);
  // With no counts and no atoms, the species and counts lines are each a lone blank, and the text
  // ends with "Direct" and a newline.
  EXPECT_EQ(text.substr(text.find(" 6.0000000000\n") + 14), " \n \nDirect\n");
}

}  // namespace
