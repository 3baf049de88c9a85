#pragma once
// The state of one connection attempt and its handlers. Everything here runs on the attempt's
// own task, one handler at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vostel/agent/rtc/viewer.hpp"
#include "transfer_progress.hpp"
#include "viewer_peer.hpp"
#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/agent/session/tunnel.hpp"
#include "vostel/crypto/auth.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/signaling/client.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/viewer_core/attempt.hpp"
#include "vostel/viewer_core/central.hpp"
#include "vostel/viewer_core/media.hpp"
#include "vostel/viewer_core/progress.hpp"
#include "vostel/viewer_core/session_command.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::viewer_core::detail {

namespace rtc = agent::rtc;
namespace ses = agent::session;
namespace sig = signaling;
using SignalEvent = signaling::SignalEvent;

// What a handler tells the loop: go on, or the attempt is over (its "fin", if any, already sent).
enum class Flow { Continue, Ended };
using Step = Result<Flow>;

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 16;
inline constexpr std::size_t ROUTE_QUEUE_CAPACITY = 64;
inline constexpr std::size_t SESSION_EVENT_CAPACITY = 64;
inline constexpr std::size_t TUNNEL_QUEUE_CAPACITY = 256;
inline constexpr auto ROUTE_REPORT_PERIOD = std::chrono::seconds(3);
// How long the device has to answer the connect request, and then to send its offer.
inline constexpr auto DEVICE_ANSWER_WAIT = std::chrono::seconds(30);

// A bulk message built outside the caller's co_await expression (see make_event).
inline ses::ControlOutput control_output(ses::ControlMessage message, std::optional<ses::Bytes> raw) {
  return ses::ControlOutput{std::move(message), std::move(raw)};
}

inline constexpr std::size_t HASHED_FILE_CAPACITY = 16;

// A file of "file_send", opened by the command and hashed beside the attempt.
struct HashedFile {
  std::string transfer_id;
  std::string path;
  ses::OpenedFile file;
  Result<std::string> hash;
};

struct OpenTunnel {
  std::uint16_t local_port = 0;
  std::string destino;
};

class Attempt {
public:
  Attempt(SessionParams params, std::optional<std::string> stored_fingerprint, std::shared_ptr<Central> central,
          std::shared_ptr<SessionHandle> handle, ProgressSender events, std::shared_ptr<ResolvedDeviceSlot> resolved,
          crypto::Identity identity);
  ~Attempt();

  rt::Task<Status> run();

  // --- shared helpers -------------------------------------------------------------------------
  rt::Task<void> emit(ProgressEvent event);
  // One event from its fields: co_await report<ev::Aviso>(code, text);
  template <class E, class... A>
  rt::Task<void> report(A... args) {
    if (events_) co_await send_event<E>(*events_, std::move(args)...);
  }
  rt::Task<void> paso(const char* id, const char* estado);
  rt::Task<void> report_progress(std::optional<ProgressReport> due);
  rt::Task<void> fin(std::string motivo);
  rt::Task<void> remove_route();
  rt::Task<void> close_peer();
  // The stop ending: close the peer connection, remove the route, "fin" "cancelado".
  rt::Task<Step> stop_ending();

  // --- branches -------------------------------------------------------------------------------
  rt::Task<Step> on_tunnel_event(std::optional<ses::TunnelEvent> item);
  rt::Task<void> on_tick();
  // The ending of a device that let DEVICE_ANSWER_WAIT pass without its answer or its offer.
  rt::Task<Step> device_silent_ending();
  rt::Task<Step> handle_signal_event(std::optional<SignalEvent> item);
  rt::Task<Step> handle_command(std::optional<SessionCommand> command);
  rt::Task<Step> handle_session_event(std::optional<rtc::SessionEvent> event);
  rt::Task<Step> on_hashed_file(std::optional<HashedFile> item);

  // --- signaling of the attempt ---------------------------------------------------------------
  rt::Task<Status> send_connect_request();
  rt::Task<Step> on_connect_response(const sig::Envelope& envelope);
  rt::Task<void> rekey_route(const std::string& new_key);
  rt::Task<Step> answer_offer(const sig::Envelope& envelope);
  rt::Task<Step> add_remote_candidate(const sig::Envelope& envelope);
  rt::Task<Status> send_local_candidate(const rtc::IceCandidate& candidate);
  rt::Task<Status> send_signal(sig::Envelope envelope);
  bool error_concerns_this_attempt(const sig::Envelope& envelope, const std::optional<std::string>& ref_id) const;

  // --- handshake and verification -------------------------------------------------------------
  rt::Task<Status> start_handshake();
  rt::Task<Step> take_handshake_response(const std::vector<std::uint8_t>& bytes);
  rt::Task<Step> take_handshake_ack(const std::vector<std::uint8_t>& bytes);
  rt::Task<Step> verify_with_user(crypto::EstablishedSession established, std::string fingerprint_text,
                                  std::string sas_text);
  Status derive_channel_ciphers();
  void defer_signal(std::optional<SignalEvent> item);
  // A sealed frame that did not open: dropped and counted, or, when the device's frames can no
  // longer open in sequence, the channel-lost ending (Ended).
  rt::Task<Flow> on_unopened(rtc::ChannelId channel, const crypto::FrameOpener& opener,
                             const std::vector<std::uint8_t>& bytes, const std::string& error);
  // A device message whose JSON cannot be read: said in the log, then the attempt fails with it.
  Error unreadable(rtc::ChannelId channel, Error error);

