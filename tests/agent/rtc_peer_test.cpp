// The webrtcbin adapter against the test device, over loopback ICE.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/rtc/warm_up.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/device_media.hpp"

namespace rtc = vostel::agent::rtc;
namespace rt = vostel::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostel::test::DeviceMedia;
using vostel::test::DeviceMediaConfig;
using vostel::test::DeviceSignal;

namespace {

struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> messages;
  std::size_t count(std::string_view label) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& m : messages) n += m.first == label;
    return n;
  }
};

// One viewer peer answering one test device, with the session's event queue.
struct Link {
  rt::Runtime& runtime;
  std::shared_ptr<rtc::ChannelSlots> slots = std::make_shared<rtc::ChannelSlots>();
  std::optional<rt::Receiver<rtc::SessionEvent>> events;
  std::shared_ptr<rtc::PeerConnection> peer;
  std::unique_ptr<DeviceMedia> device;
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::mutex tracks_mutex;
  std::vector<rtc::RemoteTrack> tracks;
  std::vector<std::string> candidates;  // local candidate lines, as sent to the device

  // The answering side's outcome, once it has ended; shared, since that task can outlive the link.
  struct Answered {
    std::mutex mutex;
    std::optional<vostel::Status> outcome;
  };
  std::shared_ptr<Answered> answered = std::make_shared<Answered>();

  explicit Link(rt::Runtime& r, DeviceMediaConfig config = {}, rtc::PeerConfig pc = {},
                std::function<std::string(std::string)> rewrite_offer = {})
      : runtime(r) {
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(64);
    events.emplace(std::move(rx));
    auto handler = std::make_shared<rtc::ViewerPeerHandler>(
        runtime.executor(), "sess-1", tx, slots, [this](rtc::RemoteTrack t, rt::Sender<rtc::SessionEvent>) {
          std::lock_guard lock(tracks_mutex);
          tracks.push_back(std::move(t));
        });
    pc.local_addresses = rtc::ice_addresses_from_env();
    auto created = rtc::PeerConnection::create(runtime.executor(), pc, handler);
    if (!created) throw std::runtime_error(created.error().to_string());
    peer = *created;
    auto [stx, srx] = rt::make_queue<DeviceSignal>(256);
    auto rec = received;
    vostel::test::DeviceCallbacks base;
    base.on_message = [rec](std::string label, std::vector<std::uint8_t> data, bool) {
      std::lock_guard lock(rec->mutex);
      rec->messages.emplace_back(std::move(label), std::move(data));
    };
    auto dev = DeviceMedia::start(std::move(config), vostel::test::signals_to(stx, base));
    if (!dev) throw std::runtime_error(dev.error().to_string());
    device = std::move(*dev);
    rt::spawn(runtime, [](rt::Receiver<DeviceSignal> s, std::shared_ptr<rtc::PeerConnection> p, DeviceMedia* d,
                          std::function<std::string(std::string)> rw, std::shared_ptr<Answered> out) -> rt::Task<void> {
      auto r = co_await vostel::test::answer_device(std::move(s), p, d, std::move(rw));
      std::lock_guard lock(out->mutex);
      out->outcome = std::move(r);
    }(std::move(srx), peer, device.get(), std::move(rewrite_offer), answered));
  }

  ~Link() {
    if (peer) rt::block_on(runtime, peer->close());
    device.reset();
  }

  // The next event that is not a local candidate (those go to the device), or nullopt
  // after `timeout`.
  std::optional<rtc::SessionEvent> next(std::chrono::milliseconds timeout = 10s) {
    return next_before(std::chrono::steady_clock::now() + vostel::test::scaled(timeout));
  }

  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = next_before(deadline);
      if (!ev) return std::nullopt;
      if (auto* v = std::get_if<T>(&*ev)) return std::move(*v);
    }
    return std::nullopt;
  }

