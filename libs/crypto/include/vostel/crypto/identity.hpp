#pragma once
// The device identity (an Ed25519 key pair from a 32-byte seed), other parties' public keys,
// fingerprints and device ids.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/errors.hpp"
#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Another party's Ed25519 key; only exists once its encoding is known to decode to a point.
class PublicKey {
public:
  // Length and point checks of decode_public_key, on raw bytes.
  static CryptoResult<PublicKey> from_bytes(ByteView bytes);

  const PublicKeyBytes& bytes() const { return bytes_; }
  std::string to_b64() const { return b64_encode(bytes_); }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
  explicit PublicKey(const PublicKeyBytes& b) : bytes_(b) {}
  PublicKeyBytes bytes_;
};

class Identity {
public:
  // The seed must be exactly 32 bytes; the caller keeps (and wipes) its own buffer.
  static CryptoResult<Identity> from_seed(ByteView seed);
  // Seed from the system random source.
  static Identity generate();

  // Pure Ed25519 over prefix ‖ data.
  Signature sign(ByteView prefix, ByteView data) const;
  Signature sign(std::string_view prefix, ByteView data) const;

  const PublicKeyBytes& public_key() const { return public_key_; }
  PublicKey public_key_value() const;
  std::string public_key_b64() const { return b64_encode(public_key_); }
  // For the identity store only.
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(key_.get(), 32); }

private:
  Identity() = default;
  // libsodium's secret key, seed ‖ public key, in memory of its own (sodium_malloc: guard pages,
  // locked out of swap, left out of core dumps), shared by the copies of this identity and wiped
  // when the last one goes.
  std::shared_ptr<std::uint8_t> key_;
  PublicKeyBytes public_key_{};
};

// base64 text -> 32 bytes -> point, failing in that order.
CryptoResult<PublicKey> decode_public_key(std::string_view text);

struct Fingerprint {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(const PublicKeyBytes& public_key);
inline Fingerprint fingerprint(const PublicKey& key) { return fingerprint(key.bytes()); }
// "AB:0A:..." (47 characters).
void fingerprint_display(const Fingerprint& fp, std::string& sink);
std::ostream& operator<<(std::ostream& out, const Fingerprint& fp);
std::string fingerprint_to_string(const Fingerprint& fp);

// Nine decimal digits, leading zeros kept.
struct DeviceId {
  std::array<std::uint8_t, 9> digits{};
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

// Skips tabs, blanks, '-' and '.' anywhere; anything else must be one of exactly nine digits.
CryptoResult<DeviceId> parse_device_id(std::string_view text);
std::string device_id_to_string(const DeviceId& id);

}  // namespace vostel::crypto
