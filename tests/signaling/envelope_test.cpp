/*
 * Checks how an envelope becomes JSON text and is read back: the writer's exact bytes, the forms
 * the reader takes, and the wording of its errors. Accepted and refused inputs sit in tables that
 * one loop walks. A failure is matched on the start of its message, since the position in the text
 * follows it. The tests share no state and can run in any order.
 */
#include "vostel/signaling/envelope.hpp"

#include <gtest/gtest.h>

namespace vostel::signaling {
namespace {

TEST(Envelope, WritesMembersInFixedOrderAndOptionalsOnlyWhenSet) {
  Envelope e{1, "ping", "m_abc", 42, std::nullopt, std::nullopt, std::nullopt, json::Json{{"seq", 1}}, {}};
  EXPECT_EQ(serialize_envelope(e), R"({"v":1,"t":"ping","id":"m_abc","ts":42,"d":{"seq":1}})");

  // The payload is written even when null, unlike an unset optional, whose key is left out
  // altogether.
  e.d = nullptr;
  e.to = "123456789";
  EXPECT_EQ(serialize_envelope(e), R"({"v":1,"t":"ping","id":"m_abc","ts":42,"to":"123456789","d":null})");

  e.re = "r";
  // Quote, backslash and newline must come out as two-character escapes. The payload below is
  // given as role, name, app_version and comes out sorted, while the envelope's own members keep
  // their fixed order.
  e.from = "f\"\\\n";
  e.d = json::Json{{"role", "viewer"}, {"name", "Zivur"}, {"app_version", "0.1.0"}};
  EXPECT_EQ(serialize_envelope(e),
            R"({"v":1,"t":"ping","id":"m_abc","ts":42,"re":"r","to":"123456789","from":"f\"\\\n",)"
            R"("d":{"app_version":"0.1.0","name":"Zivur","role":"viewer"}})");
}

TEST(Envelope, RoundTrips) {
  // Version 7 and time -5 come back as written, so the reader refuses neither an unfamiliar
  // version nor a negative time.
  Envelope e{7, "offer", "m_x", -5, std::string("a"), std::nullopt, std::string("b"), json::Json{{"k", {1, 2}}}, {}};
  auto back = deserialize_envelope(serialize_envelope(e));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

TEST(Envelope, ReadsAcceptedForms) {
  struct Case {
    const char* text;
    const char* t;
    std::int64_t ts;
    std::uint16_t v;
  };
  const Case cases[] = {
      {R"({"d":{},"ts":5,"id":"x","t":"pong","v":1})", "pong", 5, 1},
      {R"({"v":2,"t":"a","id":"x","ts":-5,"re":null,"to":null,"from":null,"d":null})", "a", -5, 2},
      {R"({"v":1,"t":"a","id":"x","ts":0,"x":[1,{"y":2}],"d":{"k":1,"k":2}})", "a", 0, 1},
      {" \t\r\n{\"v\":65535,\"t\":\"a\",\"id\":\"x\",\"ts\":9223372036854775807,\"d\":1} \n", "a",
       9223372036854775807, 65535},
      {R"([1,"ping","m_a",5,null,null,null,{}])", "ping", 5, 1},
  };
  for (const auto& c : cases) {
    auto e = deserialize_envelope(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().to_string();
    EXPECT_EQ(e->t, c.t);
    EXPECT_EQ(e->ts, c.ts);
    EXPECT_EQ(e->v, c.v);
    EXPECT_FALSE(e->re || e->to || e->from) << c.text;
  }
  auto dup = deserialize_envelope(R"({"v":1,"t":"a","id":"x","ts":0,"d":{"k":1,"k":2}})");
  ASSERT_TRUE(dup);
  // The last value wins inside d. The extra parentheses keep the commas in the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(dup->d, (json::Json{{"k", 2}}));
}

TEST(Envelope, RefusesWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string starts;  // the error up to its position
  };
  // Completes a message whose only fault is its v: the opening {"v":70000 plus this tail is a
  // whole object.
  const std::string tail = R"(,"t":"a","id":"x","ts":0,"d":null})";
  // With t and d both absent, the error names t, the earlier field. Seven array elements are
  // reported as a wrong length, but a ninth counts as trailing characters because reading stops
  // after eight.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"v":1,"t":"a","id":"x","ts":0,"d":null}x)", "trailing characters"},
      {R"("text")", "invalid type: string \"text\", expected struct Envelope"},
      {"null", "invalid type: null, expected struct Envelope"},
      {R"({"v":70000)" + tail, "invalid value: integer `70000`, expected u16"},
      {R"({"v":-1)" + tail, "invalid value: integer `-1`, expected u16"},
      {R"({"v":1.0)" + tail, "invalid type: floating point `1.0`, expected u16"},
      {R"({"v":"1")" + tail, "invalid type: string \"1\", expected u16"},
      {R"({"v":1,"t":1,"id":"x","ts":0,"d":null})", "invalid type: integer `1`, expected a string"},
      {R"({"v":1,"t":"a","id":"x","ts":9223372036854775808,"d":null})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"v":1,"t":"a","id":"x","ts":1.5,"d":null})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"v":1,"t":"a","id":"x","ts":0,"to":5,"d":null})", "invalid type: integer `5`, expected a string"},
      {R"({"v":1,"t":"a","t":"b","id":"x","ts":0,"d":null})", "duplicate field `t`"},
      {R"({"v":1,"t":"a","id":"x","ts":0})", "missing field `d`"},
      {R"({"v":1,"id":"x","ts":0})", "missing field `t`"},
      {R"({"v":1,"t":"a","id":"x","ts":0,"x":[1,},"d":null})", ""},
      {R"([1,"ping","m_a",5,null,null,null])", "invalid length 7, expected struct Envelope with 8 elements"},
      {R"([1,"ping","m_a",5,null,null,null,{},1])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto e = deserialize_envelope(c.text);
    ASSERT_FALSE(e) << c.text;
    const std::string msg = e.error().to_string();
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    // The row with an empty prefix accepts any wording.
    EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << c.text << " -> " << msg;
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    EXPECT_NE(msg.find(" column "), std::string::npos) << msg;
  }
}

TEST(Envelope, NestingIsLimitedTo128CountingTheEnvelope) {
  // The envelope's own brace is one level: 127 brackets make 128 levels and pass, 128 make 129 and
  // fail.
  const auto nested = [](int depth) {
    return R"({"v":1,"t":"a","id":"x","ts":0,"d":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(deserialize_envelope(nested(127)));
  auto deep = deserialize_envelope(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string().rfind("recursion limit exceeded", 0), 0u) << deep.error().to_string();
}

}  // namespace
}  // namespace vostel::signaling
