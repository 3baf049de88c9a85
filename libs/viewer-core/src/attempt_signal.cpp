// What an attempt says to the device and hears from it through the signaling server.

#include <boost/asio/this_coro.hpp>

#include "attempt_state.hpp"
#include "lenient_json.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::viewer_core::detail {

rt::Task<Status> Attempt::send_connect_request() {
  sig::ConnectRequest request;
  request.session_id = "";
  request.viewer_public_key = identity_->public_key_b64();
  request.viewer_name = params_.viewer_name;
  request.mode = params_.mode;
  request.one_time_code = params_.one_time_code;
  request.capabilities = sig::viewer_capabilities(params_.solo_terminal);
  auto envelope = sig::build_connect_request(request);
  if (!envelope) co_return fail(envelope.error());
  sig::Envelope addressed = std::move(*envelope).with_to(target_);
  co_return co_await send_signal(std::move(addressed));
}

rt::Task<Status> Attempt::send_signal(sig::Envelope envelope) {
  // Remembered so that a server "error" can be told apart from one about another session's message.
  sent_ids_.insert(envelope.id);
  co_return co_await central_send(*link_, std::move(envelope));
}

bool Attempt::error_concerns_this_attempt(const sig::Envelope& envelope, const std::optional<std::string>& ref_id) const {
  if (envelope.re) return sent_ids_.contains(*envelope.re);
  if (ref_id) return sent_ids_.contains(*ref_id);
  return !peer_;  // about nothing in particular: it can only be this attempt's while it sets up
}

namespace {

// The server's own messages carry no "from"; anything else must come from the device this attempt
// talks to. Before a one-time code resolves the target is empty and the device is not known yet.
bool sender_accepted(const sig::Envelope& envelope, const std::string& target) {
  if (!envelope.from) return true;
  if (target.empty()) return true;
  return *envelope.from == target;
}

}  // namespace

