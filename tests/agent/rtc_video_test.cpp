// End to end: the test device's H.264 monitors through the adapter's remote tracks into
// the video decode task, checked against the colours the device paints.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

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

// Whether an RTP packet of H.264 starts a key picture: holds a parameter set or an IDR slice, alone,
// in a STAP-A (after an access unit delimiter, as x264 writes them), or in the first fragment of an
// FU-A.
bool starts_key_picture(std::span<const std::uint8_t> packet) {
  const auto rtp = rtc::parse_rtp(packet);
  if (!rtp || rtp->payload.empty()) return false;
  const auto p = rtp->payload;
  auto key = [](std::uint8_t nal) { return (nal & 0x1F) == 5 || (nal & 0x1F) == 7; };
  switch (p[0] & 0x1F) {
    case 24:
      for (std::size_t i = 1; i + 2 < p.size(); i += 2 + (std::size_t{p[i]} << 8 | p[i + 1]))
        if (key(p[i + 2])) return true;
      return false;
    case 28:
      return p.size() > 1 && (p[1] & 0x80) && key(p[1]);
    default:
      return key(p[0]);
  }
}

// One packet lost inside the viewer, between the stack and the video task: the first packet after
// `armed`; the device's count of requests then, and when the next key picture came.
struct OneLoss {
  std::mutex mutex;
  const DeviceMedia* device = nullptr;
  bool armed = false;
  std::optional<std::chrono::steady_clock::time_point> lost_at, key_at;
  DeviceMedia::KeyPictureRequests asked_before;

  // Whether to lose this packet.
  bool take(const rtc::RtpPacket& packet) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (armed && !lost_at) {
      lost_at = now;
      asked_before = device->key_picture_requests();
      return true;
    }
    if (lost_at && !key_at && starts_key_picture(packet.bytes)) key_at = now;
    return false;
  }
};

rt::Task<void> lose_one_packet(rt::Receiver<rtc::RtpPacket> in, rt::Sender<rtc::RtpPacket> out,
                               std::shared_ptr<OneLoss> loss) {
  for (;;) {
    std::optional<rtc::RtpPacket> packet = co_await in.recv();
    if (!packet) co_return;
    if (loss->take(*packet)) continue;
    if (!co_await out.send(std::move(*packet))) co_return;
  }
}

// The offer without its "nack pli" feedback: the answer takes up only "ccm fir".
std::string without_pli(std::string sdp) {
  for (auto at = sdp.find(" nack pli\r\n"); at != std::string::npos; at = sdp.find(" nack pli\r\n")) {
    const auto begin = sdp.rfind("\r\n", at) + 2;
    sdp.erase(begin, at + 11 - begin);
  }
  return sdp;
}

