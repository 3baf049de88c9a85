// A fast local program writing 256 MiB into a tunnel through a whole session, to a device-side
// server that reads everything: the throughput, and the process's resident memory sampled every
// 20 ms while the bytes flow. The session slows the writer to what the data channel takes, so
// memory stays within a bound whatever the writer's speed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../tests/e2e/loopback_tcp.hpp"
#include "../tests/e2e/session_harness.hpp"

namespace {

namespace test = vostel::test;
namespace vc = vostel::viewer_core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vostel::e2e::SessionRun;

// Measures how fast one local writer can push 256 MiB through a session's tunnel, and how much the
// process grows meanwhile. One device and one session serve all passes, while each pass opens a
// new tunnel to a new DrainServer, so its byte count starts at zero. A sampler thread records peak
// memory while the main thread writes and then waits for the server to have counted everything.
// The time covers connecting, writing and that wait.
constexpr std::size_t kBytes = std::size_t{256} << 20;

// The second number in statm is the resident size in pages, so 25600 pages of 4096 bytes give 100
// MiB.
double resident_mib() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Reads every connection until it ends, counting the bytes.
class DrainServer {
public:
  // The port is read from fd_, which is declared and so initialized first. The thread starts in
  // the body, once all the members it uses exist.
  DrainServer() : fd_(vostel::e2e::listen_local(0)), port_(vostel::e2e::bound_port(fd_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Only the accepting thread adds to readers_. The destructor touches the vector after
        // joining that thread, so it needs no lock.
        readers_.emplace_back([this, c] {
          std::vector<char> buf(1 << 16);
          for (;;) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            received_ += static_cast<std::size_t>(n);
          }
          ::close(c);
        });
      }
    });
  }
  ~DrainServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accepting thread is joined first so that readers_ can no longer grow. Joining the
    // readers then blocks until each connection has ended.
    thread_.join();
    for (auto& r : readers_) r.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t received() const { return received_; }

private:
  int fd_;
  std::uint16_t port_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
  std::vector<std::thread> readers_;
};

void BM_SessionTunnelUpload256MiB(benchmark::State& state) {
  test::SignalingServer server{test::SignalingServer::Options{}};
  test::TestDeviceConfig config;
  config.monitors = {};
  auto device = test::TestDevice::start(server.url(), std::move(config));
  if (!device) return state.SkipWithError(device.error().to_string().c_str());
  SessionRun::Options options;
  options.params = vostel::e2e::params_for(**device);
  SessionRun run(server, options);
  if (!run.wait_event("lista")) return state.SkipWithError("la sesión no llegó a lista");

  // Overwritten on every pass, so the counters at the end describe the last one.
  double before = 0, peak = 0;
  for (auto _ : state) {
    DrainServer drain;
    std::size_t earlier = 0;
    for (const auto& e : run.events()) earlier += e["tipo"] == "tunel";
    run.command(vc::cmd::TunnelOpen{"127.0.0.1", drain.port(), 0});
    // Skips the opening events of earlier passes, whose tunnels are closed.
    auto opened = run.wait_event("tunel", 20s, earlier);
    if (!opened || (*opened)["ok"] != true) return state.SkipWithError("el túnel no se abrió");
    const std::uint16_t port = (*opened)["local_port"];

    before = resident_mib();
    peak = before;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        // While it runs, the sampler is the only one to touch peak. The main thread sets it before
        // the start and reads it after join, so a plain double is enough.
        peak = std::max(peak, resident_mib());
        std::this_thread::sleep_for(20ms);
      }
    });
    // Allocated after the baseline was read, so up to 1 MiB of the growth is this block itself.
    const std::string block(1 << 20, 'x');
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = vostel::e2e::loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    for (std::size_t sent = 0; ok && sent < kBytes; sent += block.size())
      ok = vostel::e2e::write_all(fd, block.data(), block.size());
    // Finished writes may still be in buffers along the way, so the server's count decides. The
    // 120 s start after the last write.
    const auto deadline = Clock::now() + 120s;
    while (ok && drain.received() < kBytes && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fd);
    // Cleared once the time is taken, because the sampler may sleep up to 20 ms more before it can
    // be joined.
    sampling = false;
    sampler.join();
    run.command(vc::cmd::TunnelClose{(*opened)["tunnel_id"]});
    if (!ok || drain.received() != kBytes) {
      const std::string why = "los bytes no llegaron enteros: " + std::to_string(drain.received()) + " de " +
                              std::to_string(kBytes) + (ok ? "" : ", la escritura falló");
      return state.SkipWithError(why.c_str());
    }
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_growth_mib"] = peak - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_SessionTunnelUpload256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
