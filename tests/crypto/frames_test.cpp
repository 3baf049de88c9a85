/*
 * Checks the encrypted frame format and the state that both ends of a channel keep: an epoch, a
 * counter and the key for that epoch. Most tests build a viewer and a host from one root key, seal
 * on one side and open on the other, or build a frame by hand to reach positions and contents the
 * sealer would not produce. Refusals are checked together with a snapshot of the state, because a
 * refused frame must leave the receiver ready for the one it was waiting for.
 */
#include "vostel/crypto/frames.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "hex.hpp"
#include "vostel/crypto/primitives.hpp"

namespace vostel::crypto {
namespace {

using test::bytes_of;
using test::hex;
using Kind = CryptoError::Kind;

// A fixed key with 32 different bytes, 1, 8, 15 and so on up to 218, so expected keys can be
// derived again in any test.
Key32 root() {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// A new random identity on each call. The two ends in pair_for therefore hold different public
// keys and still understand each other, since the channel keys follow from the root key,
// direction, channel and epoch.
PublicKey some_key() { return Identity::generate().public_key_value(); }

struct Pair {
  ChannelCipher viewer;
  ChannelCipher host;
};

// The boolean picks the side: true seals viewer->host and opens host->viewer, false the reverse. A
// small rekey value makes epoch changes reachable within a few frames. The results are
// dereferenced unchecked, which holds because each SessionKeys is new and has not yet handed out
// the channel.
Pair pair_for(ChannelId id, std::uint64_t rekey = rekey_interval) {
  SessionKeys v(root(), some_key(), 0, true, rekey);
  SessionKeys h(root(), some_key(), 0, false, rekey);
  return {*channel_keys(v, id), *channel_keys(h, id)};
}

// A copy of the state that sealing and opening may change. It takes the common base, so it serves
// for a sealer as well as an opener, and comparing two copies shows whether a refused call moved
// the position or replaced the key.
struct Snapshot {
  std::uint32_t epoch;
  std::uint64_t counter;
  std::string key;
  explicit Snapshot(const FrameState& s) : epoch(s.epoch()), counter(s.counter()), key(hex(s.key().view())) {}
  bool operator==(const Snapshot&) const = default;
};

// A frame built by hand around any plaintext, to reach what seal_frame never writes.
Bytes raw_frame(const Key32& key, std::uint32_t epoch, std::uint64_t seq, ByteView plaintext) {
  // Thirteen header bytes, the plaintext and a 16-byte tag. The plaintext given here must already
  // start with the kind byte.
  Bytes f(13 + plaintext.size() + 16);
  f[0] = 1;
  // Epoch and sequence are big-endian: epoch 3, sequence 5 gives 01 00000003 0000000000000005.
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) f[5 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  std::copy(plaintext.begin(), plaintext.end(), f.begin() + 13);
  // The header has to be complete before this call, because its 13 bytes are the additional data
  // and the last 12 of them are also the nonce. The plaintext is encrypted where it lies and the
  // tag goes right behind it.
  aead_seal_in_place(key, std::span<const std::uint8_t, 12>(f.data() + 1, 12), ByteView(f.data(), 13),
                     std::span(f.data() + 13, plaintext.size()),
                     std::span<std::uint8_t, 16>(f.data() + 13 + plaintext.size(), 16));
  return f;
}

TEST(ChannelKeys, DerivationAndDirections) {
  SessionKeys keys(root(), some_key(), 0, true);
  auto control = channel_keys(keys, ChannelId::Control);
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->sealer.direction(), "viewer->host");
  EXPECT_EQ(control->opener.direction(), "host->viewer");
  EXPECT_EQ(hex(control->sealer.key().view()), hex(derive_direction_key(root(), "viewer->host", ChannelId::Control, 0).view()));

  // The info string built by hand: "vostel/v1 key viewer->host control epoch " ‖ be32(0).
  Bytes info = bytes_of("vostel/v1 key viewer->host control epoch ");
  info.insert(info.end(), {0, 0, 0, 0});
  Key32 want;
  hkdf_expand(root().view(), info, want.span());
  EXPECT_EQ(hex(control->sealer.key().view()), hex(want.view()));

  // A channel can be handed out once per SessionKeys, since two sealers with the same key would
  // both start at sequence 0 and repeat nonces. The refusal does not affect the other channels.
  auto again = channel_keys(keys, ChannelId::Control);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "el canal vostel/control ya fue entregado");
  EXPECT_TRUE(channel_keys(keys, ChannelId::Input).has_value());
  EXPECT_TRUE(channel_keys(keys, ChannelId::Bulk).has_value());
  EXPECT_EQ(channel_keys(keys, ChannelId::Bulk).error(), CryptoError::channel_taken("vostel/bulk"));

