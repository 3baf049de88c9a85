// What an attempt says to the device and hears from it through the signaling server.

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "attempt.hpp"
#include "handler_table.hpp"
#include "lenient_json.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::viewer_core::detail {

rt::Task<Status> Attempt::send_connect_request() {
  const auto& params = inputs_.params;
  sig::ConnectRequest request;
  request.session_id = "";
  request.viewer_public_key = inputs_.identity.public_key_b64();
  request.viewer_name = params.viewer_name;
  request.mode = params.mode;
  if (params.one_time_code) request.one_time_code = std::string(params.one_time_code->view());
  request.capabilities = sig::viewer_capabilities(params.solo_terminal);
  auto envelope = sig::build_connect_request(request);
  if (!envelope) co_return fail(envelope.error());
  co_return co_await send_signal(std::move(*envelope).with_to(target_));
}

rt::Task<Status> Attempt::send_signal(sig::Envelope envelope) {
  // Remembered so that a server "error" can be told apart from one about another session's message.
  sent_ids_.insert(envelope.id);
  co_return co_await central_send(*link_, std::move(envelope));
}

rt::Task<Status> Attempt::send_local_candidate(const rtc::IceCandidate& candidate) {
  auto message = sig::build_ice_candidate_message(
      sig::IceCandidate{candidate.session_id, candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index});
  if (!message) co_return fail(message.error());
  co_return co_await send_signal(std::move(*message).with_to(target_));
}

bool Attempt::error_concerns_this_attempt(const sig::Envelope& envelope, const std::optional<std::string>& ref_id) {
  if (envelope.re) return sent_ids_.contains(*envelope.re);
  if (ref_id) return sent_ids_.contains(*ref_id);
  return !peer();  // about nothing in particular: it can only be this attempt's while it sets up
}

namespace {

// The server's own messages carry no "from"; anything else must come from the device this attempt
// talks to. Before a one-time code resolves the target is empty and the device is not known yet.
bool sender_accepted(const sig::Envelope& envelope, const std::string& target) {
  if (!envelope.from) return true;
  if (target.empty()) return true;
  return *envelope.from == target;
}

using SignalHandler = rt::Task<Step> (Attempt::*)(const sig::Envelope&);

}  // namespace

