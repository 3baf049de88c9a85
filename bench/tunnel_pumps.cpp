// Bytes through a tunnel's stream pumps over loopback TCP: a local client's bytes go through its
// stream's reader and the tunnel event queue to the session loop, which hands them to a second
// stream's writer, whose local client reads them. Beside it: the same bytes copied directly from
// one loopback socket to another.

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

void pump_into(tcp::socket& s, std::size_t bytes) {
  std::vector<char> block(65536, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) asio::write(s, asio::buffer(block));
  s.shutdown(tcp::socket::shutdown_send);
}

void pump_client(std::uint16_t port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  pump_into(s, bytes);
}

std::size_t drain_client(tcp::socket& s) {
  std::vector<char> block(65536);
  std::size_t got = 0;
  boost::system::error_code ec;
  for (;;) {
    const auto n = s.read_some(asio::buffer(block), ec);
    got += n;
    if (ec) return got;
  }
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    std::thread writer([port = acc.local_endpoint().port()] { pump_client(port, kBytes); });
    tcp::socket s = acc.accept();
    benchmark::DoNotOptimize(drain_client(s));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The session task's part: register streams, forward stream 1's data to stream 2.
rt::Task<void> session_loop(TunnelRegistry& registry, rt::Receiver<TunnelEvent>& events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (auto* data = std::get_if<StreamData>(&*e)) {
      if (data->stream_id == 1) co_await deliver_tunnel_data(registry, data->tunnel_id, 2, std::move(data->bytes));
      continue;
    }
    if (auto* closed = std::get_if<StreamClosed>(&*e)) {
      if (closed->stream_id == 1) {
        co_await deliver_tunnel_data(registry, closed->tunnel_id, 2, {});
        co_return;
      }
      continue;
    }
    tunnel_event_output(registry, std::move(*e));
  }
}

void BM_TunnelPumps(benchmark::State& state) {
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
    std::thread loop([&] { rt::block_on(runtime, session_loop(registry, rx)); });
    std::thread writer([&] { pump_into(source, kBytes); });
    const std::size_t got = drain_client(sink);
    loop.join();
    writer.join();
    if (got != kBytes) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_DirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_TunnelPumps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_MAIN();
