#pragma once
// The primitives under the protocol, exposed for the key schedule, the proof and tests.

#include <cstdint>
#include <span>

#include "vostel/crypto/errors.hpp"
#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

// HKDF over HMAC-SHA-256 (RFC 5869).
Key32 hkdf_extract(ByteView salt, ByteView ikm);
// out.size() must not exceed 255 * 32.
void hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// RFC 8032 point decoding: y below p, x recoverable, no "negative zero".
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoding);
// The point's order divides 8. Only meaningful for an encoding that decodes.
bool ed25519_is_small_order(std::span<const std::uint8_t, 32> encoding);
// Strict RFC 8032 verification: S below L, R decodes, neither R nor A of small order,
// and the encoding of [S]B - [k]A equal to R byte for byte.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key, ByteView message,
                           std::span<const std::uint8_t, 64> signature);

// X25519 (RFC 7748); the scalar is clamped here.
Key32 x25519(const Key32& scalar, std::span<const std::uint8_t, 32> u);
std::array<std::uint8_t, 32> x25519_base(const Key32& scalar);

// ChaCha20-Poly1305 (RFC 8439), in place: body is encrypted (or decrypted) where it lies.
void aead_seal_in_place(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                        std::span<std::uint8_t> body, std::span<std::uint8_t, 16> tag);
// False when the tag does not verify; out must be as long as the ciphertext.
bool aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView ciphertext,
               std::span<const std::uint8_t, 16> tag, std::span<std::uint8_t> out);

struct Argon2Input {
  ByteView password;
  ByteView salt;
  ByteView secret;
  ByteView associated;
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
};
// Argon2id version 0x13 (RFC 9106) with a 32-byte tag; KdfFailure on any failure.
CryptoResult<Key32> argon2id(const Argon2Input& in);

}  // namespace vostel::crypto
