#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"

namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

rt::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

constexpr int kProducers = 8;
constexpr int kPerProducer = 2000;

rt::Task<void> produce(rt::Sender<int> tx, int id, std::atomic<int>& accepted, std::atomic<int>& refused) {
  for (int i = 0; i < kPerProducer; ++i) {
    if (co_await tx.send(id * kPerProducer + i))
      ++accepted;
    else
      ++refused;
  }
}

}  // namespace

TEST(Queue, ManyProducersDrainThenEnd) {
  rt::Runtime runtime(4);
  auto [tx, rx] = rt::make_queue<int>(16);
  std::atomic<int> accepted = 0, refused = 0;
  for (int p = 0; p < kProducers; ++p) rt::spawn(runtime, produce(tx, p, accepted, refused));
  tx = {};  // only the producers hold senders now

  auto got = rt::block_on(runtime, [](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      std::optional<int> v = co_await rx.recv();
      if (!v) break;
      out.push_back(*v);
    }
    // The end stays reported.
    EXPECT_FALSE(co_await rx.recv());
    co_return out;
  }(std::move(rx)));

  EXPECT_EQ(refused, 0);
  ASSERT_EQ(got.size(), std::size_t(kProducers * kPerProducer));
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_EQ(*unique.begin(), 0);
  EXPECT_EQ(*unique.rbegin(), kProducers * kPerProducer - 1);
}

TEST(Queue, LastSenderGoneAfterBufferingStillDrains) {
  auto [tx, rx] = rt::make_queue<int>(4);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Ok);
  auto copy = tx;
  tx = {};
  EXPECT_FALSE(rx.ended());
  copy = {};
  rt::Runtime runtime(1);
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt);
}

TEST(Queue, TrySendReportsFullAndClosedAndKeepsTheValue) {
  auto [tx, rx] = rt::make_queue<std::unique_ptr<int>>(1);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(a)), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send(std::move(b)), rt::TrySend::Full);
  ASSERT_TRUE(b);
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(std::move(b)), rt::TrySend::Closed);
  EXPECT_TRUE(b);
}

// Producers on several threads run into a receiver that leaves half-way: every send after that
// fails, nobody stays blocked, and nothing is received twice.
TEST(Queue, SendsFailOnceReceiverGoneUnderConcurrency) {
  rt::Runtime runtime(4);
  auto [tx, rx] = rt::make_queue<int>(8);
  std::atomic<int> accepted = 0, refused = 0;
  std::vector<rt::TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(rt::spawn(runtime, produce(tx, p, accepted, refused)));
  tx = {};

  constexpr int kTake = 3000;
  auto got = rt::block_on(runtime, [](rt::Receiver<int> rx) -> rt::Task<std::set<int>> {
    std::set<int> out;
    while (out.size() < kTake) {
      auto v = co_await rx.recv();
      EXPECT_TRUE(v);
      EXPECT_TRUE(out.insert(*v).second);
    }
    co_return out;  // the receiver goes with this frame
  }(std::move(rx)));

  rt::block_on(runtime, [](std::vector<rt::TaskHandle> hs) -> rt::Task<void> {
    for (auto& h : hs) co_await h.join();
  }(producers));

  EXPECT_EQ(got.size(), std::size_t(kTake));
  EXPECT_EQ(accepted + refused, kProducers * kPerProducer);
  // What was accepted but not received was still buffered when the receiver went.
  EXPECT_GE(accepted.load(), kTake);
  EXPECT_LE(accepted.load(), kTake + 8);
}

TEST(Queue, BlockedSendersWakeWhenReceiverDropped) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::make_queue<int>(1);
  ASSERT_EQ(tx.try_send(0), rt::TrySend::Ok);
  std::atomic<int> refused = 0;
  std::vector<rt::TaskHandle> blocked;
  for (int i = 0; i < 3; ++i)
    blocked.push_back(rt::spawn(runtime, [](rt::Sender<int> tx, std::atomic<int>& refused) -> rt::Task<void> {
      if (!co_await tx.send(1)) ++refused;
    }(tx, refused)));
  rt::block_on(runtime, sleep_for(20ms));  // let them block (the result holds either way)
  for (auto& h : blocked) EXPECT_FALSE(h.finished());
  { auto gone = std::move(rx); }
  rt::block_on(runtime, [](std::vector<rt::TaskHandle> hs) -> rt::Task<void> {
    for (auto& h : hs) co_await h.join();
  }(blocked));
  EXPECT_EQ(refused, 3);
}

// A receive raced against a short timer is cancelled over and over while items arrive: each item is
// received exactly once, and the queue keeps working.
TEST(Queue, CancelledReceiveLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime(4);
  auto [tx, rx] = rt::make_queue<int>(4);
  constexpr int kItems = 2000;
  // Every 50 items the sender holds off until the receiver's wait has timed out once more, so
  // receives are cancelled between sends however fast or slow the build runs.
  auto timeouts = std::make_shared<std::atomic<int>>(0);
  rt::spawn(runtime, [](rt::Sender<int> tx, std::shared_ptr<std::atomic<int>> timeouts) -> rt::Task<void> {
    for (int i = 0; i < kItems; ++i) {
      co_await tx.send(i);
      if (i % 50 == 0)
        for (const int seen = *timeouts; *timeouts == seen;) co_await sleep_for(200us);
    }
  }(std::move(tx), timeouts));

  auto got = rt::block_on(runtime, [](rt::Receiver<int> rx, std::shared_ptr<std::atomic<int>> timeouts) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await (rx.recv() || sleep_for(100us));
      if (r.index() == 1) {
        ++*timeouts;
        continue;
      }
      auto v = std::get<0>(r);
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(std::move(rx), timeouts));

  ASSERT_EQ(got.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GE(*timeouts, kItems / 50);
}

TEST(Queue, CancelledSendLeavesQueueUsable) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Ok);
  auto r = rt::block_on(runtime, [](rt::Sender<int> tx) -> rt::Task<std::size_t> {
    auto r = co_await (tx.send(2) || sleep_for(5ms));
    co_return r.index();
  }(tx));
  EXPECT_EQ(r, 1u);  // the send was still blocked when the timer won
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Ok);
  EXPECT_EQ(rx.try_recv(), 3);
}
