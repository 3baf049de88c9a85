#pragma once
// The running SHA-256 handshake transcript and the session binding folded into it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/crypto/identity.hpp"
#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

class HandshakeTranscript {
public:
  // SHA-256("vostel-handshake-v1").
  static HandshakeTranscript start();

  const std::array<std::uint8_t, 32>& value() const { return value_; }

private:
  friend void transcript_append(HandshakeTranscript&, std::string_view, ByteView);
  std::array<std::uint8_t, 32> value_{};
};

// h = SHA-256(h ‖ len8(label) ‖ label ‖ be32(len(data)) ‖ data). Labels are at most 16 bytes.
void transcript_append(HandshakeTranscript& transcript, std::string_view label, ByteView data);
void transcript_append(HandshakeTranscript& transcript, std::string_view label, std::string_view data);

struct SessionBinding {
  std::string session_id;
  std::string viewer_dtls;
  std::string host_dtls;
  std::vector<std::string> capabilities;
  std::uint16_t protocol_version = 1;
  DeviceId viewer_device_id;
  DeviceId host_device_id;
};

// Appends protocol version, session id, both device ids, both DTLS fingerprints and the
// capabilities, in that order.
void session_binding_transcript(const SessionBinding& binding, HandshakeTranscript& transcript);

// "SHA-256 ab:cd" -> "sha-256 AB:CD": algorithm lower case, value upper case, one blank between.
std::string normalize_dtls_fingerprint(std::string_view text);
// Sorted byte-wise, duplicates removed, joined with ",".
std::string canonical_capabilities(const std::vector<std::string>& capabilities);

}  // namespace vostel::crypto
