#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <thread>

#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/stop.hpp"

namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

rt::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class T>
rt::Task<void> drop_later([[maybe_unused]] T value) {
  co_await sleep_for(5ms);
}

}  // namespace

TEST(OneShot, DeliversOnce) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::make_oneshot<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.send(8));
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), 7);
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt);
}

TEST(OneShot, WaitingReceiverSeesSenderDroppedUnsent) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::make_oneshot<int>();
  rt::spawn(runtime, drop_later(std::move(tx)));
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt);
}

TEST(OneShot, SendFailsOnceReceiverGone) {
  auto [tx, rx] = rt::make_oneshot<std::string>();
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send("x"));
}

TEST(Stop, LatchedAndNotConsumed) {
  rt::Runtime runtime(2);
  auto [source, signal] = rt::make_stop();
  auto copy = signal;
  EXPECT_FALSE(signal.fired());
  auto waiter = rt::spawn(runtime, copy.wait());
  rt::spawn(runtime, [](rt::StopSource s) -> rt::Task<void> {
    co_await sleep_for(2ms);
    s.fire();
    s.fire();
  }(source));
  rt::block_on(runtime, waiter.join());
  EXPECT_TRUE(signal.fired());
  EXPECT_TRUE(copy.fired());
  rt::block_on(runtime, signal.wait());  // stays fired: completes at once
  rt::block_on(runtime, signal.wait());
}

TEST(Stop, FiresWhenEverySourceDropped) {
  rt::Runtime runtime(2);
  auto [source, signal] = rt::make_stop();
  auto second = source;
  source = {};
  EXPECT_FALSE(signal.fired());
  rt::spawn(runtime, drop_later(std::move(second)));
  rt::block_on(runtime, signal.wait());
  EXPECT_TRUE(signal.fired());
}

TEST(TaskHandle, CancelEndsTaskAtItsNextAwait) {
  rt::Runtime runtime(2);
  auto [stop_source, never] = rt::make_stop();
  std::atomic<bool> resumed = false;
  auto task = rt::spawn(runtime, [](rt::StopSignal never, std::atomic<bool>& resumed) -> rt::Task<void> {
    co_await never.wait();
    resumed = true;
  }(never, resumed));
  rt::block_on(runtime, sleep_for(2ms));
  EXPECT_FALSE(task.finished());
  task.cancel();
  rt::block_on(runtime, task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(task.error());
  try {
    std::rethrow_exception(task.error());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(never.fired());  // the source is still held here
}

TEST(TaskHandle, CancelWhileBusyStopsAtTheNextAwait) {
  rt::Runtime runtime(2);
  std::atomic<bool> started = false, go = false;
  std::atomic<int> steps = 0;
  auto task = rt::spawn(runtime, [](std::atomic<bool>& started, std::atomic<bool>& go, std::atomic<int>& steps) -> rt::Task<void> {
    started = true;
    while (!go) std::this_thread::yield();  // busy, not awaiting: the cancel must wait for the await
    for (;;) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++steps;
    }
  }(started, go, steps));
  while (!started) std::this_thread::yield();
  task.cancel();
  go = true;
  rt::block_on(runtime, task.join());
  EXPECT_LE(steps.load(), 1);
}

TEST(BlockOn, RethrowsTheTaskException) {
  rt::Runtime runtime(1);
  EXPECT_THROW(rt::block_on(runtime, []() -> rt::Task<int> {
                 throw std::runtime_error("x");
                 co_return 1;
               }()),
               std::runtime_error);
}

// A runtime destroyed while a task is parked on a queue destroys the task's frame: what it owned is
// released (here a sender and a receiver), nothing leaks.
TEST(Runtime, DestructionDropsParkedTasks) {
  auto [tx, rx] = rt::make_queue<int>(1);
  auto [held_tx, held_rx] = rt::make_queue<int>(1);
  {
    rt::Runtime runtime(2);
    rt::spawn(runtime, [](rt::Receiver<int> rx, [[maybe_unused]] rt::Sender<int> held) -> rt::Task<void> {
      co_await rx.recv();
    }(std::move(rx), std::move(held_tx)));
    rt::block_on(runtime, sleep_for(5ms));  // let it park
  }
  EXPECT_TRUE(held_rx.ended());
  EXPECT_TRUE(tx.closed());
}

// A runtime destroyed while a task waits for a pool job: a job still queued never runs, one running
// is waited for; either way the task's frame goes with the runtime and the pool, which outlives it,
// touches nothing of it afterwards (before, the job's return went to the dead runtime and crashed).
TEST(Runtime, DestructionWhileATaskWaitsForAPoolJob) {
  struct Mark {
    std::atomic<bool>* gone;
    ~Mark() { *gone = true; }
  };
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "job running" : "job queued");
    asio::thread_pool pool(1);
    std::promise<void> open_gate, job_started;
    auto gate = open_gate.get_future().share();
    // Queued: the pool's one thread is busy with something else until after the runtime is gone.
    if (!started) asio::post(pool, [gate] { gate.wait(); });
    std::atomic<bool> ran{false}, resumed{false}, frame_gone{false};
    std::thread opener;
    {
      rt::Runtime runtime(2);
      rt::spawn(runtime, [](asio::thread_pool::executor_type pool, std::shared_future<void> gate, std::promise<void>* job_started,
                            bool started, std::atomic<bool>* ran, std::atomic<bool>* resumed,
                            std::atomic<bool>* frame_gone) -> rt::Task<void> {
        Mark mark{frame_gone};
        co_await rt::run_blocking_on(pool, [&] {
          if (started) {
            job_started->set_value();
            gate.wait();
          }
          *ran = true;
        });
        *resumed = true;
      }(pool.get_executor(), gate, &job_started, started, &ran, &resumed, &frame_gone));
      if (started) {
        job_started.get_future().wait();
        opener = std::thread([&] {
          std::this_thread::sleep_for(20ms);
          open_gate.set_value();
        });
      } else {
        rt::block_on(runtime, sleep_for(5ms));  // let it post the job
      }
    }
    EXPECT_TRUE(frame_gone);
    EXPECT_EQ(ran, started);
    if (opener.joinable()) opener.join();
    else open_gate.set_value();
    pool.join();
    EXPECT_EQ(ran, started);
    EXPECT_FALSE(resumed);
  }
}

