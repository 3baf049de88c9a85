// Cost of the runtime queue: one send+receive pair uncontended, and with producers on several
// threads feeding one receiver.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"

namespace rt = vostel::rt;

// One coroutine sends and receives in turn: the queue never blocks, so this is the bare cost.
static void BM_QueueSendRecvUncontended(benchmark::State& state) {
  rt::Runtime runtime(1);
  auto [tx, rx] = rt::make_queue<int>(64);
  std::int64_t iterations = 0;
  constexpr std::int64_t batch = 10000;  // per block_on, so its hand-off cost is spread thin
  for (auto _ : state) {
    rt::block_on(runtime, [](rt::Sender<int>& tx, rt::Receiver<int>& rx, std::int64_t n) -> rt::Task<void> {
      for (std::int64_t i = 0; i < n; ++i) {
        co_await tx.send(static_cast<int>(i));
        auto v = co_await rx.recv();
        benchmark::DoNotOptimize(v);
      }
    }(tx, rx, batch));
    iterations += batch;
  }
  state.SetItemsProcessed(iterations);
  state.counters["ns_per_pair"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueSendRecvUncontended)->Unit(benchmark::kMillisecond)->UseRealTime();

// Several producer tasks on a multi-threaded runtime, one receiver, a small buffer: senders block
// and wake, the receiver parks when the buffer runs dry.
static void BM_QueueContended(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  rt::Runtime runtime(4);
  constexpr int kPerProducer = 20000;
  std::int64_t items = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::make_queue<int>(32);
    for (int p = 0; p < producers; ++p)
      rt::spawn(runtime, [](rt::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kPerProducer; ++i) co_await tx.send(i);
      }(tx));
    tx = {};
    auto got = rt::block_on(runtime, [](rt::Receiver<int> rx) -> rt::Task<std::int64_t> {
      std::int64_t n = 0;
      while (co_await rx.recv()) ++n;
      co_return n;
    }(std::move(rx)));
    items += got;
  }
  state.SetItemsProcessed(items);
  state.counters["ns_per_item"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueContended)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
