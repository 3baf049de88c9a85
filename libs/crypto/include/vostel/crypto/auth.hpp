#pragma once
// Payloads of "auth.challenge" and "auth.proof", and the fixed-length base64 field readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vostel/runtime/error.hpp"

namespace vostel::crypto {

// The numbers enter the proof (plus one): they are part of the protocol.
enum class CredentialKind : std::uint8_t { SessionPassword = 0, Unattended = 1, OneTimeCode = 2 };

struct KdfParams {
  std::uint32_t m_cost = 0;  // KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

struct AuthChallenge {
  std::string method;
  CredentialKind kind = CredentialKind::SessionPassword;
  std::array<std::uint8_t, 16> salt{};
  KdfParams params;
  std::array<std::uint8_t, 16> nonce{};
};

inline constexpr std::string_view proof_method = "argon2id-hmac-v1";

std::optional<CredentialKind> credential_kind_from_name(std::string_view name);
std::string_view credential_kind_name(CredentialKind kind);

// Readers over parsed values. Errors carry the reader texts ("missing field `kind`",
// "base64 inválido", "se esperaban 16 bytes, llegaron 12", ...) without context.
Result<AuthChallenge> read_auth_challenge(const nlohmann::json& d);
Result<KdfParams> read_kdf_params(const nlohmann::json& value);
Result<CredentialKind> read_credential_kind(const nlohmann::json& value);
// Fixed-length base64 fields: a JSON string of canonical padded base64 holding exactly N bytes.
// The text readers hand each field's value to these, so one family serves both.
Result<std::array<std::uint8_t, 16>> read_b64_16_value(const nlohmann::json& value);
Result<std::array<std::uint8_t, 16>> read_b64_16(const nlohmann::json& value);
Result<std::array<std::uint8_t, 32>> read_b64_32(const nlohmann::json& value);
Result<std::array<std::uint8_t, 64>> read_b64_64(const nlohmann::json& value);

// {"proof": "<base64>"}; the session driver adds "kind".
nlohmann::json auth_proof_payload(const std::array<std::uint8_t, 32>& proof);

}  // namespace vostel::crypto
