#pragma once
// A latched stop signal: fires once and stays fired. It also fires when the last StopSource goes,
// so a task whose owner vanished stops instead of waiting forever.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "vostel/runtime/detail/waiter.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

class StopSource;
class StopSignal;
struct StopBranch;

namespace detail {

struct StopState {
  std::mutex m;
  std::atomic<bool> fired{false};
  std::size_t sources = 1;
  WaitList waiters;

  void fire() {
    std::lock_guard lock(m);
    fired.store(true, std::memory_order_release);
    waiters.wake_all();
  }
};

}  // namespace detail

class StopSource {
public:
  StopSource() = default;
  StopSource(const StopSource& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->sources;
    }
  }
  StopSource(StopSource&& o) noexcept : s_(std::move(o.s_)) {}
  StopSource& operator=(const StopSource& o) {
    if (this != &o) *this = StopSource(o);
    return *this;
  }
  StopSource& operator=(StopSource&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~StopSource() { release(); }

  void fire() const {
    if (s_) s_->fire();
  }

private:
  friend std::pair<StopSource, StopSignal> make_stop();
  explicit StopSource(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      if (--s_->sources == 0) {
        s_->fired.store(true, std::memory_order_release);
        s_->waiters.wake_all();
      }
    }
    s_.reset();
  }

  std::shared_ptr<detail::StopState> s_;
};

class StopSignal {
public:
  // A default signal has no source and counts as fired.
  StopSignal() = default;

  bool fired() const { return !s_ || s_->fired.load(std::memory_order_acquire); }

  // Completes once fired (at once if it already is); does not consume anything.
  Task<void> wait() const {
    auto s = s_;
    if (!s) co_return;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;  // allocated only if it has to wait
      {
        std::lock_guard lock(s->m);
        if (s->fired.load(std::memory_order_relaxed)) co_return;
        w = std::make_shared<detail::Waiter>();
        s->waiters.add(w);
      }
      co_await detail::wait_on(s->m, s->waiters, w);
    }
  }

private:
  friend std::pair<StopSource, StopSignal> make_stop();
  friend struct StopBranch;
  explicit StopSignal(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::StopState> s_;
};

inline std::pair<StopSource, StopSignal> make_stop() {
  auto s = std::make_shared<detail::StopState>();
  return {StopSource(s), StopSignal(s)};
}

}  // namespace vostel::rt
