/*
 * Supplies the cryptographic building blocks: HKDF, strict Ed25519 verification, X25519,
 * ChaCha20-Poly1305 and Argon2id. libsodium and libargon2 do most of the work, but Ed25519 points
 * are decoded here with OpenSSL big numbers so that non-canonical and small-order encodings can be
 * told apart. Those checks share one set of field constants, built on first use and read-only
 * afterwards. ed25519_verify_strict runs them before it hands the signature to libsodium.
 */
#include "vostel/crypto/primitives.hpp"

#include <argon2.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "sodium_init.hpp"

namespace vostel::crypto {

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is never read again.
void secure_zero(void* data, std::size_t size) { sodium_memzero(data, size); }

// The lengths are compared openly; only the contents get a comparison whose time does not depend
// on where they differ. Two empty views are equal, and their pointers, possibly null, are never
// passed on.
bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- HKDF ----

namespace {

// One HMAC computation: construct with the key, update in order, then call final once. The state
// is derived from the key, so the destructor wipes it.
struct HmacState {
  crypto_auth_hmacsha256_state st;
  HmacState(ByteView key) { crypto_auth_hmacsha256_init(&st, detail::ptr(key), key.size()); }
  ~HmacState() { sodium_memzero(&st, sizeof st); }
  void update(ByteView data) { crypto_auth_hmacsha256_update(&st, detail::ptr(data), data.size()); }
  void final(std::uint8_t* out) { crypto_auth_hmacsha256_final(&st, out); }
};

}  // namespace

Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  detail::ensure_sodium();
  Key32 prk;
  HmacState h(salt);
  h.update(ikm);
  h.final(prk.data());
  return prk;
}

// Each block is the HMAC of the previous block, info and a counter byte. For 40 bytes, block 1
// gives 32 and block 2 the last 8. Keep out within 8160 bytes, the 255 blocks a one-byte counter
// can number.
void hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  Secret<32> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    HmacState h(prk);
    // The first block has no predecessor. Later ones absorb block here, before final overwrites
    // it.
    if (counter > 1) h.update(block.view());
    h.update(info);
    h.update(ByteView(&counter, 1));
    h.final(block.data());
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(block.data(), n, out.data() + done);
    done += n;
  }
}

// ---- Ed25519 point decoding ----

namespace {

struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() { return Bn(BN_new()); }

// The bytes are least significant first, as Ed25519 encodes its numbers.
Bn bn_le(std::span<const std::uint8_t, 32> bytes) { return Bn(BN_lebin2bn(bytes.data(), 32, nullptr)); }

// Constants for arithmetic modulo p = 2^255 - 19: the curve's d, a square root of -1 and the two
// exponents used to find roots. p is computed first because the others are derived from it.
struct Field {
  Bn p = bn(), d = bn(), sqrt_m1 = bn(), exp_root = bn(), exp_sqrtm1 = bn();
  Field() {
    BN_CTX* ctx = BN_CTX_new();
    // A new BIGNUM is zero, so setting bit 255 gives 2^255, and subtracting 19 leaves p.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665 modulo p, which keeps the numerator non-negative.
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx);
    // (p - 5) / 8 and (p - 1) / 4
    BN_copy(exp_root.get(), p.get());
    BN_sub_word(exp_root.get(), 5);
    // The shift is exact: p leaves remainder 5 when divided by 8.
    BN_rshift(exp_root.get(), exp_root.get(), 3);
    BN_copy(exp_sqrtm1.get(), p.get());
    BN_sub_word(exp_sqrtm1.get(), 1);
    BN_rshift(exp_sqrtm1.get(), exp_sqrtm1.get(), 2);
    Bn two = bn();
    BN_set_word(two.get(), 2);
    // Because p is 5 modulo 8, 2 is not a square, so 2^((p-1)/2) is -1 and 2^((p-1)/4) is a square
    // root of -1.
    BN_mod_exp(sqrt_m1.get(), two.get(), exp_sqrtm1.get(), p.get(), ctx);
    BN_CTX_free(ctx);
  }
};

