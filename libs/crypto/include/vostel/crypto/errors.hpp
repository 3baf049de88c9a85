#pragma once
// The one error type of identity, handshake, frame and proof operations.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vostel/runtime/error.hpp"

namespace vostel::crypto {

struct CryptoError {
  // The numbers are stable: they are what a stored variant means.
  enum class Kind : std::uint8_t {
    InvalidLength = 0,
    InvalidEncoding = 1,
    InvalidPublicKey = 2,
    InvalidSignature = 3,
    InvalidFingerprint = 4,
    InvalidDeviceId = 5,
    HandshakeVersionMismatch = 6,
    NonContributoryKeyExchange = 7,
    KeyConfirmationFailed = 8,
    ChannelAlreadyTaken = 9,
    MalformedFrame = 10,
    UnsupportedFrameVersion = 11,
    DecryptionFailed = 12,
    EncryptionFailed = 13,
    SequenceViolation = 14,
    NonceExhausted = 15,
    InvalidCredential = 16,
    WeakCredential = 17,
    CredentialExpired = 18,
    KdfFailure = 19,
    InvalidJson = 20,
  };

  Kind kind = Kind::InvalidJson;
  // InvalidLength / InvalidEncoding: which value; ChannelAlreadyTaken: the channel label;
  // WeakCredential: the policy text. Always a static text.
  std::string_view text;
  // InvalidLength and SequenceViolation: expected; HandshakeVersionMismatch: local;
  // UnsupportedFrameVersion: the version byte.
  std::uint64_t first = 0;
  // InvalidLength and SequenceViolation: actual; HandshakeVersionMismatch: remote.
  std::uint64_t second = 0;

  static CryptoError of(Kind k) { return CryptoError{k, {}, 0, 0}; }
  static CryptoError invalid_length(std::string_view what, std::uint64_t expected, std::uint64_t actual) {
    return CryptoError{Kind::InvalidLength, what, expected, actual};
  }
  static CryptoError invalid_encoding(std::string_view what) { return CryptoError{Kind::InvalidEncoding, what, 0, 0}; }
  static CryptoError version_mismatch(std::uint16_t local, std::uint16_t remote) {
    return CryptoError{Kind::HandshakeVersionMismatch, {}, local, remote};
  }
  static CryptoError channel_taken(std::string_view label) { return CryptoError{Kind::ChannelAlreadyTaken, label, 0, 0}; }
  static CryptoError unsupported_frame_version(std::uint8_t v) {
    return CryptoError{Kind::UnsupportedFrameVersion, {}, v, 0};
  }
  static CryptoError sequence_violation(std::uint64_t expected, std::uint64_t actual) {
    return CryptoError{Kind::SequenceViolation, {}, expected, actual};
  }
  static CryptoError weak_credential(std::string_view policy) { return CryptoError{Kind::WeakCredential, policy, 0, 0}; }

  int number() const { return static_cast<int>(kind); }
  // The Spanish sentence shown to users and logs.
  std::string to_string() const;
  // The variant's name, for debugging output only.
  std::string_view name() const;

  Error to_error() const { return Error(to_string()); }
  operator Error() const { return to_error(); }  // NOLINT: errors convert on the way up

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> crypto_fail(CryptoError e) { return std::unexpected(e); }
inline std::unexpected<CryptoError> crypto_fail(CryptoError::Kind k) { return std::unexpected(CryptoError::of(k)); }

}  // namespace vostel::crypto
