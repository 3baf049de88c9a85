/*
 * Plays the responder for one viewer: respond() feeds the binding and the viewer's opening values
 * into a running transcript, adds the host's own and signs the result, and finish() checks the
 * viewer's signature and confirmation against that same transcript. Both work on h, init and the
 * ephemeral secret, so an instance serves a single handshake, with respond() called before
 * finish().
 */
#pragma once
// The device's side of the handshake, written from the protocol description, for tests.

#include <optional>
#include <string>

#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto::test {

struct TestHost {
  Identity identity = Identity::generate();
  Key32 ephemeral_secret = [] {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  Nonce16 nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HandshakeTranscript h = HandshakeTranscript::start();
  HandshakeInit init;
  // Set by finish() once the viewer's signature verifies but before its confirmation is compared,
  // so a value here does not by itself mean that finish() succeeded.
  std::optional<HandshakeSecrets> secrets;

  struct Response {
    std::uint16_t v = 1;
    PublicKeyBytes static_key;
    Bytes32 ephemeral_key;
    Nonce16 nonce;
    Signature signature;

    std::string json() const {
      return "{\"v\":" + std::to_string(v) + ",\"host_static_key\":\"" + b64_encode(static_key) +
             "\",\"host_ephemeral_key\":\"" + b64_encode(ephemeral_key) + "\",\"host_nonce\":\"" + b64_encode(nonce) +
             "\",\"host_signature\":\"" + b64_encode(signature) + "\"}";
    }
  };

  Response respond(const SessionBinding& binding, const HandshakeInit& viewer_init) {
    init = viewer_init;
    session_binding_transcript(binding, h);
    transcript_append(h, "viewer-static", init.viewer_static_key);
    transcript_append(h, "viewer-ephemeral", init.viewer_ephemeral_key);
    transcript_append(h, "viewer-nonce", init.viewer_nonce);
    Response r{1, identity.public_key(), x25519_base(ephemeral_secret), nonce, {}};
    transcript_append(h, "host-static", r.static_key);
    transcript_append(h, "host-ephemeral", r.ephemeral_key);
    transcript_append(h, "host-nonce", r.nonce);
    // Signed before the signature itself is appended, so it covers everything up to "host-nonce".
    r.signature = identity.sign(host_auth_prefix, h.value());
    transcript_append(h, "host-signature", r.signature);
    return r;
  }

  // Checks the viewer's signature and confirmation; on success the ack to send.
  std::optional<HandshakeAck> finish(const Signature& viewer_signature, const Bytes32& viewer_confirmation) {
    // The viewer signs the transcript as respond() left it, host signature included, so this
    // message is built before "viewer-signature" goes in. The key schedule then runs on the longer
    // transcript.
    Bytes msg(viewer_auth_prefix.begin(), viewer_auth_prefix.end());
    msg.insert(msg.end(), h.value().begin(), h.value().end());
    if (!ed25519_verify_strict(init.viewer_static_key, msg, viewer_signature)) return std::nullopt;
    transcript_append(h, "viewer-signature", viewer_signature);
    const Key32 dh = x25519(ephemeral_secret, init.viewer_ephemeral_key);
    secrets = handshake_key_schedule(h, dh);
    if (!ct_equal(viewer_confirmation, secrets->confirm_viewer_key.view())) return std::nullopt;
    HandshakeAck ack{1, {}};
    std::copy_n(secrets->confirm_host_key.data(), 32, ack.host_confirmation.begin());
    return ack;
  }
};

}  // namespace vostel::crypto::test
