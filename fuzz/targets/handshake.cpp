// The device's handshake messages: the response and ack readers on arbitrary text, then
// verify_host_handshake against a fixed viewer session and, for an ack, confirm_host_ack on the
// pending session of a fixed valid response.
//
// Set VOSTEL_FUZZ_SEED_DIR to write the valid response and ack of that fixed session there.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "test_host.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/identity.hpp"

namespace c = vostel::crypto;

namespace {

// Both ends of the fixed session use this. Each call must give equal values, or the stored
// response would no longer match a rebuilt handshake.
c::SessionBinding binding() {
  c::SessionBinding b;
  b.session_id = "s_0123456789";
  b.viewer_dtls = "sha-256 AA:BB:CC";
  b.host_dtls = "sha-256 DD:EE:FF";
  b.capabilities = {"files", "tunnels"};
  b.viewer_device_id = *c::parse_device_id("000111222");
  b.host_device_id = *c::parse_device_id("987654321");
  return b;
}

// A key of one repeated byte, so each run gets the same key.
c::Key32 filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> b;
  b.fill(v);
  return c::Key32(b);
}

const c::Identity& viewer_identity() {
  static const c::Identity id = *c::Identity::from_seed(std::array<std::uint8_t, 32>{1, 2, 3});
  return id;
}

// Verification consumes the handshake, so each attempt needs a new one. The fixed key and nonce
// make every copy equal to the one the stored response answered.
c::ViewerHandshake fixed_handshake() {
  return c::ViewerHandshake::from_parts(viewer_identity(), binding(), filled(0x42), c::Nonce16{9, 9, 9});
}

struct Fixed {
  c::test::TestHost host;
  std::string response_text;
  std::string ack_text;
};

// The device's side of the fixed session, answered by a test host with fixed keys.
Fixed& fixed() {
  // Runs the exchange once: init message, response, verification, then the host's check of the
  // viewer's signature and confirmation. The checks abort if this valid exchange stops working,
  // which the later unchecked dereferences rely on.
  static Fixed f = [] {
    Fixed f;
    f.host.identity = *c::Identity::from_seed(std::array<std::uint8_t, 32>{7, 7, 7});
    f.host.ephemeral_secret = filled(0x24);
    c::ViewerHandshake hs = fixed_handshake();
    // The init message has to be taken before hs is moved into the verification below.
    f.response_text = f.host.respond(binding(), hs.init_message()).json();
    auto response = c::read_handshake_response(f.response_text);
    auto verified = c::verify_host_handshake(std::move(hs), *response);
    vostel::fuzz::check(verified.has_value(), "the fixed response verifies");
    auto& finish = verified->second;
    c::Bytes32 confirmation;
    std::copy_n(finish.viewer_confirmation.data(), 32, confirmation.begin());
    auto ack = f.host.finish(finish.viewer_signature, confirmation);
    vostel::fuzz::check(ack.has_value(), "the fixed host accepts the viewer");
    // The ack's JSON is put together here from the raw confirmation bytes, in base64.
    f.ack_text = "{\"v\":1,\"host_confirmation\":\"" + c::b64_encode(ack->host_confirmation) + "\"}";
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Builds the fixed session at startup, so a broken one aborts before any input is tried.
  const Fixed& f = fixed();
  if (const char* dir = std::getenv("VOSTEL_FUZZ_SEED_DIR")) {
    std::ofstream(std::string(dir) + "/response.json") << f.response_text;
    std::ofstream(std::string(dir) + "/ack.json") << f.ack_text;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto response = c::read_handshake_response(text)) {
    // Response text that parses is checked against the fixed session, so mutations of the valid
    // response can get past the reader into the verification.
    auto verified = c::verify_host_handshake(fixed_handshake(), *response);
    if (!verified) (void)vostel::Error(verified.error()).to_string();
  } else {
    (void)c::handshake_response_context(response.error()).to_string();
  }

  if (auto ack = c::read_handshake_ack(text)) {
    // Confirmation consumes the pending session, so each readable ack gets a new one from the
    // stored valid response. This way an ack reaches confirm_host_ack without the input also
    // having to supply a response.
    auto response = c::read_handshake_response(fixed().response_text);
    auto verified = c::verify_host_handshake(fixed_handshake(), *response);
    auto established = c::confirm_host_ack(std::move(verified->first), *ack);
    if (!established) (void)vostel::Error(established.error()).to_string();
  } else {
    (void)c::handshake_ack_context(ack.error()).to_string();
  }
  return 0;
}
