// Clocks for the tests of long loops' polls.
#pragma once

#include <chrono>

#include "core/model/cancel_poll.hpp"

namespace zel::poll_test {

// A clock that moves on by `step` at every read, so that a poll on it asks
// its hook within a few reads, however fast the machine.
inline CancelPoll::ClockSource stepping_clock(std::chrono::steady_clock::duration step = std::chrono::milliseconds(60)) {
  return [now = std::chrono::steady_clock::time_point{}, step]() mutable {
    now += step;
    return now;
  };
}

}  // namespace zel::poll_test
