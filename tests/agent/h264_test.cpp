/*
 * Feeds RTP payloads with their sequence numbers to H264Depacketizer and checks which packets
 * complete a NAL unit. Output is in Annex B form, each unit preceded by 0 0 0 1. The depacketizer
 * holds at most one open fragmented unit between pushes, so packet order and consecutive sequence
 * numbers decide the result. Table cases cover the packet types and losses, and two separate tests
 * cover the size cap from both sides.
 */
#include "vostel/agent/rtc/h264.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostel::agent::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  Bytes payload;
  std::uint16_t sequence;
};

struct Case {
  std::string name;
  std::vector<Packet> packets;
  std::optional<Bytes> last;  // result of the last packet
  // Left empty, only the last result is compared. It must not hold more entries than there are
  // packets, because the test indexes the results by it.
  std::vector<std::optional<Bytes>> before = {};  // results of the earlier packets, when checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the name instead of a dump of the packets.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DepacketizerCases : public testing::TestWithParam<Case> {};

TEST_P(DepacketizerCases, LastPacketYields) {
  const Case& c = GetParam();
  // One instance serves all packets of a case, since the open unit is carried from push to push.
  H264Depacketizer d;
  std::vector<std::optional<Bytes>> results;
  for (const auto& p : c.packets) results.push_back(d.push(p.payload, p.sequence));
  EXPECT_EQ(results.back(), c.last);
  for (std::size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(results[i], c.before[i]) << "packet " << i;
}

// The rebuilt NAL header takes its top three bits from the first byte and its type from the
// second: (0x7C & 0xE0) | (0x85 & 0x1F) = 0x65. In the second byte 0x80 marks the start and 0x40
// the end.
const Bytes fu_start = {0x7C, 0x85, 0xAA};
const Bytes fu_middle = {0x7C, 0x05, 0xBB};
const Bytes fu_end = {0x7C, 0x45, 0xCC};
const Bytes idr_aabbcc = {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC};

// Names become part of the test names, so they must be unique and use only letters, digits and
// underscores. Sequence numbers are chosen per case: 10 then 12 is a gap, while 65535 then 0 is
// consecutive. In ignored_packets_leave_open_unit the ignored packets share number 11 with the
// middle fragment, which shows that they do not advance the expected number.
INSTANTIATE_TEST_SUITE_P(
    Rfc6184, DepacketizerCases,
    testing::Values(
        Case{"single_nal", {{{0x65, 0x88, 0x84, 0x00}, 1}}, Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}},
        Case{"empty_payload", {{{}, 1}}, std::nullopt},
        Case{"stap_a_two_units",
             {{{0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE}, 1}},
             Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
        Case{"stap_a_size_beyond_end_keeps_earlier",
             {{{0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x03, 0x68, 0xCE}, 1}},
             Bytes{0, 0, 0, 1, 0x67, 0x42}},
        Case{"stap_a_zero_size", {{{0x78, 0x00, 0x00, 0x67, 0x42}, 1}}, std::nullopt},
        Case{"stap_a_truncated_size_field", {{{0x78, 0x00, 0x01, 0x67, 0x00}, 1}}, Bytes{0, 0, 0, 1, 0x67}},
        Case{"fu_a_three_fragments", {{fu_start, 10}, {fu_middle, 11}, {fu_end, 12}}, idr_aabbcc,
             {std::nullopt, std::nullopt}},
        Case{"fu_a_gap_drops_unit_and_end", {{fu_start, 10}, {fu_end, 12}}, std::nullopt},
        Case{"fu_a_gap_then_later_fragment_dropped", {{fu_start, 10}, {fu_middle, 12}, {fu_end, 13}}, std::nullopt},
        Case{"fu_a_reordered", {{fu_start, 10}, {fu_end, 12}, {fu_middle, 11}}, std::nullopt},
        Case{"fu_a_sequence_wraps", {{fu_start, 65535}, {fu_end, 0}}, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xCC}},
        Case{"fu_a_new_start_discards_open_unit",
             {{fu_start, 10}, {{0x7C, 0x85, 0x11}, 11}, {fu_end, 12}},
             Bytes{0, 0, 0, 1, 0x65, 0x11, 0xCC}},
        Case{"fu_a_fragments_without_data", {{{0x7C, 0x85}, 1}, {{0x7C, 0x45}, 2}}, Bytes{0, 0, 0, 1, 0x65}},
        Case{"fu_a_start_and_end_in_one", {{{0x5C, 0xC1, 0x9A}, 7}}, Bytes{0, 0, 0, 1, 0x41, 0x9A}},
        Case{"fu_a_continuation_without_start", {{fu_middle, 1}, {fu_end, 2}}, std::nullopt},
        // A one-byte FU-A and unsupported types neither yield nor disturb the open unit.
        Case{"ignored_packets_leave_open_unit",
             {{fu_start, 10}, {{0x7C}, 11}, {{0x00, 0x01}, 11}, {{0x79, 0x01}, 11}, {fu_middle, 11}, {fu_end, 12}},
             idr_aabbcc,
             {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        // Other packets consume sequence numbers, so the open unit fails the next check.
        Case{"single_nal_between_fragments",
             {{fu_start, 10}, {{0x41, 0x01}, 11}, {fu_end, 12}},
             std::nullopt,
             {std::nullopt, Bytes{0, 0, 0, 1, 0x41, 0x01}}}),
    [](const auto& info) { return info.param.name; });

TEST(H264Depacketizer, OversizeUnitIsDroppedAndNextUnitStillRebuilt) {
  H264Depacketizer d;
  Bytes chunk(60000, 0x5A);
  chunk[0] = 0x7C;
  chunk[1] = 0x85;
  std::uint16_t seq = 100;
  ASSERT_FALSE(d.push(chunk, seq++));
  chunk[1] = 0x05;
  // Each packet carries 59998 data bytes, so the division rounds down and the 2 extra packets push
  // the total past the cap with some fragments still arriving afterwards. The sequence has no
  // gaps, so only the size can cause the drop.
  const std::size_t needed = H264Depacketizer::max_nal_size / (chunk.size() - 2) + 2;
  for (std::size_t i = 0; i < needed; ++i) ASSERT_FALSE(d.push(chunk, seq++));
  EXPECT_FALSE(d.push(fu_end, seq++)) << "the end of an oversize unit must be dropped too";

  // The same instance is reused without a reset: a new start fragment alone must be enough to
  // recover.
  EXPECT_FALSE(d.push(fu_start, seq++));
  EXPECT_EQ(d.push(fu_end, seq++), (Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xCC}));
}

TEST(H264Depacketizer, UnitUpToTheCapIsKept) {
  H264Depacketizer d;
  const std::size_t data_per_packet = 1 << 16;
  Bytes chunk(data_per_packet + 2, 0x5A);
  chunk[0] = 0x7C;
  chunk[1] = 0x85;
  // Header byte plus data fill the cap exactly: 1 + 127 * 65536 + 65535.
  std::optional<Bytes> out;
  std::uint16_t seq = 0;
  ASSERT_FALSE(d.push(chunk, seq++));
  chunk[1] = 0x05;
  // The start packet and these 126 make the 127 full packets of the sum above.
  for (int i = 0; i < 126; ++i) ASSERT_FALSE(d.push(chunk, seq++));
  // Shrinking keeps the two header bytes in front, so only the end flag has to be set next.
  chunk.resize(data_per_packet - 1 + 2);
  chunk[1] = 0x45;
  out = d.push(chunk, seq++);
  ASSERT_TRUE(out);
  // The four start code bytes come on top of the cap and do not count towards it.
  EXPECT_EQ(out->size(), 4 + H264Depacketizer::max_nal_size);
}

}  // namespace
}  // namespace vostel::agent::rtc
