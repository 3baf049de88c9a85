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
// Well above what devices ask for by default (64 MiB, 3 passes, 4 lanes), low enough that one
// challenge cannot take the viewer's memory or hold its cores for long.
inline constexpr std::uint32_t max_m_cost_kib = 256u << 10;  // 256 MiB
inline constexpr std::uint32_t max_t_cost = 8;
inline constexpr std::uint32_t max_p_cost = 8;

using Proof = std::array<std::uint8_t, 32>;

// HKDF-Expand(root key, "vostel/v1 auth-binding", 32).
Key32 auth_binding(const SessionKeys& keys);

// Blocks for the whole Argon2id run: call it on the blocking pool.
CryptoResult<Proof> credential_proof(ByteView credential, const AuthChallenge& challenge, const Key32& binding);

}  // namespace vostel::crypto
