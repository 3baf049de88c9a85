#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/mutex.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/select.hpp"
#include "vostel/test/deadline.hpp"

namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

rt::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

rt::Task<void> fill(rt::Sender<int> tx, int from, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(from + i);
}

}  // namespace

// Producers on several threads feed two queues: every item arrives exactly once.
TEST(Select, LosesNothingUnderConcurrency) {
  rt::Runtime runtime(4);
  auto [tx_a, rx_a] = rt::make_queue<int>(8);
  auto [tx_b, rx_b] = rt::make_queue<int>(8);
  constexpr int kEach = 3000;
  for (int p = 0; p < 3; ++p) {
    rt::spawn(runtime, fill(tx_a, p * kEach, kEach));
    rt::spawn(runtime, fill(tx_b, (3 + p) * kEach, kEach));
  }
  tx_a = {};
  tx_b = {};
  auto items = rt::block_on(runtime, [](rt::Receiver<int> a, rt::Receiver<int> b) -> rt::Task<std::set<int>> {
    std::set<int> items;
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto r = co_await rt::select(rt::from(a), rt::from(b));
      auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (!v)
        (r.index() == 0 ? a_open : b_open) = false;
      else
        EXPECT_TRUE(items.insert(*v).second) << *v;
    }
    auto& rest = a_open ? a : b;
    for (;;) {
      auto v = co_await rest.recv();
      if (!v) break;
      EXPECT_TRUE(items.insert(*v).second) << *v;
    }
    co_return items;
  }(std::move(rx_a), std::move(rx_b)));
  EXPECT_EQ(items.size(), std::size_t(6 * kEach));
}

// Two queues that are both ready on every pass: the random start serves each about half the time.
TEST(Select, FairWhenBothReady) {
  rt::Runtime runtime(1);
  constexpr int kEach = 2000;
  auto [tx_a, rx_a] = rt::make_queue<int>(kEach);
  auto [tx_b, rx_b] = rt::make_queue<int>(kEach);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(tx_a.try_send(int(i)), rt::TrySend::Ok);
    ASSERT_EQ(tx_b.try_send(kEach + i), rt::TrySend::Ok);
  }
  auto [from_a, from_b] = rt::block_on(runtime, [](rt::Receiver<int>& a, rt::Receiver<int>& b) -> rt::Task<std::pair<int, int>> {
    int from_a = 0, from_b = 0;
    for (int pass = 0; pass < kEach; ++pass) {  // neither can run dry within kEach passes
      auto r = co_await rt::select(rt::from(a), rt::from(b));
      ++(r.index() == 0 ? from_a : from_b);
    }
    co_return std::pair(from_a, from_b);
  }(rx_a, rx_b));
  EXPECT_GT(from_a, kEach / 3);
  EXPECT_GT(from_b, kEach / 3);
  // What was not taken is still there, in order.
  EXPECT_EQ(rx_a.try_recv(), from_a);
  EXPECT_EQ(rx_b.try_recv(), kEach + from_b);
}

TEST(Select, WakesOnEachSourceKind) {
  rt::Runtime runtime(2);
  auto [stop_source, stop] = rt::make_stop();
  auto [reply_tx, reply_rx] = rt::make_oneshot<std::string>();
  auto [tx, rx] = rt::make_queue<int>(4);
  rt::spawn(runtime, [](rt::OneShotSender<std::string> reply, rt::StopSource stop) -> rt::Task<void> {
    co_await sleep_for(2ms);
    reply.send("hecho");
    co_await sleep_for(2ms);
    stop.fire();
  }(std::move(reply_tx), std::move(stop_source)));

  auto seen = rt::block_on(runtime, [](rt::Receiver<int>& rx, rt::OneShotReceiver<std::string> reply, rt::StopSignal stop) -> rt::Task<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    auto first = co_await rt::select(rt::from(rx), rt::from(reply), rt::from(stop));
    seen.push_back(first.index());
    if (first.index() == 1) {
      EXPECT_EQ(std::get<1>(first), "hecho");
    }
    // The reply is spent (it would now report its end on every pass): select on the rest.
    auto second = co_await rt::select(rt::from(rx), rt::from(stop));
    seen.push_back(second.index() + 1);
    co_return seen;
  }(rx, std::move(reply_rx), stop));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);  // the queue was not disturbed
  EXPECT_EQ(rx.try_recv(), 1);
}

// A select raced against a timer and cancelled over and over still hands over every item once.
TEST(Select, CancelledSelectLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime(4);
  auto [tx, rx] = rt::make_queue<int>(4);
  auto [stop_source, stop] = rt::make_stop();
  constexpr int kItems = 1000;
  rt::spawn(runtime, [](rt::Sender<int> tx) -> rt::Task<void> {
    for (int i = 0; i < kItems; ++i) {
      co_await tx.send(i);
      if (i % 50 == 0) co_await sleep_for(1ms);
    }
  }(std::move(tx)));
  auto got = rt::block_on(runtime, [](rt::Receiver<int> rx, rt::StopSignal stop) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await (rt::select(rt::from(rx), rt::from(stop)) || sleep_for(100us));
      // `||` flattens the select's variant: 0 the queue, 1 the stop, 2 the timer.
      if (r.index() == 2) continue;
      auto& v = std::get<0>(r);
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(std::move(rx), stop));
  ASSERT_EQ(got.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
}

TEST(Interval, FirstTickAtOnceThenPeriodic) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime(1);
  auto seen = rt::block_on(runtime, []() -> rt::Task<std::vector<std::size_t>> {
    rt::Interval interval(co_await asio::this_coro::executor, 100ms);
    std::vector<std::size_t> seen;
    seen.push_back((co_await (interval.tick() || sleep_for(20ms))).index());  // at once
    seen.push_back((co_await (interval.tick() || sleep_for(20ms))).index());  // not due yet
    co_await interval.tick();                                                 // one period on
    seen.push_back((co_await (interval.tick() || sleep_for(20ms))).index());  // not due again
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1}));
}

