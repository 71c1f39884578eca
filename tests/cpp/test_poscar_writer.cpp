#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/guide/poscar_writer.hpp"
#include "tests/cpp/cancel_poll_fixtures.hpp"

namespace {

using zel::ReadyModel;
using zel::guide_steps::write_poscar_text;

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
  ready.atoms.assign(1000, ready.atoms[0]);
  zel::CancelPoll idle;
  EXPECT_EQ(write_poscar_text(ready, idle), write_poscar_text(ready));
  int asked = 0;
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

// Species and counts are written as stored, not recomputed from the atoms.
TEST(PoscarWriter, StoredCountsPrefixAndSigns) {
  ReadyModel ready = li_oxide();
  ready.output_prefix = "Li O  cell";
  ready.poscar_species_counts = {{"Li", 0}, {"O", 12}, {"F", -1}};
  ready.atoms = {{"O", -2.0L, -0.25L, 0.125L, 1.0L}};
  EXPECT_EQ(write_poscar_text(ready),
            "Li O  cell\n"
            "1.0\n"
            " 4.0000000000 0.0000000000 0.0000000000\n"
            " 0.0000000000 4.0000000000 0.0000000000\n"
            " 0.0000000000 0.0000000000 6.0000000000\n"
            " Li O F\n"
            " 0 12 -1\n"
            "Direct\n"
            " -0.2500000000 0.1250000000 1.0000000000");
}

TEST(PoscarWriter, NoSpeciesAndNoAtoms) {
  ReadyModel ready = li_oxide();
  ready.poscar_species_counts.clear();
  ready.atoms.clear();
  std::string const text = write_poscar_text(ready);
  EXPECT_EQ(text.substr(text.find(" 6.0000000000\n") + 14), " \n \nDirect\n");
}

}  // namespace