private:
  std::optional<rtc::SessionEvent> next_before(std::chrono::steady_clock::time_point deadline) {
    return rt::block_on(runtime, [](Link* self, std::chrono::steady_clock::time_point until) -> rt::Task<std::optional<rtc::SessionEvent>> {
      std::optional<rtc::SessionEvent> found;
      while (!found && std::chrono::steady_clock::now() < until) {
        found = self->events->try_recv();
        if (!found) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
          co_await timer.async_wait(asio::use_awaitable);
        } else if (std::holds_alternative<rtc::LocalCandidate>(*found)) {
          const auto& c = std::get<rtc::LocalCandidate>(*found).candidate;
          self->candidates.push_back(c.candidate);
          self->device->add_candidate(c.sdp_mline_index.value_or(0), c.candidate);
          found.reset();
        }
      }
      co_return found;
    }(this, deadline));
  }
};

class RtcPeer : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 0); }
  rt::Runtime runtime{4};
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(RtcPeer, ChannelsOpenThenMessagesBothWaysThenCloseEnds) {
  Link link(runtime);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  ASSERT_TRUE(link.device->wait_open(5s));
  // ICE gathers UDP only, from the addresses it was given.
  ASSERT_FALSE(link.candidates.empty());
  for (const auto& c : link.candidates) {
    EXPECT_NE(c.find(" UDP "), std::string::npos) << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }

  ASSERT_TRUE(link.device->send("vostel/control", bytes_of("hola")));
  ASSERT_TRUE(link.device->send_text("vostel/bulk", "hola"));
  auto a = link.next_of<rtc::ChannelData>();
  auto b = link.next_of<rtc::ChannelData>();
  ASSERT_TRUE(a && b);
  if (a->channel != rtc::ChannelId::Control) std::swap(a, b);  // no order between channels
  EXPECT_EQ(a->channel, rtc::ChannelId::Control);
  EXPECT_EQ(b->channel, rtc::ChannelId::Bulk);
  EXPECT_EQ(a->data, bytes_of("hola"));
  EXPECT_EQ(b->data, a->data);  // text and binary alike

  ASSERT_TRUE(rtc::send_on_channel(*link.slots, rtc::ChannelId::Input, bytes_of("tecla")));
  std::vector<std::uint8_t> big(65537, 1);
  auto refused = rtc::send_on_channel(*link.slots, rtc::ChannelId::Input, big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("mandando por vostel/input: "));
  for (int i = 0; i < 500 && link.received->count("vostel/input") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link.received->count("vostel/input"), 1u);

  // Local and remote descriptions carry the DTLS fingerprints the handshake binds.
  auto local = link.peer->local_description();
  auto remote = link.peer->remote_description();
  ASSERT_TRUE(local && remote);
  EXPECT_TRUE(rtc::sdp_dtls_fingerprint(*local).has_value());
  EXPECT_TRUE(rtc::sdp_dtls_fingerprint(*remote).has_value());

  link.device->close_channel("vostel/input");
  auto ended = link.next_of<rtc::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "vostel/input cerrado");
}

// The start-up warm-up and a connection made meanwhile share the one-time initialisations
// (GStreamer, the DTLS certificate): neither waits forever or breaks the other, and connections
// after it work as before.
TEST_F(RtcPeer, ConnectionMadeWhileTheMediaStackWarmsUpOpensItsChannels) {
  std::thread warm_up(rtc::warm_up_media);
  {
    Link link(runtime);
    EXPECT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
    EXPECT_TRUE(link.device->wait_open(5s));
  }
  warm_up.join();
  rtc::warm_up_media();  // done already: returns at once
  Link later(runtime);
  EXPECT_TRUE(later.next_of<rtc::ChannelsOpen>().has_value());
}

std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0x5a);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}
std::uint32_t number_of(const std::vector<std::uint8_t>& m) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4 && i < static_cast<int>(m.size()); ++i) n |= std::uint32_t{m[i]} << (8 * i);
  return n;
}

