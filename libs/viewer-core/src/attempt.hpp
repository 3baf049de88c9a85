#pragma once
// One connection attempt: its inputs, its phase, and the handlers of its main loop. Everything here
// runs on the attempt's own task, one handler at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "attempt_phase.hpp"
#include "device_messages.hpp"
#include "ending.hpp"
#include "transfer_progress.hpp"
#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/agent/session/tunnel.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/signaling/client.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/viewer_core/attempt.hpp"
#include "vostel/viewer_core/attempt_options.hpp"
#include "vostel/viewer_core/central.hpp"
#include "vostel/viewer_core/media.hpp"
#include "vostel/viewer_core/progress.hpp"
#include "vostel/viewer_core/session_command.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::viewer_core::detail {

namespace rtc = agent::rtc;
namespace ses = agent::session;
namespace sig = signaling;

// What a handler tells the loop: go on, or the attempt is over (through end()). A failure ends it
// too: the loop hands the error to end().
enum class Flow { Continue, Ended };
using Step = Result<Flow>;

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 16;
inline constexpr std::size_t SESSION_EVENT_CAPACITY = 64;
inline constexpr std::size_t TUNNEL_QUEUE_CAPACITY = 256;
inline constexpr std::size_t HASHED_FILE_CAPACITY = 16;
inline constexpr auto ROUTE_REPORT_PERIOD = std::chrono::seconds(3);

// What an attempt is given by its session.
struct AttemptInputs {
  SessionParams params;
  std::optional<std::string> stored_fingerprint;
  std::shared_ptr<Central> central;
  std::shared_ptr<SessionHandle> handle;
  ProgressSender events;
  std::shared_ptr<ResolvedDeviceSlot> resolved;
  crypto::Identity identity;
};

// A file of "file_send", opened by the command and hashed beside the attempt.
struct HashedFile {
  std::string transfer_id;
  std::string path;
  ses::OpenedFile file;
  Result<std::string> hash;
};

// The queues the attempt's own helpers (peer connection, tunnels, hashing) hand their items over.
struct AttemptQueues {
  rt::Sender<rtc::SessionEvent> session_events_tx;
  rt::Receiver<rtc::SessionEvent> session_events;
  rt::Sender<HashedFile> hashed_tx;
  rt::Receiver<HashedFile> hashed;
  rt::Sender<ses::TunnelEvent> tunnel_events_tx;  // handed to the tunnel registry at once
  rt::Receiver<ses::TunnelEvent> tunnel_events;
  // Rung by the bulk channel when its backlog has drained (see rtc::kBulkLowWater).
  rt::Sender<std::monostate> bulk_drained_tx;
  rt::Receiver<std::monostate> bulk_drained;
};
AttemptQueues make_attempt_queues();

// A message for the device before it is sealed: the channel it goes on, its type and its payload.
struct Outgoing {
  rtc::ChannelId channel = rtc::ChannelId::Control;
  std::string type;
  nlohmann::json d;
};

// Files both ways.
struct Transfers {
  explicit Transfers(std::string downloads) : registry(std::move(downloads)) {}
  ses::TransferRegistry registry;
  // Downloads the user asked for, by transfer id: only these may land in the downloads folder.
  std::map<std::string, std::string> requested;
  // Offers refused because nobody asked for them, in this attempt.
  std::uint64_t unasked = 0;
  // Uploads offered to the device whose verdict ("file.complete") has not come yet.
  std::set<std::string> uploads;
  TransferProgress progress;
  // Files being hashed for an offer, by transfer id; setting the flag stops the hashing.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> hashing;
  // Ends a transfer here: the registry's file, its progress and its pending verdict.
  void cancel(const std::string& id);
};

struct OpenTunnel {
  std::uint16_t local_port = 0;
  std::string destino;
};

struct Tunnels {
  explicit Tunnels(rt::Sender<ses::TunnelEvent> events) : registry(std::move(events)) {}
  ses::TunnelRegistry registry;
  std::map<std::string, OpenTunnel> open;
};

// What the attempt remembers of its proofs.
struct ProofMemory {
  bool token_offered = false;
  // Set once a credential proof was refused: the same credential is not proved again.
  bool credential_refused = false;
  bool last_was_credential = false;
};

// What a device message's handler returns and the record it takes.
template <class Handler>
struct HandlerTraits;
template <class R, class C, class M, class... Rest>
struct HandlerTraits<R (C::*)(M, Rest...)> {
  using Task = R;
  using Message = std::remove_cvref_t<M>;
};

class Attempt {
public:
  Attempt(AttemptInputs inputs, AttemptOptions options);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  rt::Task<AttemptEnd> run();

  // An attempt past the user's acceptance, on `peer`, with `keys` as its session keys and files
  // received into `downloads`: the device's messages and the user's commands can be handed to it
  // directly. For tests and fuzzing.
  static Result<std::unique_ptr<Attempt>> established(AttemptInputs inputs, AttemptOptions options, ViewerPeer peer,
                                                      crypto::SessionKeys keys, std::string downloads);
  // One item of the loop's sources, handled as the loop would.
  rt::Task<Step> take(rtc::SessionEvent event);
  rt::Task<Step> take(SessionCommand command);
  rt::Task<Step> take(HashedFile file);
  Phase phase() const { return static_cast<Phase>(phase_.index()); }
  // What the session will be told, once the attempt has ended.
  const AttemptEnd& ending() const { return ended_; }
  AttemptQueues& queues() { return queues_; }

private:
  Attempt(AttemptInputs inputs, AttemptOptions options, std::string downloads);

