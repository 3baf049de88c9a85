/*
 * Checks HKDF, X25519, ChaCha20-Poly1305, Argon2id and strict Ed25519 verification against RFC
 * vectors and hand-made signatures. The first four compare fixed inputs with published outputs.
 * The Ed25519 part needs more than a signing call: signer() exposes the secret scalar and
 * challenge() recomputes the hash, so that the tests can build signatures which satisfy the
 * verification equation and still must be refused. libsodium serves there as a second opinion on
 * points, scalars and whole signatures.
 */
#include "vostel/crypto/primitives.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "hex.hpp"
#include "vostel/crypto/identity.hpp"

namespace vostel::crypto {
namespace {

using test::bytes_of;
using test::hex;
using test::unhex;

// copy_n reads N bytes whatever the text holds, so h needs at least 2 * N hex digits; anything
// beyond them is ignored.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

// The temporary array lives until the end of the full expression, so the span is valid while the
// constructor reads it.
Key32 key_of(std::string_view h) { return Key32(std::span<const std::uint8_t, 32>(arr<32>(h))); }

TEST(Hkdf, Rfc5869Cases1And3) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes first and the input key second; both are byte strings, so the compiler would
    // not notice a swap, but these vectors do.
    const Key32 prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex(prk.view()), c.prk);
    // The size of the buffer sets the output length. 42 bytes need two HMAC-SHA-256 blocks, 32 +
    // 10, so the chaining and the cut of the last block are both covered.
    std::vector<std::uint8_t> okm(42);
    hkdf_expand(prk.view(), c.info, okm);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

TEST(X25519, Rfc7748Vectors) {
  // This scalar is not clamped: X25519 must treat its first byte 0xa5 as 0xa0 and its last byte
  // 0xc4 as 0x44, or the result differs.
  EXPECT_EQ(hex(x25519(key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       arr<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                    .view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const Key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = x25519_base(alice);
  const auto bob_pub = x25519_base(bob);
  EXPECT_EQ(hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(hex(x25519(alice, bob_pub).view()), shared);
  EXPECT_EQ(hex(x25519(bob, alice_pub).view()), shared);
  // A low-order peer key gives the all-zero result.
  EXPECT_TRUE(x25519(alice, std::array<std::uint8_t, 32>{}).is_zero());
}

TEST(Aead, Rfc8439Section282) {
  const Key32 key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = arr<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto body = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  // Sealing overwrites body with the ciphertext, so the plaintext is kept aside for the comparison
  // after opening.
  const auto plain = body;
  std::array<std::uint8_t, 16> tag{};
  aead_seal_in_place(key, nonce, aad, body, tag);
  EXPECT_EQ(hex(body),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // The tag travels separately, so ciphertext and plaintext have the same length.
  std::vector<std::uint8_t> out(body.size());
  ASSERT_TRUE(aead_open(key, nonce, aad, body, tag, out));
  EXPECT_EQ(out, plain);
  // One flipped bit, 0x1a to 0x1b, must make the opening fail although key, nonce, data and
  // ciphertext are unchanged.
  tag[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, body, tag, out));
}

TEST(Argon2id, Rfc9106Vector) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // The numbers are memory in KiB, passes and lanes. 32 KiB is exactly the minimum of 8 KiB for
  // each of 4 lanes, which is why 31 below is refused.
  auto tag = argon2id(Argon2Input{password, salt, secret, ad, 32, 3, 4});
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // Fewer than 8 KiB per lane is the function's own refusal.
  EXPECT_EQ(argon2id(Argon2Input{password, salt, {}, {}, 31, 3, 4}).error().kind, CryptoError::Kind::KdfFailure);
}

// ---- Strict Ed25519 verification ----

struct Signer {
  Identity id;
  Key32 scalar;  // clamped secret scalar a, reduced mod L
};

// Derives the scalar from the seed as RFC 8032 does: hash with SHA-512, take the first 32 bytes
// and clamp them. The seed is fixed, so every run builds the same signatures.
Signer signer() {
  auto id = *Identity::from_seed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), id.seed().data(), 32);
  // Clamping clears the low three bits, which makes the scalar a multiple of 8, clears bit 255 and
  // sets bit 254.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction reads 64 bytes, so the scalar is widened with zeros; the second half of h is not
  // part of it. A clamped scalar is above L, but reducing it leaves a·B the same because B has
  // order L.
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(h.begin(), 32, wide.begin());
  Key32 a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  return {std::move(id), std::move(a)};
}

// k = SHA-512(R ‖ A ‖ M) mod L
std::array<std::uint8_t, 32> challenge(ByteView r, ByteView a, ByteView m) {
  // The order R, A, M is fixed by the signature scheme, and R and A go in as the bytes given, not
  // as decoded points. Another spelling of the same point therefore gives another k.
  std::vector<std::uint8_t> in(r.begin(), r.end());
  in.insert(in.end(), a.begin(), a.end());
  in.insert(in.end(), m.begin(), m.end());
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), in.data(), in.size());
  std::array<std::uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// 8·P == neutral, computed with libsodium's point addition (which refuses nothing of small order).
bool eight_times_is_neutral(const std::array<std::uint8_t, 32>& p) {
  std::array<std::uint8_t, 32> q = p;
  // Three doublings give 2P, 4P and 8P. The curve's cofactor is 8, so exactly the points of small
  // order end at the neutral point.
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(q.data(), q.data(), q.data()) != 0) return false;
  }
  return q == arr<32>("0100000000000000000000000000000000000000000000000000000000000000");
}

