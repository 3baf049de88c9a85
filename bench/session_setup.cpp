// Session set-up over loopback: from the start of a session to "verificar", and from the user's
// acceptance to the first picture; beside it, the bare WebRTC adapter's time from the device's
// offer to the three data channels open, in the same run.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "../tests/e2e/session_harness.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/test/device_media.hpp"

namespace {

namespace rt = vostel::rt;
namespace rtc = vostel::agent::rtc;
namespace test = vostel::test;
namespace vc = vostel::viewer_core;
using Clock = std::chrono::steady_clock;
using vostel::e2e::SessionRun;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_SessionStartToVerificationAndFirstPicture(benchmark::State& state) {
  test::SignalingServer server(test::SignalingServer::Options{});
  auto device = test::TestDevice::start(server.url(), {});
  if (!device) {
    state.SkipWithError(device.error().to_string().c_str());
    return;
  }
  // One session: start, "verificar" and first picture, or nothing when one did not come.
  auto one = [&](benchmark::State& state) -> std::optional<std::array<Clock::time_point, 3>> {
    SessionRun::Options options;
    options.params = vostel::e2e::params_for(**device);
    options.decision = std::nullopt;
    const auto start = Clock::now();
    SessionRun run(server, options);
    if (!run.wait_event("verificar")) {
      state.SkipWithError("no llegó verificar");
      return std::nullopt;
    }
    const auto verified = Clock::now();
    run.decide(vc::VerificationDecision::AcceptOnce);
    if (!run.wait_frame("0")) {
      state.SkipWithError("no llegó ninguna imagen");
      return std::nullopt;
    }
    return std::array{start, verified, Clock::now()};
  };
  // The first session of the process also loads and initialises the media stack: not timed.
  if (!one(state)) return;
  double to_verify = 0, to_picture = 0;
  int runs = 0;
  for (auto _ : state) {
    auto times = one(state);
    if (!times) break;
    const auto [start, verified, picture] = *times;
    state.SetIterationTime(std::chrono::duration<double>(picture - start).count());
    to_verify += ms_between(start, verified);
    to_picture += ms_between(verified, picture);
    ++runs;
  }
  if (runs) {
    state.counters["a_verificar_ms"] = to_verify / runs;
    state.counters["a_primera_imagen_ms"] = to_picture / runs;
  }
}

// Hands the viewer's candidates to the device until the viewer reports its channels open.
rt::Task<bool> until_channels_open(rt::Receiver<rtc::SessionEvent>& events, test::DeviceMedia* device) {
  for (;;) {
    std::optional<rtc::SessionEvent> event = co_await events.recv();
    if (!event) co_return false;
    if (auto* c = std::get_if<rtc::LocalCandidate>(&*event)) {
      device->add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
    } else if (std::holds_alternative<rtc::ChannelsOpen>(*event)) {
      co_return true;
    } else if (std::holds_alternative<rtc::Ended>(*event)) {
      co_return false;
    }
  }
}

rt::Task<void> answer(rt::Receiver<test::DeviceSignal> signals, std::shared_ptr<rtc::PeerConnection> peer,
                      test::DeviceMedia* device) {
  (void)co_await test::answer_device(std::move(signals), std::move(peer), device);
}

// One offer to channels open through the bare adapter: seconds, or the error.
std::variant<double, std::string> bare_once(rt::Runtime& runtime) {
  auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
  auto slots = std::make_shared<rtc::ChannelSlots>();
  auto handler = std::make_shared<rtc::ViewerPeerHandler>(runtime.executor(), "s_bench", tx, slots);
  rtc::PeerConfig config;
  config.local_addresses = rtc::ice_addresses_from_env();
  const auto start = Clock::now();
  auto peer = rtc::PeerConnection::create(runtime.executor(), config, handler);
  if (!peer) return peer.error().to_string();
  auto [stx, srx] = rt::make_queue<test::DeviceSignal>(256);
  test::DeviceMediaConfig media;
  media.monitors = {{"0", 200, 40, 40}};
  auto device = test::DeviceMedia::start(std::move(media), test::signals_to(stx));
  if (!device) return std::string("no se pudo crear la conexión");
  rt::spawn(runtime, answer(std::move(srx), *peer, device->get()));
  const bool open = rt::block_on(runtime, until_channels_open(rx, device->get()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rt::block_on(runtime, (*peer)->close());
  device->reset();
  if (!open) return std::string("los canales no se abrieron");
  return seconds;
}

void BM_BareAdapterOfferToChannelsOpen(benchmark::State& state) {
  ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
  rt::Runtime runtime(4);
  // The first pass of the process also loads and initialises the media stack: not timed.
  auto warm_up = bare_once(runtime);
  if (auto* error = std::get_if<std::string>(&warm_up)) return state.SkipWithError(error->c_str());
  for (auto _ : state) {
    auto result = bare_once(runtime);
    if (auto* error = std::get_if<std::string>(&result)) {
      state.SkipWithError(error->c_str());
      break;
    }
    state.SetIterationTime(std::get<double>(result));
  }
}

}  // namespace

BENCHMARK(BM_BareAdapterOfferToChannelsOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SessionStartToVerificationAndFirstPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_MAIN();
