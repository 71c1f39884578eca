#include "core/model/cancel_poll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

// A clock the test moves by hand, and a hook that counts its asks and the
// time it was asked at.
struct ManualClock {
  Clock::time_point now{};
  int reads = 0;
  CancelPoll::ClockSource source() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

struct CountingHook {
  ManualClock const* clock = nullptr;
  bool answer = false;
  std::vector<Clock::time_point> asked;
  std::function<bool()> hook() {
    return [this] {
      asked.push_back(clock->now);
      return answer;
    };
  }
};

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A loop of cheap steps and then costly ones, each step moving the clock by
// its cost and reporting its work (the cost in microseconds): the hook is
// asked within one step of every tenth of a second of the clock, whatever
// the steps cost, and never before the first tenth.
TEST(CancelPoll, AsksOnItsClockWhateverTheStepsCost) {
  struct Phase {
    Clock::duration cost;
    int steps;
  };
  struct Case {
    char const* name;
    std::vector<Phase> phases;
  } const cases[] = {
      {"cheap steps", {{microseconds(1), 400000}}},
      {"cheap then costly", {{microseconds(1), 200000}, {milliseconds(40), 100}}},
      {"costly then cheap", {{milliseconds(40), 20}, {microseconds(1), 400000}}},
      {"alternating",
       {{microseconds(1), 50000}, {milliseconds(25), 20}, {microseconds(2), 50000}, {milliseconds(60), 10}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CountingHook counting{&clock, false, {}};
    CancelPoll poll(counting.hook(), "cancelled", PollTiming{}, clock.source());
    Clock::time_point const start = clock.now;
    Clock::duration longest_step{};
    for (Phase const& phase : c.phases) {
      longest_step = std::max(longest_step, phase.cost);
      for (int i = 0; i < phase.steps; ++i) {
        clock.now += phase.cost;
        poll.check(static_cast<std::size_t>(std::chrono::duration_cast<microseconds>(phase.cost).count()));
      }
    }
    Clock::duration const ran = clock.now - start;
    ASSERT_FALSE(counting.asked.empty());
    EXPECT_GE(counting.asked.front() - start, milliseconds(100));
    // Asks at least a tenth of a second apart, and never more than a tenth,
    // a millisecond of reads and one step late.
    Clock::duration const late = milliseconds(101) + longest_step;
    Clock::time_point previous = start;
    for (Clock::time_point const at : counting.asked) {
      EXPECT_LE(at - previous, late);
      if (previous != start) {
        EXPECT_GE(at - previous, milliseconds(100));
      }
      previous = at;
    }
    EXPECT_LE(clock.now - previous, late);
    EXPECT_LT(clock.reads, 20000) << "a read per " << ran / std::max(clock.reads, 1) / microseconds(1) << " us";
  }
}

// The nested walk's rule as parameters: the first ask after a second, then
// every quarter second; a run shorter than the first ask never asks.
TEST(CancelPoll, TimingSetsTheFirstAskAndTheInterval) {
  ManualClock clock;
  CountingHook counting{&clock, false, {}};
  PollTiming const timing{std::chrono::seconds(1), milliseconds(250)};
  CancelPoll poll(counting.hook(), "cancelled", timing, clock.source());
  for (int i = 0; i < 999; ++i) {
    clock.now += milliseconds(1);
    poll.check_now();
  }
  EXPECT_TRUE(counting.asked.empty());
  for (int i = 0; i < 1001; ++i) {
    clock.now += milliseconds(1);
    poll.check_now();
  }
  std::vector<Clock::time_point> const expected{Clock::time_point{} + milliseconds(1000),
                                                Clock::time_point{} + milliseconds(1250),
                                                Clock::time_point{} + milliseconds(1500),
                                                Clock::time_point{} + milliseconds(1750),
                                                Clock::time_point{} + milliseconds(2000)};
  EXPECT_EQ(counting.asked, expected);
}

// The poll owns its hook: one made from a temporary lambda is still asked
// after the temporary is gone (a poll holding a pointer to it would read a
// dead object here; the sanitizer build reports that).
TEST(CancelPoll, KeepsItsOwnCopyOfTheHook) {
  ManualClock clock;
  int asked = 0;
  CancelPoll poll([&asked] { return ++asked, false; }, "cancelled", PollTiming{}, clock.source());
  clock.now += milliseconds(150);
  poll.check_now();
  EXPECT_EQ(asked, 1);
  CancelPoll copy = poll;
  clock.now += milliseconds(150);
  copy.check_now();
  EXPECT_EQ(asked, 2);
}

TEST(CancelPoll, TrueAnswerFailsWithTheMessageAndHookErrorsPassThrough) {
  ManualClock clock;
  auto run = [&clock](CancelPoll& poll) {
    for (int i = 0; i < 1000; ++i) {
      clock.now += milliseconds(1);
      poll.check();
    }
  };
  CancelPoll cancelled([] { return true; }, "swap loop cancelled", PollTiming{}, clock.source());
  try {
    run(cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "swap loop cancelled");
  }
  CancelPoll failing([]() -> bool { throw std::logic_error("hook failed"); }, "unused", PollTiming{}, clock.source());
  EXPECT_THROW(run(failing), std::logic_error);
  CancelPoll never(std::function<bool()>(), "unused", PollTiming{}, clock.source());
  int const reads = clock.reads;
  EXPECT_NO_THROW(run(never));
  EXPECT_EQ(clock.reads, reads) << "a poll without a hook reads no clock";
  EXPECT_NO_THROW(never.ask_now());
  CancelPoll idle;
  EXPECT_NO_THROW(idle.check_now());
  EXPECT_NO_THROW(idle.ask_now());
}

// A round or a row asks its hook at once, before the clock would: the first
// ask fails, and a hook that says go on is asked each time, the clock unread.
TEST(CancelPoll, AskNowAsksWhateverTheClockSays) {
  ManualClock clock;
  CancelPoll cancelled([] { return true; }, "swap loop cancelled", PollTiming{}, clock.source());
  EXPECT_THROW(cancelled.ask_now(), std::runtime_error);
  CountingHook counting{&clock, false, {}};
  CancelPoll going_on(counting.hook(), "unused", PollTiming{}, clock.source());
  int const reads = clock.reads;
  for (int i = 0; i < 3; ++i) going_on.ask_now();
  EXPECT_EQ(counting.asked.size(), 3u);
  EXPECT_EQ(clock.reads, reads);
}

// 64 sites of rock salt with every atom of the cell moved off its ideal
// place, so that distances rarely repeat.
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
    ready.atoms.push_back({i < 4 ? "Mg" : "O", i < 4 ? 2.0L : -2.0L, places[i][0] + shift, places[i][1] + shift / 2,
                           places[i][2] - shift / 3});
  }
  ready.supercell_expansion = {2, 2, 2};
  return ready;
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
    std::vector<long double> const expected = c.run(ready, structure, nullptr);

    // Every read of this clock moves it by a tenth of a second, so the poll
    // asks at its second read whatever the machine's speed.
    ManualClock clock;
    auto const stepping = [&clock] {
      ++clock.reads;
      clock.now += milliseconds(100);
      return clock.now;
    };
    int asked = 0;
    CancelPoll going_on([&asked] { return ++asked, false; }, "unused", PollTiming{}, stepping);
    EXPECT_TRUE(same_bits(c.run(ready, structure, &going_on), expected));
    EXPECT_GE(asked, 2);
    int const reads_going_on = clock.reads;
    clock.reads = 0;

    int asked_yes = 0;
    CancelPoll cancelled([&asked_yes] { return ++asked_yes, true; }, "solve cancelled", PollTiming{}, stepping);
    try {
      c.run(ready, structure, &cancelled);
      ADD_FAILURE() << "not cancelled";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "solve cancelled");
    }
    EXPECT_EQ(asked_yes, 1);
    // Stopped at its first ask (the second read), not at the end of the sum.
    EXPECT_EQ(clock.reads, 2);
    EXPECT_GT(reads_going_on, 10);
  }
}

}  // namespace
}  // namespace zel