  // --- phases and endings -----------------------------------------------------------------------
  // The only way the phase changes; an illegal move is refused (and logged).
  Status enter(PhaseData next);
  // The one ending path: close the peer connection and remove the route, in that order, as the
  // ending's rule says; then keep what the session is told (the outcome and the motivo). A
  // failure's error is the outcome itself.
  rt::Task<Step> end(Ending ending, std::string detail = {}, std::string code = {},
                     std::optional<Error> failure = std::nullopt);
  rt::Task<Step> end(Error failure);
  Secured* secured();
  // The peer connection of the phases that have one (from the device's acceptance on), else null;
  // taking it leaves the phase without one, for the next phase to hold.
  ViewerPeer* peer();
  ViewerPeer take_peer();
  std::optional<Deadline> device_deadline() const;

  // --- the main loop ----------------------------------------------------------------------------
  // The central connection, the route and the connect request.
  rt::Task<Step> set_up();
  rt::Task<Step> pass(rt::Interval& timer);
  rt::Task<Step> verification_pass(phase::Verifying& verifying);
  rt::Task<Step> decided(std::optional<VerificationDecision> answer);
  rt::Task<void> on_tick();

  // --- events and helpers -------------------------------------------------------------------------
  template <class E, class... A>
  rt::Task<void> report(A... args) {
    co_await send_event<E>(inputs_.events, std::move(args)...);
  }
  rt::Task<void> paso(const char* id, const char* estado);
  rt::Task<void> report_progress(std::optional<ProgressReport> due);
  rt::Task<void> remove_route();
  rt::Task<void> close_peer();

  // --- signaling ----------------------------------------------------------------------------------
  rt::Task<Status> send_connect_request();
  rt::Task<Status> send_signal(sig::Envelope envelope);
  rt::Task<Status> send_local_candidate(const rtc::IceCandidate& candidate);
  bool error_concerns_this_attempt(const sig::Envelope& envelope, const std::optional<std::string>& ref_id);
  rt::Task<Step> on_signal_event(std::optional<SignalEvent> item);
  rt::Task<Step> on_connect_response(const sig::Envelope& envelope);
  rt::Task<Step> on_offer(const sig::Envelope& envelope);
  rt::Task<Step> on_ice_candidate(const sig::Envelope& envelope);
  rt::Task<Step> on_signal_error(const sig::Envelope& envelope);
  rt::Task<Step> on_session_gone(const sig::Envelope& envelope);

  // --- handshake and verification -----------------------------------------------------------------
  rt::Task<Status> start_handshake();
  rt::Task<Step> on_handshake_message(const std::vector<std::uint8_t>& bytes);
  Step take_handshake_response(phase::Handshake& handshake, const std::vector<std::uint8_t>& bytes);
  rt::Task<Step> take_handshake_ack(phase::Handshake& handshake, const std::vector<std::uint8_t>& bytes);

  // --- peer-connection events -----------------------------------------------------------------------
  rt::Task<Step> on_session_event(std::optional<rtc::SessionEvent> event);
  rt::Task<Step> on_channel_data(rtc::ChannelId channel, const std::vector<std::uint8_t>& bytes);
  rt::Task<void> on_picture(rtc::Frame picture);
  // A sealed frame that did not open: dropped and counted, or, when the device's frames can no
  // longer open in sequence, the channel-lost ending.
  rt::Task<Step> on_unopened(rtc::ChannelId channel, const crypto::FrameOpener& opener,
                             const std::vector<std::uint8_t>& bytes, const std::string& error);
  // A device message whose JSON cannot be read: said in the log, then the attempt fails with it.
  Error unreadable(rtc::ChannelId channel, Error error);

  // A value of the device message being handled, as the device wrote it (`parsed` when its text
  // is not at hand).
  RawJson as_received(std::initializer_list<std::string_view> path, const nlohmann::json& parsed) const;

  // Reads a device message's "d" once into the record its handler takes, then runs the handler.
  template <auto handler>
  typename HandlerTraits<decltype(handler)>::Task read_then(const nlohmann::json& d);
  template <auto handler>
  typename HandlerTraits<decltype(handler)>::Task read_then_raw(const nlohmann::json& d, std::vector<std::uint8_t> raw);

  // --- control channel: one handler per device message type ----------------------------------------
  rt::Task<Step> on_control_frame(Secured& secured, const std::vector<std::uint8_t>& bytes);
  rt::Task<Step> on_session_ready(device::SessionReady m);
  rt::Task<Step> on_session_error(device::SessionError m);
  rt::Task<Step> on_stats_report(device::StatsReport m);
  rt::Task<Step> on_term_opened(device::TermOpened m);
  rt::Task<Step> on_term_data(device::TermData m);
  rt::Task<Step> on_term_close(device::TermClose m);
  rt::Task<Step> on_clipboard_push(device::ClipboardPush m);
  rt::Task<Step> on_auth_challenge(device::AuthChallenge m);
  rt::Task<Step> on_auth_ok(device::AuthOk m);
  rt::Task<Step> on_auth_failed(device::AuthFailed m);

