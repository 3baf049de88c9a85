// A device that offers files nobody asked for, as fast as it can send them, into one session:
// this process holds only the viewer (the test signaling server and device run in
// vostel-test-peer). Reports the resident set before the flood, its peak while the viewer reads
// the flood, and after the session ended, with the live heap (bytes handed out by malloc and not
// freed) beside it: a leak shows as live heap left after the session, memory the allocator keeps
// as RSS far above the live heap. The argument is the number of offers.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

using vostel::e2e::SessionRun;
using namespace std::chrono_literals;

// VmRSS or VmHWM of a process, in MB.
double status_mb(const std::string& key, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1e3;
  return 0;
}

// From here on VmHWM is the peak since this call.
void reset_peak(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5\n"; }

double live_heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}



std::string test_peer_program() {
  if (const char* p = std::getenv("VOSTEL_TEST_PEER")) return p;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = 0;
  return (std::filesystem::path(exe).parent_path().parent_path() / "tests/support/tools/vostel-test-peer").string();
}

void BM_UnaskedOfferFlood(benchmark::State& state) {
  const auto offers = static_cast<int>(state.range(0));
  PeerProcess peer(test_peer_program());
  if (!peer.up()) return state.SkipWithError("vostel-test-peer no arrancó (VOSTEL_TEST_PEER)");
  for (auto _ : state) {
    SessionRun::Options options;
    options.params.device_id = peer.device();
    options.params.password = "secreto";
    auto run = std::make_unique<SessionRun>(peer.server(), std::move(options));
    if (!run->wait_event("lista") || !run->wait_frame("0")) return state.SkipWithError("la sesión no llegó a lista");
    std::this_thread::sleep_for(1s);
    const double rss_before = status_mb("VmRSS"), heap_before = live_heap_mb();
    reset_peak();
    reset_peak(peer.pid());
    const auto start = std::chrono::steady_clock::now();
    peer.act("offers " + std::to_string(offers));
    peer.act("listing /fin-de-las-ofertas");
    // Behind every offer on the bulk channel: once listed, the viewer has read them all.
    if (!run->wait_event("listado", 600s)) return state.SkipWithError("el listado de después no llegó");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rss_peak = status_mb("VmHWM"), device_peak = status_mb("VmHWM", peer.pid());
    run->disconnect();
    if (!run->wait_finished()) return state.SkipWithError("la sesión no terminó");
    run.reset();
    std::this_thread::sleep_for(2s);
    const double rss_after = status_mb("VmRSS"), heap_after = live_heap_mb();
    std::fprintf(stderr,
                 "%d ofertas en %.1f s: RSS antes %.1f MB, pico %.1f MB, después %.1f MB; heap vivo antes %.1f MB, "
                 "después %.1f MB; RSS del equipo (otro proceso) en su pico %.1f MB\n",
                 offers, seconds, rss_before, rss_peak, rss_after, heap_before, heap_after, device_peak);
    state.counters["offers_per_s"] = offers / seconds;
    state.counters["rss_before_mb"] = rss_before;
    state.counters["rss_peak_mb"] = rss_peak;
    state.counters["rss_after_mb"] = rss_after;
    state.counters["heap_before_mb"] = heap_before;
    state.counters["heap_after_mb"] = heap_after;
    state.counters["device_rss_peak_mb"] = device_peak;
  }
}

}  // namespace

BENCHMARK(BM_UnaskedOfferFlood)->Arg(11000)->Arg(110000)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
