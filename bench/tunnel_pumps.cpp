// Bytes through a tunnel's stream pumps over loopback TCP: a local client's bytes go through its
// stream's reader and the tunnel event queue to the session loop, which hands them to a second
// stream's writer, whose local client reads them. Beside it: the same bytes copied directly from
// one loopback socket to another.
//
// A run that loses, reorders or corrupts a byte is a failure: the program exits non-zero.

#include <atomic>
#include <cstring>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include "vostel/agent/session/tunnel.hpp"
#include "vostel/runtime/runtime.hpp"

using namespace vostel;
using namespace vostel::agent::session;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kBlock = 65536;

std::atomic<bool> failed{false};

void fail_loudly(benchmark::State& state, const char* what) {
  std::fprintf(stderr, "FALLO: %s\n", what);
  failed = true;
  state.SkipWithError(what);
}

// The bytes sent, none alike in any window that matters, so a lost or reordered block shows.
const std::vector<char>& payload() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return bytes;
}

void pump_into(tcp::socket& s, std::size_t bytes) {
  const auto& data = payload();
  for (std::size_t sent = 0; sent < bytes; sent += kBlock) asio::write(s, asio::buffer(data.data() + sent, kBlock));
  s.shutdown(tcp::socket::shutdown_send);
}

void pump_client(std::uint16_t port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  pump_into(s, bytes);
}

// Bytes read until the end; `intact` is cleared when they differ from what was sent.
std::size_t drain_client(tcp::socket& s, bool& intact) {
  const auto& data = payload();
  std::vector<char> block(kBlock);
  std::size_t got = 0;
  boost::system::error_code ec;
  for (;;) {
    const auto n = s.read_some(asio::buffer(block), ec);
    if (got + n > data.size() || std::memcmp(block.data(), data.data() + got, n) != 0) intact = false;
    got += n;
    if (ec) return got;
  }
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  payload();
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    std::thread writer([port = acc.local_endpoint().port()] { pump_client(port, kBytes); });
    tcp::socket s = acc.accept();
    bool intact = true;
    const std::size_t got = drain_client(s, intact);
    writer.join();
    if (got != kBytes || !intact) fail_loudly(state, "la copia directa no llegó entera");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The session task's part: register streams, forward stream 1's data to stream 2. `both_open` is
// set once both streams are registered: bytes for a stream not yet registered are dropped (as
// for a device that names an unknown stream), so the source must not write before that.
rt::Task<void> session_loop(TunnelRegistry& registry, rt::Receiver<TunnelEvent>& events, std::promise<void>& both_open) {
  int opened = 0;
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (auto* data = std::get_if<StreamData>(&*e)) {
      if (data->stream_id == 1) deliver_tunnel_data(registry, data->tunnel_id, 2, std::move(data->bytes));
      continue;
    }
    if (auto* closed = std::get_if<StreamClosed>(&*e)) {
      if (closed->stream_id == 1) {
        deliver_tunnel_data(registry, closed->tunnel_id, 2, {});
        co_return;
      }
      continue;
    }
    tunnel_event_output(registry, std::move(*e));
    if (++opened == 2) both_open.set_value();
  }
}

void BM_TunnelPumps(benchmark::State& state) {
  payload();
  rt::Runtime runtime(2);
  for (auto _ : state) {
    auto [tx, rx] = rt::make_queue<TunnelEvent>(kTunnelEventQueue);
    TunnelRegistry registry(tx);
    tx = {};
    const auto port = *rt::block_on(runtime, open_tunnel_listener(registry, "tn_bench", 0));
    asio::io_context io;
    tcp::socket source(io), sink(io);
    // Accepted in connection order: the source is stream 1, the sink stream 2.
    source.connect({asio::ip::address_v4::loopback(), port});
    sink.connect({asio::ip::address_v4::loopback(), port});
    std::promise<void> both_open;
    auto registered = both_open.get_future();
    std::thread loop([&] { rt::block_on(runtime, session_loop(registry, rx, both_open)); });
    registered.wait();
    std::thread writer([&] { pump_into(source, kBytes); });
    bool intact = true;
    const std::size_t got = drain_client(sink, intact);
    loop.join();
    writer.join();
    if (got != kBytes) fail_loudly(state, "se perdieron bytes");
    else if (!intact) fail_loudly(state, "los bytes llegaron cambiados");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_DirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_TunnelPumps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
