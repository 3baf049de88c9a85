#pragma once
// Hand-over from GStreamer threads to one coroutine on the runtime: `push` never blocks
// and never waits on the consumer, `pop` is awaited by a single consumer.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {

template <class T>
class Inbox {
public:
  // False once the inbox has ended (the item is dropped).
  bool push(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      items_.push_back(std::move(item));
      bytes_ += weight(items_.back());
      wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake();
    return true;
  }

  // No more items; with `discard` the buffered ones go too, else they are still handed out.
  void end(bool discard) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (discard) {
        items_.clear();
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
          bytes_ -= weight(item);
          co_return item;
        }
        if (ended_) co_return std::nullopt;
      }
      co_await wait_ready();
    }
  }

private:
  static std::size_t weight(const T& item) {
    if constexpr (requires { item.data.size(); }) return item.data.size();
    else return 0;
  }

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

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  std::function<void()> waiter_;
};

}  // namespace vostel::agent::rtc
