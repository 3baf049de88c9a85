#pragma once
// The viewer's end of the peer connection: the device's data channels accepted by label,
// their readers, ICE state and local candidates, all turned into `SessionEvent` items on
// the session's queue; plus the operations the session driver sends and closes with.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vostel/agent/rtc/media.hpp"
#include "vostel/agent/rtc/peer.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {

// The channels and their labels are those the frame keys are derived for.
using crypto::ChannelId;
using crypto::channel_from_label;
using crypto::channel_label;

// A local candidate as the session sends it to the device.
struct IceCandidate {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct LocalCandidate {
  IceCandidate candidate;
};
struct ChannelsOpen {};
struct ChannelData {
  ChannelId channel = ChannelId::Control;
  std::vector<std::uint8_t> data;
};
struct Ended {
  std::string reason;
};

using SessionEvent =
    std::variant<LocalCandidate, ChannelsOpen, ChannelData, TrackId, VideoStats, Frame, Ended, Undecodable>;

// The three accepted channels of one connection. The lock is held only for a slot update,
// a readiness check or one (non-blocking) send, never across a wait.
struct ChannelSlots {
  std::mutex mutex;
  std::array<std::shared_ptr<DataChannel>, 3> slots;
  bool ready_reported = false;
  // Rung without waiting each time the bulk channel's buffered amount falls to kBulkLowWater.
  // Set before the connection exists; a full doorbell already says the same.
  rt::Sender<std::monostate> bulk_drained;
};

// Bulk sends that can come at any pace (tunnel bytes) pause while the bulk channel holds more
// than kBulkHighWater bytes unsent, and resume once it has fallen to kBulkLowWater: the stack
// itself queues without bound.
inline constexpr std::uint64_t kBulkHighWater = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kBulkLowWater = std::uint64_t{256} << 10;

// True while the channel's slot holds a channel with more than kBulkHighWater bytes unsent.
bool channel_congested(ChannelSlots& channels, ChannelId id);

// Starts the video task of one remote track (the decode side provides it).
using VideoTaskStarter = std::function<void(RemoteTrack track, rt::Sender<SessionEvent> events)>;

class ViewerPeerHandler final : public PeerHandler {
public:
  // Without a video starter a remote track's packets are dropped.
  ViewerPeerHandler(rt::Executor executor, std::string session_id, rt::Sender<SessionEvent> events,
                    std::shared_ptr<ChannelSlots> channels, VideoTaskStarter start_video = {});

  rt::Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) override;
  rt::Task<void> on_ice_candidate(LocalIceCandidate candidate) override;
  rt::Task<void> on_ice_state(IceConnectionState state) override;
  rt::Task<void> on_track(RemoteTrack track) override;  // spawn_video_task

  const std::shared_ptr<ChannelSlots>& channels() const { return channels_; }

private:
  rt::Executor executor_;
  std::string session_id_;
  rt::Sender<SessionEvent> events_;
  std::shared_ptr<ChannelSlots> channels_;
  VideoTaskStarter start_video_;
};

// Reads one accepted channel until it closes, its events end or the queue is gone.
rt::Task<void> channel_reader_task(std::shared_ptr<DataChannel> channel, ChannelId id,
                                   rt::Sender<SessionEvent> events, std::shared_ptr<ChannelSlots> channels);

// Sends one binary message on the channel's slot.
// Errors: "el canal {label} todavía no está abierto", "mandando por {label}: {stack's text}".
Status send_on_channel(ChannelSlots& channels, ChannelId id, std::span<const std::uint8_t> bytes);

// The DTLS fingerprint of the first "a=fingerprint:" line, as "algorithm DIGEST".
// Errors: "atributo a=fingerprint malformado: {value}", "el SDP no tiene a=fingerprint".
Result<std::string> sdp_dtls_fingerprint(std::string_view sdp);

}  // namespace vostel::agent::rtc
