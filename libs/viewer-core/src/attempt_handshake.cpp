// The end-to-end handshake on the control channel, the user's verification and the channel keys.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "attempt_state.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/select.hpp"

namespace vostel::viewer_core::detail {

namespace {
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

rt::Task<Status> Attempt::start_handshake() {
  co_await paso("e2ee", "active");
  auto local = peer_->connection->local_description();
  if (!local) co_return fail("no hay descripción local");
  auto remote = peer_->connection->remote_description();
  if (!remote) co_return fail("no hay descripción remota");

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

  awaiting_response_.reset();
  awaiting_response_.emplace(crypto::ViewerHandshake::begin(*identity_, binding));
  const std::string init = crypto::write_handshake_init(awaiting_response_->init_message());
  co_return rtc::send_on_channel(*peer_->channels, rtc::ChannelId::Control, as_bytes(init));
}

rt::Task<Step> Attempt::take_handshake_response(const std::vector<std::uint8_t>& bytes) {
  crypto::ViewerHandshake handshake = std::move(*awaiting_response_);
  awaiting_response_.reset();
  auto response = crypto::read_handshake_response(as_text(bytes));
  if (!response) co_return fail(crypto::handshake_response_context(response.error()));
  auto verified = crypto::verify_host_handshake(std::move(handshake), *response);
  if (!verified) co_return fail(Error("el hs_resp no valida: firma o binding", verified.error().to_error()));
  if (awaiting_ack_) crypto::session_secrets_zeroize(*awaiting_ack_);
  awaiting_ack_.emplace(std::move(verified->first));
  const std::string finish = crypto::write_handshake_finish(verified->second);
  if (auto sent = rtc::send_on_channel(*peer_->channels, rtc::ChannelId::Control, as_bytes(finish)); !sent)
    co_return fail(sent.error());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::take_handshake_ack(const std::vector<std::uint8_t>& bytes) {
  crypto::PendingSession pending = std::move(*awaiting_ack_);
  awaiting_ack_.reset();
  auto ack = crypto::read_handshake_ack(as_text(bytes));
  if (!ack) {
    crypto::session_secrets_zeroize(pending);
    co_return fail(crypto::handshake_ack_context(ack.error()));
  }
  auto established = crypto::confirm_host_ack(std::move(pending), *ack);
  if (!established)
    co_return fail(Error("la confirmación de clave del host no valida", established.error().to_error()));
  std::string fp = crypto::fingerprint_to_string(crypto::fingerprint(established->host_public_key));
  std::string sas = crypto::format_sas(established->sas);
  co_await paso("e2ee", "done");
  co_return co_await verify_with_user(std::move(*established), std::move(fp), std::move(sas));
}

rt::Task<Step> Attempt::verify_with_user(crypto::EstablishedSession established, std::string fingerprint_text,
                                         std::string sas_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  const char* decision = !stored_fingerprint_ ? "unknown" : (*stored_fingerprint_ == fingerprint_text ? "known" : "changed");
  auto [reply_tx, reply_rx] = rt::make_oneshot<VerificationDecision>();
  {
    auto lock = co_await handle_->verification_lock.lock();
    handle_->pending_verification = std::move(reply_tx);
    handle_->pending_fingerprint = fingerprint_text;
  }
  co_await report<ev::Verificar>(fingerprint_text, sas_text, decision);

  // While the user looks, signaling keeps being taken off the route (and handled afterwards), so a
  // slow decision never makes this attempt fall behind on the shared link.
  std::optional<VerificationDecision> reply;
  bool route_open = true;
  for (bool decided = false; !decided;) {
    if (route_open) {
      auto ready = co_await rt::select(rt::from(reply_rx), rt::from(stop_), rt::from(route_->receiver));
      if (ready.index() == 0) {
        reply = std::get<0>(std::move(ready));
        decided = true;
      } else if (ready.index() == 1) {
        crypto::session_secrets_zeroize(established);
        co_return co_await stop_ending();
      } else {
        std::optional<SignalEvent> item = std::get<2>(std::move(ready));
        route_open = item.has_value();
        defer_signal(std::move(item));
      }
    } else {
      auto ready = co_await rt::select(rt::from(reply_rx), rt::from(stop_));
      if (ready.index() == 1) {
        crypto::session_secrets_zeroize(established);
        co_return co_await stop_ending();
      }
      reply = std::get<0>(std::move(ready));
      decided = true;
    }
  }
  if (!reply || *reply == VerificationDecision::Reject) {
    co_await close_peer();
    co_await remove_route();
    { std::string motivo_ = "verificación rechazada"; co_await fin(std::move(motivo_)); }
    crypto::session_secrets_zeroize(established);
    co_return Flow::Ended;
  }
  if (*reply == VerificationDecision::AcceptRemember) {
    auto lock = co_await handle_->verification_lock.lock();
    handle_->remembered_fingerprint = fingerprint_text;
  }
  session_keys_.emplace(crypto::SessionKeys::from_established(std::move(established)));
  crypto::session_secrets_zeroize(established);
  // Openers come with the sealers, so a device frame on bulk that arrives before the next control
  // message is neither lost nor able to put the channel's sequence out of step.
  if (auto derived = derive_channel_ciphers(); !derived) co_return fail(derived.error());
  co_return Flow::Continue;
}

void Attempt::defer_signal(std::optional<SignalEvent> item) {
  // A flood beyond this while the user decides is dropped: only messages, never the route's end.
  constexpr std::size_t limit = 1024;
  if (item && std::holds_alternative<SignalEvent::Message>(item->event) && deferred_signals_.size() >= limit) {
    log::warn("vostel_viewer_core", "demasiada señalización mientras se verifica; se descarta", {});
    return;
  }
  deferred_signals_.push_back(std::move(item));
}

Status Attempt::derive_channel_ciphers() {
  auto control = crypto::channel_keys(*session_keys_, crypto::ChannelId::Control);
  if (!control) return fail(Error("el canal de control ya estaba tomado", control.error().to_error()));
  auto input = crypto::channel_keys(*session_keys_, crypto::ChannelId::Input);
  auto bulk = crypto::channel_keys(*session_keys_, crypto::ChannelId::Bulk);
  if (!input) return fail(input.error().to_error());
  if (!bulk) return fail(bulk.error().to_error());
  control_sealer_.emplace(std::move(control->sealer));
  control_opener_.emplace(std::move(control->opener));
  input_sealer_.emplace(std::move(input->sealer));
  crypto::frame_keys_zeroize(input->opener);  // nothing the device sends on the input channel is read
  bulk_sealer_.emplace(std::move(bulk->sealer));
  bulk_opener_.emplace(std::move(bulk->opener));
  return {};
}

}  // namespace vostel::viewer_core::detail