// The device cannot be slowed down through webrtcbin, so what waits for the session is
// bounded: within the bound nothing is lost; past it the channel ends after the messages
// that fitted, in order.
TEST_F(RtcPeer, ReceivedMessagesWaitWithinABoundThenTheChannelCloses) {
  rtc::PeerConfig pc;
  pc.receive_buffer_limit = 1 << 20;
  Link link(runtime, {}, pc);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  ASSERT_TRUE(link.device->wait_open(5s));

  // Nobody reads while the device sends 800 KiB (64 of them wait in the session queue).
  constexpr std::uint32_t within = 100;
  for (std::uint32_t i = 0; i < within; ++i) ASSERT_TRUE(link.device->send("vostel/bulk", numbered(i, 8192)));
  for (int i = 0; i < 500 && link.device->buffered_amount("vostel/bulk") > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  for (std::uint32_t i = 0; i < within; ++i) {
    auto m = link.next_of<rtc::ChannelData>(5s);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(number_of(m->data), i);
  }

  // 3 MiB, still unread: what fits comes first, then the end of the channel.
  std::uint32_t sent = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; sent < 192 && std::chrono::steady_clock::now() < deadline;) {
    if (link.device->buffered_amount("vostel/bulk") > (256u << 10)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (!link.device->send("vostel/bulk", numbered(within + sent, 16384))) break;
    ++sent;
  }
  for (int i = 0; i < 500 && link.device->buffered_amount("vostel/bulk") > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  std::uint32_t expect = within;
  for (;;) {
    auto ev = link.next(10s);
    ASSERT_TRUE(ev) << "no end after message " << expect;
    if (auto* m = std::get_if<rtc::ChannelData>(&*ev)) {
      ASSERT_EQ(number_of(m->data), expect);
      ++expect;
      continue;
    }
    auto* ended = std::get_if<rtc::Ended>(&*ev);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->reason, "vostel/bulk cerrado");
    break;
  }
  EXPECT_GT(expect - within, 64u);  // the session queue and the bound both filled
  EXPECT_LT(expect - within, sent);
}

// What the session's tunnel gate relies on: webrtcbin queues every send at once, the bulk
// channel then reports congestion, and rings the doorbell once its backlog has drained.
TEST_F(RtcPeer, BulkBacklogIsSeenAndItsDrainRingsTheDoorbell) {
  Link link(runtime);
  auto [tx, rx] = rt::make_queue<std::monostate>(1);
  link.slots->bulk_drained = std::move(tx);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  EXPECT_FALSE(rtc::channel_congested(*link.slots, rtc::ChannelId::Bulk));

  const std::vector<std::uint8_t> chunk(60000, 7);
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(rtc::send_on_channel(*link.slots, rtc::ChannelId::Bulk, chunk));
  EXPECT_TRUE(rtc::channel_congested(*link.slots, rtc::ChannelId::Bulk));
  // webrtcbin may also ring while the backlog builds up; the gate looks at the amount on every ring.
  std::this_thread::sleep_for(20ms);
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rtc::channel_congested(*link.slots, rtc::ChannelId::Input));

  bool rung = false;
  for (int i = 0; i < 1000 && !rung; ++i) {
    rung = rx.try_recv().has_value();
    if (!rung) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(rung);
  EXPECT_FALSE(rtc::channel_congested(*link.slots, rtc::ChannelId::Bulk));
  for (int i = 0; i < 500 && link.received->count("vostel/bulk") < 80; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link.received->count("vostel/bulk"), 80u);
}

// Another stack may give each bundled m-section credentials of its own; the offer is still taken.
TEST_F(RtcPeer, BundledSectionsWithTheirOwnIceCredentialsAreAccepted) {
  auto distinct = [](std::string sdp) {
    // Every m-section after the first gets a ufrag and password of its own.
    std::string out;
    std::size_t sections = 0, pos = 0;
    while (pos < sdp.size()) {
      std::size_t nl = sdp.find('\n', pos);
      std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
      pos = nl == std::string::npos ? sdp.size() : nl + 1;
      if (line.starts_with("m=")) ++sections;
      if (sections > 1 && line.starts_with("a=ice-ufrag:")) line = "a=ice-ufrag:otro" + std::to_string(sections) + "\r\n";
      if (sections > 1 && line.starts_with("a=ice-pwd:")) line = "a=ice-pwd:otraclavedelsegundotramo" + std::to_string(sections) + "\r\n";
      out += line;
    }
    EXPECT_GE(sections, 2u) << "the device's offer should bundle video and data";
    return out;
  };
  // A monitor gives the offer its video section beside the data section.
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 0, 255}};
  Link link(runtime, config, {}, distinct);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  std::lock_guard lock(link.answered->mutex);
  const auto& outcome = link.answered->outcome;
  EXPECT_FALSE(outcome && !*outcome) << outcome->error().to_string();
}

