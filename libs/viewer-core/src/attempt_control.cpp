// Sealed control-channel messages of the device, and the credential proof it asks for.

#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "attempt_state.hpp"
#include "handler_table.hpp"
#include "lenient_json.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::viewer_core::detail {

namespace {

using nlohmann::json;

// A JSON integer (no fraction or exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

using ControlHandler = rt::Task<Step> (Attempt::*)(const json& d);

}  // namespace

rt::Task<Step> Attempt::on_control_frame(Secured& secured, const std::vector<std::uint8_t>& bytes) {
  static constexpr HandlerTable<ControlHandler, 10> handlers{{
      {"session.ready", &Attempt::on_session_ready},
      {"session.error", &Attempt::on_session_error},
      {"stats.report", &Attempt::on_stats_report},
      {"term.opened", &Attempt::on_term_opened},
      {"term.data", &Attempt::on_term_data},
      {"term.close", &Attempt::on_term_close},
      {"clipboard.push", &Attempt::on_clipboard_push},
      {"auth.challenge", &Attempt::on_auth_challenge},
      {"auth.ok", &Attempt::on_auth_ok},
      {"auth.failed", &Attempt::on_auth_failed},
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

rt::Task<Step> Attempt::on_session_ready(const json& d) {
  // Named first: a braced list inside a co_await (see rt::Task).
  RawJson monitors = as_received({"d", "monitors"}, field(d, "monitors"));
  RawJson quality = as_received({"d", "quality"}, field(d, "quality"));
  co_await report<ev::Lista>(std::move(monitors), text_or(field(d, "active_monitor")), std::move(quality),
                             text_or(field(d, "host_name")), text_or(field(d, "platform")));
  if (phase() == Phase::Authentication)
    if (auto entered = enter(phase::Steady{std::move(std::get<phase::Authentication>(phase_).secured)}); !entered)
      co_return fail(entered.error());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_session_error(const json& d) {
  std::string text = text_or(field(d, "message"));
  if (is_true(field(d, "fatal"))) co_return co_await end(Ending::DeviceFatal, std::move(text));
  co_await report<ev::Aviso>(text_or(field(d, "code"), "ERROR"), std::move(text));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_stats_report(const json& d) {
  RawJson informe = as_received({"d"}, d);
  co_await report<ev::Metricas>(std::move(informe));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_opened(const json& d) {
  co_await report<ev::TerminalAbierta>(text_or(field(d, "term_id")), is_true(field(d, "ok")), text_opt(field(d, "reason")));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_data(const json& d) {
  const json& data = field(d, "data");
  if (!data.is_string()) co_return Flow::Continue;
  auto decoded = crypto::b64_decode(data.get<std::string>());
  if (!decoded) co_return Flow::Continue;
  co_await report<ev::TerminalDatos>(
      text_or(field(d, "term_id")),
      vostel::utf8::lossy(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_term_close(const json& d) {
  co_await report<ev::TerminalCerrada>(text_or(field(d, "term_id")));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_clipboard_push(const json& d) {
  const json& text = field(d, "text");
  if (!text.is_string()) co_return Flow::Continue;
  co_await report<ev::Portapapeles>(text.get<std::string>());
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_auth_challenge(const json& d) {
  auto challenge = crypto::read_auth_challenge(d);
  if (!challenge) co_return fail(challenge.error());
  // A refused credential is not proved again in this attempt: replaying a wrong password only
  // brings the device's lock-out closer.
  if (proofs_.credential_refused) co_return Flow::Continue;
  const json& tc = field(d, "token_challenge");
  const auto& params = inputs_.params;
  const bool use_token = params.trust_token.has_value() && !proofs_.token_offered && !tc.is_null();
  log::debug("vostel_viewer_core", "eligiendo con qué autenticar",
             {{"tiene_token", params.trust_token.has_value()}, {"usado", proofs_.token_offered}, {"hay_desafio", !tc.is_null()}});
  std::string secret;
  const char* kind;
  crypto::AuthChallenge used;
  if (use_token) {
    proofs_.token_offered = true;
    json copy = d;
    if (copy.is_object()) {
      copy["salt"] = field(tc, "salt");
      copy["params"] = field(tc, "params");
    }
    auto token_challenge = crypto::read_auth_challenge(copy);
    if (!token_challenge) co_return fail(token_challenge.error());
    used = std::move(*token_challenge);
    secret = *params.trust_token;
    kind = "trust_token";
  } else {
    used = std::move(*challenge);
    secret = params.password;
    kind = "credential";
  }
  proofs_.last_was_credential = !use_token;

  // Argon2id runs on the blocking pool; the stop signal is still heard meanwhile.
  using namespace boost::asio::experimental::awaitable_operators;
  crypto::Key32 binding = crypto::auth_binding(secured()->keys);
  auto job = [secret = std::move(secret), used, binding]() mutable {
    auto proof = crypto::credential_proof(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), used, binding);
    crypto::secure_zero(secret.data(), secret.size());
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

rt::Task<Step> Attempt::on_auth_ok(const json& d) {
  const json& token = field(d, "trust_token");
  if (!token.is_string()) co_return Flow::Continue;
  co_await report<ev::TokenNuevo>(token.get<std::string>(), as_i64(field(d, "trust_token_expires_at")).value_or(0));
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::on_auth_failed(const json& d) {
  const json& left = field(d, "attempts_left");
  std::uint64_t intentos = 0;
  if (left.is_number_unsigned()) intentos = left.get<std::uint64_t>();
  else if (left.is_number_integer() && left.get<std::int64_t>() >= 0) intentos = static_cast<std::uint64_t>(left.get<std::int64_t>());
  if (proofs_.last_was_credential) proofs_.credential_refused = true;
  co_await report<ev::CredencialRechazada>(intentos, as_i64(field(d, "locked_until")));
  co_return Flow::Continue;
}

}  // namespace vostel::viewer_core::detail