  // --- bulk channel: one handler per device message type -------------------------------------------
  rt::Task<Step> on_bulk_frame(Secured& secured, const std::vector<std::uint8_t>& bytes);
  rt::Task<Status> on_file_offer(device::FileOffer m);
  rt::Task<Status> on_file_accept(device::FileAccept m);
  rt::Task<Status> on_file_ack(device::FileAck m);
  rt::Task<Status> on_file_complete(device::FileComplete m);
  rt::Task<Status> on_file_cancel(device::FileCancel m);
  rt::Task<Status> on_file_listing(device::FileListing m);
  rt::Task<Status> on_tunnel_opened(device::TunnelOpened m);
  rt::Task<Status> on_tunnel_close(device::TunnelClose m);
  rt::Task<Status> on_file_chunk(device::FileChunk m, std::vector<std::uint8_t> raw);
  rt::Task<Status> on_tunnel_data(device::TunnelData m, std::vector<std::uint8_t> raw);
  rt::Task<Step> on_tunnel_event(std::optional<ses::TunnelEvent> item);
  rt::Task<Step> on_hashed_file(std::optional<HashedFile> item);

  // --- sending --------------------------------------------------------------------------------------
  rt::Task<Status> send_control(nlohmann::json message);
  rt::Task<Status> send_input(nlohmann::json message);
  rt::Task<Status> send_bulk(ses::ControlMessage message);
  rt::Task<Status> send_bulk_output(ses::ControlOutput output);
  rt::Task<Status> send_bulk_outputs(std::vector<ses::ControlOutput> outputs);
  rt::Task<Status> abandon_upload(const std::string& id, const Error& why);

  // --- the user's commands --------------------------------------------------------------------------
  rt::Task<Step> on_command(std::optional<SessionCommand> command);
  rt::Task<Status> run_command(SessionCommand command);
  rt::Task<Status> send_plain(Outgoing message, const SessionCommand& command);
  rt::Task<Status> send_in_runs(Outgoing message, const SessionCommand& command, std::optional<std::size_t> stroke_overlap);
  rt::Task<Status> refuse_oversized(const SessionCommand& command, std::size_t frame);
  // On the bulk channel, or refused whole when too big for one message.
  rt::Task<Status> send_bulk_command(const SessionCommand& command, ses::ControlMessage message);
  rt::Task<Status> file_send(const cmd::FileSend& c);
  rt::Task<Status> file_get(const cmd::FileGet& c);
  rt::Task<Status> file_cancel(const cmd::FileCancel& c);
  rt::Task<Status> term_input(const cmd::TermInput& c);
  rt::Task<Status> tunnel_open(const cmd::TunnelOpen& c);
  rt::Task<Status> tunnel_close(const cmd::TunnelClose& c);

  AttemptInputs inputs_;
  AttemptOptions options_;
  PhaseData phase_;
  AttemptEnd ended_;

  // Set-up.
  rt::StopSignal stop_;
  std::string target_;  // the device's id; empty until a one-time code resolves
  rt::Receiver<SessionCommand> commands_;
  std::shared_ptr<CentralLink> link_;
  std::optional<RouteReceiver> route_;
  std::string own_device_id_;
  std::vector<sig::IceServer> ice_servers_;
  std::set<std::string> sent_ids_;  // ids of the signaling messages this attempt sent
  AttemptQueues queues_;

  // From the device's acceptance on.
  std::string session_id_;
  std::vector<std::string> device_capabilities_;

  Transfers transfers_;
  Tunnels tunnels_;
  ProofMemory proofs_;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> monitor_formats_;
  std::optional<std::string> last_route_key_;
  // Frames that failed to open, per channel, since the last warning.
  struct UnopenedSpell {
    std::chrono::steady_clock::time_point since{};
    std::uint64_t count = 0;
  };
  std::array<UnopenedSpell, 3> unopened_{};
  // The JSON text of the device message whose handler runs; empty between messages.
  std::string_view handled_text_;
};

template <auto handler>
typename HandlerTraits<decltype(handler)>::Task Attempt::read_then(const nlohmann::json& d) {
  auto message = device::read_message<typename HandlerTraits<decltype(handler)>::Message>(d);
  if (!message) co_return fail(message.error());
  co_return co_await (this->*handler)(std::move(*message));
}

template <auto handler>
typename HandlerTraits<decltype(handler)>::Task Attempt::read_then_raw(const nlohmann::json& d, std::vector<std::uint8_t> raw) {
  auto message = device::read_message<typename HandlerTraits<decltype(handler)>::Message>(d);
  if (!message) co_return fail(message.error());
  co_return co_await (this->*handler)(std::move(*message), std::move(raw));
}

}  // namespace vostel::viewer_core::detail
