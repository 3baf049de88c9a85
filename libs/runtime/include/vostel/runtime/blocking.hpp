#pragma once
// Blocking work (file hashing, Argon2id, disk reads) runs on a small process-wide pool of its own,
// never on the runtime's workers, so it cannot stall other tasks. The awaiting coroutine resumes
// on its own executor afterwards.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vostel/runtime/task.hpp"

namespace vostel::rt {

namespace detail {

// The pool's executor. Its few threads are started on first use.
boost::asio::thread_pool::executor_type blocking_executor();

// A handler waiting for a pool job, kept by its executor's execution context (see PoolReturns).
struct PoolReturn {
  virtual ~PoolReturn() = default;
  // Posts the handler to its own executor with the job's exception.
  virtual void post(std::exception_ptr error) = 0;
};

// What one execution context (a Runtime's io_context) has waiting on pools. A job finishing after its
// context has gone must not touch it: the context, as it shuts down, waits for its jobs that are
// running (they may refer to the waiting coroutine's frame), lets the others go unrun and destroys the
// handlers still waiting, while it can. Shared, because a queued job may outlive the context.
class PoolReturns {
public:
  // For the context `ex` belongs to.
  static std::shared_ptr<PoolReturns> of(const boost::asio::any_io_executor& ex);

  // Keeps `r`; 0 once the context has shut down (`r` is then destroyed here).
  std::uint64_t add(std::unique_ptr<PoolReturn> r);
  // On the pool, before the job: false when the context has gone, and the job must not run.
  bool begin(std::uint64_t id);
  // On the pool, after the job: posts the handler unless the context has gone.
  void finish(std::uint64_t id, std::exception_ptr error);
  // The context shutting down: waits for the running jobs and destroys what still waits.
  void close();

private:
  std::mutex m_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::size_t running_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::unique_ptr<PoolReturn>> waiting_;
};

template <class Handler, class Work>
struct PoolReturnTo : PoolReturn {
  Handler h;
  Work work;
  PoolReturnTo(Handler handler, Work w) : h(std::move(handler)), work(std::move(w)) {}
  void post(std::exception_ptr error) override {
    // The work guard goes with the handler and is released on its executor (see async_wait).
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, [h = std::move(h), work = std::move(work), error]() mutable { std::move(h)(error); });
  }
};

// Runs `job` on `pool` and completes the handler on its own executor with the job's exception.
template <class Job, class Token>
auto async_run_on_pool(boost::asio::thread_pool::executor_type pool, Job job, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
      [pool](auto handler, Job job) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        auto returns = PoolReturns::of(ex);
        const std::uint64_t id = returns->add(
            std::make_unique<PoolReturnTo<decltype(handler), decltype(work)>>(std::move(handler), std::move(work)));
        if (id == 0) return;
        boost::asio::post(pool, [returns, id, job = std::move(job)]() mutable {
          if (!returns->begin(id)) return;
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          returns->finish(id, error);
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