TEST_F(RtcPeer, StatisticsNameTheSelectedLoopbackPair) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 255, 0, 0}};
  Link link(runtime, config);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  rtc::StatsReport report;
  const rtc::StatsEntry* pair = nullptr;
  for (int i = 0; i < 50 && !pair; ++i) {
    report = rt::block_on(runtime, link.peer->stats());
    for (auto& e : report.entries)
      if (e.type == rtc::StatsEntry::Type::CandidatePair && e.nominated) pair = &e;
    if (!pair) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(pair, nullptr);
  const rtc::StatsEntry* local = nullptr;
  const rtc::StatsEntry* remote = nullptr;
  for (auto& e : report.entries) {
    if (e.type == rtc::StatsEntry::Type::LocalCandidate && e.id == pair->local_candidate_id) local = &e;
    if (e.type == rtc::StatsEntry::Type::RemoteCandidate && e.id == pair->remote_candidate_id) remote = &e;
  }
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(local->address, "127.0.0.1");
  EXPECT_EQ(remote->address, "127.0.0.1");
  EXPECT_EQ(local->candidate_type, "host");
  EXPECT_NE(local->port, 0);
}

TEST_F(RtcPeer, EveryMonitorTrackArrivesWithItsStreamIdAndPackets) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 255, 0, 0}, {"1", 0, 0, 255}};
  Link link(runtime, config);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(link.tracks_mutex);
      if (link.tracks.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(link.tracks_mutex);
  ASSERT_EQ(link.tracks.size(), 2u);
  std::vector<std::string> ids;
  for (auto& t : link.tracks) {
    ids.push_back(t.stream_id);
    auto packet = rt::block_on(runtime, t.packets.recv());
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->bytes.size(), 12u);
    EXPECT_EQ(packet->bytes[0] >> 6, 2);  // RTP version 2
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"vostel-0", "vostel-1"}));
}

// The device's sender learns the path from the viewer's transport-wide feedback: the answer takes
// the extension up under the offer's id, with retransmission for the offered NACK, and the viewer's
// RTP session reports the packets it got.
TEST_F(RtcPeer, TheViewerAnswersTheTransportWideExtensionAndSendsItsFeedback) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 128, 0}};
  config.transport_cc_id = 5;
  config.retransmission = true;
  Link link(runtime, config);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  const auto answer = link.peer->local_description();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            std::string::npos)
      << *answer;
  EXPECT_NE(answer->find("rtx/90000"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=rtcp-fb:96 nack\r\n"), std::string::npos) << *answer;
  const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(5s);
  while (link.device->transport_cc_feedback() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(link.tracks_mutex);
    for (auto& t : link.tracks)
      while (t.packets.try_recv()) {
      }
  }
  EXPECT_GE(link.device->transport_cc_feedback(), 3u);
}

// A packet lost on the way is asked for again and its retransmission takes its place in the track,
// instead of the picture it belonged to being lost (and, from a sender that sends key pictures only
// when asked, every picture after it).
TEST_F(RtcPeer, APacketLostOnTheWayArrivesRetransmittedInItsTrack) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 128, 0}};
  config.retransmission = true;
  config.drop_video_packet = 150;
  Link link(runtime, config);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  std::set<std::uint16_t> seen;
  std::optional<std::uint16_t> lost;
  const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(8s);
  while (std::chrono::steady_clock::now() < deadline && !(lost && seen.count(*lost))) {
    std::this_thread::sleep_for(10ms);
    if (!lost) lost = link.device->dropped_sequence();
    std::lock_guard lock(link.tracks_mutex);
    for (auto& t : link.tracks)
      while (auto packet = t.packets.try_recv())
        if (packet->bytes.size() >= 12) seen.insert(static_cast<std::uint16_t>(packet->bytes[2] << 8 | packet->bytes[3]));
  }
  ASSERT_TRUE(lost.has_value());
  EXPECT_GE(link.device->nacks_received(), 1u);
  EXPECT_TRUE(seen.count(*lost)) << "sequence " << *lost << " never reached the track\n" << link.peer->remote_description().value_or("");
}

