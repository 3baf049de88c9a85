// A task awaited on another strand, cancelled in the one order that leaves the hand-over of the
// cancellation for later: the task has ended and its result waits for the caller, the caller's
// cancellation is queued before that result, and the task's strand is busy when the cancellation
// is handed to it. The caller then resumes, moves on and reuses its slot before the hand-over runs.
// (With Asio's plain co_await co_spawn(...) the hand-over then emits on freed memory: a
// heap-use-after-free under AddressSanitizer, a crash in cancellation_signal::emit otherwise.)

#include "vostel/runtime/on_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "vostel/runtime/runtime.hpp"

namespace vostel::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parameters only: a coroutine keeps its parameters, a lambda's captures go with the lambda.
Task<int> finish_then_hold(std::atomic<bool>* go, Executor strand, std::shared_future<void> held) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!go->load()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::post(strand, [held] { held.wait(); });  // the strand is busy from the moment this task ends
  co_return 7;
}

Task<void> await_elsewhere(Executor own, Executor other, std::shared_future<void> own_held, std::atomic<bool>* go,
                           std::shared_future<void> other_held, std::atomic<int>* result) {
  asio::post(own, [own_held] { own_held.wait(); });  // holds the caller's strand once it waits below
  *result = co_await on_strand(other, finish_then_hold(go, other, other_held));
  // The next wait takes the slot the hand-over was installed in.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
  co_await timer.async_wait(asio::use_awaitable);
}

// Several rounds: the threads that pick up the held strands are not ours to choose, and only some
// orders leave the hand-over for after the caller moved on.
TEST(OnStrand, ACancellationHandedToABusyStrandAfterTheTaskEndedReachesNothingThatIsGone) {
  for (int round = 0; round < 8; ++round) {
    Runtime runtime{2};
    auto own = asio::make_strand(runtime.executor());
    auto other = asio::make_strand(runtime.executor());
    std::promise<void> open_own, open_other;
    std::atomic<bool> go{false};
    std::atomic<int> result{0};
    auto task = spawn(own, await_elsewhere(own, other, open_own.get_future().share(), &go,
                                           open_other.get_future().share(), &result));
    std::this_thread::sleep_for(100ms);  // the caller waits, its strand held
    task.cancel();                       // queued behind the hold
    go = true;                           // the task ends: its result queues behind the cancellation
    std::this_thread::sleep_for(200ms);  // and the other strand is held
    open_own.set_value();                // the cancellation finds the other strand busy; the caller goes on
    std::this_thread::sleep_for(100ms);
    open_other.set_value();              // the hand-over runs now
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task.finished()) << round;
    EXPECT_EQ(result.load(), 7) << round;
  }
}

// A cancellation while the task still runs reaches it on its own strand.
TEST(OnStrand, CancellingTheCallerCancelsTheTask) {
  Runtime runtime{2};
  auto other = asio::make_strand(runtime.executor());
  std::atomic<bool> cancelled{false};
  auto forever = [](Executor, std::atomic<bool>* seen) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      *seen = true;
      throw;
    }
  };
  auto caller = [](Executor other, Task<void> inner) -> Task<void> { co_await on_strand(other, std::move(inner)); };
  auto task = spawn(runtime, caller(other, forever(other, &cancelled)));
  std::this_thread::sleep_for(50ms);
  task.cancel();
  for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace vostel::rt
