#pragma once
// Awaiting a task that runs on another strand (a connection's own, for one), with the caller's
// cancellation handed over safely.
//
// Asio's `co_await co_spawn(other, task, use_awaitable)` hands a cancellation of the caller to
// `other` by a post that keeps a bare pointer into the caller's cancellation slot. When `other` is
// busy the post runs later, possibly after the task has ended and the caller has moved on and
// cleared its slot: it then emits on freed memory. Here the hand-over owns the signal it emits on.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vostel/runtime/task.hpp"

namespace vostel::rt {

namespace detail {

// Lives in the caller's slot while the task runs; every emission goes to `strand`, where the task's
// own cancellation is served, and keeps the signal alive until it has run.
struct HandOverCancel {
  // Built in place by the slot; clang 14 has no parenthesised aggregate initialisation.
  HandOverCancel(std::shared_ptr<boost::asio::cancellation_signal> s, Executor e)
      : signal(std::move(s)), strand(std::move(e)) {}
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  Executor strand;
  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::post(strand, [signal = signal, type] { signal->emit(type); });
  }
};

}  // namespace detail

// Runs `task` on `strand` and gives its result (or rethrows its exception); a cancellation of the
// caller reaches the task on its strand.
template <class T>
Task<T> on_strand(Executor strand, Task<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) state.slot().template emplace<detail::HandOverCancel>(signal, strand);
  auto token = boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(task), token);
  } else {
    co_return co_await boost::asio::co_spawn(strand, std::move(task), token);
  }
}

}  // namespace vostel::rt