  // No two (direction, channel, epoch) share a key.
  std::set<std::string> seen;
  // Two directions, three channels and three epochs make 18 combinations; a repeated key would
  // leave the set smaller.
  for (auto dir : {viewer_to_host, host_to_viewer})
    for (auto ch : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk})
      for (std::uint32_t e : {0u, 1u, 0xffffffffu}) seen.insert(hex(derive_direction_key(root(), dir, ch, e).view()));
  EXPECT_EQ(seen.size(), 18u);
  EXPECT_EQ(channel_from_label("vostel/input"), ChannelId::Input);
  EXPECT_FALSE(channel_from_label("vostel/other").has_value());
}

TEST(Frames, RoundTripEveryChannelAndDirection) {
  for (auto ch : {ChannelId::Control, ChannelId::Input, ChannelId::Bulk}) {
    Pair p = pair_for(ch);
    // Both directions advance by one frame per pass, so in pass i the viewer's opener also awaits
    // sequence i. The host-bound frame thus has an acceptable header there, and is refused by its
    // tag, as DecryptionFailed, and not by its position.
    for (int i = 0; i < 3; ++i) {
      const Bytes payload = bytes_of("mensaje " + std::to_string(i));
      auto to_host = seal_frame(p.viewer.sealer, FrameKind::Json, payload);
      ASSERT_TRUE(to_host.has_value());
      // The overhead is 13 header bytes, one kind byte and a 16-byte tag.
      EXPECT_EQ(to_host->size(), payload.size() + 30);
      auto opened = open_frame(p.host.opener, *to_host);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->kind, FrameKind::Json);
      EXPECT_EQ(opened->wire_kind, 1);
      EXPECT_EQ(opened->payload, payload);

      // A frame never opens in the direction it was not sealed for.
      EXPECT_EQ(open_frame(p.viewer.opener, *to_host).error().kind, Kind::DecryptionFailed);
      auto to_viewer = seal_frame(p.host.sealer, FrameKind::Binary, payload);
      auto back = open_frame(p.viewer.opener, *to_viewer);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->kind, FrameKind::Binary);
      EXPECT_EQ(back->payload, payload);
    }
  }
}

TEST(Frames, WireLayout) {
  Pair p = pair_for(ChannelId::Control);
  auto frame = seal_frame(p.viewer.sealer, FrameKind::Json, Bytes{});
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 30u);
  EXPECT_EQ(hex(ByteView(*frame).first(13)), "01000000000000000000000000");
  // Header as additional data, bytes 1..12 as nonce, kind byte 1 as the whole plaintext.
  const std::uint8_t kind_byte = 1;
  EXPECT_EQ(hex(*frame), hex(raw_frame(derive_direction_key(root(), viewer_to_host, ChannelId::Control, 0), 0, 0,
                                       ByteView(&kind_byte, 1))));
  auto opened = open_frame(p.host.opener, *frame);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->payload.empty());
  auto second = seal_frame(p.viewer.sealer, FrameKind::Other, bytes_of("x"));
  EXPECT_EQ(hex(ByteView(*second).first(13)), "01000000000000000000000001");

  const Key32 key = derive_direction_key(root(), viewer_to_host, ChannelId::Control, 0);
  // These kind bytes have no name of their own: they open as Other, and wire_kind keeps the number
  // received. The sequence is read from the opener each time, because every accepted frame moves
  // it on.
  for (std::uint8_t raw : {0, 3, 255}) {
    const std::uint8_t plain[2] = {raw, 'z'};
    auto other = open_frame(p.host.opener, raw_frame(key, 0, p.host.opener.counter(), plain));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->kind, FrameKind::Other);
    EXPECT_EQ(other->wire_kind, raw);
    EXPECT_EQ(other->payload, bytes_of("z"));
  }
}

