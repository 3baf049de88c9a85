#pragma once
// Blocking work of the session modules (disk reads, writes, hashing) runs on the runtime's
// blocking pool, off the event loop.

#include <utility>

#include <boost/asio/post.hpp>

#include "vostel/runtime/blocking.hpp"

namespace vostel::agent::session {

using rt::run_blocking;

// Starts f() on the blocking pool without waiting for it. Posted straight to the pool: a task on
// the caller's strand would not start before the caller next suspends.
template <class F>
void post_blocking(F f) {
  boost::asio::post(rt::detail::blocking_executor(), std::move(f));
}

}  // namespace vostel::agent::session
