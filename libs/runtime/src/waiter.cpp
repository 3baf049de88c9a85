/*
 * Lets a waiting coroutine be resumed or dropped exactly once, whichever of firing and shutdown
 * comes first. `fired_` settles that race under the waiter's mutex, and the parked set holds weak
 * references so shutdown can find the waiters still alive.
 */
#include "vostel/runtime/detail/waiter.hpp"

#include <vector>

namespace vostel::rt::detail {

bool Waiter::fire(boost::system::error_code ec) {
  std::lock_guard lock(m_);
  if (fired_) return false;
  fired_ = true;
  ec_ = ec;
  if (parked_) std::exchange(parked_, nullptr)->remove(this);
  if (resume_) std::exchange(resume_, nullptr)(ec_);
  return true;
}

void Waiter::arm(Resume resume, ParkedWaiters& parked) {
  std::lock_guard lock(m_);
  // A fire that came before arming is delivered now, so the wake-up is not lost.
  if (fired_) {
    resume(ec_);
    return;
  }
  resume_ = std::move(resume);
  parked_ = &parked;
  parked.add(shared_from_this());
}

void Waiter::abandon() {
  Resume dropped;
  {
    std::lock_guard lock(m_);
    if (fired_) return;
    fired_ = true;
    ec_ = boost::asio::error::operation_aborted;
    parked_ = nullptr;
    dropped = std::move(resume_);
  }
  // Destroyed unlocked: the coroutine's destructors may wake other waiters.
}

void ParkedWaiters::add(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(m_);
  parked_.emplace(w.get(), w);
}

void ParkedWaiters::remove(const Waiter* w) {
  std::lock_guard lock(m_);
  parked_.erase(w);
}

void ParkedWaiters::shutdown() {
  std::vector<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(m_);
    for (auto& [_, weak] : parked_)
      if (auto w = weak.lock()) left.push_back(std::move(w));
    parked_.clear();
  }
  // Runs after the set's mutex is released: `fire` and `arm` lock the waiter first and then the
  // set, so the reverse order could deadlock.
  for (auto& w : left) w->abandon();
}

}  // namespace vostel::rt::detail
