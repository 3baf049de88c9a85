#pragma once
// Bounded multi-producer queue with awaited sends.
//
// Sender ends are reference counted: copying a Sender adds one. Once every Sender is gone the
// Receiver still gets what is buffered, and only then sees the end (recv() -> nullopt). Once the
// Receiver is gone every send fails and blocked senders wake up. Thread-safe, and usable from any
// executor: a coroutine resumes on its own. A cancelled send or receive takes nothing out of the
// queue and leaves it usable.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vostel/runtime/detail/waiter.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

enum class TrySend { Ok, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
struct QueueBranch;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::deque<T> buffer;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver = true;
  WaitList readers;  // the receiver, or a select over it
  WaitList writers;  // senders waiting for room, oldest first

  // Under `m`: an item, or the end once drained, or nothing yet (outer nullopt).
  std::optional<std::optional<T>> take_locked() {
    if (!buffer.empty()) {
      std::optional<T> v(std::move(buffer.front()));
      buffer.pop_front();
      writers.wake_one();
      return v;
    }
    if (senders == 0) return std::optional<T>();
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class Sender {
public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (the value is then dropped).
  Task<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;  // allocated only if it has to wait
      {
        std::lock_guard lock(s->m);
        if (!s->receiver) co_return false;
        if (s->buffer.size() < s->capacity) {
          s->buffer.push_back(std::move(value));
          s->readers.wake_all();
          co_return true;
        }
        w = std::make_shared<detail::Waiter>();
        s->writers.add(w);
      }
      co_await detail::wait_on(s->m, s->writers, w, true);
    }
  }

  // Never waits. On Full or Closed the value is left with the caller.
  TrySend try_send(T&& value) {
    if (!s_) return TrySend::Closed;
    std::lock_guard lock(s_->m);
    if (!s_->receiver) return TrySend::Closed;
    if (s_->buffer.size() >= s_->capacity) return TrySend::Full;
    s_->buffer.push_back(std::move(value));
    s_->readers.wake_all();
    return TrySend::Ok;
  }

  // Never waits and goes past the capacity: for a queue's last item (an end notice) that must
  // reach a receiver that has fallen behind. False when the receiver is gone.
  bool push_final(T&& value) {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    if (!s_->receiver) return false;
    s_->buffer.push_back(std::move(value));
    s_->readers.wake_all();
    return true;
  }

  // True once the receiver is gone.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver;
  }

  explicit operator bool() const { return s_ != nullptr; }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) s_->readers.wake_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; nullopt once every sender is gone and the buffer is drained.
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

  // A buffered item, if any; never waits.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    if (auto v = s_->take_locked()) return std::move(*v);
    return std::nullopt;
  }

  // True once every sender is gone and nothing is buffered.
  bool ended() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->senders == 0 && s_->buffer.empty();
  }

  explicit operator bool() const { return s_ != nullptr; }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  friend struct QueueBranch<T>;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock: an item may own a Sender of this queue
    {
      std::lock_guard lock(s_->m);
      s_->receiver = false;
      dropped.swap(s_->buffer);
      s_->writers.wake_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue holding at most `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vostel::rt
