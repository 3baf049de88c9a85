#pragma once
// The four-message handshake with a device: messages, host verification, key schedule,
// key confirmation and the short authentication string.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vostel/crypto/errors.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/crypto/secret.hpp"
#include "vostel/crypto/transcript.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::crypto {

inline constexpr std::uint16_t handshake_version = 1;
inline constexpr std::string_view host_auth_prefix = "vostel/handshake/v1/host-auth";
inline constexpr std::string_view viewer_auth_prefix = "vostel/handshake/v1/viewer-auth";

using Nonce16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

struct HandshakeInit {
  std::uint16_t v = handshake_version;
  PublicKeyBytes viewer_static_key{};
  Bytes32 viewer_ephemeral_key{};
  Nonce16 viewer_nonce{};
};

struct HandshakeResponse {
  std::uint16_t v = 0;
  PublicKey host_static_key;
  Bytes32 host_ephemeral_key{};
  Nonce16 host_nonce{};
  Signature host_signature{};
};

struct HandshakeFinish {
  std::uint16_t v = handshake_version;
  Signature viewer_signature{};
  Key32 viewer_confirmation;
};

struct HandshakeAck {
  std::uint16_t v = 0;
  Bytes32 host_confirmation{};
};

struct PendingSession;

// The viewer's state between sending HandshakeInit and checking HandshakeResponse.
class ViewerHandshake {
public:
  // Draws the ephemeral secret and nonce, starts the transcript and folds in the binding and
  // the viewer's static key, ephemeral key and nonce.
  static ViewerHandshake begin(const Identity& identity, const SessionBinding& binding);
  // From given parts: the transcript must already hold the binding; the viewer rows are added here.
  static ViewerHandshake from_parts(const Identity& identity, const SessionBinding& binding, const Key32& ephemeral_secret,
                                    const Nonce16& nonce);

  const HandshakeInit& init_message() const { return init_; }
  const HandshakeTranscript& transcript() const { return transcript_; }
  bool secrets_wiped() const { return ephemeral_secret_.is_zero() && !identity_.has_value(); }

private:
  friend CryptoResult<std::pair<PendingSession, HandshakeFinish>> verify_host_handshake(ViewerHandshake&&,
                                                                                        const HandshakeResponse&);
  ViewerHandshake(const Identity& identity) : identity_(identity) {}
  void wipe();

  std::optional<Identity> identity_;  // reset (and so wiped) once consumed
  Key32 ephemeral_secret_;
  HandshakeInit init_;
  HandshakeTranscript transcript_;
};

struct PendingSession {
  PublicKey host_public_key;
  Key32 root_key;
  Key32 confirm_viewer_key;
  Key32 confirm_host_key;
  std::uint64_t sas = 0;
};

struct EstablishedSession {
  PublicKey host_public_key;
  Key32 root_key;
  Key32 confirm_viewer_key;
  Key32 confirm_host_key;
  std::uint64_t sas = 0;
  bool is_viewer = true;
};

void session_secrets_zeroize(PendingSession& session);
void session_secrets_zeroize(EstablishedSession& session);

// What both sides derive from the final transcript and the X25519 result.
struct HandshakeSecrets {
  Key32 root_key;
  Key32 confirm_viewer_key;
  Key32 confirm_host_key;
  std::uint64_t sas = 0;
};
HandshakeSecrets handshake_key_schedule(const HandshakeTranscript& final_transcript, const Key32& dh);

// Checks the device's response and signs the viewer's part. The handshake is consumed: its
// secrets are wiped whatever the outcome.
CryptoResult<std::pair<PendingSession, HandshakeFinish>> verify_host_handshake(ViewerHandshake&& handshake,
                                                                               const HandshakeResponse& response);
// Checks the device's key confirmation. The pending session is consumed: its keys are zero
// afterwards on either outcome.
CryptoResult<EstablishedSession> confirm_host_ack(PendingSession&& pending, const HandshakeAck& ack);

// The 8 SAS bytes as a big-endian number, reduced below 10^12.
std::uint64_t sas_from_bytes(std::span<const std::uint8_t, 8> bytes);
// 12 zero-padded digits in three groups of four: "0000 0000 0042".
std::string format_sas(std::uint64_t sas);

// Compact JSON, keys in protocol order.
std::string write_handshake_init(const HandshakeInit& init);
std::string write_handshake_finish(const HandshakeFinish& finish);

// Readers of the device's messages (an object with the named keys, or an array of the values).
Result<HandshakeResponse> read_handshake_response(std::string_view text);
Result<HandshakeAck> read_handshake_ack(std::string_view text);
// "el hs_resp no se pudo leer: <cause>" / "el hs_ack no se pudo leer: <cause>".
Error handshake_response_context(Error reading_error);
Error handshake_ack_context(Error reading_error);

}  // namespace vostel::crypto
