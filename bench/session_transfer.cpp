// Throughput through a whole session over loopback: a 256 MiB upload and download (sealed, framed,
// acknowledged, hashed and written on both sides) and a tunnel's echo; beside them, in the same
// run, the bare data channel of the WebRTC adapter moving the same bytes in 16 KiB messages with
// the transfer's window.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "../tests/e2e/loopback_tcp.hpp"
#include "../tests/e2e/session_harness.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/test/device_media.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = vostel::rt;
namespace rtc = vostel::agent::rtc;
namespace test = vostel::test;
namespace vc = vostel::viewer_core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vostel::e2e::json;
using vostel::e2e::SessionRun;

// Times a session's upload, download and tunnel echo, and the same directions over a bare peer
// connection paced only by a send window. The session benchmarks share one environment, built on
// first use, and tell one transfer or tunnel from the next by how many events of that type are
// already in the log. Each bare benchmark builds its own link, sends equal messages through an
// AckWindow and counts them at the far end. All of them set the iteration time by hand, so that
// setup and the removal of received files stay out of the figures.
constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kMessage = vostel::agent::session::kChunkSize;
constexpr std::size_t kTunnelBytes = std::size_t{64} << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One session ready for commands, kept for every benchmark of the run.
struct SessionEnv {
  // The process id keeps two simultaneous runs out of each other's files, which matters because
  // the destructor deletes the whole directory.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vostel-bench-transfer-" + std::to_string(::getpid()));
  test::SignalingServer server{test::SignalingServer::Options{}};
  std::unique_ptr<test::TestDevice> device;
  std::unique_ptr<SessionRun> run;
  std::size_t transfer_events = 0;  // "transferencia" events read so far
  // Set instead of throwing, so the object exists even after a failed start. Session benchmarks
  // must check it before touching run, which is still null if the device did not start.
  std::string error;

  SessionEnv() {
    // Creates the parent directory too, which write_file needs before it can open grande.bin in
    // it.
    std::filesystem::create_directories(dir / "descargas");
    ::setenv("XDG_DOWNLOAD_DIR", (dir / "descargas").c_str(), 1);
    write_file(dir / "grande.bin");
    test::TestDeviceConfig config;
    config.monitors = {};  // no video beside the transfer, as on the bare channel
    auto started = test::TestDevice::start(server.url(), std::move(config));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    device = std::move(*started);
    // The download asks the device for this copy by name, while the upload sends the one in dir.
    std::filesystem::copy_file(dir / "grande.bin", device->files_dir() / "grande.bin");
    SessionRun::Options options;
    options.params = vostel::e2e::params_for(*device);
    run = std::make_unique<SessionRun>(server, options);
    if (!run->wait_event("lista")) error = "la sesión no llegó a lista";
  }
  ~SessionEnv() {
    // The session ends before the device it talks to, and both before the signaling server, a
    // member destroyed after this body. The directory goes after the session, which reads and
    // writes files in it.
    run.reset();
    device.reset();
    std::filesystem::remove_all(dir);
  }

  // The fixed seed gives the same 256 blocks of 1 MiB on every run, so figures from different runs
  // come from equal content.
  static void write_file(const std::filesystem::path& path) {
    std::string block(1 << 20, '\0');
    std::mt19937 gen(7);
    for (auto& c : block) c = static_cast<char>(gen());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) {
      // The change stays in the block, so differences add up: round 0 alters nothing, round 1 xors
      // byte 1 with 1, round 2 xors byte 2 with 2, and so on up to byte 255. Each block therefore
      // differs from all those before it.
      block[i % block.size()] ^= static_cast<char>(i);  // no two mebibytes alike
      out << block;
    }
  }

  // The next transfer's final event ("listo" or "error").
  std::optional<json> next_final() {
    for (;;) {
      // Passing the count skips events already read. If a transfer gives two progress events and a
      // "listo", the count goes from 0 to 3 and the next transfer starts at the fourth event. The
      // 600 s limit holds for each event, not for the whole transfer.
      auto e = run->wait_event("transferencia", 600s, transfer_events);
      if (!e) return std::nullopt;
      ++transfer_events;
      if ((*e)["estado"] != "en_curso") return e;
    }
  }
};

// Held at file scope but released by main, so the session is shut down before static destruction
// begins.
std::unique_ptr<SessionEnv> shared_env;

SessionEnv& session_env() {
  // A run filtered to the bare benchmarks never gets here and starts no session. A failed
  // environment is kept as well, so later session benchmarks report the same error without trying
  // again.
  if (!shared_env) shared_env = std::make_unique<SessionEnv>();
  return *shared_env;
}

