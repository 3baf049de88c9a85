/*
 * Checks the id, clock and display helpers with fixed inputs where the result can be worked out,
 * and only by shape or bound where it depends on randomness or the current time.
 */
#include "vostel/signaling/ids.hpp"

#include <gtest/gtest.h>

#include <array>

#include "vostel/signaling/envelope.hpp"

namespace vostel::signaling {
namespace {

TEST(Ids, RandomIdUsesTheAlphabet) {
  const std::string id = random_id(10);
  ASSERT_EQ(id.size(), 10u);
  for (char c : id) EXPECT_NE(id_alphabet.find(c), std::string_view::npos) << c;
  const std::string mid = message_id();
  EXPECT_EQ(mid.size(), 12u);
  EXPECT_EQ(mid.substr(0, 2), "m_");
  EXPECT_NE(message_id(), mid);
}

// Bytes 0, 36, 35 and 255 leave remainders 0, 0, 35 and 3, hence a, a, 9 and d. Character 32
// starts again at byte 0.
TEST(Ids, CharactersComeFromTheKeyBytesModulo36AndRepeatAfter32) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  bytes[0] = 0;
  bytes[1] = 36;
  bytes[2] = 35;
  bytes[3] = 255;
  const std::string id = id_from_bytes(bytes, 40);
  EXPECT_EQ(id.substr(0, 4), "aa9d");
  EXPECT_EQ(id.substr(32, 8), id.substr(0, 8));
}

TEST(Ids, MillisecondsTruncateAndNeverGoBelowZero) {
  EXPECT_EQ(unix_ms_from(0, 900'000), 0u);
  EXPECT_EQ(unix_ms_from(0, 1'000'000), 1u);
  EXPECT_EQ(unix_ms_from(1, 999'999'999), 1999u);
  // -1 s plus 500,000,000 ns is -500 ms, which is clamped to 0.
  EXPECT_EQ(unix_ms_from(-1, 500'000'000), 0u);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

TEST(Ids, DeviceIdDisplayForm) {
  EXPECT_EQ(format_device_id("123456789"), "123 456 789");
  EXPECT_EQ(format_device_id("abcdefghi"), "abc def ghi");
  // The last entry is nine bytes but eight characters, so a byte count alone does not decide. Its
  // literal is split so that the escape \xA9 does not absorb the digits after it.
  for (std::string_view same : {"12345678", "1234567890", "", "123 456 789", "12\xC3\xA9" "45678"}) {
    EXPECT_EQ(format_device_id(same), same);
  }
}

TEST(Ids, WithToReplacesOnlyTheRecipient) {
  Envelope e{1, "x", "m_a", 5, std::nullopt, std::string("111111111"), std::nullopt, nullptr, {}};
  Envelope out = Envelope(e).with_to("222222222");
  EXPECT_EQ(out.to, "222222222");
  EXPECT_FALSE(out.re);
  EXPECT_FALSE(out.from);
  EXPECT_EQ(out.id, e.id);
  EXPECT_EQ(out.ts, e.ts);
}

}  // namespace
}  // namespace vostel::signaling
