#pragma once
// Hand-over from GStreamer threads to one coroutine on the runtime: `push` never blocks
// and never waits on the consumer, `pop` is awaited by a single consumer.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {

// Bytes received but not yet taken by the consumer, shared by the inboxes of one
// connection, with a hard limit.
class ReceiveBudget {
public:
  explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

template <class T>
class Inbox {
public:
  enum class Pushed { Ok, Ended, OverBudget };

  Inbox() = default;
  explicit Inbox(std::shared_ptr<ReceiveBudget> budget) : budget_(std::move(budget)) {}
  ~Inbox() {
    if (budget_) budget_->give_back(bytes_);
  }

  // False once the inbox has ended (the item is dropped).
  bool push(T item) { return try_push(std::move(item)) == Pushed::Ok; }

  // OverBudget when the item's bytes do not fit the budget: the item is dropped and the
  // inbox goes on (the caller decides what the overflow means).
  Pushed try_push(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return Pushed::Ended;
      const std::size_t w = weight(item);
      if (budget_ && w > 0 && !budget_->take(w)) return Pushed::OverBudget;
      items_.push_back(std::move(item));
      bytes_ += w;
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
    return Pushed::Ok;
  }

  // No more items; with `discard` the buffered ones go too, else they are still handed out.
  void end(bool discard) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (discard) {
        items_.clear();
        if (budget_) budget_->give_back(bytes_);
        bytes_ = 0;
      }
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  std::size_t buffered_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  rt::Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          const std::size_t w = weight(item);
          bytes_ -= w;
          if (budget_) budget_->give_back(w);
          co_return item;
        }
        if (ended_) co_return std::nullopt;
      }
      co_await wait_ready();
    }
  }

private:
  // What a message costs while it waits: its bytes, its slot here and the allocator's header and
  // rounding of its buffer. Counting the bytes alone let a flood of tiny or empty messages hold
  // many times the budget (an empty one cost nothing). Other events cost nothing: they are few,
  // and the end of a channel must never be refused.
  static std::size_t weight(const T& item) {
    if constexpr (requires { item.data.size(); T::Kind::Message; }) {
      if (item.kind == T::Kind::Message) return item.data.size() + sizeof(T) + kBufferBookkeeping;
    }
    return 0;
  }
  static constexpr std::size_t kBufferBookkeeping = 32;

  rt::Task<void> wait_ready() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [ex, h]() { boost::asio::post(ex, [h]() { std::move (*h)(); }); };
          std::unique_lock lock(mutex_);
          if (!items_.empty() || ended_) {
            lock.unlock();
            resume();
          } else {
            waiter_ = resume;
          }
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<ReceiveBudget> budget_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  std::function<void()> waiter_;
};

}  // namespace vostel::agent::rtc
