// Memory over 50 whole sessions in one process: each cycle starts a session against the test
// device (in this process, or in a process of its own), waits for "lista" and the first picture, disconnects and waits for the
// end. After each cycle it prints the resident set and the live heap (bytes handed out by malloc
// and not freed; the per-thread malloc caches are off, see main). A leak shows as live heap
// growing with the cycles; memory freed but kept by the allocator shows as RSS far above the live
// heap.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../tests/e2e/session_harness.hpp"
#include "peer_process.hpp"

namespace {

using vostel::bench::PeerProcess;

namespace test = vostel::test;
using vostel::e2e::SessionRun;

// VOSTEL_BENCH_CYCLES (at least 11) shortens or lengthens a run, e.g. to compare two recordings.
int cycles() {
  const char* v = std::getenv("VOSTEL_BENCH_CYCLES");
  const int n = v ? std::atoi(v) : 0;
  return n > 10 ? n : 50;
}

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

// The cycles against one device: `params` names it, `start` makes one session.
template <class Start>
void fifty_cycles(benchmark::State& state, const vostel::viewer_core::SessionParams& params, Start start) {
  for (auto _ : state) {
    const int total = cycles();
    // The growth is the slope of a least-squares line through cycles 10 to the last: a single
    // cycle's figure moves by ~100 kB with what the last session's threads have not yet freed.
    double n = 0, sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0;
    for (int cycle = 1; cycle <= total; ++cycle) {
      {
        SessionRun::Options options;
        options.params = params;
        std::unique_ptr<SessionRun> run = start(std::move(options));
        if (!run->wait_event("lista") || !run->wait_frame("0")) return state.SkipWithError("la sesión no llegó a lista");
        run->disconnect();
        if (!run->wait_finished()) return state.SkipWithError("la sesión no terminó");
      }
      const double rss = rss_mb(), heap = live_heap_mb();
      std::fprintf(stderr, "ciclo %2d: RSS %7.1f MB, heap vivo %7.2f MB, libre en las arenas %7.1f MB\n", cycle, rss, heap,
                   free_in_arenas_mb());
      if (cycle == 1 || cycle == 10 || cycle == 25 || cycle == 50)
        state.counters["rss_mb_" + std::to_string(cycle)] = rss;
      if (cycle >= 10) {
        n += 1;
        sum_x += cycle;
        sum_y += heap;
        sum_xy += cycle * heap;
        sum_xx += double(cycle) * cycle;
      }
      if (cycle == total)
        state.counters["heap_kb_per_session"] = (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x) * 1000.0;
    }
  }
}

// Viewer and device in this process.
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
  fifty_cycles(state, vostel::e2e::params_for(**device),
               [&](SessionRun::Options o) { return std::make_unique<SessionRun>(server, std::move(o)); });
}


std::string test_peer_program() {
  if (const char* p = std::getenv("VOSTEL_TEST_PEER")) return p;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = 0;
  return (std::filesystem::path(exe).parent_path().parent_path() / "tests/support/tools/vostel-test-peer").string();
}

void BM_FiftySessionsViewerOnly(benchmark::State& state) {
  PeerProcess peer(test_peer_program());
  if (!peer.up()) return state.SkipWithError("vostel-test-peer no arrancó (VOSTEL_TEST_PEER)");
  vostel::viewer_core::SessionParams params;
  params.device_id = peer.device();
  params.password = "secreto";
  fifty_cycles(state, params, [&](SessionRun::Options o) { return std::make_unique<SessionRun>(peer.server(), std::move(o)); });
}

}  // namespace

BENCHMARK(BM_FiftySessions)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FiftySessionsViewerOnly)->Unit(benchmark::kSecond)->Iterations(1);

// mallinfo counts the chunks each thread keeps in its own malloc cache as in use. GStreamer pools
// its streaming threads and they outlive the sessions, so their caches fill a little with every
// session and read as ~10 kB of live heap per session that nothing holds. The caches can only be
// turned off at start-up, hence the run again; tunables the caller set, and a preloaded profiler
// (which a second start would confuse), are left alone.
int main(int argc, char** argv) {
  if (!std::getenv("GLIBC_TUNABLES") && !std::getenv("LD_PRELOAD")) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    ::execv("/proc/self/exe", argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
