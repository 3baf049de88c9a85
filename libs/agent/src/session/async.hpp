#pragma once
// Blocking work of the session modules (disk reads, writes, hashing) runs off the event loop.

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vostel/runtime/task.hpp"

namespace vostel::agent::session {

inline boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

namespace detail {
// A plain function, not a capturing coroutine lambda: g++ 12 mishandles those captures.
template <class F>
rt::Task<std::invoke_result_t<F&>> invoke(F f) {
  co_return f();
}
}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
rt::Task<std::invoke_result_t<F&>> run_blocking(F f) {
  co_return co_await boost::asio::co_spawn(blocking_pool(), detail::invoke(std::move(f)), boost::asio::use_awaitable);
}

}  // namespace vostel::agent::session
