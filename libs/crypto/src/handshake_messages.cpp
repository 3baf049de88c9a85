// Readers of the device's two handshake messages.

#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::crypto {
namespace {

// Holds the response as raw bytes because a PublicKey can only come from from_bytes, which may
// fail; the conversion waits until the whole message has been read.
struct ResponseFields {
  std::uint16_t v = 0;
  PublicKeyBytes host_static_key{};
  Bytes32 host_ephemeral_key{};
  Nonce16 host_nonce{};
  Signature host_signature{};
};

struct AckFields {
  std::uint16_t v = 0;
  Bytes32 host_confirmation{};
};

// The device key must be a point; the key error's own text is the reading error.
Result<PublicKeyBytes> read_static_key(const json::Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
  // get_ref needs a JSON string, so the type check has to come first.
  auto key = decode_public_key(value.get_ref<const std::string&>());
  if (!key) return fail(key.error().to_string());
  return key->bytes();
}

}  // namespace
}  // namespace vostel::crypto

// Sits outside vostel::crypto because a specialisation must be declared in a namespace enclosing
// the template's own. It must also appear before json::read<ResponseFields> is used below.
template <>
struct vostel::json::Record<vostel::crypto::ResponseFields> {
  using T = vostel::crypto::ResponseFields;
  static constexpr std::string_view name = "HandshakeResponse";
  // A third argument names the reader that decodes and checks that field; v has none and is read
  // by its type.
  static constexpr auto fields =
      json::fields(json::field("v", &T::v), json::field("host_static_key", &T::host_static_key, &vostel::crypto::read_static_key),
                   json::field("host_ephemeral_key", &T::host_ephemeral_key, &vostel::crypto::read_b64_32),
                   json::field("host_nonce", &T::host_nonce, &vostel::crypto::read_b64_16),
                   json::field("host_signature", &T::host_signature, &vostel::crypto::read_b64_64));
};

template <>
struct vostel::json::Record<vostel::crypto::AckFields> {
  using T = vostel::crypto::AckFields;
  static constexpr std::string_view name = "HandshakeAck";
  static constexpr auto fields = json::fields(json::field("v", &T::v),
                                              json::field("host_confirmation", &T::host_confirmation, &vostel::crypto::read_b64_32));
};

namespace vostel::crypto {

// Reads the raw fields, then rebuilds the key as a checked PublicKey. The first error ends the
// reading, and v is passed on without being compared with a supported version.
Result<HandshakeResponse> read_handshake_response(std::string_view text) {
  auto fields = json::read<ResponseFields>(text);
  if (!fields) return std::unexpected(fields.error());
  auto key = PublicKey::from_bytes(fields->host_static_key);  // already checked by the field reader
  if (!key) return fail(key.error().to_string());
  return HandshakeResponse{fields->v, *key, fields->host_ephemeral_key, fields->host_nonce, fields->host_signature};
}

Result<HandshakeAck> read_handshake_ack(std::string_view text) {
  auto fields = json::read<AckFields>(text);
  if (!fields) return std::unexpected(fields.error());
  return HandshakeAck{fields->v, fields->host_confirmation};
}

// Wraps a reading error with the name of the message that failed. read_handshake_response returns
// its error bare, so callers add this context themselves.
Error handshake_response_context(Error reading_error) {
  return Error("el hs_resp no se pudo leer", std::move(reading_error));
}

Error handshake_ack_context(Error reading_error) { return Error("el hs_ack no se pudo leer", std::move(reading_error)); }

}  // namespace vostel::crypto
