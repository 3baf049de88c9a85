#pragma once
// The credential proof: Argon2id under the device's salt and costs, then an HMAC bound to
// the session and the challenge.

#include <array>
#include <cstdint>

#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/errors.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

// Upper bounds on what a device may ask for; larger costs are refused before any allocation.
inline constexpr std::uint32_t max_m_cost_kib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t max_t_cost = 16;
inline constexpr std::uint32_t max_p_cost = 64;

using Proof = std::array<std::uint8_t, 32>;

// HKDF-Expand(root key, "vostel/v1 auth-binding", 32).
Key32 auth_binding(const SessionKeys& keys);

// Blocks for the whole Argon2id run: call it on the blocking pool.
CryptoResult<Proof> credential_proof(ByteView credential, const AuthChallenge& challenge, const Key32& binding);

}  // namespace vostel::crypto
