#pragma once
// The wake-up machinery under every primitive: a waiter is one suspended coroutine, completed at most
// once, either by a source that became ready or by the coroutine's cancellation. Sources keep waiters
// in a WaitList guarded by their own mutex; the waiting side rechecks its condition after every wake,
// so a wake is only a hint and a spurious one costs a loop.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vostel/runtime/task.hpp"

namespace vostel::rt::detail {

class ParkedWaiters;

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
  using Resume = std::move_only_function<void(boost::system::error_code)>;

  // Completes the wait with `ec`; false when it was already completed.
  bool fire(boost::system::error_code ec = {});

  bool fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

  boost::system::error_code error() const {
    std::lock_guard lock(m_);
    return ec_;
  }

  // Hands over the continuation, parked on `parked` until fired; runs it at once if the wait was
  // already completed.
  void arm(Resume resume, ParkedWaiters& parked);

  // The context is shutting down: drop the continuation unrun, which destroys the coroutine.
  void abandon();

private:
  mutable std::mutex m_;
  bool fired_ = false;
  boost::system::error_code ec_;
  Resume resume_;
  ParkedWaiters* parked_ = nullptr;
};

// The waiters parked on one execution context. When it shuts down (a Runtime destroyed while tasks
// are still suspended on a queue or signal) their coroutines are destroyed rather than leaked, as
// Asio does with its own pending operations.
class ParkedWaiters : public boost::asio::execution_context::service {
public:
  inline static boost::asio::execution_context::id id;
  explicit ParkedWaiters(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w);
  void remove(const Waiter* w);

private:
  void shutdown() override;

  std::mutex m_;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked_;
};

// Cancellation of the awaiting coroutine completes the wait with operation_aborted. Emitted on the
// coroutine's own executor, as Asio requires; firing is thread-safe against a concurrent wake.
struct CancelWait {
  std::shared_ptr<Waiter> waiter;
  void operator()(boost::asio::cancellation_type_t) const { waiter->fire(boost::asio::error::operation_aborted); }
};

// Suspends until `w` fires. With use_awaitable a cancelled wait throws operation_aborted.
template <class Token>
auto async_wait(std::shared_ptr<Waiter> w, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Waiter> w) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w});
        // Tracked work keeps an io_context running while its coroutine is parked here.
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        auto& parked = boost::asio::use_service<ParkedWaiters>(boost::asio::query(work, boost::asio::execution::context));
        w->arm([h = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
          // The work guard travels with the handler: released on the executor, after the handler
          // ran, never here, where the executor's context may already be gone.
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, [h = std::move(h), work = std::move(work), ec]() mutable { std::move(h)(ec); });
        }, parked);
      },
      token, std::move(w));
}

inline Task<void> wait(std::shared_ptr<Waiter> w) { return async_wait(std::move(w), boost::asio::use_awaitable); }

// Waiters of one source. Every member is called under the owner's mutex.
class WaitList {
public:
  void add(std::shared_ptr<Waiter> w) { items_.push_back(std::move(w)); }

  void remove(const Waiter* w) {
    auto it = std::find_if(items_.begin(), items_.end(), [w](const auto& p) { return p.get() == w; });
    if (it != items_.end()) items_.erase(it);
  }

  // Wakes the oldest waiter still waiting (skipping cancelled ones), so no wake is spent on nobody.
  // Returns whether one was woken.
  bool wake_one() {
    while (!items_.empty()) {
      auto w = std::move(items_.front());
      items_.pop_front();
      if (w->fire()) return true;
    }
    return false;
  }

  void wake_all() {
    for (auto& w : items_) w->fire();
    items_.clear();
  }

  bool empty() const { return items_.empty(); }

private:
  std::deque<std::shared_ptr<Waiter>> items_;
};

// Parks on one list: the caller registered `w` under `m` after checking its condition under that same
// lock. A cancelled wait takes `w` back out (the list never keeps dead entries) and throws
// operation_aborted, so the caller takes nothing. A cancellation that arrives after a wake is honoured
// too (a racing `||` would otherwise drop what the caller took); with `pass_wake` the wake goes on to
// the next waiter instead of being lost.
inline Task<void> wait_on(std::mutex& m, WaitList& list, std::shared_ptr<Waiter> w, bool pass_wake = false) {
  bool cancelled = false;
  try {
    co_await wait(w);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  {
    std::lock_guard lock(m);
    list.remove(w.get());
    if (!w->fire(boost::asio::error::operation_aborted) && !w->error() && pass_wake) list.wake_one();
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace vostel::rt::detail