// A tick taken late: the next one is a whole period after it, not at the old schedule's next slot.
TEST(Interval, LateTickRestartsThePeriod) {
  rt::Runtime runtime(1);
  auto gaps = rt::block_on(runtime, []() -> rt::Task<std::vector<std::chrono::milliseconds>> {
    rt::Interval interval(co_await asio::this_coro::executor, 400ms);
    co_await interval.tick();  // 0 ms
    const auto t0 = rt::Interval::Clock::now();
    co_await sleep_for(600ms);  // busy past the 400 ms tick
    co_await interval.tick();   // late, at ~600 ms
    const auto t1 = rt::Interval::Clock::now();
    co_await interval.tick();   // ~1000 ms, not 800
    const auto t2 = rt::Interval::Clock::now();
    co_return std::vector{std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0),
                          std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1)};
  }());
  EXPECT_GE(gaps[0], 590ms);
  EXPECT_GE(gaps[1], 390ms);  // a whole period after the late tick
}

// The owner is busy for many periods: the missed ticks come as one, not as a burst.
TEST(Interval, MissedTicksCoalesce) {
  rt::Runtime runtime(1);
  auto counts = rt::block_on(runtime, []() -> rt::Task<std::pair<int, int>> {
    using namespace asio::experimental::awaitable_operators;
    // Period and busy spells scale with the build; the 10 ms windows stay short, so a second
    // tick inside one would be a burst, not the slowdown.
    rt::Interval interval(co_await asio::this_coro::executor, vostel::test::scaled(40ms));
    co_await interval.tick();
    co_await sleep_for(vostel::test::scaled(150ms));  // several periods go by
    int immediate = 0;
    // Ticks that complete well within a period after the busy spell.
    for (int i = 0; i < 5; ++i) {
      auto r = co_await (interval.tick() || sleep_for(10ms));
      if (r.index() != 0) break;
      ++immediate;
    }
    // And via select, after another busy spell.
    co_await sleep_for(vostel::test::scaled(150ms));
    int via_select = 0;
    for (int i = 0; i < 5; ++i) {
      auto [stop_source, stop] = rt::make_stop();
      auto r = co_await (rt::select(rt::from(interval), rt::from(stop)) || sleep_for(10ms));
      if (r.index() != 0) break;
      ++via_select;
    }
    co_return std::pair(immediate, via_select);
  }());
  EXPECT_EQ(counts.first, 1);
  EXPECT_EQ(counts.second, 1);
}

// Many tasks on several threads do a read-await-write on shared state under the mutex: no update
// is lost and nobody is ever inside together.
TEST(AsyncMutex, ExcludesAcrossAwaits) {
  rt::Runtime runtime(4);
  rt::AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside = 0, max_inside = 0;
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(rt::spawn(runtime, [](rt::AsyncMutex& m, int& counter, std::atomic<int>& inside, std::atomic<int>& max_inside) -> rt::Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto lock = co_await m.lock();
        int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        int read = counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = read + 1;
        --inside;
      }
    }(mutex, counter, inside, max_inside)));
  rt::block_on(runtime, [](std::vector<rt::TaskHandle> ts) -> rt::Task<void> {
    for (auto& t : ts) co_await t.join();
  }(tasks));
  EXPECT_EQ(counter, 8 * 50);
  EXPECT_EQ(max_inside.load(), 1);
}

// On one thread the tasks queue in spawn order; the holder's unlock serves them in that order.
TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  rt::Runtime runtime(1);
  rt::AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(rt::spawn(runtime, [](rt::AsyncMutex& m, int id, std::vector<int>& order) -> rt::Task<void> {
      auto lock = co_await m.lock();
      order.push_back(id);
      co_await sleep_for(1ms);
    }(mutex, i, order)));
  tasks.push_back(rt::spawn(runtime, [](std::optional<rt::AsyncLock> holder) -> rt::Task<void> {
    holder.reset();
    co_return;
  }(std::move(holder))));
  rt::block_on(runtime, [](std::vector<rt::TaskHandle> ts) -> rt::Task<void> {
    for (auto& t : ts) co_await t.join();
  }(tasks));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterDoesNotKeepTheMutex) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime(2);
  rt::AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto r = rt::block_on(runtime, [](rt::AsyncMutex& m) -> rt::Task<std::size_t> {
    auto r = co_await (m.lock() || sleep_for(2ms));
    co_return r.index();
  }(mutex));
  EXPECT_EQ(r, 1u);
  holder.reset();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Blocking, RunsOffTheRuntimeAndResumesOnIt) {
  rt::Runtime runtime(2);
  auto [on_worker, back_on_worker, value] = rt::block_on(runtime, []() -> rt::Task<std::tuple<bool, bool, int>> {
    bool on_worker = true;
    int v = co_await rt::run_blocking([&] {
      on_worker = rt::Runtime::on_worker_thread();
      return 42;
    });
    co_return std::tuple(on_worker, rt::Runtime::on_worker_thread(), v);
  }());
  EXPECT_FALSE(on_worker);
  EXPECT_TRUE(back_on_worker);
  EXPECT_EQ(value, 42);
  EXPECT_THROW(rt::block_on(runtime, rt::run_blocking([] { throw std::runtime_error("disco"); })), std::runtime_error);
}