// Four frames sealed on one channel, the first two opened by the far end: it awaits the third.
struct HalfRead {
  Pair p;
  std::vector<Bytes> frames;
};
// The payloads are "f0" to "f3", and the opener is left in epoch 0 waiting for sequence 2. EXPECT
// is used because the ASSERT macros can't be used in a function that returns a value.
HalfRead half_read(ChannelId id, FrameKind kind) {
  HalfRead r{pair_for(id), {}};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    r.frames.push_back(*seal_frame(r.p.viewer.sealer, kind, bytes_of("f" + n)));
  }
  EXPECT_TRUE(open_frame(r.p.host.opener, r.frames[0]).has_value());
  EXPECT_TRUE(open_frame(r.p.host.opener, r.frames[1]).has_value());
  return r;
}

TEST(Frames, StrictSequenceLeavesOpenerUnchanged) {
  HalfRead r = half_read(ChannelId::Input, FrameKind::Binary);
  const auto& frames = r.frames;
  FrameOpener& o = r.p.host.opener;

  struct Case {
    const char* name;
    Bytes frame;
    CryptoError want;
  };
  // The first number of a sequence violation is the one awaited, the second the one received. A
  // frame of 29 bytes is one short of the smallest possible, 30, so it is malformed before its
  // position matters.
  const Case cases[] = {
      {"replay", frames[1], CryptoError::sequence_violation(2, 1)},
      {"older", frames[0], CryptoError::sequence_violation(2, 0)},
      {"gap", frames[3], CryptoError::sequence_violation(2, 3)},
      {"29 bytes", Bytes(frames[2].begin(), frames[2].begin() + 29), CryptoError::of(Kind::MalformedFrame)},
      {"empty", Bytes{}, CryptoError::of(Kind::MalformedFrame)},
  };
  for (const auto& c : cases) {
    const Snapshot before(o);
    auto r = open_frame(o, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(Snapshot(o), before) << c.name;
  }
  EXPECT_EQ(CryptoError::sequence_violation(2, 1).to_string(), "número de secuencia inválido: se esperaba 2, llegó 1");
  // Reordered frames are taken once they come in order.
  ASSERT_TRUE(open_frame(o, frames[2]).has_value());
  ASSERT_TRUE(open_frame(o, frames[3]).has_value());
}

// frame_authenticates_ahead tells a genuine frame from further on, which means one in between was
// lost, from noise or a replay. It only answers the question: the opener does not move, even when
// the answer is true.
TEST(Frames, AFrameThatAuthenticatesAheadShowsALostFrame) {
  HalfRead r = half_read(ChannelId::Bulk, FrameKind::Json);
  const auto& frames = r.frames;
  FrameOpener& o = r.p.host.opener;
  const Key32 epoch3 = derive_direction_key(root(), viewer_to_host, ChannelId::Bulk, 3);
  Bytes forged = frames[3];
  // The payload "f3" makes a 32-byte frame whose tag starts at byte 16, so this changes the tag
  // and leaves the position plausible.
  forged[20] ^= 1;

  struct Case {
    const char* name;
    Bytes frame;
    bool ahead;
  };
  // Sequence 5 of epoch 3 could not be opened now, as a new epoch has to begin at 0, yet its tag
  // proves it genuine. Epoch 65 is sealed with its correct key too, so only the distance from
  // epoch 0 rules it out.
  const Case cases[] = {
      {"the frame after a lost one", frames[3], true},
      {"a later epoch past its first frame", raw_frame(epoch3, 3, 5, bytes_of("\x01{}")), true},
      {"replay", frames[1], false},
      {"older", frames[0], false},
      {"ahead but forged", forged, false},
      {"a later epoch under a wrong key", raw_frame(root(), 3, 5, bytes_of("\x01{}")), false},
      {"too far ahead", raw_frame(derive_direction_key(root(), viewer_to_host, ChannelId::Bulk, 65), 65, 1,
                                  bytes_of("\x01{}")), false},
      {"garbage", bytes_of(std::string(40, 'x')), false},
      {"29 bytes", Bytes(frames[3].begin(), frames[3].begin() + 29), false},
  };
  for (const auto& c : cases) {
    const Snapshot before(o);
    EXPECT_EQ(frame_authenticates_ahead(o, c.frame), c.ahead) << c.name;
    EXPECT_EQ(Snapshot(o), before) << c.name;
  }
  // The awaited frame still opens.
  EXPECT_TRUE(open_frame(o, frames[2]).has_value());
}

TEST(Frames, EveryBitFlipIsRefused) {
  Pair p = pair_for(ChannelId::Bulk);
  const Bytes frame = *seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("{\"t\":\"ping\"}"));
  for (std::size_t byte = 0; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
      const Snapshot before(p.host.opener);
      auto r = open_frame(p.host.opener, bad);
      ASSERT_FALSE(r.has_value()) << byte << "/" << bit;
      const Kind k = r.error().kind;
      // The version is checked first. A flip in bytes 1 to 12 moves the position, and the error
      // depends on where it lands: sequence 1 in place of 0 is a violation, while epoch 1 with
      // sequence 0 looks like a proper epoch change and fails at the tag.
      if (byte == 0) EXPECT_EQ(k, Kind::UnsupportedFrameVersion);
      else if (byte >= 13) EXPECT_EQ(k, Kind::DecryptionFailed);
      else EXPECT_TRUE(k == Kind::SequenceViolation || k == Kind::DecryptionFailed) << byte << "/" << bit;
      EXPECT_EQ(Snapshot(p.host.opener), before);
    }
  }
  Bytes v2 = frame;
  v2[0] = 2;
  EXPECT_EQ(open_frame(p.host.opener, v2).error(), CryptoError::unsupported_frame_version(2));
  // After all those refusals the untouched frame must still be the awaited one.
  EXPECT_TRUE(open_frame(p.host.opener, frame).has_value());
}

