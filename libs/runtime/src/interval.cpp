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
  // A tick taken late (beyond a timer's ordinary wake-up slack) restarts the period from now, so
  // the next one comes a whole period after it rather than at once; missed ones are not made up.
  constexpr Clock::duration slack = std::chrono::milliseconds(5);
  if (now - next_ > slack) next_ = now + period_;
  else next_ += period_;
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