// The local static is built once, even when several threads arrive together.
const Field& field() {
  static const Field f;
  return f;
}

// RFC 8032 section 5.1.3. Returns y (canonical) on success.
Bn decode_y(std::span<const std::uint8_t, 32> enc) {
  const Field& f = field();
  std::array<std::uint8_t, 32> ybytes;
  std::copy(enc.begin(), enc.end(), ybytes.begin());
  // The top bit of the last byte is the sign of x, not part of y, so it is kept aside and cleared
  // before y is read.
  const int x0 = ybytes[31] >> 7;
  ybytes[31] &= 0x7f;
  Bn y = bn_le(ybytes);
  // Rejects y that is not fully reduced. The encoding of p itself (ed, thirty ff, 7f) would
  // otherwise be a second way of writing 0.
  if (!y || BN_cmp(y.get(), f.p.get()) >= 0) return nullptr;

  std::unique_ptr<BN_CTX, BnCtxDeleter> holder(BN_CTX_new());
  BN_CTX* ctx = holder.get();
  const BIGNUM* p = f.p.get();
  Bn y2 = bn(), u = bn(), v = bn(), t = bn(), x = bn(), vx2 = bn(), neg_u = bn();
  BN_mod_sqr(y2.get(), y.get(), p, ctx);
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p, ctx);       // u = y^2 - 1
  BN_mod_mul(v.get(), f.d.get(), y2.get(), p, ctx);
  BN_mod_add(v.get(), v.get(), BN_value_one(), p, ctx);        // v = d y^2 + 1
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn();
  BN_mod_sqr(v3.get(), v.get(), p, ctx);
  BN_mod_mul(v3.get(), v3.get(), v.get(), p, ctx);
  BN_mod_sqr(v7.get(), v3.get(), p, ctx);
  BN_mod_mul(v7.get(), v7.get(), v.get(), p, ctx);
  BN_mod_mul(t.get(), u.get(), v7.get(), p, ctx);
  BN_mod_exp(t.get(), t.get(), f.exp_root.get(), p, ctx);
  BN_mod_mul(x.get(), u.get(), v3.get(), p, ctx);
  BN_mod_mul(x.get(), x.get(), t.get(), p, ctx);

  // x is only a candidate. If v x^2 equals u it is a root; if it equals -u, multiplying by the
  // root of -1 makes it one; otherwise u/v has no root and y belongs to no point.
  BN_mod_sqr(vx2.get(), x.get(), p, ctx);
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p, ctx);
  BN_mod_sub(neg_u.get(), p, u.get(), p, ctx);
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    BN_mod_mul(x.get(), x.get(), f.sqrt_m1.get(), p, ctx);
  } else {
    return nullptr;
  }
  // Zero has no negative, so a set sign bit is invalid when x is 0, which happens for y = 1 and y
  // = -1. Other signs need no work, as only y is returned.
  if (BN_is_zero(x.get()) && x0 == 1) return nullptr;
  return y;
}

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoding) { return decode_y(encoding) != nullptr; }

bool ed25519_is_small_order(std::span<const std::uint8_t, 32> encoding) {
  // Points of order dividing 8 have y in {0, 1, -1, y8, -y8}; both signs of x share them.
  static constexpr std::array<std::uint8_t, 32> y8 = {
      0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
      0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  Bn y = decode_y(encoding);
  // An encoding that does not decode also answers false, so callers must test decoding separately.
  if (!y) return false;
  const Field& f = field();
  Bn cand = bn();
  if (BN_is_zero(y.get()) || BN_is_one(y.get())) return true;
  BN_sub(cand.get(), f.p.get(), BN_value_one());
  if (BN_cmp(y.get(), cand.get()) == 0) return true;
  Bn a = bn_le(y8);
  if (BN_cmp(y.get(), a.get()) == 0) return true;
  BN_sub(cand.get(), f.p.get(), a.get());
  return BN_cmp(y.get(), cand.get()) == 0;
}

bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key, ByteView message,
                           std::span<const std::uint8_t, 64> signature) {
  detail::ensure_sodium();
  // L little-endian; S must be strictly below it.
  static constexpr std::array<std::uint8_t, 32> order = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // A signature is R in the first 32 bytes followed by the scalar S in the last 32.
  const auto r = signature.first<32>();
  const auto s = signature.last<32>();
  bool below = false;
  // Compares from the most significant byte, at index 31, down to the first difference. A top byte
  // of 0x0f against 0x10 settles it at once; if S equals L, below stays false and S is refused.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != order[i]) {
      below = s[i] < order[i];
      break;
    }
  }
  // S + L would satisfy the same equation, giving one message a second valid signature.
  if (!below) return false;
  if (!ed25519_point_decodes(r) || !ed25519_point_decodes(public_key)) return false;
  if (ed25519_is_small_order(r) || ed25519_is_small_order(public_key)) return false;
  // libsodium's check recomputes [S]B - [k]A and compares its canonical encoding with R.
  return crypto_sign_verify_detached(signature.data(), detail::ptr(message), message.size(), public_key.data()) == 0;
}

