/*
 * Encrypts and decrypts channel frames under keys that differ by direction, channel and epoch.
 * channel_keys hands out a sealer and an opener; seal_frame numbers its frames and starts a new
 * epoch when the counter reaches the rekey limit, and open_frame follows by reading epoch and
 * counter from the header. Both ends derive the same keys from the shared root key, so a rekey
 * needs no exchange. Frames must be opened in the order they were sealed, since a gap or repeat is
 * refused.
 */
#include "vostel/crypto/frames.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "sodium_init.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {

namespace {

// What ChaCha20-Poly1305 (IETF) takes in one message, and what libsodium accepts.
constexpr std::uint64_t max_plaintext =
    std::min<std::uint64_t>((1ull << 38) - 65, crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);

// Fills from the last byte back, taking the low byte each time: 258 becomes 00 00 01 02.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint32_t get_be32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::string_view channel_label(ChannelId id) {
  switch (id) {
    case ChannelId::Control: return "vostel/control";
    case ChannelId::Input: return "vostel/input";
    case ChannelId::Bulk: return "vostel/bulk";
  }
  return "vostel/control";
}

std::string_view channel_key_name(ChannelId id) {
  switch (id) {
    case ChannelId::Control: return "control";
    case ChannelId::Input: return "input";
    case ChannelId::Bulk: return "bulk";
  }
  return "control";
}

std::optional<ChannelId> channel_from_label(std::string_view label) {
  for (ChannelId id : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk}) {
    if (channel_label(id) == label) return id;
  }
  return std::nullopt;
}

// The info string is the text "vostel/v1 key ", the direction, a blank, the channel name and "
// epoch ", then the epoch as four raw big-endian bytes, not digits. Both ends must build it byte
// for byte alike. Each epoch's key comes straight from the root key, not from the previous epoch's
// key, so a receiver can jump ahead.
Key32 derive_direction_key(const Key32& root_key, std::string_view direction, ChannelId channel, std::uint32_t epoch) {
  const std::string_view name = channel_key_name(channel);
  Bytes info;
  info.reserve(14 + direction.size() + 1 + name.size() + 7 + 4);
  auto add = [&](std::string_view s) { info.insert(info.end(), s.begin(), s.end()); };
  add("vostel/v1 key ");
  add(direction);
  add(" ");
  add(name);
  add(" epoch ");
  std::uint8_t e[4];
  put_be32(e, epoch);
  info.insert(info.end(), e, e + 4);
  Key32 key;
  hkdf_expand(root_key.view(), info, key.span());
  return key;
}

// A rekey_after of 0 selects the default interval; taken literally it would start a new epoch
// before every frame.
FrameState::FrameState(std::string_view direction, const Key32& root_key, ChannelId channel, std::uint64_t rekey_after)
    : direction_(direction),
      root_key_(root_key),
      key_(derive_direction_key(root_key, direction, channel, 0)),
      channel_(channel),
      rekey_after_(rekey_after == 0 ? rekey_interval : rekey_after) {}

void FrameState::set_position_for_test(std::uint32_t epoch, std::uint64_t counter) {
  key_ = derive_direction_key(root_key_, direction_, channel_, epoch);
  epoch_ = epoch;
  counter_ = counter;
}

// Clears both keys but leaves epoch and counter, so the state must not seal or open anything
// afterwards.
void frame_keys_zeroize(FrameState& state) {
  state.root_key_.wipe();
  state.key_.wipe();
}

SessionKeys::SessionKeys(const Key32& root_key, PublicKey host_public_key, std::uint64_t sas, bool is_viewer,
                         std::uint64_t rekey_after)
    : root_key_(root_key),
      host_public_key_(host_public_key),
      sas_(sas),
      is_viewer_(is_viewer),
      rekey_after_(rekey_after) {}

// The root key is copied into the new object before the session's own copy is wiped, along with
// its confirmation keys.
SessionKeys SessionKeys::from_established(EstablishedSession&& session) {
  SessionKeys keys(session.root_key, session.host_public_key, session.sas, session.is_viewer);
  session_secrets_zeroize(session);
  return keys;
}

// Each channel can be taken once. A second sealer would start again at epoch 0 with the same key
// and repeat nonces, which ChaCha20-Poly1305 does not tolerate.
CryptoResult<ChannelCipher> channel_keys(SessionKeys& keys, ChannelId channel) {
  const auto index = static_cast<std::size_t>(channel);
  if (index >= keys.taken_.size()) return crypto_fail(CryptoError::of(CryptoError::Kind::ChannelAlreadyTaken));
  if (keys.taken_[index]) return crypto_fail(CryptoError::channel_taken(channel_label(channel)));
  keys.taken_[index] = true;
  const std::string_view out = keys.is_viewer_ ? viewer_to_host : host_to_viewer;
  const std::string_view in = keys.is_viewer_ ? host_to_viewer : viewer_to_host;
  FrameSealer sealer(out, keys.root_key_, channel, keys.rekey_after_);
  FrameOpener opener(in, keys.root_key_, channel, keys.rekey_after_);
  return ChannelCipher{std::move(sealer), std::move(opener)};
}