TEST(Ed25519Strict, SmallOrderEncodings) {
  // The small-order points form a group of eight: one of order 1, one of order 2, two of order 4
  // and four of order 8. Pairs that differ only in the top bit of the last byte share y and have
  // opposite x.
  const char* small[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  for (const char* s : small) {
    const auto p = arr<32>(s);
    EXPECT_TRUE(ed25519_point_decodes(p)) << s;
    EXPECT_TRUE(ed25519_is_small_order(p)) << s;
    EXPECT_TRUE(eight_times_is_neutral(p)) << s;
  }
  const Signer sg = signer();
  // An ordinary public key must fail both tests, or a check that accepts everything would pass
  // above.
  EXPECT_FALSE(ed25519_is_small_order(sg.id.public_key()));
  EXPECT_FALSE(eight_times_is_neutral(sg.id.public_key()));
}

TEST(Ed25519Strict, RefusesWhatRfc8032StrictRefuses) {
  const Signer sg = signer();
  const auto pk = sg.id.public_key();
  const auto msg = bytes_of("vostel strict verification");
  const Signature good = sg.id.sign(ByteView{}, msg);
  const auto neutral = arr<32>("0100000000000000000000000000000000000000000000000000000000000000");

  // S + L: the same signature with a non-canonical S.
  Signature s_plus_l = good;
  {
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // R fills bytes 0 to 31 of a signature and S bytes 32 to 63, both little-endian, so the
    // addition runs upwards with a carry: 0xff + 0xed = 0x1ec stores 0xec and carries 1. S is
    // below L, so the sum fits in 32 bytes. [S + L]B equals [S]B.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = s_plus_l[32 + i] + L[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }

  // R = neutral with S = k·a satisfies [S]B - [k]A = R: only the small-order rule refuses it.
  Signature r_neutral{};
  {
    std::copy(neutral.begin(), neutral.end(), r_neutral.begin());
    const auto k = challenge(neutral, pk, msg);
    crypto_core_ed25519_scalar_mul(r_neutral.data() + 32, k.data(), sg.scalar.data());
    // The equation itself holds: [S]B == [k]A.
    std::array<std::uint8_t, 32> sb, ka;
    // The noclamp calls are required: clamping would change S and k, and the two sides would no
    // longer match. Asserting equality first shows that a refusal later does not come from wrong
    // arithmetic.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), r_neutral.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), pk.data()), 0);
    ASSERT_EQ(sb, ka);
  }
  // The same with R written non-canonically (y = p + 1): the encodings differ.
  Signature r_noncanonical = r_neutral;
  {
    const auto enc = arr<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::copy(enc.begin(), enc.end(), r_noncanonical.begin());
    // k is computed again because the verifier hashes R as written, so S from the case above would
    // not fit these bytes.
    const auto k = challenge(enc, pk, msg);
    crypto_core_ed25519_scalar_mul(r_noncanonical.data() + 32, k.data(), sg.scalar.data());
  }
  // A = neutral: R = [S]B satisfies the equation for any message.
  Signature a_neutral{};
  {
    std::array<std::uint8_t, 32> s{};
    // With A neutral, [k]A vanishes whatever k is, so any S works with R = [S]B; 7 is simply small
    // and not zero.
    s[0] = 7;
    crypto_scalarmult_ed25519_base_noclamp(a_neutral.data(), s.data());
    std::copy(s.begin(), s.end(), a_neutral.begin() + 32);
  }
  // R that is no point at all.
  Signature r_not_point = good;
  // This sets y = 2, which has no x on the curve, and leaves S as it was.
  r_not_point[0] = 2;
  std::fill(r_not_point.begin() + 1, r_not_point.begin() + 32, 0);

  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    Signature sig;
    bool strict;
  };
  const Case cases[] = {
      {"valid", pk, good, true},
      {"S + L", pk, s_plus_l, false},
      {"small-order R", pk, r_neutral, false},
      {"non-canonical R", pk, r_noncanonical, false},
      {"small-order A", neutral, a_neutral, false},
      {"R not a point", pk, r_not_point, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_verify_strict(c.key, msg, c.sig), c.strict) << c.name;
    // libsodium 1.0.18 alone agrees on each of these; the explicit checks keep that true
    // whatever build of it is linked.
    EXPECT_EQ(crypto_sign_verify_detached(c.sig.data(), msg.data(), msg.size(), c.key.data()) == 0, c.strict)
        << c.name;
  }
  // The signature is bound to the message: one changed bit must invalidate it.
  auto other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify_strict(pk, other, good));
}

}  // namespace
}  // namespace vostel::crypto
