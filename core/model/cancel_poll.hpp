// A cancel hook asked on a clock, for long loops outside the solve's window
// loop: cheap enough to sit between the smallest steps of a loop, it reads the
// clock only every few calls and asks the hook about every tenth of a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zel {

class CancelPoll {
 public:
  // `hook` may be empty (nothing is ever asked) and must outlive the poll;
  // `message` is the runtime error raised when the hook answers true.
  CancelPoll(std::function<bool()> const& hook, char const* message);
  // A poll that never asks anything, for callers without a hook.
  CancelPoll() = default;

  // For the fine steps of a loop: reads the clock only every `stride` calls,
  // the stride adapting so that reads stay about a millisecond apart.
  void check() {
    if (active_ && --until_read_ == 0) read_clock();
  }
  // For coarse steps that may each take long: reads the clock now.
  void check_now() {
    if (active_) read_clock();
  }

 private:
  void read_clock();

  std::function<bool()> const* hook_ = nullptr;
  char const* message_ = "";
  bool active_ = false;
  std::uint32_t stride_ = 1;
  std::uint32_t until_read_ = 1;
  std::chrono::steady_clock::time_point last_read_;
  std::chrono::steady_clock::time_point next_ask_;
};

}  // namespace zel
