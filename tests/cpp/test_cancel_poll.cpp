#include "core/model/cancel_poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace zel