// ---- X25519 ----

Key32 x25519(const Key32& scalar, std::span<const std::uint8_t, 32> u) {
  detail::ensure_sodium();
  Key32 out;
  // libsodium answers -1 for an all-zero result; callers test for that value themselves.
  if (crypto_scalarmult(out.data(), scalar.data(), u.data()) != 0) out.wipe();
  return out;
}

// libsodium clamps the scalar itself, so it can be passed as it is.
std::array<std::uint8_t, 32> x25519_base(const Key32& scalar) {
  detail::ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_scalarmult_base(out.data(), scalar.data());
  return out;
}

// ---- ChaCha20-Poly1305 ----

void aead_seal_in_place(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                        std::span<std::uint8_t> body, std::span<std::uint8_t, 16> tag) {
  // body is both input and output, so the plaintext is replaced by ciphertext of equal length, and
  // the tag goes out separately. A nonce must not be used twice with the same key.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body.data(), tag.data(), nullptr, detail::ptr(body), body.size(),
                                                     detail::ptr(aad), aad.size(), nullptr, nonce.data(), key.data());
}

bool aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView ciphertext,
               std::span<const std::uint8_t, 16> tag, std::span<std::uint8_t> out) {
  // libsodium writes as many bytes as the ciphertext has and knows nothing of the size of out.
  // When the result is false, out holds no usable plaintext.
  if (out.size() != ciphertext.size()) return false;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, detail::ptr(ciphertext),
                                                            ciphertext.size(), tag.data(), detail::ptr(aad), aad.size(),
                                                            nonce.data(), key.data()) == 0;
}

// ---- Argon2id ----

CryptoResult<Key32> argon2id(const Argon2Input& in) {
  constexpr std::size_t max_u32 = 0xffffffffu;
  // libargon2 takes 32-bit lengths; without this check the casts below would cut 0x100000001 bytes
  // down to 1.
  if (in.password.size() > max_u32 || in.salt.size() > max_u32 || in.secret.size() > max_u32 ||
      in.associated.size() > max_u32) {
    return crypto_fail(CryptoError::Kind::KdfFailure);
  }
  Key32 tag;
  // Zeroing leaves the allocator callbacks null, so libargon2 uses its own allocation.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = 32;
  // The C struct has no const pointers; with the default flags the inputs are only read.
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associated.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated.size());
  ctx.t_cost = in.t_cost;
  ctx.m_cost = in.m_cost;
  ctx.lanes = in.p_cost;
  // Lanes may be filled one after another; a few threads are enough and never one per lane.
  const unsigned hw = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // The result depends on lanes, not threads, so this cap changes only speed: 8 lanes on 16 cores
  // use 4 threads. hardware_concurrency may return 0, hence the floor of 1 above.
  ctx.threads = std::max<std::uint32_t>(1, std::min<std::uint32_t>(in.p_cost, hw));
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Limits the library itself imposes, such as its minimum salt length, also end here as
  // KdfFailure.
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return crypto_fail(CryptoError::Kind::KdfFailure);
  return tag;
}

}  // namespace vostel::crypto
