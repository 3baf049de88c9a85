/*
 * Runs the viewer's side of the handshake: begin or from_parts prepares the opening message,
 * verify_host_handshake checks the host's answer and derives the keys, and confirm_host_ack checks
 * the host's confirmation and yields the established session. A running transcript ties the steps
 * together: an appended item changes every later hash, so both sides must append the same items in
 * the same order. Each stage uses up the one before it, and its secrets are wiped or moved on.
 */
#include <sodium.h>

#include "sodium_init.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {

namespace {

ByteView view_of(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

ViewerHandshake ViewerHandshake::begin(const Identity& identity, const SessionBinding& binding) {
  detail::ensure_sodium();
  Key32 secret;
  randombytes_buf(secret.data(), secret.size());
  Nonce16 nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return from_parts(identity, binding, secret, nonce);
}

// Draws no randomness of its own, so equal arguments give an equal opening message. The session
// binding enters the transcript before the keys, so a different session id or capability list
// changes the signatures and keys that follow.
ViewerHandshake ViewerHandshake::from_parts(const Identity& identity, const SessionBinding& binding,
                                            const Key32& ephemeral_secret, const Nonce16& nonce) {
  ViewerHandshake hs(identity);
  hs.ephemeral_secret_ = ephemeral_secret;
  hs.init_.viewer_static_key = identity.public_key();
  hs.init_.viewer_ephemeral_key = x25519_base(hs.ephemeral_secret_);
  hs.init_.viewer_nonce = nonce;
  hs.transcript_ = HandshakeTranscript::start();
  session_binding_transcript(binding, hs.transcript_);
  transcript_append(hs.transcript_, "viewer-static", hs.init_.viewer_static_key);
  transcript_append(hs.transcript_, "viewer-ephemeral", hs.init_.viewer_ephemeral_key);
  transcript_append(hs.transcript_, "viewer-nonce", hs.init_.viewer_nonce);
  return hs;
}

// Afterwards the identity is gone and the ephemeral secret is zero, so the handshake cannot be
// used for another response.
void ViewerHandshake::wipe() {
  ephemeral_secret_.wipe();
  identity_.reset();
}

void session_secrets_zeroize(PendingSession& s) {
  s.root_key.wipe();
  s.confirm_viewer_key.wipe();
  s.confirm_host_key.wipe();
}

void session_secrets_zeroize(EstablishedSession& s) {
  s.root_key.wipe();
  s.confirm_viewer_key.wipe();
  s.confirm_host_key.wipe();
}

// The transcript hash is the HKDF salt and the X25519 result the input key, so a change to either
// changes every output. The distinct labels keep the outputs independent: a confirmation key,
// which is sent to the peer, reveals nothing of the root key.
HandshakeSecrets handshake_key_schedule(const HandshakeTranscript& final_transcript, const Key32& dh) {
  HandshakeSecrets out;
  const Key32 prk = hkdf_extract(final_transcript.value(), dh.view());
  hkdf_expand(prk.view(), view_of("vostel/v1 root"), out.root_key.span());
  hkdf_expand(prk.view(), view_of("vostel/v1 confirm viewer"), out.confirm_viewer_key.span());
  hkdf_expand(prk.view(), view_of("vostel/v1 confirm host"), out.confirm_host_key.span());
  Secret<8> sas;
  hkdf_expand(prk.view(), view_of("vostel/v1 sas"), sas.span());
  out.sas = sas_from_bytes(sas.span());
  return out;
}

CryptoResult<std::pair<PendingSession, HandshakeFinish>> verify_host_handshake(ViewerHandshake&& handshake,
                                                                               const HandshakeResponse& response) {
  // Whatever happens below, nothing of this attempt's secrets outlives the call.
  struct WipeOnExit {
    ViewerHandshake& hs;
    ~WipeOnExit() { hs.wipe(); }
  } guard{handshake};

  if (response.v != handshake_version) {
    return crypto_fail(CryptoError::version_mismatch(handshake_version, response.v));
  }
  HandshakeTranscript h = handshake.transcript_;
  transcript_append(h, "host-static", response.host_static_key.bytes());
  transcript_append(h, "host-ephemeral", response.host_ephemeral_key);
  transcript_append(h, "host-nonce", response.host_nonce);

  Bytes signed_message(host_auth_prefix.begin(), host_auth_prefix.end());
  signed_message.insert(signed_message.end(), h.value().begin(), h.value().end());
  // The host's signature covers the prefix and the hash up to the host's nonce. It is appended
  // only after this check, so the viewer's signature below covers it as well.
  if (!ed25519_verify_strict(response.host_static_key.bytes(), signed_message, response.host_signature)) {
    return crypto_fail(CryptoError::Kind::InvalidSignature);
  }
  transcript_append(h, "host-signature", response.host_signature);

  HandshakeFinish finish;
  finish.viewer_signature = handshake.identity_->sign(viewer_auth_prefix, h.value());
  transcript_append(h, "viewer-signature", finish.viewer_signature);

  const Key32 dh = x25519(handshake.ephemeral_secret_, response.host_ephemeral_key);
  // An all-zero result comes from a low-order host point and would not depend on the viewer's
  // secret. A default Key32 is zero-filled, which makes it the reference here.
  if (ct_equal(dh.view(), Key32().view())) return crypto_fail(CryptoError::Kind::NonContributoryKeyExchange);

  HandshakeSecrets secrets = handshake_key_schedule(h, dh);
  // Has to be copied before the next statement moves the key out and leaves zeros behind.
  finish.viewer_confirmation = secrets.confirm_viewer_key;
  PendingSession pending{response.host_static_key, std::move(secrets.root_key), std::move(secrets.confirm_viewer_key),
                         std::move(secrets.confirm_host_key), secrets.sas};
  return std::pair<PendingSession, HandshakeFinish>(std::move(pending), std::move(finish));
}

// pending is spent whichever way this ends: a failure wipes its three keys and success moves them
// out. The host's confirmation is the derived key itself, compared in constant time.
CryptoResult<EstablishedSession> confirm_host_ack(PendingSession&& pending, const HandshakeAck& ack) {
  if (ack.v != handshake_version) {
    session_secrets_zeroize(pending);
    return crypto_fail(CryptoError::version_mismatch(handshake_version, ack.v));
  }
  if (!ct_equal(ack.host_confirmation, pending.confirm_host_key.view())) {
    session_secrets_zeroize(pending);
    return crypto_fail(CryptoError::Kind::KeyConfirmationFailed);
  }
  // Moving a Secret wipes the source, so the pending record ends up zero here too.
  return EstablishedSession{pending.host_public_key, std::move(pending.root_key), std::move(pending.confirm_viewer_key),
                            std::move(pending.confirm_host_key), pending.sas, true};
}

// Plain concatenation is enough because numbers and base64 contain no character that JSON must
// escape.
std::string write_handshake_init(const HandshakeInit& init) {
  return "{\"v\":" + std::to_string(init.v) + ",\"viewer_static_key\":\"" + b64_encode(init.viewer_static_key) +
         "\",\"viewer_ephemeral_key\":\"" + b64_encode(init.viewer_ephemeral_key) + "\",\"viewer_nonce\":\"" +
         b64_encode(init.viewer_nonce) + "\"}";
}

std::string write_handshake_finish(const HandshakeFinish& finish) {
  return "{\"v\":" + std::to_string(finish.v) + ",\"viewer_signature\":\"" + b64_encode(finish.viewer_signature) +
         "\",\"viewer_confirmation\":\"" + b64_encode(finish.viewer_confirmation.view()) + "\"}";
}

}  // namespace vostel::crypto
