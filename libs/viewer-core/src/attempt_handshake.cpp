// The end-to-end handshake on the control channel and the user's verification.

#include "attempt.hpp"
#include "attempt_sending.hpp"
#include "vostel/agent/rtc/dtls_certificate.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/select.hpp"

namespace vostel::viewer_core::detail {

namespace {
// The view borrows the vector's bytes, so it is valid only while that vector lives and is
// unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A flood beyond this while the user decides is dropped: only messages, never the route's end.
constexpr std::size_t deferred_limit = 1024;

// The limit counts everything queued but turns away only messages. With 1024 items waiting,
// another message is logged and dropped, while a different event or the empty item that marks the
// route's end is still appended as number 1025.
void defer(phase::Verifying& verifying, std::optional<SignalEvent> item) {
  if (item && std::holds_alternative<SignalEvent::Message>(item->event) && verifying.deferred.size() >= deferred_limit) {
    log::warn("vostel_viewer_core", "demasiada señalización mientras se verifica; se descarta", {});
    return;
  }
  verifying.deferred.push_back(std::move(item));
}

// A certificate that cannot be obtained takes the same path as one that does not match the remote
// description: both get the same context, are logged and are returned as a failure.
Status check_device_certificate(const rtc::PeerConnection& connection, std::string_view remote_sdp) {
  auto pem = connection.remote_certificate();
  Status checked = pem ? rtc::check_dtls_certificate(remote_sdp, *pem) : fail("la conexión no lo entregó");
  if (checked) return checked;
  Error refused = std::move(checked).error().context("el certificado DTLS del equipo no valida");
  log::warn("vostel_viewer_core", "certificado DTLS del equipo rechazado", {{"motivo", refused.to_string()}});
  return fail(std::move(refused));
}

}  // namespace

// Everything that can fail without touching the phase is done first, so an error up to the
// certificate check leaves the peer where it was.
rt::Task<Status> Attempt::start_handshake() {
  co_await paso("e2ee", "active");
  ViewerPeer* current = peer();
  auto local = current->connection->local_description();
  if (!local) co_return fail("no hay descripción local");
  auto remote = current->connection->remote_description();
  if (!remote) co_return fail("no hay descripción remota");

  // The binding ties the handshake to this session, both device ids, both DTLS fingerprints and
  // the device's capabilities. The viewer's fingerprint is read from the local description and the
  // host's from the remote one.
  crypto::SessionBinding binding;
  binding.session_id = session_id_;
  auto own = crypto::parse_device_id(own_device_id_);
  if (!own) co_return fail(own.error().to_error());
  auto host = crypto::parse_device_id(target_);
  if (!host) co_return fail(host.error().to_error());
  binding.viewer_device_id = *own;
  binding.host_device_id = *host;
  auto viewer_dtls = rtc::sdp_dtls_fingerprint(*local);
  if (!viewer_dtls) co_return fail(viewer_dtls.error());
  auto host_dtls = rtc::sdp_dtls_fingerprint(*remote);
  if (!host_dtls) co_return fail(host_dtls.error());
  binding.viewer_dtls = *viewer_dtls;
  binding.host_dtls = *host_dtls;
  binding.capabilities = device_capabilities_;
  // The stack accepts any certificate: until it is the one the offer names (and the binding
  // signs), a party on the media path could be holding the other end of DTLS.
  if (auto checked = check_device_certificate(*current->connection, *remote); !checked) co_return fail(checked.error());

  auto handshake = crypto::ViewerHandshake::begin(inputs_.identity, binding);
  // Serialized now because the handshake object is moved into the phase on the next step.
  const std::string init = crypto::write_handshake_init(handshake.init_message());
  if (auto entered = enter(phase::Handshake{take_peer(), phase::AwaitingResponse{std::move(handshake)}}); !entered)
    co_return fail(entered.error());
  // The peer is looked up again: take_peer moved it into the new phase, so the pointer held in
  // current must not be used here.
  co_return rtc::send_on_channel(*peer()->channels, rtc::ChannelId::Control, as_bytes(init));
}

// Requires the Handshake phase, which on_channel_data checks before calling; the step inside it
// decides how the bytes are read.
rt::Task<Step> Attempt::on_handshake_message(const std::vector<std::uint8_t>& bytes) {
  auto& handshake = std::get<phase::Handshake>(phase_);
  if (std::holds_alternative<phase::AwaitingResponse>(handshake.step)) co_return take_handshake_response(handshake, bytes);
  if (std::holds_alternative<phase::AwaitingAck>(handshake.step)) co_return co_await take_handshake_ack(handshake, bytes);
  co_return Flow::Continue;  // the user is looking: the loop reads no channel meanwhile
}

// The begun handshake is moved out of the step before the response is read, so a failure cannot be
// retried with a second response; it is returned as an error instead.
Step Attempt::take_handshake_response(phase::Handshake& handshake, const std::vector<std::uint8_t>& bytes) {
  crypto::ViewerHandshake begun = std::move(std::get<phase::AwaitingResponse>(handshake.step).handshake);
  auto response = crypto::read_handshake_response(as_text(bytes));
  if (!response) return fail(crypto::handshake_response_context(response.error()));
  auto verified = crypto::verify_host_handshake(std::move(begun), *response);
  if (!verified) return fail(Error("el hs_resp no valida: firma o binding", verified.error().to_error()));
  WipedSession<crypto::PendingSession> pending(std::move(verified->first));
  // Moving from an object need not erase it, so the source is zeroized explicitly once the wrapper
  // holds the secrets.
  crypto::session_secrets_zeroize(verified->first);
  const std::string finish = crypto::write_handshake_finish(verified->second);
  handshake.step = phase::AwaitingAck{std::move(pending)};
  if (auto sent = rtc::send_on_channel(*handshake.peer.channels, rtc::ChannelId::Control, as_bytes(finish)); !sent)
    return fail(sent.error());
  return Flow::Continue;
}

// Confirms the device's key, then parks the session in Verifying. No application keys are set up
// here; that waits for decided.
rt::Task<Step> Attempt::take_handshake_ack(phase::Handshake& handshake, const std::vector<std::uint8_t>& bytes) {
  WipedSession<crypto::PendingSession> pending(std::move(std::get<phase::AwaitingAck>(handshake.step).pending));
  auto ack = crypto::read_handshake_ack(as_text(bytes));
  if (!ack) co_return fail(crypto::handshake_ack_context(ack.error()));
  auto established = crypto::confirm_host_ack(std::move(pending.value), *ack);
  if (!established)
    co_return fail(Error("la confirmación de clave del host no valida", established.error().to_error()));
  WipedSession<crypto::EstablishedSession> session(std::move(*established));
  crypto::session_secrets_zeroize(*established);
  std::string fingerprint = crypto::fingerprint_to_string(crypto::fingerprint(session.value.host_public_key));
  std::string sas = crypto::format_sas(session.value.sas);
  co_await paso("e2ee", "done");

  const auto& stored = inputs_.stored_fingerprint;
  // No stored fingerprint gives "unknown", an equal one "known" and a different one "changed". The
  // word only goes into the report: even "known" waits for an answer.
  const char* decision = !stored ? "unknown" : (*stored == fingerprint ? "known" : "changed");
  auto [answer_tx, answer_rx] = rt::make_oneshot<VerificationDecision>();
  {
    // The answer's sender is published before the report asks the user, so a quick reply already
    // has somewhere to go. The inner scope releases the lock before that report is awaited.
    auto lock = co_await inputs_.handle->verification_lock.lock();
    inputs_.handle->pending_verification = std::move(answer_tx);
    inputs_.handle->pending_fingerprint = fingerprint;
  }
  // From here the loop serves only the answer, the stop and the route (see verification_pass).
  handshake.step = phase::Verifying{std::move(session), fingerprint, std::move(answer_rx), {}, true};
  co_await report<ev::Verificar>(fingerprint, std::move(sas), decision);
  co_return Flow::Continue;
}

// Handles one event per call and returns Continue when it was signaling, so the caller has to call
// again until an answer or a stop arrives.
rt::Task<Step> Attempt::verification_pass(phase::Verifying& verifying) {
  if (verifying.route_open) {
    auto ready = co_await rt::select(rt::from(verifying.answer), rt::from(stop_), rt::from(route_->receiver));
    switch (ready.index()) {
      case 0: co_return co_await decided(std::get<0>(std::move(ready)));
      case 1: co_return co_await end(Ending::Stopped);
      default: {
        // Signaling is taken off the route while the user looks, so a slow decision never makes
        // this attempt fall behind on the shared link; it is handled in order afterwards.
        std::optional<SignalEvent> item = std::get<2>(std::move(ready));
        // An empty item means the route has ended. It is queued too, so the replay meets the end
        // in its proper place, and later passes stop selecting on the route while the user can
        // still answer.
        verifying.route_open = item.has_value();
        defer(verifying, std::move(item));
        co_return Flow::Continue;
      }
    }
  }
  auto ready = co_await rt::select(rt::from(verifying.answer), rt::from(stop_));
  if (ready.index() == 1) co_return co_await end(Ending::Stopped);
  co_return co_await decided(std::get<0>(std::move(ready)));
}

// An empty answer, with no decision in it, ends the attempt exactly as Reject does. Both kinds of
// acceptance continue below; AcceptRemember additionally records the fingerprint.
rt::Task<Step> Attempt::decided(std::optional<VerificationDecision> answer) {
  if (!answer || *answer == VerificationDecision::Reject) co_return co_await end(Ending::Rejected);
  auto& verifying = std::get<phase::Verifying>(std::get<phase::Handshake>(phase_).step);
  if (*answer == VerificationDecision::AcceptRemember) {
    auto lock = co_await inputs_.handle->verification_lock.lock();
    inputs_.handle->remembered_fingerprint = verifying.fingerprint;
  }
  // Openers come with the sealers, so a device frame on bulk that arrives before the next control
  // message is neither lost nor able to put the channel's sequence out of step.
  auto secured = secure(crypto::SessionKeys::from_established(std::move(verifying.established.value)));
  if (!secured) co_return fail(secured.error());
  // The queue is moved out before entering the next phase, since verifying refers into the
  // Handshake phase being replaced and must not be used afterwards.
  std::deque<std::optional<SignalEvent>> replay = std::move(verifying.deferred);
  // From this phase on, control frames go to on_control_frame, credential challenges are answered,
  // and session.ready can move the attempt to Steady.
  if (auto entered = enter(phase::Authentication{take_peer(), std::move(*secured), std::move(replay)}); !entered)
    co_return fail(entered.error());
  co_return Flow::Continue;
}

}  // namespace vostel::viewer_core::detail
