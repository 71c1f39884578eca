/*
 * Tests that run() gives the same guide result as guide() and the same solve result as solve() on
 * the guided model, with one message of its own appended. They also test that a failing guide
 * stops the run before the solve polls its cancel hook, and that a cancelled solve fails the whole
 * run. Each test builds its input from small_run_input and changes only the part it tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/guide/guide.hpp"
#include "core/solve/run.hpp"
#include "core/solve/solve.hpp"

namespace {

// Primitive rock salt doubled along a: two Mg and two O sites, one O
// becoming F next to one Mg becoming Li, so the guided model has real
// candidates in both pools.
zel::RunInput small_run_input() {
  zel::RunInput input;
  zel::GuideInput& g = input.guide;
  g.structure.title = "MgO";
  g.structure.lattice.a = {0.0L, 2.1L, 2.1L};
  g.structure.lattice.b = {2.1L, 0.0L, 2.1L};
  g.structure.lattice.c = {2.1L, 2.1L, 0.0L};
  g.structure.sites = {{"Mg", 0.0L, 0.0L, 0.0L, 0.0L}, {"O", 0.5L, 0.5L, 0.5L, 0.0L}};
  // One of each species: four entries of count 1 match n_target_sites of 4.
  g.composition.entries = {{"Mg", 1}, {"Li", 1}, {"O", 1}, {"F", 1}};
  g.composition.n_target_sites = 4;
  g.charges.values = {{"Mg", 2.0L}, {"Li", 1.0L}, {"O", -2.0L}, {"F", -1.0L}};
  g.recipes = {{"Mg", {"Mg", "Li"}}, {"O", {"O", "F"}}};
  g.options.chop_level = 8.0L;
  return input;
}

TEST(Run, GuidesThenSolvesTheGuidedModel) {
  zel::RunInput input = small_run_input();
  int cancel_checks = 0;
  input.solve.cancel = [&cancel_checks] {
    ++cancel_checks;
    return false;
  };
  zel::RunResult const r = zel::run(input);

  zel::GuideResult const guided = zel::guide(input.guide);
  EXPECT_EQ(r.guide.messages, guided.messages);
  EXPECT_EQ(r.guide.rg_find_factor, guided.rg_find_factor);
  ASSERT_EQ(r.guide.ready.atoms.size(), 2u);
  EXPECT_EQ(r.guide.ready.supercell_expansion, guided.ready.supercell_expansion);
  ASSERT_EQ(r.guide.ready.recipes.size(), 2u);

  zel::SolveInput direct;
  direct.ready = guided.ready;
  direct.options = input.solve;
  direct.runtime = input.runtime;
  // Taken before the direct solve, because direct.options copies the same hook, and that solve
  // raises the counter too.
  int const checks_by_run = cancel_checks;
  EXPECT_GT(checks_by_run, 0);  // the run's solve called the copied hook
  zel::SolveResult const solved = zel::solve(direct);

  // run() returns the solve's messages followed by one line of its own, so the expected list is
  // the direct solve's plus that line.
  std::vector<std::string> expected = solved.messages;
  expected.push_back("run() core stub reached");
  EXPECT_EQ(r.solve.messages, expected);
  EXPECT_EQ(r.solve.global_e_min, solved.global_e_min);
  EXPECT_EQ(r.solve.global_e_max, solved.global_e_max);
  EXPECT_EQ(r.solve.best.label, solved.best.label);
  // Default options: one window of at most 32 candidates, swap stage with max_swap 2.
  EXPECT_EQ(r.solve.local_enumeration_loop.processed_chunks, 1);
  EXPECT_LE(r.solve.local_enumeration_loop.processed_candidates, 32u);
  EXPECT_GT(r.solve.local_enumeration_loop.processed_candidates, 0u);
}

TEST(Run, FailingGuideEndsTheRunBeforeAnySolve) {
  zel::RunInput input = small_run_input();
  input.guide.supercell_expansion_given = true;
  // An explicit 3,1,1 expansion that the guide finds disagrees with n_target_sites, so guide
  // throws.
  input.guide.supercell_expansion = {3, 1, 1};
  int cancel_checks = 0;
  input.solve.cancel = [&cancel_checks] {
    ++cancel_checks;
    return false;
  };
  try {
    zel::run(input);
    FAIL() << "expected an error";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "explicit supercell expansion does not match n_target_sites");
  }
  // Zero checks shows the solve never started after the guide threw.
  EXPECT_EQ(cancel_checks, 0);
}

TEST(Run, CancelledSolveFailsTheWholeRun) {
  zel::RunInput input = small_run_input();
  // The hook answers yes on its first poll, so the solve throws its cancel message and run()
  // passes it on.
  input.solve.cancel = [] { return true; };
  try {
    zel::run(input);
    FAIL() << "expected an error";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "solve cancelled");
  }
}

}  // namespace
