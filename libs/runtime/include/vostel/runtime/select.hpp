#pragma once
// Waiting on several sources at once.
//
//   auto r = co_await rt::select(rt::from(commands), rt::from(stop), rt::from(interval));
//   switch (r.index()) {
//     case 0: if (auto& cmd = std::get<0>(r)) ...; else /* the queue ended */ ...; break;
//     case 1: /* rt::Stopped */ ...; break;
//     case 2: /* rt::Tick */ ...; break;
//   }
//
// The result is a std::variant with one alternative per source, in argument order (index = source):
//   from(Receiver<T>&)        -> std::optional<T>   (nullopt: every sender gone and drained)
//   from(OneShotReceiver<T>&) -> std::optional<T>   (nullopt: sender dropped unsent, or already taken)
//   from(StopSignal&)         -> Stopped
//   from(Interval&)           -> Tick
//   from_gated(Receiver<T>&, Receiver<W>& wake, open) -> std::optional<T>, taken only while open()
// Exactly one ready item is handed over per call, and only one is taken: nothing is lost, and the
// other sources keep theirs for the next call. Each pass starts at a random source so a busy source
// cannot starve the others. Ended queues and fired stops stay ready, so a loop must stop selecting
// on them. Cancelling a select takes nothing from any source.

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "vostel/runtime/detail/waiter.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/stop.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

struct Stopped {
  friend bool operator==(Stopped, Stopped) = default;
};
struct Tick {
  friend bool operator==(Tick, Tick) = default;
};

// Each branch offers a non-consuming readiness wait (subscribe) and a take (poll).
template <class T>
struct QueueBranch {
  using value_type = std::optional<T>;
  Receiver<T>* rx;

  std::optional<value_type> poll() {
    auto& s = rx->s_;
    if (!s) return value_type();
    std::lock_guard lock(s->m);
    return s->take_locked();
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (auto& s = rx->s_) {
      std::lock_guard lock(s->m);
      s->readers.add(w);
    }
  }
  void unsubscribe(const detail::Waiter* w) {
    if (auto& s = rx->s_) {
      std::lock_guard lock(s->m);
      s->readers.remove(w);
    }
  }
};

template <class T>
struct OneShotBranch {
  using value_type = std::optional<T>;
  OneShotReceiver<T>* rx;

  std::optional<value_type> poll() {
    auto& s = rx->s_;
    if (!s) return value_type();
    std::lock_guard lock(s->m);
    return s->take_locked();
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (auto& s = rx->s_) {
      std::lock_guard lock(s->m);
      s->readers.add(w);
    }
  }
  void unsubscribe(const detail::Waiter* w) {
    if (auto& s = rx->s_) {
      std::lock_guard lock(s->m);
      s->readers.remove(w);
    }
  }
};

struct StopBranch {
  using value_type = Stopped;
  const StopSignal* signal;

  std::optional<Stopped> poll() {
    if (signal->fired()) return Stopped{};
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (auto& s = signal->s_) {
      std::lock_guard lock(s->m);
      s->waiters.add(w);
    }
  }
  void unsubscribe(const detail::Waiter* w) {
    if (auto& s = signal->s_) {
      std::lock_guard lock(s->m);
      s->waiters.remove(w);
    }
  }
};

struct IntervalBranch {
  using value_type = Tick;
  Interval* interval;

  std::optional<Tick> poll() {
    auto now = Interval::Clock::now();
    if (!interval->due(now)) return std::nullopt;
    interval->consume(now);
    return Tick{};
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    interval->timer_.expires_at(interval->next_);
    interval->timer_.async_wait([w](boost::system::error_code ec) {
      if (!ec) w->fire();
    });
  }
  void unsubscribe(const detail::Waiter*) { interval->timer_.cancel(); }
};

// A queue that is looked at only while `open()` holds. While it does not, the select waits for a
// ring on `wake` (a doorbell whose items are dropped) or any other source, then asks again; the
// queue's items stay where they are, so their producers wait (back-pressure).
template <class T, class W, class Open>
struct GatedBranch {
  using value_type = std::optional<T>;
  QueueBranch<T> queue;
  QueueBranch<W> wake;
  Open open;

  std::optional<value_type> poll() {
    while (auto rung = wake.poll()) {
      if (!*rung) break;  // the doorbell's senders are gone: nothing more will ring
    }
    if (!open()) return std::nullopt;
    return queue.poll();
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (open()) queue.subscribe(w);
    else wake.subscribe(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    queue.unsubscribe(w);
    wake.unsubscribe(w);
  }
};

template <class T>
QueueBranch<T> from(Receiver<T>& rx) {
  return {&rx};
}
template <class T>
OneShotBranch<T> from(OneShotReceiver<T>& rx) {
  return {&rx};
}
template <class T, class W, class Open>
GatedBranch<T, W, Open> from_gated(Receiver<T>& rx, Receiver<W>& wake, Open open) {
  return {{&rx}, {&wake}, std::move(open)};
}
inline StopBranch from(const StopSignal& s) { return {&s}; }
inline IntervalBranch from(Interval& i) { return {&i}; }

namespace detail {

inline std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Takes from the first ready branch, visiting them in turn from `start`.
template <class Result, class Tuple, std::size_t... I>
std::optional<Result> poll_from(Tuple& branches, std::size_t start, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::optional<Result> out;
  auto try_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (auto v = std::get<J>(branches).poll()) out.emplace(std::in_place_index<J>, std::move(*v));
  };
  for (std::size_t k = 0; k < n && !out; ++k) {
    const std::size_t at = (start + k) % n;
    ((at == I && !out ? try_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
  }
  return out;
}

}  // namespace detail

template <class... B>
Task<std::variant<typename B::value_type...>> select(B... branches) {
  static_assert(sizeof...(B) > 0, "select needs at least one source");
  using Result = std::variant<typename B::value_type...>;
  constexpr std::size_t n = sizeof...(B);
  std::tuple<B...> bs(branches...);
  auto poll = [&] { return detail::poll_from<Result>(bs, detail::random_start(n), std::index_sequence_for<B...>{}); };
  for (;;) {
    if (auto r = poll()) co_return std::move(*r);

    auto w = std::make_shared<detail::Waiter>();
    std::apply([&](auto&... b) { (b.subscribe(w), ...); }, bs);
    auto unsubscribe = [&] { std::apply([&](auto&... b) { (b.unsubscribe(w.get()), ...); }, bs); };
    // Whatever arrived between the first poll and the subscriptions is seen here.
    std::optional<Result> r = poll();
    if (!r) {
      bool cancelled = false;
      try {
        co_await detail::wait(w);
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      if (cancelled) {
        unsubscribe();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    unsubscribe();
    if (r) co_return std::move(*r);
  }
}

}  // namespace vostel::rt
