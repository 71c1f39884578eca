#include "core/model/cancel_poll.hpp"

#include "core/model/fail.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAskEvery = std::chrono::milliseconds(100);
// A stride grows while reads come closer than the first bound and falls back
// to 1 once they come further apart than the second; its cap keeps a loop of
// steps up to about 0.4 ms within one tenth of a second of a read.
constexpr auto kReadsCloserThan = std::chrono::milliseconds(1);
constexpr auto kReadsFurtherThan = std::chrono::milliseconds(20);
constexpr std::uint32_t kLargestStride = 256;

}  // namespace

CancelPoll::CancelPoll(std::function<bool()> const& hook, char const* message)
    : hook_(&hook), message_(message), active_(static_cast<bool>(hook)) {
  if (!active_) return;
  last_read_ = Clock::now();
  next_ask_ = last_read_ + kAskEvery;
}

void CancelPoll::read_clock() {
  Clock::time_point const now = Clock::now();
  Clock::duration const since = now - last_read_;
  if (since < kReadsCloserThan && stride_ < kLargestStride) {
    stride_ *= 2;
  } else if (since > kReadsFurtherThan) {
    stride_ = 1;
  }
  until_read_ = stride_;
  last_read_ = now;
  if (now < next_ask_) return;
  next_ask_ = now + kAskEvery;
  if ((*hook_)()) fail(message_);
}

}  // namespace zel
