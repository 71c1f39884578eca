#include "core/model/cancel_poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

// Calls check() until `seconds` have passed or the poll throws; returns the
// number of calls made.
long run_checks_for(CancelPoll& poll, double seconds) {
  auto const end = Clock::now() + std::chrono::duration<double>(seconds);
  long calls = 0;
  while (Clock::now() < end) {
    poll.check();
    ++calls;
  }
  return calls;
}

TEST(CancelPoll, AsksAboutEveryTenthOfASecondOfWork) {
  int asked = 0;
  std::function<bool()> const hook = [&asked] {
    ++asked;
    return false;
  };
  CancelPoll poll(hook, "cancelled");
  long const calls = run_checks_for(poll, 0.05);
  EXPECT_EQ(asked, 0) << "asked within the first tenth of a second";
  run_checks_for(poll, 0.55);
  // At most one ask per tenth of a second: six in 0.6 s, fewer when a loaded
  // machine holds the loop back.
  EXPECT_GE(asked, 2);
  EXPECT_LE(asked, 6);
  EXPECT_GT(calls, 1000);
}

TEST(CancelPoll, TrueAnswerFailsWithTheMessageAndHookErrorsPassThrough) {
  std::function<bool()> const yes = [] { return true; };
  CancelPoll cancelled(yes, "swap loop cancelled");
  try {
    run_checks_for(cancelled, 2.0);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "swap loop cancelled");
  }
  std::function<bool()> const failing = []() -> bool { throw std::logic_error("hook failed"); };
  CancelPoll coarse(failing, "unused");
  auto const end = Clock::now() + std::chrono::seconds(2);
  try {
    while (Clock::now() < end) coarse.check_now();
    ADD_FAILURE() << "hook never asked";
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "hook failed");
  }
  std::function<bool()> const none;
  CancelPoll never(none, "unused");
  EXPECT_NO_THROW(run_checks_for(never, 0.2));
}

// 800 sites of rock salt with every atom of the cell moved off its ideal
// place: distances then rarely repeat, so each sum below takes a few tenths of
// a second, beyond the poll's first ask.
ReadyModel displaced_rock_salt() {
  ReadyModel ready;
  ready.lattice.a = {4.2112L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 4.2112L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 4.2112L};
  long double const h = 0.5L;
  long double const places[8][3] = {{0, 0, 0}, {0, h, h}, {h, 0, h}, {h, h, 0},
                                    {h, 0, 0}, {0, h, 0}, {0, 0, h}, {h, h, h}};
  for (int i = 0; i < 8; ++i) {
    long double const shift = 0.0123L * static_cast<long double>(i + 1);
    ready.atoms.push_back({i < 4 ? "Mg" : "O", i < 4 ? 2.0L : -2.0L, places[i][0] + shift,
                           places[i][1] + shift / 2, places[i][2] - shift / 3});
  }
  ready.supercell_expansion = {5, 5, 4};
  return ready;
}

bool same_bits(std::vector<long double> const& a, std::vector<long double> const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], 10) != 0) return false;  // the 80 bits of the value, not the padding
  }
  return true;
}

// Each long sum gives the bits of its unpolled call when the poll's hook says
// no, and stops at the first yes with the poll's message.
TEST(CancelPoll, FullEwaldSumAndCacheBuildAnswerIt) {
  ReadyModel const ready = displaced_rock_salt();
  StructureModel const structure = solve_steps::materialize_canonical_structure(ready);
  // `poll` null: the call without one.
  struct Case {
    char const* name;
    std::vector<long double> (*run)(ReadyModel const&, StructureModel const&, CancelPoll*);
  } const cases[] = {
      {"evaluate_ready_energy",
       [](ReadyModel const& r, StructureModel const&, CancelPoll* poll) {
         EwaldEnergyResult const e =
             poll == nullptr ? evaluate_ready_energy(r, 2, 8.0L) : evaluate_ready_energy(r, 2, 8.0L, *poll);
         return std::vector<long double>{e.real, e.point, e.recip, e.total};
       }},
      {"create_swap_energy_cache",
       [](ReadyModel const&, StructureModel const& s, CancelPoll* poll) {
         solve_steps::SwapEnergyCache const c = poll == nullptr
                                                    ? solve_steps::create_swap_energy_cache(s, 2, 8.0L)
                                                    : solve_steps::create_swap_energy_cache(s, 2, 8.0L, *poll);
         std::vector<long double> all = c.pair_matrix;
         all.insert(all.end(), c.cos_table.begin(), c.cos_table.end());
         all.insert(all.end(), c.sin_table.begin(), c.sin_table.end());
         return all;
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const start = Clock::now();
    std::vector<long double> const expected = c.run(ready, structure, nullptr);
    auto const full = Clock::now() - start;

    int asked = 0;
    std::function<bool()> const no = [&asked] { return ++asked, false; };
    CancelPoll going_on(no, "unused");
    EXPECT_TRUE(same_bits(c.run(ready, structure, &going_on), expected));
    EXPECT_GE(asked, 1) << "the sum took " << std::chrono::duration<double>(full).count() << " s";

    int asked_yes = 0;
    std::function<bool()> const yes = [&asked_yes] { return ++asked_yes, true; };
    CancelPoll cancelled(yes, "solve cancelled");
    auto const cancel_start = Clock::now();
    try {
      c.run(ready, structure, &cancelled);
      ADD_FAILURE() << "not cancelled";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "solve cancelled");
    }
    EXPECT_EQ(asked_yes, 1);
    EXPECT_LT(Clock::now() - cancel_start, full) << "stopped only at the end";
  }
}

}  // namespace
}  // namespace zel
