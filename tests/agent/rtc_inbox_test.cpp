// The hand-over of received data-channel messages: what waits for the session is bounded by what
// it holds in memory, not by its bytes alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "rtc/inbox.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/runtime/runtime.hpp"

namespace rt = vostel::rt;
namespace rtc = vostel::agent::rtc;
using Event = rtc::DataChannelEvent;
using Inbox = rtc::Inbox<Event>;

// A device that floods tiny or empty messages while the session does not read: each one kept
// holds at least its bytes, its slot in the queue and the allocator's header, so the budget
// refuses them long before their bytes alone reach it; the end of the channel still goes in.
TEST(RtcInbox, TinyAndEmptyMessagesCountWhatTheyHoldAgainstTheBudget) {
  constexpr std::size_t limit = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{180}, std::size_t{16384}}) {
    SCOPED_TRACE(size);
    auto budget = std::make_shared<rtc::ReceiveBudget>(limit);
    Inbox inbox(budget);
    std::size_t kept = 0;
    while (kept <= limit && inbox.try_push({Event::Kind::Message, true, std::vector<std::uint8_t>(size, 0x5a)}) == Inbox::Pushed::Ok)
      ++kept;
    EXPECT_LE(kept * (size + sizeof(Event) + 8), limit);
    EXPECT_GE(kept, limit / (size + 4 * sizeof(Event)));  // and not refused early
    EXPECT_EQ(inbox.try_push({Event::Kind::Error, false, {}}), Inbox::Pushed::Ok);
    EXPECT_TRUE(inbox.push({Event::Kind::Closed, false, {}}));
  }
}

// What the session takes goes back to the budget: a message that did not fit fits once others are read.
TEST(RtcInbox, ReadingGivesItsShareBack) {
  rt::Runtime runtime(1);
  auto budget = std::make_shared<rtc::ReceiveBudget>(4096);
  Inbox inbox(budget);
  const Event message{Event::Kind::Message, true, std::vector<std::uint8_t>(1000, 1)};
  std::size_t kept = 0;
  while (inbox.try_push(message) == Inbox::Pushed::Ok) ++kept;
  ASSERT_GT(kept, 0u);
  EXPECT_EQ(budget->used(), inbox.buffered_bytes());
  for (std::size_t i = 0; i < kept; ++i) ASSERT_TRUE(rt::block_on(runtime, inbox.pop()).has_value());
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(inbox.try_push(message), Inbox::Pushed::Ok);
}
