// End to end: the test device's H.264 monitors through the adapter's remote tracks into
// the video decode task, checked against the colours the device paints.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "vostel/agent/rtc/decode_task.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/device_media.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostel::test::DeviceMedia;
using vostel::test::DeviceMediaConfig;
using vostel::test::DeviceSignal;
using vostel::test::H264Profile;

namespace {

// The first decoded frame of every monitor, within `timeout`. Local candidates are handed
// to the device on the way.
rt::Task<std::map<std::string, rtc::Frame>> first_frames(rt::Receiver<rtc::SessionEvent>& events, DeviceMedia& device,
                                                          std::size_t monitors, std::chrono::milliseconds timeout) {
  std::map<std::string, rtc::Frame> frames;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (frames.size() < monitors && std::chrono::steady_clock::now() < deadline) {
    auto ev = events.try_recv();
    if (!ev) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    if (auto* c = std::get_if<rtc::LocalCandidate>(&*ev))
      device.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
    else if (auto* f = std::get_if<rtc::Frame>(&*ev))
      frames.try_emplace(f->monitor, std::move(*f));
  }
  co_return frames;
}

// Largest difference of any pixel's R, G, B from the expected colour, and whether every A is 255.
std::pair<int, bool> colour_error(const rtc::Frame& frame, const vostel::test::DeviceMonitor& m) {
  int worst = 0;
  bool opaque = true;
  for (std::size_t i = 0; i + 3 < frame.rgba.size(); i += 4) {
    worst = std::max({worst, std::abs(frame.rgba[i] - m.r), std::abs(frame.rgba[i + 1] - m.g),
                      std::abs(frame.rgba[i + 2] - m.b)});
    opaque = opaque && frame.rgba[i + 3] == 255;
  }
  return {worst, opaque};
}

TEST(RtcVideo, DecodedMonitorsShowTheDevicesColoursUnderTheirMonitorIds) {
  setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0);
  // Solid colours away from the gamut's corners so that limited-range clipping does not
  // hide an error; on a flat picture the codec and the conversion stay within a few levels.
  const std::vector<vostel::test::DeviceMonitor> monitors = {{"0", 200, 40, 40}, {"7", 30, 60, 190}};
  constexpr int tolerance = 6;  // measured: 2
  for (H264Profile profile : {H264Profile::ConstrainedBaseline, H264Profile::High}) {
    SCOPED_TRACE(profile == H264Profile::High ? "high" : "constrained-baseline");
    rt::Runtime runtime{4};
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(
        runtime.executor(), "sess-v", tx, std::make_shared<rtc::ChannelSlots>(),
        [ex = runtime.executor()](rtc::RemoteTrack track, rt::Sender<rtc::SessionEvent> events) {
          rt::spawn(ex, rtc::video_receive_decode_task<rtc::SessionEvent>(std::move(track), std::move(events)));
        });
    rtc::PeerConfig pc;
    pc.local_addresses = rtc::ice_addresses_from_env();
    auto peer = rtc::PeerConnection::create(runtime.executor(), pc, handler);
    ASSERT_TRUE(peer) << peer.error().to_string();

    DeviceMediaConfig config;
    config.monitors = monitors;
    config.profile = profile;
    auto [stx, srx] = rt::make_queue<DeviceSignal>(256);
    auto device = DeviceMedia::start(config, vostel::test::signals_to(stx));
    ASSERT_TRUE(device) << device.error().to_string();
    rt::spawn(runtime, [](rt::Receiver<DeviceSignal> signals, std::shared_ptr<rtc::PeerConnection> p,
                          DeviceMedia* d) -> rt::Task<void> {
      (void)co_await vostel::test::answer_device(std::move(signals), std::move(p), d);
    }(std::move(srx), *peer, device->get()));

    auto frames = rt::block_on(runtime, first_frames(rx, **device, monitors.size(), 15s));
    rt::block_on(runtime, (*peer)->close());
    device->reset();

    ASSERT_EQ(frames.size(), monitors.size());
    for (const auto& m : monitors) {
      auto it = frames.find(m.name);
      ASSERT_NE(it, frames.end()) << "monitor " << m.name;
      const auto& frame = it->second;
      EXPECT_EQ(frame.width, static_cast<std::uint32_t>(config.width));
      EXPECT_EQ(frame.height, static_cast<std::uint32_t>(config.height));
      ASSERT_EQ(frame.rgba.size(), std::size_t{frame.width} * frame.height * 4);
      auto [error, opaque] = colour_error(frame, m);
      EXPECT_LE(error, tolerance) << "monitor " << m.name;
      EXPECT_TRUE(opaque);
    }
  }
}

// A connection still streaming when its runtime goes (the app at exit with a session up) is stopped
// before the runtime's context is destroyed: its track's packets end with the runtime, whoever
// still holds the connection, instead of arriving from the stack's threads into a dead context.
TEST(RtcVideo, AConnectionThatOutlivesItsRuntimeIsStoppedWithIt) {
  setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0);
  std::mutex m;
  std::optional<rt::Receiver<rtc::RtpPacket>> packets;
  std::shared_ptr<rtc::PeerConnection> peer;
  std::unique_ptr<DeviceMedia> device;
  {
    rt::Runtime runtime{2};
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(
        runtime.executor(), "sess-v", tx, std::make_shared<rtc::ChannelSlots>(),
        [&](rtc::RemoteTrack track, rt::Sender<rtc::SessionEvent>) {
          std::lock_guard lock(m);
          if (!packets) packets = std::move(track.packets);
        });
    rtc::PeerConfig pc;
    pc.local_addresses = rtc::ice_addresses_from_env();
    auto created = rtc::PeerConnection::create(runtime.executor(), pc, handler);
    ASSERT_TRUE(created) << created.error().to_string();
    peer = *created;

    DeviceMediaConfig config;
    config.monitors = {{"0", 200, 40, 40}};
    auto [stx, srx] = rt::make_queue<DeviceSignal>(256);
    auto started = DeviceMedia::start(config, vostel::test::signals_to(stx));
    ASSERT_TRUE(started) << started.error().to_string();
    device = std::move(*started);
    rt::spawn(runtime, [](rt::Receiver<DeviceSignal> signals, std::shared_ptr<rtc::PeerConnection> p,
                          DeviceMedia* d) -> rt::Task<void> {
      (void)co_await vostel::test::answer_device(std::move(signals), std::move(p), d);
    }(std::move(srx), peer, device.get()));
    // Candidates go to the device until packets flow.
    const bool streaming = rt::block_on(runtime, [](rt::Receiver<rtc::SessionEvent>& events, DeviceMedia& d,
                                                    std::mutex& m, std::optional<rt::Receiver<rtc::RtpPacket>>& packets)
                                                     -> rt::Task<bool> {
      const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(15s);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (std::chrono::steady_clock::now() < deadline) {
        while (auto ev = events.try_recv())
          if (auto* c = std::get_if<rtc::LocalCandidate>(&*ev))
            d.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
        {
          std::lock_guard lock(m);
          if (packets && packets->try_recv()) co_return true;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return false;
    }(rx, *device, m, packets));
    ASSERT_TRUE(streaming);
  }
  // The device still sends; the connection is still held here.
  std::lock_guard lock(m);
  while (packets->try_recv()) {
  }
  EXPECT_TRUE(packets->ended());
  peer.reset();
  device.reset();
}

}  // namespace
