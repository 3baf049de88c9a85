#pragma once
// Per-channel keys and the encrypted frames of the data channels.
//
// Frame: version 1 | epoch (be32) | sequence (be64) | ChaCha20-Poly1305(kind + 1 ‖ payload) | tag.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vostel/crypto/errors.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

enum class ChannelId : std::uint8_t { Control = 0, Input = 1, Bulk = 2 };

std::string_view channel_label(ChannelId id);     // "vostel/control", "vostel/input", "vostel/bulk"
std::string_view channel_key_name(ChannelId id);  // "control", "input", "bulk"
std::optional<ChannelId> channel_from_label(std::string_view label);

inline constexpr std::string_view viewer_to_host = "viewer->host";
inline constexpr std::string_view host_to_viewer = "host->viewer";

inline constexpr std::uint8_t frame_version = 1;
inline constexpr std::size_t frame_header_len = 13;
inline constexpr std::size_t frame_overhead = 30;
// Frames per epoch before the sealer moves to a new key.
inline constexpr std::uint64_t rekey_interval = 1ull << 24;
// How many epochs ahead of its own an opener follows.
inline constexpr std::uint32_t max_epoch_skip = 64;

enum class FrameKind : std::uint8_t { Json = 0, Binary = 1, Other = 2 };

struct OpenedFrame {
  FrameKind kind = FrameKind::Other;
  std::uint8_t wire_kind = 0;
  Bytes payload;
};

class FrameSealer;
class FrameOpener;

// One direction of one channel. Sealers and openers share this shape.
class FrameState {
public:
  // rekey_after is the epoch length; only tests pass anything but rekey_interval.
  FrameState(std::string_view direction, const Key32& root_key, ChannelId channel,
             std::uint64_t rekey_after = rekey_interval);

  std::string_view direction() const { return direction_; }
  ChannelId channel() const { return channel_; }
  std::uint64_t counter() const { return counter_; }
  std::uint32_t epoch() const { return epoch_; }
  const Key32& key() const { return key_; }
  std::uint64_t rekey_after() const { return rekey_after_; }

  // For tests of the far end of the nonce space: jump to (epoch, counter) with that epoch's key.
  void set_position_for_test(std::uint32_t epoch, std::uint64_t counter);

private:
  friend CryptoResult<Bytes> seal_frame(FrameSealer&, FrameKind, ByteView);
  friend CryptoResult<OpenedFrame> open_frame(FrameOpener&, ByteView);
  friend bool frame_authenticates_ahead(const FrameOpener&, ByteView);
  friend void frame_keys_zeroize(FrameState&);

  std::string_view direction_;
  Key32 root_key_;
  Key32 key_;
  std::uint64_t counter_ = 0;
  std::uint32_t epoch_ = 0;
  ChannelId channel_;
  std::uint64_t rekey_after_;
};

class FrameSealer : public FrameState {
public:
  using FrameState::FrameState;
};
class FrameOpener : public FrameState {
public:
  using FrameState::FrameState;
};

struct ChannelCipher {
  FrameSealer sealer;
  FrameOpener opener;
};

// The session's root key and which channels have had their keys handed out.
class SessionKeys {
public:
  SessionKeys(const Key32& root_key, PublicKey host_public_key, std::uint64_t sas, bool is_viewer,
              std::uint64_t rekey_after = rekey_interval);
  // Moves the established session's root key in (the session's copy is wiped).
  static SessionKeys from_established(EstablishedSession&& session);

  const Key32& root_key() const { return root_key_; }
  const PublicKey& host_public_key() const { return host_public_key_; }
  std::uint64_t sas() const { return sas_; }
  bool is_viewer() const { return is_viewer_; }

private:
  friend CryptoResult<ChannelCipher> channel_keys(SessionKeys&, ChannelId);
  Key32 root_key_;
  PublicKey host_public_key_;
  std::uint64_t sas_;
  bool is_viewer_;
  std::uint64_t rekey_after_;
  std::array<bool, 3> taken_{};
};

// Each channel once; a second request is ChannelAlreadyTaken with the channel's label.
CryptoResult<ChannelCipher> channel_keys(SessionKeys& keys, ChannelId channel);

// HKDF-Expand(root, "vostel/v1 key " ‖ direction ‖ " " ‖ key name ‖ " epoch " ‖ be32(epoch), 32).
Key32 derive_direction_key(const Key32& root_key, std::string_view direction, ChannelId channel, std::uint32_t epoch);

// NonceExhausted once every epoch is spent; EncryptionFailed for an oversized payload.
CryptoResult<Bytes> seal_frame(FrameSealer& sealer, FrameKind kind, ByteView payload);
// Strictly in sequence; a refused frame leaves the opener as it was.
CryptoResult<OpenedFrame> open_frame(FrameOpener& opener, ByteView frame);
// True when `frame` was refused for its position but carries a later one than the opener awaits
// (further on in its epoch, or past sequence 0 of an epoch up to max_epoch_skip ahead) and its tag
// verifies there: the sender really sent it, so a frame before it was lost and the strict sequence
// can never be met again. Replays, forgeries and garbage give false. The opener is not changed.
bool frame_authenticates_ahead(const FrameOpener& opener, ByteView frame);

void frame_keys_zeroize(FrameState& state);

}  // namespace vostel::crypto
