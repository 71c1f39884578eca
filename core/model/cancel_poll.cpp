#include "core/model/cancel_poll.hpp"

#include "core/model/fail.hpp"

namespace zel {
namespace {

// The stride (in units of work) grows while reads come closer than the first
// bound and falls back to 1 once they come further apart than the second; its
// cap keeps a loop of steps up to about 0.4 ms within one tenth of a second of
// a read.
constexpr auto kReadsCloserThan = std::chrono::milliseconds(1);
constexpr auto kReadsFurtherThan = std::chrono::milliseconds(20);
constexpr std::size_t kLargestStride = 256;

}  // namespace

CancelPoll::CancelPoll(Literal, std::function<bool()> hook, char const* message, PollTiming timing, ClockSource clock)
    : hook_(std::move(hook)),
      clock_(std::move(clock)),
      message_(message),
      ask_every_(timing.ask_every),
      active_(static_cast<bool>(hook_)) {
  if (!active_) return;
  last_read_ = now();
  next_ask_ = last_read_ + timing.first_ask;
}

void CancelPoll::read_clock() {
  Clock::time_point const at = now();
  Clock::duration const since = at - last_read_;
  if (since < kReadsCloserThan && stride_ < kLargestStride) {
    stride_ *= 2;
  } else if (since > kReadsFurtherThan) {
    stride_ = 1;
  }
  until_read_ = stride_;
  last_read_ = at;
  if (at < next_ask_) return;
  next_ask_ = at + ask_every_;
  if (hook_()) fail(message_);
}

void CancelPoll::ask_now() {
  if (active_ && hook_()) fail(message_);
}

}  // namespace zel