  // --- media ----------------------------------------------------------------------------------
  rt::Task<Step> route_channel_data(rtc::ChannelId channel, const std::vector<std::uint8_t>& bytes);
  rt::Task<void> on_picture(rtc::Frame picture);

  // --- control channel and authentication -----------------------------------------------------
  rt::Task<Step> handle_control_frame(const std::vector<std::uint8_t>& bytes);
  rt::Task<Step> answer_auth_challenge(const nlohmann::json& message);
  rt::Task<void> take_auth_ok(const nlohmann::json& message);
  rt::Task<void> take_auth_failed(const nlohmann::json& message);
  rt::Task<Status> send_proof(const crypto::AuthChallenge& challenge, std::string secret, const char* kind);

  // --- sending --------------------------------------------------------------------------------
  rt::Task<Status> send_sealed_json(rtc::ChannelId channel, crypto::FrameSealer& sealer, nlohmann::json message);
  rt::Task<Status> send_bulk_message(ses::ControlOutput output);
  rt::Task<Status> send_bulk_outputs(std::vector<ses::ControlOutput> outputs);
  rt::Task<Status> abandon_upload(const std::string& id, const Error& why);

  // --- bulk channel ---------------------------------------------------------------------------
  rt::Task<Step> dispatch_control_message(const std::vector<std::uint8_t>& bytes);
  rt::Task<Status> on_bulk_json(const nlohmann::json& message);
  rt::Task<Status> on_bulk_binary(const nlohmann::json& message, std::vector<std::uint8_t> raw);
  rt::Task<void> deliver_tunnel_data(const std::string& tunnel_id, std::uint64_t stream_id,
                                     std::vector<std::uint8_t> bytes);

  // --- commands -------------------------------------------------------------------------------
  rt::Task<Status> run_command(SessionCommand command);
  rt::Task<Status> send_in_runs(SessionCommand command, std::optional<std::size_t> stroke_overlap);
  rt::Task<Status> file_send(const cmd::FileSend& c);
  rt::Task<Status> term_input(const cmd::TermInput& c);
  rt::Task<Status> tunnel_open(const cmd::TunnelOpen& c);
  rt::Task<Status> tunnel_close(const cmd::TunnelClose& c);

  void wipe_secrets();

  // Inputs.
  SessionParams params_;
  std::optional<std::string> stored_fingerprint_;
  std::shared_ptr<Central> central_;
  std::shared_ptr<SessionHandle> handle_;
  std::optional<ProgressSender> events_;
  std::shared_ptr<ResolvedDeviceSlot> resolved_;
  std::optional<crypto::Identity> identity_;

  // Set-up.
  rt::StopSignal stop_;
  std::string target_;
  std::optional<rt::Receiver<SessionCommand>> commands_;
  std::shared_ptr<CentralLink> link_;
  std::optional<RouteReceiver> route_;
  // Signaling taken off the route while the user verifies, handled in order afterwards.
  std::deque<std::optional<SignalEvent>> deferred_signals_;
  std::string own_device_id_;
  std::set<std::string> sent_ids_;  // ids of the signaling messages this attempt sent
  std::vector<sig::IceServer> ice_servers_;
  std::optional<rt::Sender<rtc::SessionEvent>> session_events_tx_;
  std::optional<rt::Receiver<rtc::SessionEvent>> session_events_;

  // Peer connection and handshake.
  std::optional<ViewerPeer> peer_;
  std::string session_id_;
  std::vector<std::string> device_capabilities_;
  std::optional<crypto::ViewerHandshake> awaiting_response_;
  std::optional<crypto::PendingSession> awaiting_ack_;
  std::optional<crypto::SessionKeys> session_keys_;
  std::optional<crypto::FrameSealer> control_sealer_, input_sealer_, bulk_sealer_;
  std::optional<crypto::FrameOpener> control_opener_, bulk_opener_;

  // Files and tunnels.
  std::unique_ptr<ses::TransferRegistry> transfers_;
  std::map<std::string, std::string> requested_files_;
  // Uploads offered to the device whose verdict ("file.complete") has not come yet.
  std::set<std::string> uploads_;
  TransferProgress progress_;
  // Files being hashed for an offer, by transfer id; setting the flag stops the hashing.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> hashing_;
  std::optional<rt::Sender<HashedFile>> hashed_tx_;
  std::optional<rt::Receiver<HashedFile>> hashed_;
  std::optional<rt::Receiver<ses::TunnelEvent>> tunnel_events_;
  // Rung by the bulk channel when its backlog has drained (see rtc::kBulkLowWater).
  rt::Sender<std::monostate> bulk_drained_tx_;
  std::optional<rt::Receiver<std::monostate>> bulk_drained_;
  std::unique_ptr<ses::TunnelRegistry> tunnels_;
  std::map<std::string, OpenTunnel> open_tunnels_;

  bool token_offered_ = false;
  // Set once a credential proof was refused: the same credential is not proved again.
  bool credential_refused_ = false;
  bool last_proof_was_credential_ = false;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> monitor_formats_;
  std::optional<std::string> last_route_key_;
  // Until the device's offer is answered: when the wait for it (or for the connect response) ends.
  std::optional<std::chrono::steady_clock::time_point> device_deadline_;
  // Frames that failed to open, per channel, since the last warning.
  struct UnopenedSpell {
    std::chrono::steady_clock::time_point since{};
    std::uint64_t count = 0;
  };
  std::array<UnopenedSpell, 3> unopened_{};
};

}  // namespace vostel::viewer_core::detail
