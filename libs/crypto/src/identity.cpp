/*
 * Builds and checks Ed25519 keys, signs with them, and converts fingerprints and device numbers to
 * and from text. Public keys from text or bytes end in PublicKey::from_bytes, which admits only 32
 * bytes that decode to a curve point. An Identity starts from a 32-byte seed, given or random, and
 * keeps its signing key in libsodium's guarded memory, for which ensure_sodium() must have run.
 */
#include "vostel/crypto/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <new>

#include "sodium_init.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {

// Decoding is the only test of the point: small-order keys pass here and are turned away by
// ed25519_verify_strict.
CryptoResult<PublicKey> PublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != 32) return crypto_fail(CryptoError::invalid_length("clave pública", 32, bytes.size()));
  PublicKeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  if (!ed25519_point_decodes(b)) return crypto_fail(CryptoError::Kind::InvalidPublicKey);
  return PublicKey(b);
}

CryptoResult<Identity> Identity::from_seed(ByteView seed) {
  if (seed.size() != 32) return crypto_fail(CryptoError::invalid_length("clave privada", 32, seed.size()));
  detail::ensure_sodium();
  auto* key = static_cast<std::uint8_t*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!key) throw std::bad_alloc();
  Identity id;
  // Ownership passes to key_ before the key is written. Copies of key_ share this one buffer, and
  // the last to go frees it.
  id.key_ = std::shared_ptr<std::uint8_t>(key, [](std::uint8_t* p) { sodium_free(p); });  // sodium_free wipes
  crypto_sign_seed_keypair(id.public_key_.data(), key, seed.data());
  return id;
}

Identity Identity::generate() {
  detail::ensure_sodium();
  Secret<32> seed;
  randombytes_buf(seed.data(), seed.size());  // aborts the process if the source is unusable
  // from_seed fails only on a wrong length, and this seed is 32 bytes, so the result is
  // dereferenced unchecked.
  return *from_seed(seed.view());
}

// libsodium signs one contiguous message, so the parts are joined first. No length separates them;
// a verifier must build the same concatenation.
Signature Identity::sign(ByteView prefix, ByteView data) const {
  detail::ensure_sodium();
  Bytes message;
  message.reserve(prefix.size() + data.size());
  message.insert(message.end(), prefix.begin(), prefix.end());
  message.insert(message.end(), data.begin(), data.end());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, detail::ptr(message), message.size(), key_.get());
  return sig;
}

Signature Identity::sign(std::string_view prefix, ByteView data) const {
  return sign(ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()), data);
}

PublicKey Identity::public_key_value() const { return *PublicKey::from_bytes(public_key_); }

CryptoResult<PublicKey> decode_public_key(std::string_view text) {
  auto bytes = b64_decode(text);
  if (!bytes) return crypto_fail(CryptoError::invalid_encoding("clave pública"));
  return PublicKey::from_bytes(*bytes);
}

// Hashes a fixed label before the key, so the digest differs from a plain SHA-256 of the key, and
// keeps the first 16 of its 32 bytes.
Fingerprint fingerprint(const PublicKeyBytes& public_key) {
  detail::ensure_sodium();
  static constexpr std::string_view label = "vostel/fingerprint/v1";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  crypto_hash_sha256_update(&st, public_key.data(), public_key.size());
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256_final(&st, digest.data());
  Fingerprint fp;
  std::copy_n(digest.begin(), 16, fp.bytes.begin());
  return fp;
}

void fingerprint_display(const Fingerprint& fp, std::string& sink) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < fp.bytes.size(); ++i) {
    if (i > 0) sink += ':';
    sink += hex[fp.bytes[i] >> 4];
    sink += hex[fp.bytes[i] & 0x0f];
  }
}

std::ostream& operator<<(std::ostream& out, const Fingerprint& fp) { return out << fingerprint_to_string(fp); }

std::string fingerprint_to_string(const Fingerprint& fp) {
  std::string s;
  // 16 bytes give 32 hex digits and 15 colons, 47 characters; bytes 3F and 0A print as 3F:0A.
  s.reserve(47);
  fingerprint_display(fp, s);
  return s;
}

// Skips separators anywhere and needs exactly nine digits: "123 456-789" passes, while a tenth
// digit fails as soon as it is met.
CryptoResult<DeviceId> parse_device_id(std::string_view text) {
  DeviceId id;
  std::size_t taken = 0;
  for (char c : text) {
    if (c == '\t' || c == ' ' || c == '-' || c == '.') continue;
    // Non-ASCII bytes (any other script's digits included) fall here too.
    if (c < '0' || c > '9' || taken == 9) return crypto_fail(CryptoError::Kind::InvalidDeviceId);
    id.digits[taken++] = static_cast<std::uint8_t>(c - '0');
  }
  if (taken != 9) return crypto_fail(CryptoError::Kind::InvalidDeviceId);
  return id;
}

std::string device_id_to_string(const DeviceId& id) {
  std::string s(9, '0');
  for (std::size_t i = 0; i < 9; ++i) s[i] = static_cast<char>('0' + id.digits[i]);
  return s;
}

}  // namespace vostel::crypto