rt::Task<Step> Attempt::on_signal_event(std::optional<SignalEvent> item) {
  static constexpr HandlerTable<SignalHandler, 6> handlers{{
      {"connect_response", &Attempt::on_connect_response},
      {"offer", &Attempt::on_offer},
      {"ice_candidate", &Attempt::on_ice_candidate},
      {"error", &Attempt::on_signal_error},
      {"peer_gone", &Attempt::on_session_gone},
      {"session_close", &Attempt::on_session_gone},
  }};
  if (!item) co_return co_await end(Ending::RouteClosed);
  if (std::holds_alternative<SignalEvent::Registered>(item->event)) co_return Flow::Continue;
  if (auto* closed = std::get_if<SignalEvent::Closed>(&item->event)) co_return co_await end(Ending::ServerLost, closed->reason);
  const sig::Envelope& envelope = std::get<SignalEvent::Message>(item->event).envelope;
  if (!sender_accepted(envelope, target_)) co_return Flow::Continue;
  if (auto handler = handler_for(handlers, envelope.t)) co_return co_await (this->*handler)(envelope);
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_signal_error(const sig::Envelope& envelope) {
  auto payload = sig::deserialize_error_payload(envelope);
  if (!payload) co_return fail(payload.error());
  if (!envelope.from && !error_concerns_this_attempt(envelope, payload->ref_id)) co_return Flow::Continue;
  co_return co_await end(Ending::ServerError, payload->message, payload->code);
}

rt::Task<Step> Attempt::on_session_gone(const sig::Envelope& envelope) {
  // One naming another session (of this device, or of another viewer) is not about this one.
  if (auto named = text_opt(field(envelope.d, "session_id")); named && *named != session_id_) co_return Flow::Continue;
  co_return co_await end(Ending::DeviceLeft);
}

rt::Task<Step> Attempt::on_connect_response(const sig::Envelope& envelope) {
  auto response = sig::deserialize_connect_response(envelope);
  if (!response) co_return fail(response.error());
  // Once the peer connection exists, a late or repeated answer changes nothing.
  if (phase() != Phase::WaitingForDevice) co_return Flow::Continue;
  if (!response->accepted) {
    std::string refusal = response->reason.value_or("el host rechazó la conexión");
    co_return co_await end(Ending::Refused, std::move(refusal));
  }
  if (target_.empty() && envelope.from) {
    const std::string& from = *envelope.from;
    // The code resolves to a device only under a well-formed id that no other waiter already holds;
    // anything else would leave this attempt waiting for a device it can never hear.
    if (!crypto::parse_device_id(from) || from.size() != 9)
      co_return co_await end(Ending::CodeUnusable, "el código llevó a un equipo con un id inválido");
    if (co_await central_route_taken(*link_, from))
      co_return co_await end(Ending::CodeUnusable, "ya hay una sesión abierta con el equipo del código");
    co_await central_rekey_route(*link_, *route_, from);
    {
      auto lock = co_await inputs_.resolved->lock.lock();
      inputs_.resolved->device_id = from;
    }
    log::info("vostel_viewer_core", "el código resolvió a un equipo", {{"equipo", from}});
    target_ = from;
  }
  session_id_ = response->session_id;
  device_capabilities_ = response->capabilities;
  rt::Executor executor = co_await boost::asio::this_coro::executor;
  PeerSetup setup{executor, session_id_, ice_servers_, queues_.session_events_tx, queues_.bulk_drained_tx};
  auto made = options_.peer(std::move(setup));
  if (!made) co_return fail(made.error());
  if (auto entered =
          enter(phase::PeerConnection{std::move(*made), std::chrono::steady_clock::now() + options_.device_answer_wait});
      !entered)
    co_return fail(entered.error());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_offer(const sig::Envelope& envelope) {
  auto offer = sig::deserialize_sdp(envelope);
  if (!offer) co_return fail(offer.error());
  ViewerPeer* current = peer();
  if (!current) co_return fail("llegó una oferta sin conexión");
  if (offer->session_id != current->session_id) co_return Flow::Continue;
  if (auto parsed = rtc::PeerConnection::parse_sdp(offer->sdp); !parsed)
    co_return fail("la oferta no es un SDP válido: " + parsed.error().to_string());
  if (auto set = co_await current->connection->set_remote_offer(offer->sdp); !set)
    co_return fail("aplicando la oferta: " + set.error().to_string());
  auto answer = co_await current->connection->create_answer();
  if (!answer) co_return fail("creando la respuesta: " + answer.error().to_string());
  std::string answer_sdp = *answer;
  if (auto set = co_await current->connection->set_local_answer(std::move(*answer)); !set)
    co_return fail("fijando la descripción local: " + set.error().to_string());
  auto message = sig::new_signaling_message("answer", sig::to_json(sig::Sdp{current->session_id, std::move(answer_sdp)}));
  if (!message) co_return fail(message.error());
  if (auto sent = co_await send_signal(std::move(*message).with_to(target_)); !sent) co_return fail(sent.error());
  // The device has been heard: its wait is over.
  if (auto* connecting = std::get_if<phase::PeerConnection>(&phase_)) connecting->offer_deadline.reset();
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_ice_candidate(const sig::Envelope& envelope) {
  auto candidate = sig::deserialize_ice_candidate(envelope);
  if (!candidate) co_return fail(candidate.error());
  ViewerPeer* current = peer();
  if (!current || candidate->session_id != current->session_id) co_return Flow::Continue;
  // A candidate the stack refuses (for instance before the offer) is simply lost.
  (void)co_await current->connection->add_remote_candidate(candidate->candidate, candidate->sdp_mid,
                                                          candidate->sdp_mline_index);
  co_return Flow::Continue;
}

}  // namespace vostel::viewer_core::detail
