// Sealed control-channel messages of the device, and the credential proof it asks for.

#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "attempt.hpp"
#include "handler_table.hpp"
#include "lenient_json.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/mutex.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::viewer_core::detail {

namespace {

using nlohmann::json;

using ControlHandler = rt::Task<Step> (Attempt::*)(const json& d);

// One credential proof at a time in the whole viewer: each may hold up to the ceiling of memory
// and cores, and several devices (or sessions) asking at once must not multiply that. Never
// destroyed: a proof may still be running on the blocking pool while the process exits.
rt::AsyncMutex& proof_gate() {
  static auto* gate = new rt::AsyncMutex;
  return *gate;
}

}  // namespace

rt::Task<Step> Attempt::on_control_frame(Secured& secured, const std::vector<std::uint8_t>& bytes) {
  static constexpr HandlerTable<ControlHandler, 10> handlers{{
      {"session.ready", &Attempt::read_then<&Attempt::on_session_ready>},
      {"session.error", &Attempt::read_then<&Attempt::on_session_error>},
      {"stats.report", &Attempt::read_then<&Attempt::on_stats_report>},
      {"term.opened", &Attempt::read_then<&Attempt::on_term_opened>},
      {"term.data", &Attempt::read_then<&Attempt::on_term_data>},
      {"term.close", &Attempt::read_then<&Attempt::on_term_close>},
      {"clipboard.push", &Attempt::read_then<&Attempt::on_clipboard_push>},
      {"auth.challenge", &Attempt::read_then<&Attempt::on_auth_challenge>},
      {"auth.ok", &Attempt::read_then<&Attempt::on_auth_ok>},
      {"auth.failed", &Attempt::read_then<&Attempt::on_auth_failed>},
  }};
  auto& opener = secured.ciphers.control_opener;
  auto opened = crypto::open_frame(opener, bytes);
  if (!opened) co_return co_await on_unopened(rtc::ChannelId::Control, opener, bytes, opened.error().to_string());
  const std::string_view text(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
  auto parsed = vostel::json::parse(text);
  if (!parsed) co_return fail(unreadable(rtc::ChannelId::Control, parsed.error()));
  const json& t = field(*parsed, "t");
  if (!t.is_string()) co_return Flow::Continue;
  const std::string type = t.get<std::string>();
  auto handler = handler_for(handlers, type);
  if (!handler) co_return Flow::Continue;
  handled_text_ = text;
  Step step = co_await (this->*handler)(field(*parsed, "d"));
  handled_text_ = {};
  co_return step;
}

RawJson Attempt::as_received(std::initializer_list<std::string_view> path, const json& parsed) const {
  if (auto raw = vostel::json::raw_member(handled_text_, path)) return RawJson(std::string(*raw));
  return RawJson(parsed);
}

rt::Task<Step> Attempt::on_session_ready(device::SessionReady m) {
  // Named first: a braced list inside a co_await (see rt::Task).
  RawJson monitors = as_received({"d", "monitors"}, m.monitors);
  RawJson quality = as_received({"d", "quality"}, m.quality);
  co_await report<ev::Lista>(std::move(monitors), std::move(m.active_monitor), std::move(quality), std::move(m.host_name),
                             std::move(m.platform));
  if (phase() == Phase::Authentication)
    if (auto entered = enter(phase::Steady{take_peer(), std::move(std::get<phase::Authentication>(phase_).secured)}); !entered)
      co_return fail(entered.error());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_session_error(device::SessionError m) {
  if (m.fatal) co_return co_await end(Ending::DeviceFatal, std::move(m.message));
  co_await report<ev::Aviso>(std::move(m.code), std::move(m.message));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_stats_report(device::StatsReport m) {
  RawJson informe = as_received({"d"}, m.report);
  co_await report<ev::Metricas>(std::move(informe));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_opened(device::TermOpened m) {
  co_await report<ev::TerminalAbierta>(std::move(m.term_id), m.ok, std::move(m.reason));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_data(device::TermData m) {
  if (!m.data) co_return Flow::Continue;
  auto decoded = crypto::b64_decode(*m.data);
  if (!decoded) co_return Flow::Continue;
  co_await report<ev::TerminalDatos>(
      std::move(m.term_id),
      vostel::utf8::lossy(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_close(device::TermClose m) {
  co_await report<ev::TerminalCerrada>(std::move(m.term_id));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_clipboard_push(device::ClipboardPush m) {
  if (!m.text) co_return Flow::Continue;
  co_await report<ev::Portapapeles>(std::move(*m.text));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_auth_challenge(device::AuthChallenge m) {
  // A refused credential is not proved again in this attempt: replaying a wrong password only
  // brings the device's lock-out closer.
  if (proofs_.credential_refused) co_return Flow::Continue;
  // A proof is owed only while authenticating; later challenges would only make the viewer burn
  // memory and cores on the device's say-so.
  if (phase() != Phase::Authentication) {
    log::warn("vostel_viewer_core", "desafío de autenticación fuera de la autenticación; se ignora",
              {{"fase", std::string(phase_name(phase()))}});
    co_return Flow::Continue;
  }
  const auto& params = inputs_.params;
  const bool offers_token = m.token_challenge.has_value();
  const bool use_token = params.trust_token.has_value() && !proofs_.token_offered && offers_token;
  log::debug("vostel_viewer_core", "eligiendo con qué autenticar",
             {{"tiene_token", params.trust_token.has_value()}, {"usado", proofs_.token_offered}, {"hay_desafio", offers_token}});
  crypto::SecretString secret;
  const char* kind;
  crypto::AuthChallenge used;
  if (use_token) {
    proofs_.token_offered = true;
    auto& token_challenge = *m.token_challenge;
    if (!token_challenge) co_return fail(token_challenge.error());
    used = std::move(*token_challenge);
    secret = *params.trust_token;
    kind = "trust_token";
  } else {
    used = std::move(m.challenge);
    secret = params.password;
    kind = "credential";
  }
  proofs_.last_was_credential = !use_token;

  // Argon2id runs on the blocking pool, behind the gate; the stop signal is still heard meanwhile.
  using namespace boost::asio::experimental::awaitable_operators;
  auto gate = co_await (proof_gate().lock() || stop_.wait());
  if (gate.index() == 1) co_return co_await end(Ending::Stopped);
  crypto::Key32 binding = crypto::auth_binding(secured()->keys);
  // The job holds the gate until it has run, even when the attempt stops waiting for it.
  auto job = [secret = std::move(secret), used, binding, held = std::make_shared<rt::AsyncLock>(std::get<0>(std::move(gate)))]() mutable {
    auto proof = crypto::credential_proof(secret.bytes(), used, binding);
    secret.clear();
    held->unlock();
    return proof;
  };
  auto outcome = co_await (rt::run_blocking(std::move(job)) || stop_.wait());
  if (outcome.index() == 1) co_return co_await end(Ending::Stopped);
  auto proof = std::get<0>(std::move(outcome));
  if (!proof) co_return fail(Error("armando la prueba de credencial", proof.error().to_error()));

  json payload = crypto::auth_proof_payload(*proof);
  payload["kind"] = kind;
  if (auto sent = co_await send_control(ses::control_message("auth.proof", payload)); !sent) co_return fail(sent.error());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_auth_ok(device::AuthOk m) {
  if (!m.trust_token) co_return Flow::Continue;
  co_await report<ev::TokenNuevo>(std::move(*m.trust_token), m.trust_token_expires_at.value_or(0));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_auth_failed(device::AuthFailed m) {
  if (proofs_.last_was_credential) proofs_.credential_refused = true;
  co_await report<ev::CredencialRechazada>(m.attempts_left, m.locked_until);
  co_return Flow::Continue;
}

}  // namespace vostel::viewer_core::detail
