/*
 * Turns the JSON of an authentication challenge into typed values and builds the JSON that carries
 * the proof. read_auth_challenge hands the object to json::read, which works from the Record
 * specializations here; their field lists name the readers for kind, salt, params and nonce. Those
 * readers report bad input as a failed Result with a message.
 */
#include "vostel/crypto/auth.hpp"

#include <fmt/format.h>

#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/json.hpp"

namespace vostel::crypto {
namespace {

// Checks run from the outside in: JSON string, valid base64, then exactly N bytes. For N = 16 the
// text has 24 characters ending in "=="; one ending in a single "=" decodes to 17 bytes and is
// refused with both counts in the message.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_b64_fixed(const json::Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
  auto bytes = b64_decode(value.get_ref<const std::string&>());
  if (!bytes) return fail("base64 inválido");
  if (bytes->size() != N) return fail(fmt::format("se esperaban {} bytes, llegaron {}", N, bytes->size()));
  std::array<std::uint8_t, N> out;
  // The length check above keeps this copy inside out and makes it fill the whole array, which
  // starts uninitialized.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace
}  // namespace vostel::crypto

// A specialization has to precede the first json::read of its type, so both stand above the
// readers that use them.
template <>
struct vostel::json::Record<vostel::crypto::KdfParams> {
  using T = vostel::crypto::KdfParams;
  static constexpr std::string_view name = "KdfParams";
  static constexpr auto fields =
      json::fields(json::field("m_cost", &T::m_cost), json::field("t_cost", &T::t_cost), json::field("p_cost", &T::p_cost));
};

template <>
struct vostel::json::Record<vostel::crypto::AuthChallenge> {
  using T = vostel::crypto::AuthChallenge;
  static constexpr std::string_view name = "AuthChallenge";
  static constexpr auto fields = json::fields(json::field("method", &T::method),
                                              json::field("kind", &T::kind, &vostel::crypto::read_credential_kind),
                                              json::field("salt", &T::salt, &vostel::crypto::read_b64_16_value),
                                              json::field("params", &T::params, &vostel::crypto::read_kdf_params),
                                              json::field("nonce", &T::nonce, &vostel::crypto::read_b64_16_value));
};

namespace vostel::crypto {

// Matches exactly, case included. It is the inverse of credential_kind_name, so the two tables
// must change together.
std::optional<CredentialKind> credential_kind_from_name(std::string_view name) {
  if (name == "session_password") return CredentialKind::SessionPassword;
  if (name == "unattended") return CredentialKind::Unattended;
  if (name == "one_time_code") return CredentialKind::OneTimeCode;
  return std::nullopt;
}

std::string_view credential_kind_name(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::SessionPassword: return "session_password";
    case CredentialKind::Unattended: return "unattended";
    case CredentialKind::OneTimeCode: return "one_time_code";
  }
  return "session_password";
}

namespace {

Result<CredentialKind> kind_named(const std::string& name) {
  if (auto k = credential_kind_from_name(name)) return *k;
  return fail(fmt::format("unknown variant `{}`, expected one of `session_password`, `unattended`, `one_time_code`", name));
}

}  // namespace

// Takes a bare name, or an object with that name as its one key and null as its value:
// "unattended" and {"unattended": null} give the same kind. The name is checked before the value,
// so {"x": 1} fails as an unknown variant.
Result<CredentialKind> read_credential_kind(const json::Json& value) {
  if (value.is_string()) return kind_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return fail(json::invalid_value(value, "map with a single key"));
    const auto member = value.begin();
    auto kind = kind_named(member.key());
    if (!kind) return kind;
    if (!member.value().is_null()) return fail(json::invalid_type(member.value(), "unit variant"));
    return kind;
  }
  return fail(json::invalid_type(value, "string or map"));
}

Result<KdfParams> read_kdf_params(const json::Json& value) { return json::read<KdfParams>(value); }

Result<std::array<std::uint8_t, 16>> read_b64_16_value(const json::Json& value) { return read_b64_fixed<16>(value); }
Result<std::array<std::uint8_t, 16>> read_b64_16(const json::Json& value) { return read_b64_fixed<16>(value); }
Result<std::array<std::uint8_t, 32>> read_b64_32(const json::Json& value) { return read_b64_fixed<32>(value); }
Result<std::array<std::uint8_t, 64>> read_b64_64(const json::Json& value) { return read_b64_fixed<64>(value); }

Result<AuthChallenge> read_auth_challenge(const json::Json& d) { return json::read<AuthChallenge>(d); }

// The 32 bytes become 44 base64 characters.
json::Json auth_proof_payload(const std::array<std::uint8_t, 32>& proof) {
  json::Json payload = json::Json::object();
  payload["proof"] = b64_encode(proof);
  return payload;
}

}  // namespace vostel::crypto
