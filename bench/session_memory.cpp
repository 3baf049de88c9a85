// Memory over 50 whole sessions in one process: each cycle starts a session against the test
// device (same process), waits for "lista" and the first picture, disconnects and waits for the
// end. After each cycle it prints the resident set and the live heap (bytes handed out by malloc
// and not freed). A leak shows as live heap growing with the cycles; memory freed but kept by
// the allocator shows as RSS far above the live heap.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../tests/e2e/session_harness.hpp"

namespace {

namespace test = vostel::test;
using vostel::e2e::SessionRun;

constexpr int kCycles = 50;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double live_heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

double free_in_arenas_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.fordblks) / 1e6;
}

void BM_FiftySessions(benchmark::State& state) {
  // The fixtures keep only a few of the messages they saw, so that what grows is the viewer's.
  test::SignalingServer::Options server_options;
  server_options.kept_envelopes = 16;
  test::SignalingServer server(server_options);
  test::TestDeviceConfig config;
  config.monitors = {{"0", 200, 40, 40}};
  config.kept_messages = 16;
  auto device = test::TestDevice::start(server.url(), std::move(config));
  if (!device) return state.SkipWithError(device.error().to_string().c_str());
  for (auto _ : state) {
    double heap_10 = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      {
        SessionRun::Options options;
        options.params = vostel::e2e::params_for(**device);
        SessionRun run(server, options);
        if (!run.wait_event("lista") || !run.wait_frame("0")) return state.SkipWithError("la sesión no llegó a lista");
        run.disconnect();
        if (!run.wait_finished()) return state.SkipWithError("la sesión no terminó");
      }
      const double rss = rss_mb(), heap = live_heap_mb();
      std::fprintf(stderr, "ciclo %2d: RSS %7.1f MB, heap vivo %7.2f MB, libre en las arenas %7.1f MB\n", cycle, rss, heap,
                   free_in_arenas_mb());
      if (cycle == 1 || cycle == 10 || cycle == 25 || cycle == 50)
        state.counters["rss_mb_" + std::to_string(cycle)] = rss;
      if (cycle == 10) heap_10 = heap;
      if (cycle == kCycles) state.counters["heap_kb_per_session"] = (heap - heap_10) * 1000.0 / (kCycles - 10);
    }
  }
}

}  // namespace

BENCHMARK(BM_FiftySessions)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