// What another library's threads need to stop runs once the workers have stopped and before the
// context is destroyed: a task parked then is still there, and waking it from the hook is safe. A
// withdrawn hook never runs; a handle may outlive its runtime.
TEST(Runtime, StopHooksRunBeforeTheContextGoes) {
  struct Mark {
    std::atomic<bool>* gone;
    ~Mark() { *gone = true; }
  };
  std::atomic<bool> frame_gone{false};
  int ran = 0, withdrawn_ran = 0, late_ran = 0;
  bool frame_there_in_hook = false;
  rt::StopHook outlives, late;
  {
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_queue<int>(1);
    rt::spawn(runtime, [](rt::Receiver<int> rx, std::atomic<bool>* gone) -> rt::Task<void> {
      Mark mark{gone};
      co_await rx.recv();
    }(std::move(rx), &frame_gone));
    rt::block_on(runtime, sleep_for(5ms));  // let it park
    outlives = rt::on_runtime_stop(runtime.executor(), [&, tx = std::make_shared<rt::Sender<int>>(std::move(tx))] {
      ++ran;
      frame_there_in_hook = !frame_gone;
      (void)tx->try_send(1);
      // Registered once the runtime is stopping: nothing would ever run it.
      late = rt::on_runtime_stop(runtime.executor(), [&] { ++late_ran; });
    });
    {
      rt::StopHook dropped = rt::on_runtime_stop(runtime.executor(), [&] { ++withdrawn_ran; });
    }
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(frame_there_in_hook);
  EXPECT_TRUE(frame_gone);
  EXPECT_EQ(withdrawn_ran, 0);
  EXPECT_EQ(late_ran, 0);
}

// A handle may outlive its runtime: the task counts as ended, and cancel() does nothing.
TEST(Runtime, HandleOutlivesRuntime) {
  rt::TaskHandle handle;
  auto [source, never] = rt::make_stop();
  {
    rt::Runtime runtime(1);
    handle = rt::spawn(runtime, never.wait());
    rt::block_on(runtime, sleep_for(2ms));
  }
  EXPECT_TRUE(handle.finished());
  handle.cancel();
}
