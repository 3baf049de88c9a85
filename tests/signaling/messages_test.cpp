/*
 * Checks how payloads are read from a JSON tree, written as JSON and wrapped in outgoing
 * envelopes. The adapters reduce each reader to one signature, from a tree to an error text, so
 * that a single table can drive readers of different types. Errors from a tree carry no text
 * position, unlike those of the envelope reader. Repeated keys need the full path through the
 * envelope text, because the tree alone has already lost them. Written payloads are compared as
 * text, which pins key names and order.
 */
#include "vostel/signaling/messages.hpp"
#include "vostel/signaling/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vostel::signaling {
namespace {

using json::Json;

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. On bad JSON the test is marked failed and carries on with a null tree.
Json parse(const std::string& text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// A reader run on the "d" of an envelope, giving the error text or "" on success.
using Reader = std::function<std::string(const Json&)>;

// For readers that take a whole envelope: the tree becomes d of an otherwise default envelope. The
// parameter type of the function pointer picks between the two overloads, so the table need not
// care which kind it has.
template <class T>
Reader reader(Result<T> (*read)(const Envelope&)) {
  return [read](const Json& d) {
    Envelope e;
    e.d = d;
    auto r = read(e);
    return r ? std::string() : r.error().to_string();
  };
}
template <class T>
Reader reader(Result<T> (*read)(const Json&)) {
  return [read](const Json& d) {
    auto r = read(d);
    return r ? std::string() : r.error().to_string();
  };
}

struct Case {
  const char* name;
  Reader read;
  std::string d;
  std::string error;  // "" when it must read; otherwise the error must start with this
};

// The body of a hello without its braces and without server_time, so that a case can add its own
// ending or leave that field out.
const std::string kHello = R"("server_version":"1","protocol_versions":[1],"nonce":"","keepalive_secs":30)";

TEST(Messages, ReadersFollowTheirFieldRules) {
  const auto hello = reader(&deserialize_server_hello);
  const auto ok = reader(&deserialize_register_ok);
  const auto cr = reader(&deserialize_connect_response);
  const auto ice = reader(&deserialize_ice_candidate);
  const auto err = reader(&deserialize_error_payload);
  const auto sdp = reader(&deserialize_sdp);
  const auto wol = reader(&deserialize_wol_result);
  // Values are checked as they are met and missing fields only at the end, so a lone bad
  // keepalive_secs is reported before the absent server_version. Keys are met in sorted order:
  // keepalive_secs fails before nonce although nonce is written first. A default covers an absent
  // key, not a null: assigned or capabilities set to null fails, while the optional reason accepts
  // it. In array form, four hello elements give "invalid length 5": ice_servers, the fifth, falls
  // back to its default, and the sixth, server_time, is missing at index 5.
  const Case cases[] = {
      {"hello plain", hello, "{" + kHello + R"(,"server_time":-1})", ""},
      {"hello ice null", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":null})", "invalid type: null"},
      {"hello ice empty", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":[]})", ""},
      {"hello time frac", hello, "{" + kHello + R"(,"server_time":1.5})", "invalid type: floating point"},
      {"hello no time", hello, "{" + kHello + "}", "missing field `server_time`"},
      {"hello keepalive big", hello, R"({"keepalive_secs":4294967296})", "invalid value: integer `4294967296`"},
      {"hello keepalive neg", hello, R"({"keepalive_secs":-1})", "invalid value: integer `-1`"},
      {"hello keepalive float", hello, R"({"keepalive_secs":30.0})", "invalid type: floating point"},
      {"hello version big", hello, R"({"protocol_versions":[1,65536]})", "invalid value: integer `65536`"},
      {"hello typed nonce first", hello, R"({"nonce":5,"protocol_versions":[1]})", "invalid type: integer `5`"},
      {"hello keys sorted", hello, R"({"nonce":5,"keepalive_secs":"x"})", "invalid type: string \"x\", expected u32"},
      {"hello null", hello, "null", "invalid type: null, expected struct ServerHello"},
      {"hello array short", hello, R"(["1",[1],"",30])", "invalid length 5, expected struct ServerHello with 6 elements"},
      {"hello array long", hello, R"(["1",[1],"",30,[],0,1])", "invalid length 7, expected fewer elements in array"},
      {"ice urls only", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":[{"urls":["stun:x"],"other":{}}]})", ""},
      {"ice bare url", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":[{"urls":"stun:x"}]})", "invalid type: string \"stun:x\", expected a sequence"},
      {"ice no urls", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":[{"username":null}]})", "missing field `urls`"},
      {"ice array short", hello, "{" + kHello + R"(,"server_time":1,"ice_servers":[[[]]]})", "invalid length 1, expected struct IceServer with 4 elements"},
      {"ok minimal", ok, R"({"device_id":"123456789"})", ""},
      {"ok array", ok, R"(["123456789"])", ""},
      {"ok array long", ok, R"(["1",true,0,1])", "invalid length 4, expected fewer elements in array"},
      {"ok assigned null", ok, R"({"device_id":"1","assigned":null})", "invalid type: null, expected a boolean"},
      {"ok assigned 1", ok, R"({"device_id":"1","assigned":1})", "invalid type: integer `1`, expected a boolean"},
      {"ok ttl null", ok, R"({"device_id":"1","session_ttl_secs":null})", "invalid type: null"},
      {"ok no id", ok, R"({"assigned":true})", "missing field `device_id`"},
      {"response minimal", cr, R"({"session_id":"s","accepted":true})", ""},
      {"response reason null", cr, R"({"session_id":"s","accepted":false,"reason":null})", ""},
      {"response retry -1", cr, R"({"session_id":"s","accepted":false,"retry_after_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"response retry 2.5", cr, R"({"session_id":"s","accepted":false,"retry_after_ms":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"response caps null", cr, R"({"session_id":"s","accepted":false,"capabilities":null})", "invalid type: null, expected a sequence"},
      {"response no accepted", cr, R"({"session_id":"s"})", "missing field `accepted`"},
      {"response nothing", cr, "{}", "missing field `session_id`"},
      {"response string", cr, R"("x")", "invalid type: string \"x\", expected struct ConnectResponse"},
      {"ice index big", ice, R"({"session_id":"s","candidate":"c","sdp_mline_index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"ice mid null", ice, R"({"session_id":"s","candidate":"c","sdp_mid":null})", ""},
      {"error code number", err, R"({"code":1,"message":"m"})", "invalid type: integer `1`, expected a string"},
      {"error null", err, "null", "invalid type: null, expected struct ErrorPayload"},
      {"sdp missing", sdp, R"({"session_id":"s"})", "missing field `sdp`"},
      {"wol ok", wol, R"({"target_device_id":"1","sent":true,"reason":null})", ""},
      {"wol no sent", wol, R"({"target_device_id":"1"})", "missing field `sent`"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(parse(c.d));
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // Only the start is compared, so a row may stop before the expected type.
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << " -> " << got;
      // A tree has no lines or columns, so an error made from it must not claim a position.
      EXPECT_EQ(got.find(" at line "), std::string::npos) << c.name;
    }
  }
}

// A tree keeps only a repeated key's last value; the envelope read off the wire remembers which
// keys of its payload repeat, and the wol_result reader refuses a field given twice.
TEST(Messages, AWolResultWithAFieldGivenTwiceIsRefused) {
  // Has to start from envelope text, because a tree from json::parse holds each key once. The
  // prefix keeps a failure of the envelope itself from passing for one of the payload reader.
  const auto read = [](const std::string& d) -> std::string {
    auto envelope = deserialize_envelope(R"({"v":1,"t":"wol_result","id":"m_1","ts":0,"d":)" + d + "}");
    if (!envelope) return "envelope: " + envelope.error().to_string();
    auto result = deserialize_wol_result(*envelope);
    return result ? std::string() : result.error().to_string();
  };
  EXPECT_EQ(read(R"({"target_device_id":"1","sent":false,"sent":true})"), "duplicate field `sent`");
  EXPECT_EQ(read(R"({"reason":"a","target_device_id":"1","sent":true,"reason":"b"})"), "duplicate field `reason`");
  EXPECT_EQ(read(R"({"target_device_id":"1","sent":true,"extra":1,"extra":2})"), "");  // unknown keys are skipped
  // The repeats sit inside n, an unknown key, so they are not the payload's own sent.
  EXPECT_EQ(read(R"({"target_device_id":"1","sent":true,"n":{"sent":1,"sent":2}})"), "");
  // The array form has no keys, so nothing can repeat.
  EXPECT_EQ(read(R"(["1",true,null])"), "");
}

TEST(Messages, ReadValuesAndDefaults) {
  auto hello = deserialize_server_hello(parse(
      R"({"server_version":"v","protocol_versions":[2,1],"nonce":"AA==","keepalive_secs":0,"server_time":5,)"
      R"("ice_servers":[{"urls":["turn:a","turn:b"],"username":"u","credential":"c","expires_at":9}],"extra":1})"));
  ASSERT_TRUE(hello) << hello.error().to_string();
  // The versions keep the order they were sent in, 2 before 1.
  EXPECT_EQ(hello->protocol_versions, (std::vector<std::uint16_t>{2, 1}));
  ASSERT_EQ(hello->ice_servers.size(), 1u);
  EXPECT_EQ(hello->ice_servers[0], (IceServer{{"turn:a", "turn:b"}, "u", "c", 9}));

  auto ok = deserialize_register_ok(parse(R"({"device_id":"123456789"})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->assigned);
  EXPECT_EQ(ok->session_ttl_secs, 0u);

  Envelope e;
  // Here the payload is parsed on its own, so the envelope has no record of the repeated
  // session_id and its last value, t, is read.
  e.d = parse(R"({"session_id":"s","accepted":true,"session_id":"t"})");
  auto cr = deserialize_connect_response(e);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->session_id, "t");
  EXPECT_FALSE(cr->reason || cr->host_public_key || cr->retry_after_ms);
  EXPECT_TRUE(cr->capabilities.empty());
}

TEST(Messages, PayloadsAreWrittenWithSortedKeys) {
  RegisterPayload reg{"viewer", 1, "PK", std::nullopt, "SIG", "Zivur", "windows", "0.1.0", {"core.v1", "term.v1"}};
  EXPECT_EQ(json::write(to_json(reg)),
            R"({"app_version":"0.1.0","capabilities":["core.v1","term.v1"],"name":"Zivur","platform":"windows",)"
            R"("protocol_version":1,"public_key":"PK","role":"viewer","signature":"SIG"})");
  reg.device_id = "123456789";
  EXPECT_NE(json::write(to_json(reg)).find(R"("capabilities":["core.v1","term.v1"],"device_id":"123456789","name")"),
            std::string::npos);

  // An empty session_id is still written, unlike the empty one_time_code further down.
  ConnectRequest req{"", std::string(44, 'A'), "Zivur", "attended", std::nullopt, viewer_capabilities(false)};
  EXPECT_EQ(json::write(to_json(req)),
            R"({"capabilities":["core.v1","term.v1","clip.v1","file.v1","filepull.v1","tunnel.v1","annot.v1",)"
            R"("stats.v1","multimon.v1"],"mode":"attended","session_id":"","viewer_name":"Zivur","viewer_public_key":")" +
                std::string(44, 'A') + R"("})");
  // An empty code counts as no code: the key is dropped, just as when it is unset.
  req.one_time_code = "";
  EXPECT_EQ(to_json(req).count("one_time_code"), 0u);
  req.one_time_code = "123";
  EXPECT_NE(json::write(to_json(req)).find(R"("mode":"attended","one_time_code":"123","session_id")"), std::string::npos);
  // The nine names in the text above plus novideo.v1, which goes at the end.
  EXPECT_EQ(viewer_capabilities(true).size(), 10u);
  EXPECT_EQ(viewer_capabilities(true).back(), "novideo.v1");

  EXPECT_EQ(json::write(to_json(IceCandidate{"s", "candidate:1", std::nullopt, std::nullopt})),
            R"({"candidate":"candidate:1","session_id":"s"})");
  // For sdp_mid and sdp_mline_index only an unset optional drops the key; an empty string and 0
  // are real values and are written.
  EXPECT_EQ(json::write(to_json(IceCandidate{"s", "candidate:1", "", 0})),
            R"({"candidate":"candidate:1","sdp_mid":"","sdp_mline_index":0,"session_id":"s"})");
  EXPECT_EQ(json::write(to_json(Sdp{"s", "v=0"})), R"({"sdp":"v=0","session_id":"s"})");
  // Unlike the unset optionals above, an unset broadcast is written as null rather than left out.
  EXPECT_EQ(json::write(to_json(WolRequest{"1", "aa:bb", std::nullopt})),
            R"({"broadcast":null,"mac":"aa:bb","target_device_id":"1"})");
  EXPECT_EQ(json::write(to_json(PresenceSubscribe{{"123456789"}})), R"({"device_ids":["123456789"]})");
}

TEST(Messages, BuildersMakeFreshOutgoingEnvelopes) {
  auto a = build_connect_request(ConnectRequest{});
  auto b = build_ice_candidate_message(IceCandidate{"s", "c", std::nullopt, std::nullopt});
  auto c = build_register_message(RegisterPayload{});
  // ASSERT, because the results are dereferenced below and a failed one holds no envelope.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->t, "connect_request");
  EXPECT_EQ(b->t, "ice_candidate");
  EXPECT_EQ(c->t, "register");
  // Pointers let one loop go over the three envelopes without copying them.
  for (const Envelope* e : {&*a, &*b, &*c}) {
    EXPECT_EQ(e->v, 1);
    // Twelve characters: "m_" and ten random ones.
    EXPECT_EQ(e->id.size(), 12u);
    EXPECT_GT(e->ts, 0);
    EXPECT_FALSE(e->re || e->to || e->from);
  }
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(json::write(ping_payload(1)), R"({"seq":1})");
  // Compared as exact text, so a change of wording has to be made here too.
  EXPECT_EQ(signaling_closed_error().to_string(), "la conexión de signaling se cerró");
}

}  // namespace
}  // namespace vostel::signaling
