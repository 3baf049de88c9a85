#pragma once
// One reply slot: the sender sends at most once; the receiver gets the value, or learns that the
// sender went away without sending (recv() -> nullopt).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vostel/runtime/detail/waiter.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
struct OneShotBranch;

namespace detail {

template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sent = false;
  bool sender = true;
  bool receiver = true;
  WaitList readers;

  // Under `m`: the value, or the end (sender dropped unsent, or value already taken), or nothing yet.
  std::optional<std::optional<T>> take_locked() {
    if (value) {
      std::optional<T> v = std::move(value);
      value.reset();
      return v;
    }
    if (sent || !sender) return std::optional<T>();
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; false if already sent or the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    if (s_->sent || !s_->receiver) return false;
    s_->value.emplace(std::move(value));
    s_->sent = true;
    s_->readers.wake_all();
    return true;
  }

  // True once the receiver is gone (nobody wants the reply any more).
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver;
  }

private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->sender = false;
      s_->readers.wake_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value; nullopt when the sender was dropped unsent (or the value was already taken).
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;  // allocated only if it has to wait
      {
        std::lock_guard lock(s->m);
        if (auto v = s->take_locked()) co_return std::move(*v);
        w = std::make_shared<detail::Waiter>();
        s->readers.add(w);
      }
      co_await detail::wait_on(s->m, s->readers, w);
    }
  }

  // The value if it has arrived; never waits.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  friend struct OneShotBranch<T>;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(s_->m);
      s_->receiver = false;
      dropped = std::move(s_->value);
      s_->value.reset();
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace vostel::rt
