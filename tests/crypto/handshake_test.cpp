/*
 * Runs the viewer's side of the handshake against a test host and checks both the agreed secrets
 * and the refusals. The viewer sends init, verifies the host's response, sends finish and confirms
 * the host's ack; each step consumes the state of the one before, and its secrets must be wiped
 * afterwards. Both sides hash the session binding and the exchanged keys and nonces into a
 * transcript, so a difference in any of the values varied here surfaces as a signature error.
 * Further tests cover the transcript's canonical forms, the short code shown to people, and the
 * message readers.
 */
#include "vostel/crypto/handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "hex.hpp"
#include "test_host.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::crypto {
namespace {

using test::bytes_of;
using test::hex;
using test::TestHost;
using Kind = CryptoError::Kind;

// Each call gives an equal binding, so viewer and host agree unless a test edits one copy.
SessionBinding binding() {
  SessionBinding b;
  b.session_id = "s_0123456789";
  b.viewer_dtls = "sha-256 AA:BB:CC";
  b.host_dtls = "sha-256 DD:EE:FF";
  b.capabilities = {"files", "tunnels"};
  b.viewer_device_id = *parse_device_id("000111222");
  b.host_device_id = *parse_device_id("987654321");
  return b;
}

// The test host takes the confirmation as a plain array, while the viewer keeps it in a key type.
Bytes32 bytes32(const Key32& k) {
  Bytes32 out;
  std::copy_n(k.data(), 32, out.begin());
  return out;
}

// Rebuilds the hashes with libsodium directly, so that a change in the transcript layout shows up
// here and not just as two sides that still agree with each other. The starting value is the
// SHA-256 of a 19-character label.
TEST(Transcript, StartAndStepLayout) {
  std::array<std::uint8_t, 32> want;
  crypto_hash_sha256(want.data(), reinterpret_cast<const unsigned char*>("vostel-handshake-v1"), 19);
  HandshakeTranscript t = HandshakeTranscript::start();
  EXPECT_EQ(t.value(), want);

  // h ‖ 0x0a ‖ "session-id" ‖ 00 00 00 00: 47 bytes.
  Bytes msg(want.begin(), want.end());
  // The label is preceded by its length, 10, and the four zero bytes stand before an empty value.
  // The total is 32 + 1 + 10 + 4 = 47.
  msg.push_back(10);
  for (char c : std::string_view("session-id")) msg.push_back(static_cast<std::uint8_t>(c));
  msg.insert(msg.end(), 4, 0);
  ASSERT_EQ(msg.size(), 47u);
  crypto_hash_sha256(want.data(), msg.data(), msg.size());
  transcript_append(t, "session-id", std::string_view());
  EXPECT_EQ(t.value(), want);
}

// Two peers may list the same facts in another order or spelling, so capabilities are sorted,
// stripped of duplicates and joined with commas before hashing. Case still counts: "Z" sorts
// before "a", and "a" and "A" give different transcripts.
TEST(Transcript, CanonicalForms) {
  EXPECT_EQ(canonical_capabilities({"c", "a", "b", "a"}), "a,b,c");
  EXPECT_EQ(canonical_capabilities({}), "");
  EXPECT_EQ(canonical_capabilities({"a", "Z"}), "Z,a");
  EXPECT_EQ(canonical_capabilities({"\xc3\xa9", "z"}), "z,\xc3\xa9");  // bytes compared unsigned
  // Hashes a binding that differs only in its capabilities, which shows that the canonical form is
  // really what enters the transcript.
  auto with_caps = [](std::vector<std::string> caps) {
    SessionBinding b = binding();
    b.capabilities = std::move(caps);
    HandshakeTranscript t = HandshakeTranscript::start();
    session_binding_transcript(b, t);
    return t.value();
  };
  EXPECT_EQ(with_caps({"b", "a"}), with_caps({"a", "b", "b"}));
  EXPECT_NE(with_caps({"a"}), with_caps({"A"}));

  struct Case {
    const char* in;
    const char* out;
  };
  // The algorithm name becomes lower case, the digits upper case, and the white space between them
  // one space. A text with a single word is taken as the digits, so "ab:cd:ef" becomes upper case.
  // Only ASCII letters change case, but Unicode spaces do separate and get trimmed.
  const Case cases[] = {
      {"SHA-256  ab:cd:ef\n", "sha-256 AB:CD:EF"},
      {"sha-256 AB:CD:EF", "sha-256 AB:CD:EF"},
      {"\tSHA-256\t\tab:cd ", "sha-256 AB:CD"},
      {"ab:cd:ef", "AB:CD:EF"},
      {"  \r\n ", ""},
      {"", ""},
      {"\xe2\x80\x83SHA-1\xc2\xa0" "ab\xe3\x80\x80", "sha-1 AB"},  // Unicode white space
      {"\xc3\x89X ab\xc3\xa9", "\xc3\x89x AB\xc3\xa9"},            // non-ASCII letters unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dtls_fingerprint(c.in), c.out) << c.in;
}

TEST(Sas, Formatting) {
  EXPECT_EQ(format_sas(42), "0000 0000 0042");
  // The largest 64-bit value is 18446744073709551615; its last twelve digits are 073709551615, and
  // the leading zero has to survive the formatting.
  EXPECT_EQ(format_sas(0xffffffffffffffffull % 1'000'000'000'000ull), "0737 0955 1615");
  EXPECT_EQ(format_sas(999'999'999'999ull), "9999 9999 9999");
  const std::array<std::uint8_t, 8> small{0, 0, 0, 0, 0, 0, 0, 0x2a};
  std::array<std::uint8_t, 8> ones;
  ones.fill(0xff);
  // The eight bytes are read big-endian and reduced modulo 10^12: a final 0x2a gives 42, and eight
  // bytes of 0xff give 73709551615.
  EXPECT_EQ(sas_from_bytes(small), 42u);
  EXPECT_EQ(sas_from_bytes(ones), 73'709'551'615ull);
  EXPECT_EQ(format_sas(sas_from_bytes(ones)), "0737 0955 1615");
}

// Viewer and test host run the four messages through their JSON texts.
TEST(Handshake, FullExchangeBothWays) {
  const Identity viewer = Identity::generate();
  TestHost host;
  ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
  const std::string init_text = write_handshake_init(hs.init_message());
  auto init_json = json::parse(init_text);
  ASSERT_TRUE(init_json.has_value());
  // The text is compared by its beginning because the key order is part of what is checked: v
  // comes first, then the static key.
  EXPECT_EQ(init_text.substr(0, 27), "{\"v\":1,\"viewer_static_key\":");
  EXPECT_EQ((*init_json)["viewer_static_key"], viewer.public_key_b64());

  const auto response_text = host.respond(binding(), hs.init_message()).json();
  auto response = read_handshake_response(response_text);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();

  // The handshake is given up here and can't be used for a second response. The following check
  // looks at the moved-from object on purpose, to see that no secret stays behind in it.
  auto verified = verify_host_handshake(std::move(hs), *response);
  ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_TRUE(hs.secrets_wiped());
  auto& [pending, finish] = *verified;
  EXPECT_EQ(pending.host_public_key.bytes(), host.identity.public_key());

  const std::string finish_text = write_handshake_finish(finish);
  EXPECT_EQ(finish_text, "{\"v\":1,\"viewer_signature\":\"" + b64_encode(finish.viewer_signature) +
                             "\",\"viewer_confirmation\":\"" + b64_encode(finish.viewer_confirmation.view()) + "\"}");
  EXPECT_EQ(finish.viewer_confirmation.view().size(), 32u);
  // What the viewer sends as its confirmation is the derived key itself, which the host can
  // compare with its own.
  EXPECT_TRUE(ct_equal(finish.viewer_confirmation.view(), pending.confirm_viewer_key.view()));

  auto ack = host.finish(finish.viewer_signature, bytes32(finish.viewer_confirmation));
  ASSERT_TRUE(ack.has_value());
  const std::string ack_text =
      "{\"v\":1,\"host_confirmation\":\"" + b64_encode(ack->host_confirmation) + "\"}";
  auto ack_read = read_handshake_ack(ack_text);
  ASSERT_TRUE(ack_read.has_value());

  // Copied first, because pending is given away in the next call.
  const std::uint64_t sas = pending.sas;
  auto established = confirm_host_ack(std::move(pending), *ack_read);
  ASSERT_TRUE(established.has_value());
  EXPECT_TRUE(established->is_viewer);
  // Both ends reach the same code and the same root key without either being sent, which is the
  // point of the whole exchange.
  EXPECT_EQ(established->sas, host.secrets->sas);
  EXPECT_LT(established->sas, 1'000'000'000'000ull);
  EXPECT_EQ(format_sas(sas).size(), 14u);
  EXPECT_TRUE(ct_equal(established->root_key.view(), host.secrets->root_key.view()));
  EXPECT_EQ(fingerprint(established->host_public_key), fingerprint(host.identity.public_key()));
}

// One way to spoil the exchange. host_binding changes what the host believes before it signs;
// response changes its answer after signing. An empty function means that side is left alone.
struct Tamper {
  const char* name;
  std::function<void(SessionBinding&)> host_binding;
  std::function<void(TestHost::Response&)> response;
  Kind want;
};

TEST(Handshake, TamperingFailsVerification) {
  const Identity viewer = Identity::generate();
  const Identity stranger = Identity::generate();
  // A different binding and a change to an already signed answer end in the same error, because in
  // both the signature no longer matches the viewer's transcript. The answer's own version number
  // is reported separately as a mismatch. The viewer id ends in 2 and the host id begins with 9,
  // so the digits 3 and 0 are real changes.
  const Tamper cases[] = {
      {"protocol version", [](SessionBinding& b) { b.protocol_version = 2; }, {}, Kind::InvalidSignature},
      {"session id", [](SessionBinding& b) { b.session_id += "x"; }, {}, Kind::InvalidSignature},
      {"viewer device id", [](SessionBinding& b) { b.viewer_device_id.digits[8] = 3; }, {}, Kind::InvalidSignature},
      {"host device id", [](SessionBinding& b) { b.host_device_id.digits[0] = 0; }, {}, Kind::InvalidSignature},
      {"viewer dtls", [](SessionBinding& b) { b.viewer_dtls = "sha-256 AA:BB:CD"; }, {}, Kind::InvalidSignature},
      {"host dtls", [](SessionBinding& b) { b.host_dtls = "sha-1 DD:EE:FF"; }, {}, Kind::InvalidSignature},
      {"capabilities", [](SessionBinding& b) { b.capabilities.push_back("x"); }, {}, Kind::InvalidSignature},
      {"host static key", {}, [&](TestHost::Response& r) { r.static_key = stranger.public_key(); }, Kind::InvalidSignature},
      {"host ephemeral key", {}, [](TestHost::Response& r) { r.ephemeral_key[5] ^= 1; }, Kind::InvalidSignature},
      {"host nonce", {}, [](TestHost::Response& r) { r.nonce[15] ^= 0x80; }, Kind::InvalidSignature},
      {"signature R", {}, [](TestHost::Response& r) { r.signature[3] ^= 4; }, Kind::InvalidSignature},
      {"signature S", {}, [](TestHost::Response& r) { r.signature[40] ^= 4; }, Kind::InvalidSignature},
      {"version", {}, [](TestHost::Response& r) { r.v = 2; }, Kind::HandshakeVersionMismatch},
      {"zero ephemeral", {}, [&](TestHost::Response& r) {
         // Re-signed by the host so that only the key exchange is wrong.
         r.ephemeral_key = {};
       }, Kind::NonContributoryKeyExchange},
  };
  for (const auto& c : cases) {
    // Host and handshake are both used up by an exchange, so each case needs new ones.
    TestHost host;
    ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
    SessionBinding hb = binding();
    if (c.host_binding) c.host_binding(hb);
    TestHost::Response r;
    // A key zeroed after signing would be refused for its signature, like the other edited
    // answers, and the key exchange would never be reached. This case therefore has to carry a
    // valid signature over the zero key.
    if (c.want == Kind::NonContributoryKeyExchange) {
      // The host signs over an all-zero ephemeral key of its own making.
      host.init = hs.init_message();
      // The viewer builds its transcript in this same order: binding, the viewer's three values,
      // then the host's three. Any other order or label would end in InvalidSignature and hide the
      // error this case is after.
      session_binding_transcript(hb, host.h);
      transcript_append(host.h, "viewer-static", host.init.viewer_static_key);
      transcript_append(host.h, "viewer-ephemeral", host.init.viewer_ephemeral_key);
      transcript_append(host.h, "viewer-nonce", host.init.viewer_nonce);
      r = {1, host.identity.public_key(), {}, host.nonce, {}};
      transcript_append(host.h, "host-static", r.static_key);
      transcript_append(host.h, "host-ephemeral", r.ephemeral_key);
      transcript_append(host.h, "host-nonce", r.nonce);
      // Signed last, once the transcript holds everything the signature has to cover.
      r.signature = host.identity.sign(host_auth_prefix, host.h.value());
    } else {
      r = host.respond(hb, hs.init_message());
      if (c.response) c.response(r);
    }
    auto response = read_handshake_response(r.json());
    // The spoiled answer must still be readable, so that the refusal comes from verification and
    // not from the reader.
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().to_string();
    auto verified = verify_host_handshake(std::move(hs), *response);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().kind, c.want) << c.name;
    // A failed verification must wipe the secrets just as a successful one does.
    EXPECT_TRUE(hs.secrets_wiped()) << c.name;
  }
  // The driver's context over the error.
  EXPECT_EQ(Error(CryptoError::of(Kind::InvalidSignature)).context("el hs_resp no valida: firma o binding").to_string(),
            "el hs_resp no valida: firma o binding: firma inválida");
  EXPECT_EQ(CryptoError::version_mismatch(1, 2).to_string(), "versión de handshake incompatible: local 1, remota 2");
}

// The reader only checks that the key is well encoded and 32 bytes long, so this one gets through;
// verification has to refuse it, with the same error as for any bad signature.
TEST(Handshake, SmallOrderHostKeyReadsButFailsVerification) {
  const Identity viewer = Identity::generate();
  TestHost host;
  ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
  auto r = host.respond(binding(), hs.init_message());
  r.static_key = {};
  r.static_key[0] = 1;  // the neutral point
  auto response = read_handshake_response(r.json());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(verify_host_handshake(std::move(hs), *response).error().kind, Kind::InvalidSignature);
}

TEST(Handshake, ViewerSignatureAndConfirmationCheckedByHost) {
  const Identity viewer = Identity::generate();
  TestHost host;
  ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
  auto response = read_handshake_response(host.respond(binding(), hs.init_message()).json());
  auto verified = verify_host_handshake(std::move(hs), *response);
  ASSERT_TRUE(verified.has_value());
  Signature bad_sig = verified->second.viewer_signature;
  bad_sig[10] ^= 1;
  // Each call works on a copy of the host, so both start from the same point after the response.
  // One thing is wrong at a time: first the signature with a good confirmation, then the reverse,
  // so neither check can cover for the other.
  EXPECT_FALSE(TestHost(host).finish(bad_sig, bytes32(verified->second.viewer_confirmation)).has_value());
  Bytes32 bad_conf = bytes32(verified->second.viewer_confirmation);
  bad_conf[0] ^= 1;
  EXPECT_FALSE(TestHost(host).finish(verified->second.viewer_signature, bad_conf).has_value());
}

TEST(Handshake, AckConfirmationAndVersion) {
  const Identity viewer = Identity::generate();
  for (int variant = 0; variant < 2; ++variant) {
    TestHost host;
    ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
    auto response = read_handshake_response(host.respond(binding(), hs.init_message()).json());
    auto verified = verify_host_handshake(std::move(hs), *response);
    ASSERT_TRUE(verified.has_value());
    auto ack = host.finish(verified->second.viewer_signature, bytes32(verified->second.viewer_confirmation));
    ASSERT_TRUE(ack.has_value());
    // The first pass has a wrong confirmation under the right version, the second a right
    // confirmation under version 2, so each refusal has a single cause.
    if (variant == 0) ack->host_confirmation[31] ^= 1;
    else ack->v = 2;
    // A reference to the session inside the result, which makes it possible to look at its keys
    // after it was moved from.
    PendingSession& pending = verified->first;
    auto established = confirm_host_ack(std::move(pending), *ack);
    ASSERT_FALSE(established.has_value());
    EXPECT_EQ(established.error(), variant == 0 ? CryptoError::of(Kind::KeyConfirmationFailed)
                                                : CryptoError::version_mismatch(1, 2));
    // A refused ack must not leave usable keys with the caller, neither the root key nor the two
    // confirmation keys.
    EXPECT_TRUE(pending.root_key.is_zero());
    EXPECT_TRUE(pending.confirm_viewer_key.is_zero());
    EXPECT_TRUE(pending.confirm_host_key.is_zero());
  }
}

TEST(HandshakeMessages, ResponseReaderForms) {
  const Identity viewer = Identity::generate();
  TestHost host;
  ViewerHandshake hs = ViewerHandshake::begin(viewer, binding());
  const auto r = host.respond(binding(), hs.init_message());
  const std::string k = b64_encode(r.static_key), e = b64_encode(r.ephemeral_key), n = b64_encode(r.nonce),
                    s = b64_encode(r.signature);
  // The same message as a plain array, with values in declared order and no names. The second one
  // lacks the signature.
  const std::string array5 = "[1,\"" + k + "\",\"" + e + "\",\"" + n + "\",\"" + s + "\"]";
  const std::string array4 = "[1,\"" + k + "\",\"" + e + "\",\"" + n + "\"]";
  // The named fields without v, so that cases can place, repeat or omit the version. Others cut
  // this text at a field name and splice in a bad value, leaving the rest valid.
  const std::string fields = "\"host_static_key\":\"" + k + "\",\"host_ephemeral_key\":\"" + e + "\",\"host_nonce\":\"" +
                             n + "\",\"host_signature\":\"" + s + "\"";

  struct Case {
    std::string text;
    std::string error;  // empty: accepted; otherwise the start of the reader's text
  };
  // An object may have its keys in any order and carry unknown ones, but not repeat v. With
  // several fields absent the first declared one is named. 70000 exceeds the u16 limit of 65535,
  // and 1.0 is refused as a type although its value is whole. Cutting the key text to 43
  // characters or the nonce text to 22 removes only the padding, which is required.
  const Case cases[] = {
      {r.json(), ""},
      {" \r\n" + r.json() + "\t\n", ""},
      {array5, ""},
      {"{\"extra\":[1,{\"a\":null}]," + fields + ",\"v\":1}", ""},
      {array4, "invalid length 4, expected struct HandshakeResponse with 5 elements"},
      {"{\"v\":1,\"v\":1," + fields + "}", "duplicate field `v`"},
      {"{" + fields + "}", "missing field `v`"},
      {"{\"v\":1,\"host_signature\":\"" + s + "\"}", "missing field `host_static_key`"},
      {r.json() + "x", "trailing characters"},
      {"{\"v\":70000," + fields + "}", "invalid value: integer `70000`, expected u16"},
      {"{\"v\":-1," + fields + "}", "invalid value"},
      {"{\"v\":1.0," + fields + "}", "invalid type"},
      {"{\"v\":1,\"host_static_key\":\"" + k.substr(0, 43) + "\"" + fields.substr(fields.find(",\"host_eph")) + "}",
       "codificación inválida en clave pública"},
      {"{\"v\":1,\"host_static_key\":\"" + b64_encode(std::vector<std::uint8_t>(31, 1)) + "\"" +
           fields.substr(fields.find(",\"host_eph")) + "}",
       "largo inválido para clave pública: se esperaban 32 bytes, llegaron 31"},
      {"{\"v\":1," + fields.substr(0, fields.find("\"host_nonce\"")) + "\"host_nonce\":\"" +
           b64_encode(std::vector<std::uint8_t>(15, 1)) + "\"" + fields.substr(fields.find(",\"host_signature")) + "}",
       "se esperaban 16 bytes, llegaron 15"},
      {"{\"v\":1," + fields.substr(0, fields.find("\"host_nonce\"")) + "\"host_nonce\":\"" + n.substr(0, 22) + "\"" +
           fields.substr(fields.find(",\"host_signature")) + "}",
       "base64 inválido"},
      {"{\"v\":1," + fields.substr(0, fields.find("\"host_nonce\"")) + "\"host_nonce\":5" +
           fields.substr(fields.find(",\"host_signature")) + "}",
       "invalid type"},
      {"nope", ""},
  };
  for (const auto& c : cases) {
    auto got = read_handshake_response(c.text);
    // Text that is not JSON must be refused, but its message is not fixed here. It needs its own
    // branch because an empty error in the table otherwise means accepted.
    if (c.text == "nope") {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Only the beginning is compared, so the reader may add details such as a position.
      EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
      EXPECT_TRUE(handshake_response_context(got.error()).to_string().starts_with("el hs_resp no se pudo leer: " + c.error));
    }
  }
}

TEST(HandshakeMessages, AckReader) {
  const std::string c = b64_encode(std::vector<std::uint8_t>(32, 9));
  EXPECT_TRUE(read_handshake_ack("{\"host_confirmation\":\"" + c + "\",\"v\":1}").has_value());
  // Like the response, the ack can be read as an array or as an object with its keys in any order.
  EXPECT_TRUE(read_handshake_ack("[1,\"" + c + "\"]").has_value());
  auto missing = read_handshake_ack("{\"v\":1}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(handshake_ack_context(missing.error()).to_string().starts_with(
      "el hs_ack no se pudo leer: missing field `host_confirmation`"));
  // The confirmation must have exactly 32 bytes; one of 31 is refused while reading, before it
  // could be compared with anything.
  auto short_conf = read_handshake_ack("{\"v\":1,\"host_confirmation\":\"" + b64_encode(std::vector<std::uint8_t>(31, 9)) + "\"}");
  ASSERT_FALSE(short_conf.has_value());
  EXPECT_TRUE(short_conf.error().to_string().starts_with("se esperaban 32 bytes, llegaron 31"));
}

}  // namespace
}  // namespace vostel::crypto