TEST(Frames, EpochChangeAtRekeyInterval) {
  Pair p = pair_for(ChannelId::Control, 4);
  for (std::uint64_t i = 0; i < 9; ++i) {
    auto f = seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("x"));
    ASSERT_TRUE(f.has_value());
    // With an interval of 4, frame 3 is epoch 0, sequence 3, and frame 4 is epoch 1, sequence 0.
    // The key changes when the next frame is sealed, not when the interval fills up, so after
    // frame 3 the sealer still holds the key of epoch 0.
    const std::uint32_t epoch = static_cast<std::uint32_t>(i / 4);
    EXPECT_EQ(hex(ByteView(*f).subspan(1, 12)),
              hex(std::array<std::uint8_t, 12>{0, 0, 0, static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0, 0, 0,
                                               static_cast<std::uint8_t>(i % 4)}));
    EXPECT_EQ(hex(p.viewer.sealer.key().view()),
              hex(derive_direction_key(root(), viewer_to_host, ChannelId::Control, epoch).view()));
    ASSERT_TRUE(open_frame(p.host.opener, *f).has_value()) << i;
    EXPECT_EQ(p.host.opener.epoch(), epoch);
  }
}

TEST(Frames, FullIntervalBoundaryAndEpochWindow) {
  Pair p = pair_for(ChannelId::Control);
  // Both ends are moved to the last position of epoch 0, sequence 0xffffff, to avoid sealing some
  // sixteen million frames. Moving only one would make them disagree on the sequence.
  p.viewer.sealer.set_position_for_test(0, rekey_interval - 1);
  p.host.opener.set_position_for_test(0, rekey_interval - 1);
  auto last = seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("a"));
  auto first = seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("b"));
  EXPECT_EQ(hex(ByteView(*last).subspan(1, 12)), "000000000000000000ffffff");
  EXPECT_EQ(hex(ByteView(*first).subspan(1, 12)), "000000010000000000000000");
  ASSERT_TRUE(open_frame(p.host.opener, *last).has_value());
  ASSERT_TRUE(open_frame(p.host.opener, *first).has_value());
  EXPECT_EQ(p.host.opener.epoch(), 1u);
  EXPECT_EQ(p.host.opener.counter(), 1u);

  const Key32 root_key = root();
  auto key_at = [&](std::uint32_t e) { return derive_direction_key(root_key, viewer_to_host, ChannelId::Control, e); };
  const std::uint8_t plain[2] = {1, 'q'};
  FrameOpener& o = p.host.opener;
  struct Case {
    const char* name;
    Bytes frame;
    CryptoError want;
  };
  Bytes forged = raw_frame(key_at(2), 2, 0, plain);
  forged.back() ^= 1;
  // The opener is now in epoch 1 awaiting sequence 1. An earlier epoch is refused even when the
  // sequence matches, hence the violation (1, 1). For a later epoch within reach the awaited
  // number is 0. A frame whose tag fails must not bring in the new epoch's key, which the snapshot
  // confirms.
  const Case refused[] = {
      {"65 epochs ahead", raw_frame(key_at(66), 66, 0, plain), CryptoError::sequence_violation(1, 0)},
      {"epoch behind", raw_frame(key_at(0), 0, 1, plain), CryptoError::sequence_violation(1, 1)},
      {"new epoch, sequence 1", raw_frame(key_at(2), 2, 1, plain), CryptoError::sequence_violation(0, 1)},
      {"forged tag in new epoch", forged, CryptoError::of(Kind::DecryptionFailed)},
      {"wrong key for the epoch", raw_frame(key_at(3), 2, 0, plain), CryptoError::of(Kind::DecryptionFailed)},
  };
  for (const auto& c : refused) {
    const Snapshot before(o);
    auto r = open_frame(o, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(Snapshot(o), before) << c.name;
  }
  // From epoch 1, epoch 65 is 64 ahead and accepted, while 66 was refused. The opener jumps
  // straight there and adopts that key, then goes on with sequence 1.
  auto far = open_frame(o, raw_frame(key_at(65), 65, 0, plain));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(o.epoch(), 65u);
  EXPECT_EQ(hex(o.key().view()), hex(key_at(65).view()));
  EXPECT_TRUE(open_frame(o, raw_frame(key_at(65), 65, 1, plain)).has_value());
}

