// A cancel hook asked on a clock, for long loops: cheap enough to sit between
// the smallest steps of a loop, it reads the clock only every few units of
// work and asks the hook when the clock says it is time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace zel {

// When the hook is asked, counted from the poll's start on its clock.
struct PollTiming {
  std::chrono::steady_clock::duration first_ask = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration ask_every = std::chrono::milliseconds(100);
};

class CancelPoll {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the poll reads the time; empty: the steady clock.
  using ClockSource = std::function<Clock::time_point()>;

  // The poll keeps its own copy of `hook`; an empty one is never asked.
  // `message` (a literal, so it outlives the poll) is the runtime error
  // raised when the hook answers true.
  template <std::size_t N>
  CancelPoll(std::function<bool()> hook, char const (&message)[N], PollTiming timing = {}, ClockSource clock = {})
      : CancelPoll(Literal{}, std::move(hook), message, timing, std::move(clock)) {}
  // A poll that never asks anything, for callers without a hook.
  CancelPoll() = default;

  // Between the steps of a loop, `work` being the step's cost in the loop's
  // own unit (one step by default). Reads the clock once the work since the
  // last read reaches the stride, which adapts so that reads stay about a
  // millisecond apart; a loop whose steps differ in cost passes their work,
  // so that a stride learned on cheap steps does not hold back costly ones.
  void check(std::size_t work = 1) {
    if (!active_) return;
    if (work < until_read_) {
      until_read_ -= work;
      return;
    }
    read_clock();
  }
  // For coarse steps that may each take long: reads the clock now.
  void check_now() {
    if (active_) read_clock();
  }
  // For the steps whose every start may stop the loop (a round, a row of a
  // scan): asks the hook now, whatever the clock says.
  void ask_now();

 private:
  struct Literal {};
  CancelPoll(Literal, std::function<bool()> hook, char const* message, PollTiming timing, ClockSource clock);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void read_clock();

  std::function<bool()> hook_;
  ClockSource clock_;
  char const* message_ = "";
  Clock::duration ask_every_{};
  bool active_ = false;
  std::size_t stride_ = 1;
  std::size_t until_read_ = 1;
  Clock::time_point last_read_;
  Clock::time_point next_ask_;
};

}  // namespace zel