rt::Task<Step> Attempt::handle_signal_event(std::optional<SignalEvent> item) {
  if (!item) {
    co_await remove_route();
    { std::string motivo_ = "se cortó la conexión"; co_await fin(std::move(motivo_)); }
    co_return Flow::Ended;
  }
  if (std::holds_alternative<SignalEvent::Registered>(item->event)) co_return Flow::Continue;
  if (auto* closed = std::get_if<SignalEvent::Closed>(&item->event)) {
    { std::string motivo_ = "se perdió el servidor: " + closed->reason; co_await fin(std::move(motivo_)); }
    co_return fail("desconectado del signaling: " + closed->reason);
  }
  const sig::Envelope& envelope = std::get<SignalEvent::Message>(item->event).envelope;
  if (!sender_accepted(envelope, target_)) co_return Flow::Continue;
  const std::string& t = envelope.t;
  if (t == "connect_response") co_return co_await on_connect_response(envelope);
  if (t == "offer") co_return co_await answer_offer(envelope);
  if (t == "ice_candidate") co_return co_await add_remote_candidate(envelope);
  if (t == "error") {
    auto payload = sig::deserialize_error_payload(envelope);
    if (!payload) co_return fail(payload.error());
    if (!envelope.from && !error_concerns_this_attempt(envelope, payload->ref_id)) co_return Flow::Continue;
    co_await remove_route();
    { std::string motivo_ = payload->message; co_await fin(std::move(motivo_)); }
    co_return fail(payload->code + ": " + payload->message);
  }
  if (t == "peer_gone" || t == "session_close") {
    // One naming another session (of this device, or of another viewer) is not about this one.
    if (auto named = text_opt(field(envelope.d, "session_id")); named && *named != session_id_) co_return Flow::Continue;
    co_await remove_route();
    { std::string motivo_ = "el equipo remoto cerró la sesión"; co_await fin(std::move(motivo_)); }
    co_return Flow::Ended;
  }
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_connect_response(const sig::Envelope& envelope) {
  auto response = sig::deserialize_connect_response(envelope);
  if (!response) co_return fail(response.error());
  // Once the peer connection exists, a late or repeated answer changes nothing.
  if (peer_) co_return Flow::Continue;
  if (!response->accepted) {
    std::string refusal = response->reason ? *response->reason : std::string("el host rechazó la conexión");
    co_await remove_route();
    { std::string motivo_ = refusal; co_await fin(std::move(motivo_)); }
    co_return fail(refusal);
  }
  if (target_.empty() && envelope.from) {
    const std::string& from = *envelope.from;
    // The code resolves to a device only under a well-formed id that no other waiter already holds;
    // anything else would leave this attempt waiting for a device it can never hear.
    std::optional<std::string> unusable;
    if (!crypto::parse_device_id(from) || from.size() != 9) unusable = "el código llevó a un equipo con un id inválido";
    else if (co_await central_route_taken(*link_, from)) unusable = "ya hay una sesión abierta con el equipo del código";
    if (unusable) {
      co_await remove_route();
      { std::string motivo_ = *unusable; co_await fin(std::move(motivo_)); }
      co_return fail(*unusable);
    }
    co_await rekey_route(from);
    {
      auto lock = co_await resolved_->lock.lock();
      resolved_->device_id = from;
    }
    log::info("vostel_viewer_core", "el código resolvió a un equipo", {{"equipo", from}});
    target_ = from;
  }
  session_id_ = response->session_id;
  device_capabilities_ = response->capabilities;
  auto peer = open_viewer_peer(co_await boost::asio::this_coro::executor, session_id_, ice_servers_, *session_events_tx_,
                               bulk_drained_tx_);
  if (!peer) co_return fail(peer.error());
  peer_ = std::move(*peer);
  device_deadline_ = std::chrono::steady_clock::now() + DEVICE_ANSWER_WAIT;
  co_return Flow::Continue;
}

rt::Task<void> Attempt::rekey_route(const std::string& new_key) { co_await central_rekey_route(*link_, *route_, new_key); }

rt::Task<Step> Attempt::answer_offer(const sig::Envelope& envelope) {
  auto offer = sig::deserialize_sdp(envelope);
  if (!offer) co_return fail(offer.error());
  if (!peer_) co_return fail("llegó una oferta sin conexión");
  if (offer->session_id != peer_->session_id) co_return Flow::Continue;
  if (auto parsed = rtc::PeerConnection::parse_sdp(offer->sdp); !parsed)
    co_return fail("la oferta no es un SDP válido: " + parsed.error().to_string());
  if (auto set = co_await peer_->connection->set_remote_offer(offer->sdp); !set)
    co_return fail("aplicando la oferta: " + set.error().to_string());
  auto answer = co_await peer_->connection->create_answer();
  if (!answer) co_return fail("creando la respuesta: " + answer.error().to_string());
  std::string answer_sdp = *answer;
  if (auto set = co_await peer_->connection->set_local_answer(std::move(*answer)); !set)
    co_return fail("fijando la descripción local: " + set.error().to_string());
  auto message = sig::new_signaling_message("answer", sig::to_json(sig::Sdp{peer_->session_id, std::move(answer_sdp)}));
  if (!message) co_return fail(message.error());
  sig::Envelope addressed = std::move(*message).with_to(target_);
  if (auto sent = co_await send_signal(std::move(addressed)); !sent) co_return fail(sent.error());
  device_deadline_.reset();
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::add_remote_candidate(const sig::Envelope& envelope) {
  auto candidate = sig::deserialize_ice_candidate(envelope);
  if (!candidate) co_return fail(candidate.error());
  if (!peer_ || candidate->session_id != peer_->session_id) co_return Flow::Continue;
  // A candidate the stack refuses (for instance before the offer) is simply lost.
  (void)co_await peer_->connection->add_remote_candidate(candidate->candidate, candidate->sdp_mid,
                                                          candidate->sdp_mline_index);
  co_return Flow::Continue;
}

rt::Task<Status> Attempt::send_local_candidate(const rtc::IceCandidate& candidate) {
  auto message = sig::build_ice_candidate_message(
      sig::IceCandidate{candidate.session_id, candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index});
  if (!message) co_return fail(message.error());
  sig::Envelope addressed = std::move(*message).with_to(target_);
  co_return co_await send_signal(std::move(addressed));
}

}  // namespace vostel::viewer_core::detail
