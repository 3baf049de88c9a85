#include "pending_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using vostel::viewer::PendingMessages;
using nlohmann::json;

namespace {

// Written by hand, as nlohmann writes them (keys in order): a flood of hundreds of thousands is
// built in a moment even in a sanitizer build on a loaded machine.
std::string clip(int n) { return R"({"texto":"texto )" + std::to_string(n) + R"(","tipo":"portapapeles"})"; }
std::string line(int n) { return json{{"tipo", "terminal_datos"}, {"texto", "línea " + std::to_string(n)}}.dump(); }

// Everything that waits, batch after batch, as the page would get it.
std::vector<json> drain(PendingMessages& pending, std::size_t max_bytes = 1 << 20) {
  std::vector<json> out;
  while (!pending.empty())
    for (auto& m : json::parse(pending.take_batch(max_bytes))) out.push_back(m);
  return out;
}

TEST(PendingMessages, OnlyTheNewestOfAKindWaitAndEverythingElseKeepsItsPlace) {
  PendingMessages pending;
  // A flood of clipboard texts while the page applies nothing, terminal output among them.
  for (int i = 1; i <= 300; ++i) {
    pending.push(clip(i), "portapapeles", 100);
    if (i % 50 == 0) pending.push(line(i));
  }
  EXPECT_EQ(pending.size(), 106u);
  std::vector<json> got = drain(pending);
  ASSERT_EQ(got.size(), 106u);
  std::vector<std::string> texts;
  for (const auto& m : got) texts.push_back(m["texto"]);
  // The terminal's lines all come, where they stood among the texts that are left.
  std::vector<std::string> expected;
  for (int i = 50; i <= 200; i += 50) expected.push_back("línea " + std::to_string(i));
  for (int i = 201; i <= 300; ++i) {
    expected.push_back("texto " + std::to_string(i));
    if (i % 50 == 0) expected.push_back("línea " + std::to_string(i));
  }
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(pending.bytes(), 0u);
  EXPECT_EQ(pending.take_batch(1000), "[]");
}

TEST(PendingMessages, BatchesKeepTheirSizeAndAPageKeepingUpLosesNothing) {
  PendingMessages pending;
  const std::string big(400, 'x');
  for (int i = 0; i < 10; ++i) pending.push(json{{"tipo", "portapapeles"}, {"texto", big}}.dump(), "portapapeles", 100);
  // At most 1,000 bytes a batch, but never an empty one: a message larger than that goes alone.
  std::size_t batches = 0, messages = 0;
  while (!pending.empty()) {
    std::string batch = pending.take_batch(1000);
    EXPECT_LE(batch.size(), 1000u);
    messages += json::parse(batch).size();
    ++batches;
  }
  EXPECT_EQ(messages, 10u);
  EXPECT_EQ(batches, 5u);
  pending.push(std::string(5000, ' ') + "1");
  EXPECT_EQ(pending.take_batch(1000).size(), 5003u);

  // Taken as they come, one at a time: each is delivered, whatever its kind.
  for (int i = 1; i <= 500; ++i) {
    pending.push(clip(i), "portapapeles", 1);
    ASSERT_EQ(json::parse(pending.take_batch(1000)), json::array({json::parse(clip(i))}));
  }
}

TEST(PendingMessages, AFloodOfOneKindHoldsOnlyWhatItKeeps) {
  PendingMessages pending;
  // While the page applies nothing.
  for (int i = 0; i < 200'000; ++i) {
    pending.push(clip(i), "metricas", 1);
    pending.push(clip(i), "portapapeles", 3);
  }
  EXPECT_EQ(pending.size(), 4u);
  std::vector<json> got = drain(pending);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], json::parse(clip(199'997)));
  EXPECT_EQ(got[1], json::parse(clip(199'998)));
  EXPECT_EQ(got[2], json::parse(clip(199'999)));  // the newest "metricas", before the newest text
  EXPECT_EQ(got[3], json::parse(clip(199'999)));
}

}  // namespace
