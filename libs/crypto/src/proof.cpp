/*
 * Answers an authentication challenge by proving knowledge of a credential without sending it.
 * auth_binding derives a key from the session's root key, and credential_proof mixes it into an
 * HMAC keyed by the Argon2id hash of the credential, so a proof fits only that session and
 * challenge.
 */
#include "vostel/crypto/proof.hpp"

#include <sodium.h>

#include "sodium_init.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {

Key32 auth_binding(const SessionKeys& keys) {
  static constexpr std::string_view info = "vostel/v1 auth-binding";
  Key32 binding;
  hkdf_expand(keys.root_key().view(), ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
              binding.span());
  return binding;
}

CryptoResult<Proof> credential_proof(ByteView credential, const AuthChallenge& challenge, const Key32& binding) {
  detail::ensure_sodium();
  if (challenge.method != proof_method) return crypto_fail(CryptoError::Kind::InvalidCredential);
  const KdfParams& p = challenge.params;
  // Argon2 needs at least 8 KiB per lane, so p_cost 4 requires m_cost of 32 or more.
  const bool in_range = p.p_cost >= 1 && p.p_cost <= 0xffffff && p.t_cost >= 1 && p.m_cost >= 8 &&
                        static_cast<std::uint64_t>(p.m_cost) >= 8ull * p.p_cost;
  // The challenge sets its own costs; these ceilings bound the memory and time spent before any
  // hashing starts.
  const bool affordable = p.m_cost <= max_m_cost_kib && p.t_cost <= max_t_cost && p.p_cost <= max_p_cost;
  if (!in_range || !affordable) return crypto_fail(CryptoError::Kind::KdfFailure);

  auto tag = argon2id(Argon2Input{credential, challenge.salt, {}, {}, p.m_cost, p.t_cost, p.p_cost});
  if (!tag) return crypto_fail(tag.error());

  static constexpr std::string_view label = "vostel/v1 auth-proof";
  // The kind is sent into the HMAC shifted by one, so value 0 is hashed as byte 1.
  const std::uint8_t kind = static_cast<std::uint8_t>(static_cast<std::uint8_t>(challenge.kind) + 1);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, tag->data(), tag->size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  // The order label, binding, nonce, kind is part of the protocol; the checking side must hash the
  // same sequence.
  crypto_auth_hmacsha256_update(&st, binding.data(), binding.size());
  crypto_auth_hmacsha256_update(&st, challenge.nonce.data(), challenge.nonce.size());
  crypto_auth_hmacsha256_update(&st, &kind, 1);
  Proof proof{};
  crypto_auth_hmacsha256_final(&st, proof.data());
  sodium_memzero(&st, sizeof st);
  return proof;  // the Argon2id tag is wiped by its holder
}

}  // namespace vostel::crypto
