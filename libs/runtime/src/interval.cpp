#include "vostel/runtime/interval.hpp"

namespace vostel::rt {

Interval::Interval(Executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period > Clock::duration::zero() ? period : Clock::duration(1)) {}

void Interval::consume(Clock::time_point now) {
  if (first_) {
    first_ = false;
    next_ = now + period_;
    return;
  }
  next_ += period_;
  // Late by a period or more: this one tick stands for all the missed ones.
  if (next_ <= now) next_ = now + period_;
}

Task<void> Interval::tick() {
  auto now = Clock::now();
  if (!due(now)) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    now = Clock::now();
  }
  consume(now);
}

}  // namespace vostel::rt
