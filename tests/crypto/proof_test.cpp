/*
 * Checks the credential proof: which challenges are refused, that the proof depends on each of its
 * inputs, and that its bytes match a separate calculation. The proof is Argon2id over the
 * credential and salt, whose tag keys an HMAC over a label, the binding, the nonce and the kind.
 * challenge() and binding() supply fixed inputs that each test alters. The last test covers how
 * the binding itself is derived from a root key.
 */
#include "vostel/crypto/proof.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "hex.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {
namespace {

using test::bytes_of;
using test::hex;
using Kind = CryptoError::Kind;

// The default costs are 16 KiB, one pass and two lanes, the least memory two lanes allow, which
// keeps the tests quick. Salt and nonce get different bytes, so mixing them up changes the proof.
AuthChallenge challenge(KdfParams params = {16, 1, 2}) {
  AuthChallenge c;
  c.method = "argon2id-hmac-v1";
  c.kind = CredentialKind::SessionPassword;
  for (std::uint8_t i = 0; i < 16; ++i) {
    c.salt[i] = static_cast<std::uint8_t>(0xa0 + i);
    c.nonce[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  c.params = params;
  return c;
}

Key32 binding(std::uint8_t fill = 0x33) {
  Key32 b;
  std::fill_n(b.data(), 32, fill);
  return b;
}

TEST(CredentialProof, MethodCheckedBeforeParameters) {
  for (const char* method : {"argon2id-hmac-v1 ", "Argon2id-hmac-v1", "", "argon2id-hmac-v2"}) {
    // All-zero costs would fail as a KdfFailure. Getting the credential error instead shows that
    // the method is compared first, and exactly: a trailing space or a capital letter is enough to
    // refuse it.
    AuthChallenge c = challenge({0, 0, 0});
    c.method = method;
    auto r = credential_proof(bytes_of("pw"), c, binding());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "credencial inválida") << method;
  }
}

TEST(CredentialProof, ParameterLimits) {
  struct Case {
    KdfParams params;
    bool ok;
  };
  // Costs are memory in KiB, passes and lanes. Memory must reach 8 KiB per lane, so 7 fails for
  // one lane and 15 for two. The rows with 9 and 64 lanes have enough memory for them, so only the
  // lane limit can refuse them.
  const Case cases[] = {
      {{16, 1, 2}, true},
      {{8, 1, 1}, true},
      {{64, 1, 0}, false},
      {{64, 1, 1u << 24}, false},
      {{64, 0, 1}, false},
      {{7, 1, 1}, false},
      {{15, 1, 2}, false},
      // The bounds of this program: 256 MiB, 8 passes, 8 lanes; each at its ceiling, then above.
      {{256u << 10, 1, 1}, true},
      {{(256u << 10) + 1, 1, 1}, false},
      {{1u << 20, 1, 1}, false},
      {{0xffffffffu, 0xffffffffu, 1}, false},
      {{64, 8, 1}, true},
      {{64, 9, 1}, false},
      {{64, 16, 1}, false},
      {{8 * 8, 1, 8}, true},
      {{8 * 9, 1, 9}, false},
      {{8 * 64, 1, 64}, false},
  };
  for (const auto& c : cases) {
    auto r = credential_proof(bytes_of("pw"), challenge(c.params), binding());
    EXPECT_EQ(r.has_value(), c.ok) << c.params.m_cost << "/" << c.params.t_cost << "/" << c.params.p_cost;
    if (!r) {
      EXPECT_EQ(r.error(), CryptoError::of(Kind::KdfFailure));
    }
  }
}

TEST(CredentialProof, DeterministicAndBoundToEveryInput) {
  const AuthChallenge base = challenge();
  const auto proof = *credential_proof(bytes_of("clave"), base, binding());
  EXPECT_EQ(*credential_proof(bytes_of("clave"), base, binding()), proof);
  EXPECT_TRUE(credential_proof(Bytes{}, base, binding()).has_value());

  // Each variant changes a single input, so a proof equal to the first would show that this input
  // is left out of the calculation.
  AuthChallenge kind = base;
  kind.kind = CredentialKind::OneTimeCode;
  AuthChallenge nonce = base;
  nonce.nonce[7] ^= 1;
  AuthChallenge salt = base;
  salt.salt[0] ^= 1;
  const Proof others[] = {
      *credential_proof(bytes_of("clave"), kind, binding()),
      *credential_proof(bytes_of("clave"), nonce, binding()),
      *credential_proof(bytes_of("clave"), salt, binding()),
      *credential_proof(bytes_of("clave"), base, binding(0x34)),
      *credential_proof(bytes_of("Clave"), base, binding()),
  };
  for (const auto& o : others) EXPECT_NE(o, proof);
}

// The proof recomputed with libargon2's own high-level call and libsodium's HMAC.
TEST(CredentialProof, RecomputedIndependently) {
  AuthChallenge c = challenge({64, 3, 4});
  c.kind = CredentialKind::Unattended;
  const Bytes credential = bytes_of("contraseña de acceso");
  const Key32 b = binding(0x5a);
  std::array<std::uint8_t, 32> tag;
  // libargon2 takes passes before memory, the reverse of KdfParams: {64, 3, 4} becomes 3, 64, 4.
  ASSERT_EQ(argon2id_hash_raw(3, 64, 4, credential.data(), credential.size(), c.salt.data(), 16, tag.data(), 32),
            ARGON2_OK);
  Bytes msg = bytes_of("vostel/v1 auth-proof");
  msg.reserve(msg.size() + 32 + c.nonce.size() + 1);
  msg.insert(msg.end(), b.data(), b.data() + 32);
  msg.insert(msg.end(), c.nonce.begin(), c.nonce.end());
  // 2 is the byte for the Unattended kind. The total is 20 label bytes + 32 + 16 + 1 = 69.
  msg.push_back(2);
  ASSERT_EQ(msg.size(), 69u);
  std::array<std::uint8_t, 32> want;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, tag.data(), 32);
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  crypto_auth_hmacsha256_final(&st, want.data());
  EXPECT_EQ(hex(*credential_proof(credential, c, b)), hex(want));

  // A memory size that is no multiple of 4·p is rounded down inside, as libargon2 does it.
  c.params = {70, 1, 4};
  ASSERT_EQ(argon2id_hash_raw(1, 70, 4, credential.data(), credential.size(), c.salt.data(), 16, tag.data(), 32),
            ARGON2_OK);
  // The message holds no costs and is reused as it is; only the HMAC key changes, and the state
  // must be initialised again after final.
  crypto_auth_hmacsha256_init(&st, tag.data(), 32);
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  crypto_auth_hmacsha256_final(&st, want.data());
  EXPECT_EQ(hex(*credential_proof(credential, c, b)), hex(want));
}

TEST(CredentialProof, AuthBindingFromRootKey) {
  Key32 root;
  std::fill_n(root.data(), 32, 0x42);
  // The public key is random on each run while the expected value comes from the root and label
  // alone, so the binding must not depend on that key.
  SessionKeys keys(root, Identity::generate().public_key_value(), 0, true);
  Key32 want;
  const Bytes info = bytes_of("vostel/v1 auth-binding");
  ASSERT_EQ(info.size(), 22u);
  // The root key goes straight into the expand step, with no extract before it, and the 32-byte
  // span sets the output length.
  hkdf_expand(root.view(), info, want.span());
  EXPECT_EQ(hex(auth_binding(keys).view()), hex(want.view()));
}

}  // namespace
}  // namespace vostel::crypto
