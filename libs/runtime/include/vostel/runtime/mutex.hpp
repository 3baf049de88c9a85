#pragma once
// A mutex for coroutines: may be held across awaits; waiters get it in arrival order (the unlocking
// side hands it straight to the oldest waiter, so a newcomer cannot barge in).

#include <memory>
#include <mutex>
#include <optional>

#include "vostel/runtime/detail/waiter.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

class AsyncMutex;

// Holds the mutex until destroyed (or unlock()ed).
class AsyncLock {
public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }

  void unlock();
  bool owns_lock() const { return m_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

private:
  friend class AsyncMutex;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<AsyncLock> lock() {
    std::shared_ptr<detail::Waiter> w;  // allocated only if it has to wait
    {
      std::lock_guard guard(m_);
      if (!locked_ && waiters_.empty()) {
        locked_ = true;
        co_return AsyncLock(this);
      }
      w = std::make_shared<detail::Waiter>();
      waiters_.add(w);
    }
    try {
      co_await detail::wait(w);
    } catch (...) {
      // Cancelled; unless ownership was handed over in the same instant, then pass it on.
      std::lock_guard guard(m_);
      waiters_.remove(w.get());
      if (!w->fire(boost::asio::error::operation_aborted) && !w->error()) release_locked();
      throw;
    }
    co_return AsyncLock(this);  // handed over by unlock()
  }

  std::optional<AsyncLock> try_lock() {
    std::lock_guard guard(m_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return AsyncLock(this);
  }

private:
  friend class AsyncLock;

  void unlock() {
    std::lock_guard guard(m_);
    release_locked();
  }

  // Under m_: ownership goes straight to the oldest live waiter, or the mutex becomes free.
  void release_locked() { locked_ = waiters_.wake_one(); }

  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

inline void AsyncLock::unlock() {
  if (auto* m = std::exchange(m_, nullptr)) m->unlock();
}

}  // namespace vostel::rt
