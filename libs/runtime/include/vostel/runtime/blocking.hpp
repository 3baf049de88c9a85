#pragma once
// Blocking work (file hashing, Argon2id, disk reads) runs on a small process-wide pool of its own,
// never on the runtime's workers, so it cannot stall other tasks. The awaiting coroutine resumes
// on its own executor afterwards.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "vostel/runtime/task.hpp"

namespace vostel::rt {

namespace detail {

// The pool's executor. Its few threads are started on first use.
boost::asio::thread_pool::executor_type blocking_executor();

// Runs `job` on `pool` and completes the handler on its own executor with the job's exception.
template <class Job, class Token>
auto async_run_on_pool(boost::asio::thread_pool::executor_type pool, Job job, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
      [pool](auto handler, Job job) {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [h = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          // The work guard goes with the handler and is released on its executor (see async_wait).
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, [h = std::move(h), work = std::move(work), error]() mutable { std::move(h)(error); });
        });
      },
      token, std::move(job));
}

}  // namespace detail

// Runs `f` on the blocking pool; returns its result or rethrows its exception. Not cancellable
// once started: the caller waits for `f` to finish.
// Runs `f` on `pool`, a pool of the caller's: for work that may wait long on something outside
// the process, which must not take the shared pool's few threads.
template <class F>
Task<std::invoke_result_t<F>> run_blocking_on(boost::asio::thread_pool::executor_type pool, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::async_run_on_pool(pool, [&f] { f(); }, boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await detail::async_run_on_pool(pool, [&f, &out] { out.emplace(f()); }, boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking_on(detail::blocking_executor(), std::move(f));
}

}  // namespace vostel::rt
