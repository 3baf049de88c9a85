/*
 * Checks how an authentication challenge is read from JSON and how the proof that answers it is
 * written. A complete, valid challenge is the common starting point: one test reads it as it
 * stands, and the table of refusals spoils a fresh copy and compares the exact error text. The
 * readers for the credential kind and the KDF parameters are also called directly, to reach forms
 * and limits that the full challenge does not use.
 */
#include "vostel/crypto/auth.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::crypto {
namespace {

using json::Json;

// Sixteen bytes encode to 24 characters ending in "==", so cutting the text to 22 removes just the
// padding and leaves the digits intact.
const std::string salt16 = b64_encode(std::string(16, 's'));
const std::string nonce16 = b64_encode(std::string(16, 'n'));

// Returned by value, so a test can edit its own copy. The key "extra" is there to show that an
// undeclared key is skipped and not refused.
Json payload() {
  return Json{{"method", "argon2id-hmac-v1"},
              {"kind", "unattended"},
              {"salt", salt16},
              {"params", {{"m_cost", 65536}, {"t_cost", 3}, {"p_cost", 4}}},
              {"nonce", nonce16},
              {"token_challenge", nullptr},
              {"extra", {1, 2, 3}}};
}

TEST(AuthChallengeReader, ReadsAndIgnoresUndeclaredKeys) {
  auto c = read_auth_challenge(payload());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->method, "argon2id-hmac-v1");
  EXPECT_EQ(c->kind, CredentialKind::Unattended);
  EXPECT_EQ(c->salt, (std::array<std::uint8_t, 16>{'s', 's', 's', 's', 's', 's', 's', 's', 's', 's', 's', 's', 's',
                                                    's', 's', 's'}));
  EXPECT_EQ(c->params, (KdfParams{65536, 3, 4}));
  EXPECT_EQ(c->nonce[0], 'n');
}

TEST(AuthChallengeReader, Refusals) {
  struct Case {
    const char* name;
    // Edits the challenge in place. Assigning to the reference itself replaces the whole document,
    // which is how the last case turns it into null.
    std::function<void(Json&)> edit;
    std::string error;  // exact text
  };
  // In the URL alphabet case, bytes of 0xfb encode to a text starting "+/v7", so putting '-' over
  // the '+' changes the alphabet and nothing else. 4294967296 is one above the largest u32. Where
  // two fields are bad, the expected text names kind, which fixes the order in which the reader
  // reports problems.
  const Case cases[] = {
      {"salt unpadded", [](Json& j) { j["salt"] = salt16.substr(0, 22); }, "base64 inválido"},
      {"nonce with line break", [](Json& j) { j["nonce"] = nonce16.substr(0, 10) + "\n" + nonce16.substr(10); }, "base64 inválido"},
      {"nonce url alphabet", [](Json& j) { auto s = b64_encode(std::string(16, '\xfb')); s[0] = '-'; j["nonce"] = s; }, "base64 inválido"},
      {"salt 32 bytes", [](Json& j) { j["salt"] = b64_encode(std::string(32, 's')); }, "se esperaban 16 bytes, llegaron 32"},
      {"salt 12 bytes", [](Json& j) { j["salt"] = b64_encode(std::string(12, 's')); }, "se esperaban 16 bytes, llegaron 12"},
      {"salt number", [](Json& j) { j["salt"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"kind capitalised", [](Json& j) { j["kind"] = "Unattended"; },
       "unknown variant `Unattended`, expected one of `session_password`, `unattended`, `one_time_code`"},
      {"kind object true", [](Json& j) { j["kind"] = Json{{"unattended", true}}; }, "invalid type: boolean `true`, expected unit variant"},
      {"kind empty object", [](Json& j) { j["kind"] = Json::object(); }, "invalid value: map, expected map with a single key"},
      {"kind number", [](Json& j) { j["kind"] = 1; }, "invalid type: integer `1`, expected string or map"},
      {"m_cost too big", [](Json& j) { j["params"]["m_cost"] = 4294967296ull; }, "invalid value: integer `4294967296`, expected u32"},
      {"m_cost negative", [](Json& j) { j["params"]["m_cost"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {"m_cost fraction", [](Json& j) { j["params"]["m_cost"] = 1.5; }, "invalid type: floating point `1.5`, expected u32"},
      {"params missing p_cost", [](Json& j) { j["params"].erase("p_cost"); }, "missing field `p_cost`"},
      {"kind and nonce missing", [](Json& j) { j.erase("kind"); j.erase("nonce"); }, "missing field `kind`"},
      {"kind and salt wrong type", [](Json& j) { j["kind"] = 1; j["salt"] = 1; }, "invalid type: integer `1`, expected string or map"},
      {"params null", [](Json& j) { j["params"] = nullptr; }, "invalid type: null, expected struct KdfParams"},
      {"not an object", [](Json& j) { j = nullptr; }, "invalid type: null, expected struct AuthChallenge"},
  };
  for (const auto& c : cases) {
    // A new challenge for each case keeps one edit from leaking into the next.
    Json j = payload();
    c.edit(j);
    auto r = read_auth_challenge(j);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

// A kind may be a plain string or an object whose single key is the name and whose value is null;
// a second key makes the object ambiguous and it is refused.
TEST(AuthChallengeReader, KindForms) {
  EXPECT_EQ(*read_credential_kind(Json{{"unattended", nullptr}}), CredentialKind::Unattended);
  EXPECT_EQ(*read_credential_kind("one_time_code"), CredentialKind::OneTimeCode);
  EXPECT_EQ(*read_credential_kind("session_password"), CredentialKind::SessionPassword);
  EXPECT_FALSE(read_credential_kind(Json{{"unattended", nullptr}, {"one_time_code", nullptr}}).has_value());
  // The reader checks only that the numbers fit in a u32: the largest value and zero both pass, so
  // sensible cost limits are not its job.
  EXPECT_EQ(*read_kdf_params(Json{{"m_cost", 4294967295u}, {"t_cost", 0}, {"p_cost", 0}}), (KdfParams{4294967295u, 0, 0}));
  for (auto k : {CredentialKind::SessionPassword, CredentialKind::Unattended, CredentialKind::OneTimeCode})
    EXPECT_EQ(credential_kind_from_name(credential_kind_name(k)), k);
}

// The payload starts with the proof alone and the caller adds kind. Kind is written first although
// it was added last. The 32 proof bytes take 44 characters, the last one padding.
TEST(AuthProofPayload, TwoKeysOnceTheDriverAddsKind) {
  std::array<std::uint8_t, 32> proof{};
  proof[0] = 0xfe;
  Json p = auth_proof_payload(proof);
  EXPECT_EQ(p.size(), 1u);
  p["kind"] = "credential";
  const std::string text = json::write(p);
  EXPECT_EQ(text, "{\"kind\":\"credential\",\"proof\":\"" + b64_encode(proof) + "\"}");
  EXPECT_EQ(p["proof"].get<std::string>().size(), 44u);
  EXPECT_TRUE(p["proof"].get<std::string>().ends_with("A=") || p["proof"].get<std::string>().ends_with("="));
}

}  // namespace
}  // namespace vostel::crypto
