#include <gtest/gtest.h>

#include "vostel/viewer_core/media.hpp"
#include "vostel/viewer_core/screen_frame.hpp"

using namespace vostel::viewer_core;
using vostel::agent::rtc::StatsEntry;
using vostel::agent::rtc::StatsReport;

TEST(ScreenFrame, LayoutAndNameCut) {
  std::vector<std::uint8_t> rgba(2 * 1 * 4, 7);
  auto f = encode_screen_frame("abc", 2, 1, rgba);
  ASSERT_EQ(f.size(), 1 + 3 + 8 + rgba.size());
  EXPECT_EQ(f[0], 3);
  EXPECT_EQ(std::string(f.begin() + 1, f.begin() + 4), "abc");
  EXPECT_EQ(f[4], 2);
  EXPECT_EQ(f[8], 1);
  EXPECT_EQ(f.back(), 7);

  auto empty = encode_screen_frame("", 0x01020304, 0, {});
  ASSERT_EQ(empty.size(), 9u);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], 4);
  EXPECT_EQ(empty[4], 1);

  std::string longname(300, 'x');
  auto cut = encode_screen_frame(longname, 1, 1, {});
  EXPECT_EQ(cut[0], 255);
  EXPECT_EQ(cut.size(), 1 + 255 + 8u);
}

namespace {
StatsEntry candidate(std::string id, StatsEntry::Type type, std::string addr, std::uint16_t port, std::string kind) {
  StatsEntry e;
  e.id = std::move(id);
  e.type = type;
  e.address = std::move(addr);
  e.port = port;
  e.candidate_type = std::move(kind);
  e.protocol = "udp";
  return e;
}
StatsEntry pair(std::string id, std::string local, std::string remote, bool nominated, double rtt) {
  StatsEntry e;
  e.id = std::move(id);
  e.type = StatsEntry::Type::CandidatePair;
  e.local_candidate_id = std::move(local);
  e.remote_candidate_id = std::move(remote);
  e.nominated = nominated;
  e.current_round_trip_time = rtt;
  return e;
}
StatsEntry inbound(std::uint64_t received, std::int64_t lost, double jitter) {
  StatsEntry e;
  e.type = StatsEntry::Type::InboundRtp;
  e.packets_received = received;
  e.packets_lost = lost;
  e.jitter = jitter;
  return e;
}
}  // namespace

TEST(RouteReport, SelectedPairGivesViaAddressesLossAndCandidates) {
  StatsReport r;
  r.entries = {pair("p0", "L1", "R1", false, 0.5), pair("p1", "L2", "R1", true, 0.012),
               candidate("L1", StatsEntry::Type::LocalCandidate, "10.0.0.1", 1, "host"),
               candidate("L2", StatsEntry::Type::LocalCandidate, "127.0.0.1", 5000, "relay"),
               candidate("xR1", StatsEntry::Type::RemoteCandidate, "127.0.0.9", 9, "host"),
               candidate("R1", StatsEntry::Type::RemoteCandidate, "", 6000, "host"),
               inbound(990, 10, 0.004), inbound(0, 0, 0.002)};
  auto route = route_from_stats(r);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->via, "relay");
  EXPECT_EQ(route->local, "127.0.0.1:5000");
  EXPECT_EQ(route->remoto, ":6000");
  EXPECT_FLOAT_EQ(route->rtt_ms, 12.0f);
  EXPECT_FLOAT_EQ(route->jitter_ms, 4.0f);
  EXPECT_FLOAT_EQ(route->perdida, 0.01f);
  ASSERT_EQ(route->candidatos.size(), 4u);
  // Exact ids only: "xR1" merely ends like the selected remote candidate.
  EXPECT_FALSE(route->candidatos[0].activo);
  EXPECT_TRUE(route->candidatos[1].activo);
  EXPECT_FALSE(route->candidatos[2].activo);
  EXPECT_TRUE(route->candidatos[3].activo);
  EXPECT_EQ(route_key(*route), "relay127.0.0.1:5000:6000");
}

TEST(RouteReport, NoSelectedPairOrUnknownCandidateGivesNothing) {
  StatsReport none;
  none.entries = {pair("p0", "L1", "R1", false, 0.5), candidate("L1", StatsEntry::Type::LocalCandidate, "a", 1, "host")};
  EXPECT_FALSE(route_from_stats(none));
  StatsReport missing;
  missing.entries = {pair("p0", "L1", "R1", true, 0.5), candidate("L1", StatsEntry::Type::LocalCandidate, "a", 1, "host")};
  EXPECT_FALSE(route_from_stats(missing));
}

TEST(RouteReport, NegativeLossIsZeroAndHostPairIsP2p) {
  StatsReport r;
  r.entries = {pair("p", "L", "R", true, 0.0), candidate("L", StatsEntry::Type::LocalCandidate, "127.0.0.1", 1, "srflx"),
               candidate("R", StatsEntry::Type::RemoteCandidate, "127.0.0.1", 2, "host"), inbound(5, -3, 0)};
  auto route = route_from_stats(r);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->via, "p2p");
  EXPECT_EQ(route->perdida, 0.0f);
}

// Two monitors of different sizes share the session's pool: each keeps a buffer of its own size
// for its next picture instead of evicting the other's, so neither allocates per picture.
TEST(ScreenFramePool, MonitorsOfTwoSizesKeepTheirBuffers) {
  ScreenFramePool pool;
  const std::vector<std::uint8_t> big(8 * 4 * 4, 1), small(2 * 2 * 4, 2);
  for (int i = 0; i < 5; ++i) {
    // One picture at a time, as a stream writes and lets go of each before the next is made.
    EXPECT_EQ(pool.encode("0", 8, 4, big)->bytes().back(), 1);
    auto b = pool.encode("1", 2, 2, small);
    EXPECT_EQ(b->bytes().size(), 9 + 1 + small.size());
    EXPECT_EQ(b->monitor(), "1");
  }
  EXPECT_EQ(pool.spare(), 2u);
}

// A decoded picture becomes its message in place: the same bytes as an encoded copy, no buffer of
// the session's pool, the picture no longer waiting for the session, and its buffer back in its
// track's pool once the message is let go.
TEST(ScreenFramePool, ADecodedPictureIsSentInPlace) {
  using vostel::agent::rtc::PicturePool;
  ScreenFramePool pool;
  PicturePool track;
  auto picture = track.take(3 * 2 * 4);
  std::fill(picture.data(), picture.data() + picture.size(), std::uint8_t{9});
  const std::vector<std::uint8_t> copy(picture.begin(), picture.end());
  ASSERT_EQ(track.outstanding(), 1u);
  auto message = pool.encode_in_place("pantalla", 3, 2, std::move(picture));
  EXPECT_EQ(track.outstanding(), 0u);
  const auto expected = encode_screen_frame("pantalla", 3, 2, copy);
  EXPECT_TRUE(std::ranges::equal(message->bytes(), expected));
  EXPECT_EQ(message->monitor(), "pantalla");
  EXPECT_EQ(track.spare(), 0u);
  message.reset();
  EXPECT_EQ(track.spare(), 1u);
  EXPECT_EQ(pool.spare(), 0u);

  // A picture with no room in front (not from a track's pool): copied into the session's pool.
  auto copied = pool.encode_in_place("pantalla", 1, 1, vostel::agent::rtc::PictureBuffer(std::vector<std::uint8_t>(4, 5)));
  EXPECT_TRUE(std::ranges::equal(copied->bytes(), encode_screen_frame("pantalla", 1, 1, std::vector<std::uint8_t>(4, 5))));
  copied.reset();
  EXPECT_EQ(pool.spare(), 1u);
}
