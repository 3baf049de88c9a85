#pragma once
// A periodic timer. The first tick completes at once; after that one tick per period. A tick that
// falls due while the owner is busy is delivered once, late, and the next comes a whole period
// after that late one (missed ticks are not made up, no burst). Owned and awaited by one task at a time.

#include <chrono>

#include "vostel/runtime/task.hpp"

namespace vostel::rt {

struct IntervalBranch;

class Interval {
public:
  using Clock = std::chrono::steady_clock;

  Interval(Executor ex, Clock::duration period);

  Task<void> tick();

  Clock::duration period() const { return period_; }

private:
  friend struct IntervalBranch;

  bool due(Clock::time_point now) const { return first_ || now >= next_; }
  void consume(Clock::time_point now);

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_{};
  bool first_ = true;
};

}  // namespace vostel::rt