CryptoResult<Bytes> seal_frame(FrameSealer& s, FrameKind kind, ByteView payload) {
  detail::ensure_sodium();
  // With a limit of 3, counters 0, 1 and 2 are used in one epoch and the fourth frame starts the
  // next at counter 0. The epoch must not wrap, since that would bring back used nonces under an
  // old key.
  if (s.counter_ >= s.rekey_after_) {
    if (s.epoch_ == 0xffffffffu) return crypto_fail(CryptoError::Kind::NonceExhausted);
    s.key_.wipe();
    s.epoch_ += 1;
    s.key_ = derive_direction_key(s.root_key_, s.direction_, s.channel_, s.epoch_);
    s.counter_ = 0;
  }
  if (payload.size() + 1 > max_plaintext) return crypto_fail(CryptoError::Kind::EncryptionFailed);

  Bytes frame(payload.size() + frame_overhead);
  std::uint8_t* header = frame.data();
  header[0] = frame_version;
  put_be32(header + 1, s.epoch_);
  put_be64(header + 5, s.counter_);
  // The plaintext is laid out where its ciphertext goes and encrypted in place.
  std::uint8_t* body = header + frame_header_len;
  // The kind travels encrypted, as its enumerator value plus one; open_frame reads 1 as Json and 2
  // as Binary.
  body[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  if (!payload.empty()) std::memcpy(body + 1, payload.data(), payload.size());
  const std::size_t body_len = payload.size() + 1;
  // The 12 header bytes after the version, epoch then counter, double as the nonce, and the whole
  // header is authenticated as associated data.
  aead_seal_in_place(s.key_, std::span<const std::uint8_t, 12>(header + 1, 12), ByteView(header, frame_header_len),
                     std::span(body, body_len), std::span<std::uint8_t, 16>(body + body_len, 16));
  s.counter_ += 1;
  return frame;
}

CryptoResult<OpenedFrame> open_frame(FrameOpener& o, ByteView f) {
  detail::ensure_sodium();
  // Comes first because the reads below use fixed offsets and plain[0] needs a body holding at
  // least the kind byte.
  if (f.size() < frame_overhead) return crypto_fail(CryptoError::Kind::MalformedFrame);
  if (f[0] != frame_version) return crypto_fail(CryptoError::unsupported_frame_version(f[0]));
  const std::uint32_t e = get_be32(f.data() + 1);
  const std::uint64_t q = get_be64(f.data() + 5);

  std::optional<Key32> candidate;
  std::uint64_t expected = o.counter_;
  if (e != o.epoch_) {
    // Testing for an older epoch first keeps the unsigned subtraction from wrapping.
    if (e < o.epoch_ || e - o.epoch_ > max_epoch_skip) return crypto_fail(CryptoError::sequence_violation(o.counter_, q));
    expected = 0;
  }
  if (q != expected) return crypto_fail(CryptoError::sequence_violation(expected, q));
  // The new key stays a candidate until the tag verifies, so a forged header cannot move the
  // opener to another epoch or cost it the current key.
  if (e != o.epoch_) candidate.emplace(derive_direction_key(o.root_key_, o.direction_, o.channel_, e));

  const std::size_t body_len = f.size() - frame_header_len - crypto_aead_chacha20poly1305_ietf_ABYTES;
  if (body_len > max_plaintext) return crypto_fail(CryptoError::Kind::DecryptionFailed);
  OpenedFrame out;
  Bytes plain(body_len);
  const Key32& key = candidate ? *candidate : o.key_;
  if (!aead_open(key, f.subspan(1).first<12>(), f.first(frame_header_len), f.subspan(frame_header_len, body_len),
                 f.subspan(frame_header_len + body_len).first<16>(), plain)) {
    return crypto_fail(CryptoError::Kind::DecryptionFailed);  // the candidate key is wiped as it goes
  }
  if (candidate) {
    o.key_ = std::move(*candidate);  // the move overwrites the old key and wipes the candidate
    o.epoch_ = e;
  }
  o.counter_ = q + 1;
  out.wire_kind = plain[0];
  out.kind = out.wire_kind == 1 ? FrameKind::Json : out.wire_kind == 2 ? FrameKind::Binary : FrameKind::Other;
  // Dropping the kind byte in place keeps the single allocation.
  plain.erase(plain.begin());
  out.payload = std::move(plain);
  return out;
}

// Tells whether a frame is genuine but too early for open_frame, without changing the opener. With
// the counter at 5 in the current epoch, 6 qualifies while 5 and 4 do not; in a later epoch within
// the skip limit, 0 is what open_frame would accept, so 1 is the first that counts.
bool frame_authenticates_ahead(const FrameOpener& o, ByteView f) {
  detail::ensure_sodium();
  if (f.size() < frame_overhead || f[0] != frame_version) return false;
  const std::uint32_t e = get_be32(f.data() + 1);
  const std::uint64_t q = get_be64(f.data() + 5);
  if (e < o.epoch_ || e - o.epoch_ > max_epoch_skip) return false;
  if (e == o.epoch_ ? q <= o.counter_ : q == 0) return false;
  const std::size_t body_len = f.size() - frame_header_len - crypto_aead_chacha20poly1305_ietf_ABYTES;
  if (body_len > max_plaintext) return false;
  std::optional<Key32> candidate;
  if (e != o.epoch_) candidate.emplace(derive_direction_key(o.root_key_, o.direction_, o.channel_, e));
  Bytes plain(body_len);
  const bool genuine = aead_open(candidate ? *candidate : o.key_, f.subspan(1).first<12>(), f.first(frame_header_len),
                                 f.subspan(frame_header_len, body_len), f.subspan(frame_header_len + body_len).first<16>(),
                                 plain);
  sodium_memzero(plain.data(), plain.size());
  return genuine;
}

}  // namespace vostel::crypto