// A device whose encoder sends a key picture only at the start and when asked, as libwebrtc's does:
// after one lost packet decoding waits for a key picture, which the viewer asks the device for (by
// PLI, or by FIR where the answer took up only that), and the pictures come back.
TEST(RtcVideo, ALostPacketAsksTheDeviceForAKeyPictureAndThePicturesComeBack) {
  setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0);
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<std::string(std::string)> rewrite_offer;
    bool by_fir;
  };
  const Case cases[] = {{"as offered", {}, false}, {"only FIR offered", without_pli, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime{4};
    auto loss = std::make_shared<OneLoss>();
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(
        runtime.executor(), "sess-v", tx, std::make_shared<rtc::ChannelSlots>(),
        [ex = runtime.executor(), loss](rtc::RemoteTrack track, rt::Sender<rtc::SessionEvent> events) {
          auto [lossy_tx, lossy_rx] = rt::make_queue<rtc::RtpPacket>(512);
          rt::spawn(ex, lose_one_packet(std::move(track.packets), std::move(lossy_tx), loss));
          track.packets = std::move(lossy_rx);
          rt::spawn(ex, rtc::video_receive_decode_task<rtc::SessionEvent>(std::move(track), std::move(events)));
        });
    rtc::PeerConfig pc;
    pc.local_addresses = rtc::ice_addresses_from_env();
    auto peer = rtc::PeerConnection::create(runtime.executor(), pc, handler);
    ASSERT_TRUE(peer) << peer.error().to_string();

    DeviceMediaConfig config;
    config.monitors = {{"0", 200, 40, 40}};
    config.key_pictures_on_request = true;
    auto [stx, srx] = rt::make_queue<DeviceSignal>(256);
    auto device = DeviceMedia::start(config, vostel::test::signals_to(stx));
    ASSERT_TRUE(device) << device.error().to_string();
    loss->device = device->get();
    rt::spawn(runtime, [](rt::Receiver<DeviceSignal> signals, std::shared_ptr<rtc::PeerConnection> p, DeviceMedia* d,
                          std::function<std::string(std::string)> rewrite) -> rt::Task<void> {
      (void)co_await vostel::test::answer_device(std::move(signals), std::move(p), d, std::move(rewrite));
    }(std::move(srx), *peer, device->get(), c.rewrite_offer));

    struct Seen {
      std::size_t before = 0;  // pictures before the loss
      std::size_t after = 0;   // pictures after the key picture that followed it
      std::optional<Clock::time_point> first_after;
      rtc::VideoStats stats;
    };
    constexpr std::size_t shown_before = 10, shown_after = 10;
    const Seen seen = rt::block_on(runtime, [](rt::Receiver<rtc::SessionEvent>& events, DeviceMedia& d,
                                               OneLoss& loss) -> rt::Task<Seen> {
      Seen out;
      const auto deadline = Clock::now() + vostel::test::scaled(30s);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Until the pictures are back and the task's statistics (every 30 packets) count the request.
      while ((out.after < shown_after || out.stats.key_picture_requests == 0) && Clock::now() < deadline) {
        auto ev = events.try_recv();
        if (!ev) {
          timer.expires_after(2ms);
          co_await timer.async_wait(asio::use_awaitable);
          continue;
        }
        if (auto* cand = std::get_if<rtc::LocalCandidate>(&*ev)) {
          d.add_candidate(cand->candidate.sdp_mline_index.value_or(0), cand->candidate.candidate);
        } else if (auto* s = std::get_if<rtc::VideoStats>(&*ev)) {
          out.stats = *s;
        } else if (std::holds_alternative<rtc::Frame>(*ev)) {
          std::lock_guard lock(loss.mutex);
          if (!loss.armed && ++out.before == shown_before) loss.armed = true;
          if (loss.key_at && ++out.after == 1) out.first_after = Clock::now();
        }
      }
      co_return out;
    }(rx, **device, *loss));
    const auto asked = (*device)->key_picture_requests();
    rt::block_on(runtime, (*peer)->close());
    device->reset();

    ASSERT_EQ(seen.before, shown_before) << "no pictures before the loss";
    std::lock_guard lock(loss->mutex);
    ASSERT_TRUE(loss->lost_at);
    const auto pli = asked.pli - loss->asked_before.pli, fir = asked.fir - loss->asked_before.fir;
    ASSERT_TRUE(loss->key_at) << "no key picture came after the loss; the device was asked " << pli
                              << " times by PLI and " << fir << " by FIR";
    EXPECT_GE(c.by_fir ? fir : pli, 1u);
    EXPECT_EQ(c.by_fir ? asked.pli : asked.fir, 0u);
    EXPECT_GE(seen.stats.key_picture_requests, 1u);
    EXPECT_GE(seen.after, shown_after);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf("[ recovery ] %s: PLI %llu, FIR %llu after the loss; key picture %lld ms after it\n", c.name,
                static_cast<unsigned long long>(pli), static_cast<unsigned long long>(fir),
                static_cast<long long>(duration_cast<milliseconds>(*loss->key_at - *loss->lost_at).count()));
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
