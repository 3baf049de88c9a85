/*
 * Checks the JSON envelope that `control_message` builds and `write_control_message` turns into
 * text: exact layout, escaping, fresh ids and independence from the caller's payload.
 */
#include "vostel/agent/session/control.hpp"
#include "vostel/signaling/ids.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

using namespace vostel::agent::session;

TEST(ControlMessage, WritesMembersInKeyOrderCompactly) {
  nlohmann::json payload = nlohmann::json::object();
  payload["transfer_id"] = "t_abc";
  // The largest 64-bit value must come out as a quoted string; a reader that holds JSON numbers as
  // doubles is exact only up to 2^53.
  payload["received_bytes"] = decimal(18446744073709551615ull);
  payload["window"] = 16;
  // Read before the message is built, so that `ts` can be bounded from both sides without a fixed
  // clock.
  const auto before = vostel::signaling::now_unix_ms();
  const auto m = control_message("file.ack", payload);
  const auto text = write_control_message(m);

  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex(R"(\{"d":\{"received_bytes":"18446744073709551615","transfer_id":"t_abc",)"
                                          R"("window":16\},"id":"m_[a-z0-9]{10}","t":"file.ack","ts":([0-9]+),"v":1\})")))
      << text;
  const auto ts = std::stoull(match[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, vostel::signaling::now_unix_ms());
}

TEST(ControlMessage, EmptyPayloadAndUnescapedText) {
  EXPECT_NE(write_control_message(control_message("x.y", nlohmann::json::object())).find(R"("d":{},)"),
            std::string::npos);
  const auto text = write_control_message(control_message("file.complete", {{"saved_as", "año \"1\".txt"}}));
  EXPECT_NE(text.find(R"("saved_as":"año \"1\".txt")"), std::string::npos) << text;
}

TEST(ControlMessage, FreshIdEachTimeAndPayloadCopied) {
  nlohmann::json payload = {{"a", 1}};
  const auto a = control_message("t", payload);
  // Changed after `a` was built: `a` must still hold 1.
  payload["a"] = 2;
  const auto b = control_message("t", payload);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["d"]["a"], 1);
}