// A device that vanishes sends nothing more; with its video gone quiet the connection
// reports ICE Disconnected after the silence limit. (Without tracks the ICE agent's
// consent check, 50 s, reports Failed through the peer connection state: too slow here.)
TEST_F(RtcPeer, VanishedDeviceEndsTheAttempt) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 255, 0}};
  rtc::PeerConfig pc;
  pc.silence_limit = 2s;
  Link link(runtime, config, pc);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  // Video flowing for longer than the limit does not end anything.
  EXPECT_FALSE(link.next_of<rtc::Ended>(3s).has_value());
  link.device->stop();
  auto ended = link.next_of<rtc::Ended>(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "ICE: Disconnected");
}

// A device that closes its peer connection aborts the association: every channel reports
// closed at once, long before any silence or consent check could notice.
TEST_F(RtcPeer, DeviceThatClosesItsConnectionEndsTheAttemptAtOnce) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 255, 0}};
  rtc::PeerConfig pc;
  pc.silence_limit = 120s;
  Link link(runtime, config, pc);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  ASSERT_TRUE(link.device->wait_open(5s));
  ASSERT_TRUE(link.device->close_peer());
  auto ended = link.next_of<rtc::Ended>(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->reason.ends_with(" cerrado")) << ended->reason;
}

// A viewer that closes its connection tells the device: its channels close on the device's side
// (stream resets) and an ABORT ends the association, long before the device's consent checks
// (about 30 s) would notice. The time it took is printed for the record.
TEST_F(RtcPeer, DeviceNoticesAtOnceThatTheViewerClosed) {
  DeviceMediaConfig config;
  config.monitors = {{"0", 0, 255, 0}};
  Link link(runtime, config);
  ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value());
  ASSERT_TRUE(link.device->wait_open(5s));
  ASSERT_FALSE(link.device->wait_viewer_gone(300ms)) << "gone before leaving";
  const auto left = std::chrono::steady_clock::now();
  rt::block_on(runtime, link.peer->close());
  const auto closed = std::chrono::steady_clock::now();
  auto gone = link.device->wait_viewer_gone(10s);
  ASSERT_TRUE(gone);
  const auto ms = [&](auto t) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t - left).count()) / 1000.0; };
  RecordProperty("device_notice_ms", std::to_string(ms(*gone)));
  std::printf("the device noticed the viewer leaving after %.1f ms; close() returned after %.1f ms\n", ms(*gone), ms(closed));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer resident memory says nothing about leaks (ASan holds freed blocks in its
// quarantine, both keep shadow memory): the allocator's count of live heap bytes does.
// Declared here: g++ 12 ships no <sanitizer/allocator_interface.h>, while both runtimes export it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t resident_kib() { return __sanitizer_get_current_allocated_bytes() / 1024; }
#else
std::size_t resident_kib() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}
#endif

// Repeated sessions must neither hang nor crash, and memory must stay within a bound.
// Every connection's webrtcbin is finalised at teardown. Measured here: about 3 MiB of
// growth over cycles 10..50 (viewer and device peers together), shrinking from cycle to
// cycle (allocator and GLib caches settling); it was 1 MiB per cycle while dropped bus
// messages kept each webrtcbin alive. The bound, 8 MiB, fails such a leak.
TEST_F(RtcPeer, FiftyConnectTeardownCyclesStayWithinMemoryBound) {
  std::size_t after_warmup = 0;
  const int cycles = std::getenv("RTC_CYCLES") ? std::atoi(std::getenv("RTC_CYCLES")) : 50;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    {
      Link link(runtime);
      ASSERT_TRUE(link.next_of<rtc::ChannelsOpen>().has_value()) << "cycle " << cycle;
    }
    if (cycle == 9) after_warmup = resident_kib();
    if (std::getenv("RTC_CYCLES_TRACE")) std::printf("cycle %d rss %zu KiB\n", cycle, resident_kib());
  }
  std::size_t grown = resident_kib() - std::min(resident_kib(), after_warmup);
  RecordProperty("rss_growth_kib_cycles_10_to_50", static_cast<int>(grown));
  std::printf("resident memory growth over cycles 10..50: %zu KiB\n", grown);
  EXPECT_LT(grown, 8u * 1024);
}

}  // namespace
