#pragma once
// The worker pool every task runs on, task handles, and block_on for tests and tools.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "vostel/runtime/stop.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::rt {

// A pool of worker threads running coroutines. The destructor stops the pool and joins the threads;
// tasks still suspended then are destroyed unfinished (their handles report them ended).
class Runtime {
public:
  explicit Runtime(unsigned threads = 0 /* hardware */);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // True on a worker thread of any Runtime (block_on there would deadlock).
  static bool on_worker_thread();

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Threads of other libraries that hand work to the runtime (a media stack's streaming threads)
// must be stopped before the runtime's context goes, or they post into it while its strands and
// queues are being destroyed. Whoever starts such threads registers how to stop them: the Runtime
// runs every hook still registered once its workers have stopped, before anything of its context
// is destroyed. Dropping the returned handle withdraws the hook; it may outlive the Runtime. On a
// context that no Runtime owns, or one already stopped, the hook never runs.
class StopHook {
public:
  StopHook() = default;
  StopHook(StopHook&& o) noexcept;
  StopHook& operator=(StopHook&& o) noexcept;
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;
  ~StopHook();

  struct Registry;

private:
  friend StopHook on_runtime_stop(const Executor& ex, std::function<void()> stop);
  StopHook(std::weak_ptr<Registry> r, std::uint64_t id) : registry_(std::move(r)), id_(id) {}
  void withdraw();
  std::weak_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

[[nodiscard]] StopHook on_runtime_stop(const Executor& ex, std::function<void()> stop);

// A spawned task: whether it finished, and a way to cancel it. Copies share the task; dropping
// every handle leaves the task running. A handle may outlive its Runtime.
class TaskHandle {
public:
  TaskHandle() = default;

  bool finished() const;
  // Requests cancellation: the task ends at its next await (with operation_aborted thrown there).
  void cancel() const;
  // Completes once the task has ended, however it ended.
  Task<void> join() const;
  // The exception the task ended with, if any (operation_aborted after cancel()).
  std::exception_ptr error() const;

  struct State;

private:
  friend TaskHandle spawn(Executor, Task<void>);
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A strand over `ex`: every task runs on one, so that cancellation is emitted in its context.
Executor make_task_strand(const Executor& ex);

// Starts `task` on `ex`. The task runs on its own strand, so cancel() is safe from any thread.
TaskHandle spawn(Executor ex, Task<void> task);
inline TaskHandle spawn(Runtime& rt, Task<void> task) { return spawn(rt.executor(), std::move(task)); }

// Runs `task` on the runtime (on a strand of its own, like spawn) and waits for its result, or
// rethrows its exception. Only from a thread that is not a runtime worker.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (Runtime::on_worker_thread()) throw std::logic_error("block_on called on a runtime worker thread");
  return boost::asio::co_spawn(make_task_strand(rt.executor()), std::move(task), boost::asio::use_future).get();
}

}  // namespace vostel::rt
