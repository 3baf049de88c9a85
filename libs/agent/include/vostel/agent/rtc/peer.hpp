#pragma once
// The WebRTC stack as the rest of the program sees it: one peer connection that answers
// the device's offer, reports its events to a handler, and hands over the data channels
// and remote video tracks the device opens. The implementation (GStreamer webrtcbin) is
// hidden behind these types.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/media.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::agent::rtc {

// ICE connection states in the order and with the names the session code uses.
enum class IceConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};
std::string_view ice_state_name(IceConnectionState state);

struct IceServerConfig {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
  std::string username;
  std::string credential;
};

struct PeerConfig {
  std::vector<IceServerConfig> ice_servers;
  // Local addresses ICE gathers from; empty leaves the choice to the ICE agent.
  std::vector<std::string> local_addresses;
  // Capacity of each remote track's RTP packet queue; packets arriving while it is full
  // are dropped (stale video is worth less than fresh video).
  std::size_t rtp_queue_capacity = 512;
  // Bytes of received data-channel messages the connection holds for its readers, over
  // all channels. The stack cannot slow the device down (it takes every message off the
  // association at once), so a channel whose message would exceed this gets an Error
  // event and is closed; what it had received before is still handed out.
  std::size_t receive_buffer_limit = std::size_t{64} << 20;
  // Once remote video flows the device also sends RTCP reports every few seconds, so this
  // long without any packet from it means it is gone: the connection reports ICE
  // Disconnected. (The ICE agent's own consent check takes 50 s; it still decides for a
  // connection without tracks.) Zero turns the watch off.
  std::chrono::milliseconds silence_limit{15000};
};

// The comma-separated list in VOSTEL_ICE_ADDRESSES (blank entries skipped); empty when unset.
std::vector<std::string> ice_addresses_from_env();

// Candidate-initialisation form of a local candidate.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::string sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

// A local candidate as gathered; `to_init` fails when the stack's line is not a candidate
// line (for instance the empty end-of-candidates marker).
struct LocalIceCandidate {
  std::string line;
  std::string sdp_mid;
  std::uint16_t mline_index = 0;
  Result<IceCandidateInit> to_init() const;
};

struct DataChannelEvent {
  enum class Kind : std::uint8_t { Opened, Error, Closing, Closed, BufferedAmountLow, BufferedAmountHigh, Message };
  Kind kind = Kind::Opened;
  bool binary = false;             // Message only
  std::vector<std::uint8_t> data;  // Message only
};

// The longest message a data channel carries.
inline constexpr std::size_t max_message_bytes = 65536;

// One data channel. Its events form one ordered stream; `next_event` gives nullopt once the
// stream has ended (after Closed, or when the connection is torn down).
class DataChannel {
public:
  virtual ~DataChannel() = default;
  virtual Result<std::string> label() const = 0;
  virtual rt::Task<std::optional<DataChannelEvent>> next_event() = 0;
  // One message; messages longer than max_message_bytes are refused.
  virtual Status send(std::span<const std::uint8_t> bytes) = 0;
  virtual Status send_text(std::string_view text) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // BufferedAmountLow events fire when the buffered amount falls to this value.
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
  virtual void close() = 0;
};

// One remote track: the stream id the device put it in (first value of the m-line's msid;
// the m-line's mid when the offer names no stream) and its RTP packets.
struct RemoteTrack {
  std::string stream_id;
  rt::Receiver<RtpPacket> packets;
  // Asks the device for a key picture: RTCP PLI, or FIR where the answer took up only that.
  // Callable from any thread; it does not wait, and does nothing once the connection is closed or
  // when the answer took up neither. Empty for a track that cannot ask.
  std::function<void()> request_key_picture{};
};

// Receiver of a connection's events. The connection runs each callback's task to
// completion, one at a time and in the order the events happened.
class PeerHandler {
public:
  virtual ~PeerHandler() = default;
  virtual rt::Task<void> on_data_channel(std::shared_ptr<DataChannel> channel);
  virtual rt::Task<void> on_ice_candidate(LocalIceCandidate candidate);
  virtual rt::Task<void> on_ice_state(IceConnectionState state);
  virtual rt::Task<void> on_track(RemoteTrack track);
};

// Statistics in the W3C model, entries in report order. Only the members the session
// code reads are kept; the others stay at their defaults.
struct StatsEntry {
  enum class Type : std::uint8_t { CandidatePair, LocalCandidate, RemoteCandidate, InboundRtp, Transport, Other };
  std::string id;
  Type type = Type::Other;
  // candidate-pair
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;  // the transport's selected pair
  std::optional<double> current_round_trip_time;  // seconds
  // local-candidate, remote-candidate
  std::string address;
  std::uint16_t port = 0;
  std::string candidate_type;  // "host", "srflx", "prflx", "relay" or "unspecified"
  std::string protocol;        // "udp", "tcp"
  // inbound-rtp
  std::uint64_t packets_received = 0;
  std::int64_t packets_lost = 0;
  std::optional<double> jitter;  // seconds
};
struct StatsReport {
  std::vector<StatsEntry> entries;
};

// One peer connection, answering side. Create it, then set the device's offer, create and
// set the answer, and exchange candidates. Every operation may be called from any runtime
// thread; the awaiting coroutine resumes on its own executor.
class PeerConnection {
public:
  virtual ~PeerConnection() = default;

  // Builds the connection; events go to `handler` as tasks on `executor`.
  static Result<std::shared_ptr<PeerConnection>> create(rt::Executor executor, PeerConfig config,
                                                        std::shared_ptr<PeerHandler> handler);

  // Checks that the text reads as a session description.
  static Status parse_sdp(std::string_view sdp);

  virtual rt::Task<Status> set_remote_offer(std::string sdp) = 0;
  // The answer exactly as the stack wrote it; it is not yet the local description.
  virtual rt::Task<Result<std::string>> create_answer() = 0;
  virtual rt::Task<Status> set_local_answer(std::string sdp) = 0;
  // Without an index the m-line is found by `sdp_mid` in the remote description (else 0).
  virtual rt::Task<Status> add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                                std::optional<std::uint32_t> sdp_mline_index) = 0;
  virtual std::optional<std::string> local_description() const = 0;
  virtual std::optional<std::string> remote_description() const = 0;
  // The certificate (PEM) the device presented on the bundle's DTLS transport; none until DTLS is
  // connected, or when the stack cannot tell. The stack accepts any certificate: check it
  // (check_dtls_certificate) before trusting what the channels carry.
  virtual std::optional<std::string> remote_certificate() const = 0;
  virtual rt::Task<StatsReport> stats() = 0;
  // Stops the connection: its channels end, its tracks' queues end, no further events.
  // Idempotent; also done by the destructor.
  virtual rt::Task<Status> close() = 0;
};

}  // namespace vostel::agent::rtc