TEST(Frames, NonceExhaustion) {
  Pair p = pair_for(ChannelId::Control, 2);
  // With an interval of 2 this is the last frame of the last epoch but one. Frames "b" and "c"
  // then fill epoch 0xffffffff, and a further one would need an epoch that does not fit in 32
  // bits.
  p.viewer.sealer.set_position_for_test(0xfffffffe, 1);
  ASSERT_TRUE(seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("a")).has_value());
  auto last_epoch = seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("b"));
  ASSERT_TRUE(last_epoch.has_value());
  EXPECT_EQ(hex(ByteView(*last_epoch).subspan(1, 12)), "ffffffff0000000000000000");
  ASSERT_TRUE(seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("c")).has_value());
  // Tried twice to show that the refusal is lasting: the sealer neither wraps round to epoch 0 nor
  // moves on, as either could reuse a nonce.
  for (int i = 0; i < 2; ++i) {
    const Snapshot before(p.viewer.sealer);
    auto r = seal_frame(p.viewer.sealer, FrameKind::Json, bytes_of("d"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "espacio de nonce agotado: hace falta un rekey");
    EXPECT_EQ(Snapshot(p.viewer.sealer), before);
  }
  // The same at the real interval.
  Pair q = pair_for(ChannelId::Bulk);
  q.viewer.sealer.set_position_for_test(0xffffffff, rekey_interval);
  EXPECT_EQ(seal_frame(q.viewer.sealer, FrameKind::Binary, Bytes{}).error().kind, Kind::NonceExhausted);
}

TEST(Frames, ZeroizeClearsKeys) {
  Pair p = pair_for(ChannelId::Control);
  frame_keys_zeroize(p.viewer.sealer);
  EXPECT_TRUE(p.viewer.sealer.key().is_zero());
}

}  // namespace
}  // namespace vostel::crypto
