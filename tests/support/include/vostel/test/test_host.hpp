/*
 * One running transcript, h, carries the exchange. respond() stores the viewer's init and feeds h
 * the session binding, the viewer's values and the host's own; finish() continues from that same
 * state to verify the viewer and derive the secrets. So respond() has to run first, and once per
 * object, because h is not restarted between calls. A new handshake takes a new TestHost, which
 * also draws a new ephemeral secret and nonce.
 */
#pragma once
// The device's side of the handshake, for tests: answers the viewer's HandshakeInit with a
// signed response over the session-bound transcript, then checks the viewer's signature and key
// confirmation and gives the acknowledgement and the session secrets.

#include <optional>
#include <string>

#include <sodium.h>

#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::test {

struct TestHost {
  crypto::Identity identity = crypto::Identity::generate();
  crypto::Key32 ephemeral_secret = [] {
    crypto::Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  crypto::Nonce16 nonce = [] {
    crypto::Nonce16 n;
    randombytes_buf(n.data(), n.size());
    return n;
  }();
  crypto::HandshakeTranscript h = crypto::HandshakeTranscript::start();
  crypto::HandshakeInit init;
  // Filled by finish() before the viewer's confirmation is compared, so a value here does not
  // prove success; finish() returning an ack does.
  std::optional<crypto::HandshakeSecrets> secrets;

  struct Response {
    std::uint16_t v = 1;
    crypto::PublicKeyBytes static_key;
    crypto::Bytes32 ephemeral_key;
    crypto::Nonce16 nonce;
    crypto::Signature signature;

    std::string json() const {
      // Joined by hand without escaping: the values are a number and base64 text, which holds no
      // quotes or backslashes.
      return "{\"v\":" + std::to_string(v) + ",\"host_static_key\":\"" + crypto::b64_encode(static_key) +
             "\",\"host_ephemeral_key\":\"" + crypto::b64_encode(ephemeral_key) + "\",\"host_nonce\":\"" +
             crypto::b64_encode(nonce) + "\",\"host_signature\":\"" + crypto::b64_encode(signature) + "\"}";
    }
  };

  Response respond(const crypto::SessionBinding& binding, const crypto::HandshakeInit& viewer_init) {
    init = viewer_init;
    // Labels and order are part of what gets signed: the viewer has to append the same sequence,
    // or the signatures will not verify.
    session_binding_transcript(binding, h);
    transcript_append(h, "viewer-static", init.viewer_static_key);
    transcript_append(h, "viewer-ephemeral", init.viewer_ephemeral_key);
    transcript_append(h, "viewer-nonce", init.viewer_nonce);
    Response r{1, identity.public_key(), crypto::x25519_base(ephemeral_secret), nonce, {}};
    transcript_append(h, "host-static", r.static_key);
    transcript_append(h, "host-ephemeral", r.ephemeral_key);
    transcript_append(h, "host-nonce", r.nonce);
    // Signs h as it stands after host-nonce; the signature is appended only afterwards, so the
    // viewer's signature covers it too.
    r.signature = identity.sign(crypto::host_auth_prefix, h.value());
    transcript_append(h, "host-signature", r.signature);
    return r;
  }

  // Checks the viewer's signature and confirmation; on success the ack to send.
  std::optional<crypto::HandshakeAck> finish(const crypto::Signature& viewer_signature,
                                             const crypto::Bytes32& viewer_confirmation) {
    // The signed message is the prefix followed by h's value, taken before viewer-signature is
    // appended.
    crypto::Bytes msg(crypto::viewer_auth_prefix.begin(), crypto::viewer_auth_prefix.end());
    msg.insert(msg.end(), h.value().begin(), h.value().end());
    if (!crypto::ed25519_verify_strict(init.viewer_static_key, msg, viewer_signature)) return std::nullopt;
    transcript_append(h, "viewer-signature", viewer_signature);
    const crypto::Key32 dh = crypto::x25519(ephemeral_secret, init.viewer_ephemeral_key);
    // Derived after viewer-signature has entered h, so the secrets depend on both signatures as
    // well as on dh.
    secrets = crypto::handshake_key_schedule(h, dh);
    if (!crypto::ct_equal(viewer_confirmation, secrets->confirm_viewer_key.view())) return std::nullopt;
    crypto::HandshakeAck ack{1, {}};
    std::copy_n(secrets->confirm_host_key.data(), 32, ack.host_confirmation.begin());
    return ack;
  }

  static std::string ack_json(const crypto::HandshakeAck& ack) {
    return "{\"v\":" + std::to_string(ack.v) + ",\"host_confirmation\":\"" + crypto::b64_encode(ack.host_confirmation) +
           "\"}";
  }
};

}  // namespace vostel::test