void BM_SessionUpload256MiB(benchmark::State& state) {
  auto& env = session_env();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    env.run->command(vc::cmd::FileSend{(env.dir / "grande.bin").string()});
    auto done = env.next_final();
    // Taken before the result is checked and the file removed, so neither adds to the time.
    state.SetIterationTime(seconds_since(start));
    if (!done || (*done)["estado"] != "listo") return state.SkipWithError(done ? done->dump().c_str() : "sin final");
    // The name comes from the final event and is not assumed to be grande.bin, which the device's
    // directory already holds as the download's source.
    std::filesystem::remove(env.device->files_dir() / (*done)["nombre"].get<std::string>());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Mirrors the upload: the device's copy arrives below the XDG download directory set by the
// environment, and is removed after each pass so that the next one starts from the same state.
void BM_SessionDownload256MiB(benchmark::State& state) {
  auto& env = session_env();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    env.run->command(vc::cmd::FileGet{"grande.bin"});
    auto done = env.next_final();
    state.SetIterationTime(seconds_since(start));
    if (!done || (*done)["estado"] != "listo") return state.SkipWithError(done ? done->dump().c_str() : "sin final");
    std::filesystem::remove(env.dir / "descargas" / "Vostel" / (*done)["nombre"].get<std::string>());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Bytes written into a tunnel to a local echo server and read back: each byte crosses the session
// twice, once each way.
void BM_SessionTunnelEcho64MiB(benchmark::State& state) {
  auto& env = session_env();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  vostel::e2e::EchoServer echo;
  // The event log keeps earlier repetitions' "tunel" events, whose ports are closed by now.
  std::size_t earlier = 0;
  for (const auto& e : env.run->events()) earlier += e["tipo"] == "tunel";
  env.run->command(vc::cmd::TunnelOpen{"127.0.0.1", echo.port(), 0});
  // With two "tunel" events already logged, earlier is 2 and this waits for the third, the answer
  // to the open just sent.
  auto opened = env.run->wait_event("tunel", 20s, earlier);
  if (!opened || (*opened)["ok"] != true) return state.SkipWithError("el túnel no se abrió");
  const std::uint16_t port = (*opened)["local_port"];
  std::string data(kTunnelBytes, '\0');
  // The product is formed before the shift, and the low byte of the result is kept: i = 0 gives 0,
  // i = 1 gives 324027, whose low byte is 187, and i = 2 gives 119.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto back = vostel::e2e::exchange(port, data, 60);
    state.SetIterationTime(seconds_since(start));
    if (!back || back->size() != data.size()) return state.SkipWithError("el eco no volvió entero");
  }
  // The session outlives this benchmark, so a tunnel left open would still be there for whatever
  // runs next.
  env.run->command(vc::cmd::TunnelClose{(*opened)["tunnel_id"]});
  // Counts 64 MiB per pass although 128 MiB cross the session, the same convention as the bare
  // benchmark that runs both ways.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTunnelBytes));
}

// --- the bare adapter ------------------------------------------------------------------------

rt::Task<void> answer(rt::Receiver<test::DeviceSignal> signals, std::shared_ptr<rtc::PeerConnection> peer,
                      test::DeviceMedia* device) {
  (void)co_await test::answer_device(std::move(signals), std::move(peer), device);
}

// The file transfer's flow control, for the bare channel: at most kWindow chunks unacknowledged,
// the sender woken each time the receiver has taken kAckRelease more (as by one "file.ack"), with
// no polling. The bare figure then differs from the session's only by the session's own work.
class AckWindow {
public:
  // Call only when no message is still on its way: a late one would be counted in the next pass
  // and open its window too early.
  void reset() {
    std::lock_guard lock(mutex_);
    sent_ = received_ = acked_ = 0;
    abandoned_ = false;
  }
  void sent() {
    std::lock_guard lock(mutex_);
    ++sent_;
  }
  // Called by the receiving side with each message's size.
  void received(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    received_ += bytes;
    // Division of the running total, so message sizes need not line up with chunks. If kAckRelease
    // were 4, chunks 1 to 3 would leave acked_ at 0 and the fourth would move it to 4 and wake the
    // sender.
    const std::uint64_t chunks = received_ / kMessage;
    if (chunks - acked_ >= vostel::agent::session::kAckRelease) {
      acked_ = chunks;
      cv_.notify_all();
    }
  }
  // The flag stays set until reset, so it fails later calls to wait_for_room as well as one
  // already waiting.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    cv_.notify_all();
  }
  bool wait_for_room(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Needs kWindow to be at least kAckRelease. Otherwise the sender would stop with too few
    // chunks out to trigger a release, and would wait until the timeout.
    return cv_.wait_for(lock, timeout, [&] { return abandoned_ || sent_ - acked_ < vostel::agent::session::kWindow; }) &&
           !abandoned_;
  }
  bool wait_received(std::uint64_t bytes, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= bytes; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Between resets these only grow, and acked_ is copied from the received chunk count, so
  // subtracting it from that count cannot wrap below zero.
  std::uint64_t sent_ = 0, received_ = 0, acked_ = 0;  // acked_ in chunks
  bool abandoned_ = false;
};

// One viewer peer and one device peer with their channels open, no video.
struct BareLink {
  // Declared first and so destroyed last, after the peer that was created on its executor.
  rt::Runtime runtime{4};
  std::shared_ptr<rtc::ChannelSlots> slots = std::make_shared<rtc::ChannelSlots>();
  std::optional<rt::Receiver<rtc::SessionEvent>> events;
  std::shared_ptr<rtc::PeerConnection> peer;
  std::unique_ptr<test::DeviceMedia> device;
  std::shared_ptr<AckWindow> window = std::make_shared<AckWindow>();  // viewer to device
  std::string error;

  BareLink() {
    ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    events.emplace(std::move(rx));
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(runtime.executor(), "s_bench", tx, slots);
    rtc::PeerConfig config;
    config.local_addresses = rtc::ice_addresses_from_env();
    auto created = rtc::PeerConnection::create(runtime.executor(), config, handler);
    if (!created) {
      error = created.error().to_string();
      return;
    }
    peer = *created;
    auto [stx, srx] = rt::make_queue<test::DeviceSignal>(256);
    test::DeviceCallbacks base;
    // The callback holds its own reference to the window, so the counter lives as long as the
    // callback does.
    base.on_message = [window = window](std::string, std::vector<std::uint8_t> data, bool) { window->received(data.size()); };
    auto started = test::DeviceMedia::start(test::DeviceMediaConfig{}, test::signals_to(stx, base));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    device = std::move(*started);
    // The answering task has to be running before the wait below, which finishes only once the two
    // ends have connected. It holds device as a plain pointer, so the device must outlive its use
    // there.
    rt::spawn(runtime, answer(std::move(srx), peer, device.get()));
    // Both ends must report open. If the viewer's side fails, the device is not asked.
    if (!rt::block_on(runtime, until_open(*events, device.get())) || !device->wait_open(10s)) error = "los canales no se abrieron";
  }
  ~BareLink() {
    // Closing needs the runtime, which is still alive here. The peer is null when its creation
    // failed.
    if (peer) rt::block_on(runtime, peer->close());
    device.reset();
  }

  // Does part of the connecting while it waits: each candidate the viewer finds is handed to the
  // device here. Returns false if the queue or the session ends before the channels open.
  static rt::Task<bool> until_open(rt::Receiver<rtc::SessionEvent>& events, test::DeviceMedia* device) {
    for (;;) {
      std::optional<rtc::SessionEvent> event = co_await events.recv();
      if (!event) co_return false;
      if (auto* c = std::get_if<rtc::LocalCandidate>(&*event))
        device->add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
      else if (std::holds_alternative<rtc::ChannelsOpen>(*event))
        co_return true;
      else if (std::holds_alternative<rtc::Ended>(*event))
        co_return false;
    }
  }

  // Reads bulk messages at the viewer until `bytes` have come, reporting them to `window`.
  static rt::Task<bool> drain(rt::Receiver<rtc::SessionEvent>& events, std::uint64_t bytes, AckWindow& window) {
    std::uint64_t got = 0;
    // Events other than data are read and dropped. The count may pass `bytes` if the last message
    // reaches beyond it, and an ended session gives false instead of a wait without end.
    while (got < bytes) {
      std::optional<rtc::SessionEvent> event = co_await events.recv();
      if (!event || std::holds_alternative<rtc::Ended>(*event)) co_return false;
      if (auto* d = std::get_if<rtc::ChannelData>(&*event)) {
        got += d->data.size();
        window.received(d->data.size());
      }
    }
    co_return true;
  }

  std::shared_ptr<rtc::DataChannel> viewer_bulk() {
    // The mutex guards the slot while the pointer is copied. The caller then shares ownership of
    // the channel and must check for null, which an unfilled slot gives.
    std::lock_guard lock(slots->mutex);
    return slots->slots[static_cast<int>(rtc::ChannelId::Bulk)];
  }
};

// Sends `bytes` in chunk-sized messages through `send`, paced by `window`.
template <class Send>
bool send_windowed(AckWindow& window, std::uint64_t bytes, Send send) {
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  // Only whole messages go out: 256 MiB in 16 KiB messages makes 16384 sends, and a size that is
  // no multiple would be rounded up.
  for (std::uint64_t sent = 0; sent < bytes; sent += message.size()) {
    if (!window.wait_for_room(600s) || !send(message)) return false;
    // The receiver may count a message before this line runs. That cannot make sent_ - acked_
    // wrap, because this same thread asks for room again only after sent_ has caught up.
    window.sent();
  }
  return true;
}

void BM_BareChannelViewerToDevice256MiB(benchmark::State& state) {
  BareLink link;
  if (!link.error.empty()) return state.SkipWithError(link.error.c_str());
  auto channel = link.viewer_bulk();
  if (!channel) return state.SkipWithError("sin canal bulk");
  for (auto _ : state) {
    link.window->reset();
    const auto start = Clock::now();
    const bool ok = send_windowed(*link.window, kFileBytes, [&](const auto& m) { return channel->send(m).has_value(); });
    // A successful send does not show that the message arrived, so the clock runs until the
    // device's callback has counted every byte.
    const bool all = ok && link.window->wait_received(kFileBytes, 600s);
    state.SetIterationTime(seconds_since(start));
    if (!all) return state.SkipWithError("no llegó todo");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_BareChannelDeviceToViewer256MiB(benchmark::State& state) {
  BareLink link;
  if (!link.error.empty()) return state.SkipWithError(link.error.c_str());
  // Fed at the viewer by drain, whereas link.window counts what the device receives.
  AckWindow window;
  for (auto _ : state) {
    window.reset();
    const auto start = Clock::now();
    // The async policy matters: a deferred reader would start only at get(), while the sender
    // below would already be stuck on a full window with nobody reading.
    auto reader = std::async(std::launch::async, [&] { return rt::block_on(link.runtime, BareLink::drain(*link.events, kFileBytes, window)); });
    const bool sent = send_windowed(window, kFileBytes, [&](const auto& m) { return link.device->send("vostel/bulk", m).has_value(); });
    if (!sent) window.abandon();
    const bool ok = reader.get();
    state.SetIterationTime(seconds_since(start));
    if (!sent || !ok) return state.SkipWithError("el canal se cerró");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Both directions at once, each with the transfer's window: what a tunnel's echo asks of the
// channel, beside which the echo's own cost shows.
void BM_BareChannelBothWays64MiB(benchmark::State& state) {
  BareLink link;
  if (!link.error.empty()) return state.SkipWithError(link.error.c_str());
  auto channel = link.viewer_bulk();
  if (!channel) return state.SkipWithError("sin canal bulk");
  AckWindow down;  // device to viewer
  for (auto _ : state) {
    link.window->reset();
    down.reset();
    const auto start = Clock::now();
    auto reader = std::async(std::launch::async, [&] { return rt::block_on(link.runtime, BareLink::drain(*link.events, kTunnelBytes, down)); });
    auto device_sent = std::async(std::launch::async, [&] {
      return send_windowed(down, kTunnelBytes, [&](const auto& m) { return link.device->send("vostel/bulk", m).has_value(); });
    });
    // Waits for arrival only if every send succeeded, since missing messages would otherwise hold
    // it for the full timeout.
    const bool up = send_windowed(*link.window, kTunnelBytes, [&](const auto& m) { return channel->send(m).has_value(); }) &&
                    link.window->wait_received(kTunnelBytes, 600s);
    const bool sent = device_sent.get();
    if (!sent) down.abandon();
    // Both helper threads refer to locals of this pass, so they are collected before any return.
    const bool ok = reader.get();
    state.SetIterationTime(seconds_since(start));
    if (!up || !sent || !ok) return state.SkipWithError("no llegó todo");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTunnelBytes));
}

}  // namespace

// Each bare benchmark is registered just before its session counterpart, so the two run next to
// each other under similar conditions. UseManualTime makes the library use the values given to
// SetIterationTime.
BENCHMARK(BM_BareChannelViewerToDevice256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SessionUpload256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareChannelDeviceToViewer256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SessionDownload256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareChannelBothWays64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SessionTunnelEcho64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Stops the session and deletes its files while main is still running.
  shared_env.reset();
  benchmark::Shutdown();
  return 0;
}
