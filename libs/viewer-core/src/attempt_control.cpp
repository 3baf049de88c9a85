// Sealed control-channel messages of the device, and the credential proof it asks for.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "attempt_state.hpp"
#include "lenient_json.hpp"
#include "vostel/agent/session/utf8.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/proof.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/json.hpp"
#include "vostel/runtime/log.hpp"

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

}  // namespace

rt::Task<Step> Attempt::handle_control_frame(const std::vector<std::uint8_t>& bytes) {
  auto opened = crypto::open_frame(*control_opener_, bytes);
  if (!opened) co_return co_await on_unopened(rtc::ChannelId::Control, *control_opener_, bytes, opened.error().to_string());
  auto parsed = vostel::json::parse(
      std::string_view(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size()));
  if (!parsed) co_return fail(unreadable(rtc::ChannelId::Control, parsed.error()));
  const json& message = *parsed;
  const json& t = field(message, "t");
  if (!t.is_string()) co_return Flow::Continue;
  const std::string type = t.get<std::string>();
  const json& d = field(message, "d");

  if (type == "session.ready") {
    co_await report<ev::Lista>(field(d, "monitors"), text_or(field(d, "active_monitor")), field(d, "quality"),
                               text_or(field(d, "host_name")), text_or(field(d, "platform")));
  } else if (type == "session.error") {
    std::string text = text_or(field(d, "message"));
    if (is_true(field(d, "fatal"))) {
      co_await remove_route();
      co_await fin(std::move(text));
      co_return Flow::Ended;
    }
    co_await report<ev::Aviso>(text_or(field(d, "code"), "ERROR"), std::move(text));
  } else if (type == "stats.report") {
    co_await report<ev::Metricas>(d);
  } else if (type == "term.opened") {
    co_await report<ev::TerminalAbierta>(text_or(field(d, "term_id")), is_true(field(d, "ok")),
                                         text_opt(field(d, "reason")));
  } else if (type == "term.data") {
    const json& data = field(d, "data");
    if (!data.is_string()) co_return Flow::Continue;
    auto decoded = crypto::b64_decode(data.get<std::string>());
    if (!decoded) co_return Flow::Continue;
    co_await report<ev::TerminalDatos>(
        text_or(field(d, "term_id")),
        ses::utf8::lossy(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
  } else if (type == "term.close") {
    co_await report<ev::TerminalCerrada>(text_or(field(d, "term_id")));
  } else if (type == "clipboard.push") {
    const json& text = field(d, "text");
    if (!text.is_string()) co_return Flow::Continue;
    co_await report<ev::Portapapeles>(text.get<std::string>());
  } else if (type == "auth.challenge") {
    co_return co_await answer_auth_challenge(message);
  } else if (type == "auth.ok") {
    co_await take_auth_ok(message);
  } else if (type == "auth.failed") {
    co_await take_auth_failed(message);
  }
  co_return Flow::Continue;
}

rt::Task<Step> Attempt::answer_auth_challenge(const json& message) {
  const json& d = field(message, "d");
  auto challenge = crypto::read_auth_challenge(d);
  if (!challenge) co_return fail(challenge.error());
  // A refused credential is not proved again in this attempt: replaying a wrong password only
  // brings the device's lock-out closer.
  if (credential_refused_) co_return Flow::Continue;
  const json& tc = field(d, "token_challenge");
  const bool use_token = params_.trust_token.has_value() && !token_offered_ && !tc.is_null();
  log::debug("vostel_viewer_core", "eligiendo con qué autenticar",
             {{"tiene_token", params_.trust_token.has_value()}, {"usado", token_offered_}, {"hay_desafio", !tc.is_null()}});
  std::string secret;
  const char* kind;
  crypto::AuthChallenge used;
  if (use_token) {
    token_offered_ = true;
    json copy = d;
    if (copy.is_object()) {
      copy["salt"] = field(tc, "salt");
      copy["params"] = field(tc, "params");
    }
    auto token_challenge = crypto::read_auth_challenge(copy);
    if (!token_challenge) co_return fail(token_challenge.error());
    used = std::move(*token_challenge);
    secret = *params_.trust_token;
    kind = "trust_token";
  } else {
    used = std::move(*challenge);
    secret = params_.password;
    kind = "credential";
  }
  last_proof_was_credential_ = !use_token;

  // Argon2id runs on the blocking pool; the stop signal is still heard meanwhile.
  using namespace boost::asio::experimental::awaitable_operators;
  crypto::Key32 binding = crypto::auth_binding(*session_keys_);
  auto job = [secret = std::move(secret), used, binding]() mutable {
    auto proof = crypto::credential_proof(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), used, binding);
    crypto::secure_zero(secret.data(), secret.size());
    return proof;
  };
  auto outcome = co_await (rt::run_blocking(std::move(job)) || stop_.wait());
  if (outcome.index() == 1) co_return co_await stop_ending();
  auto proof = std::get<0>(std::move(outcome));
  if (!proof) co_return fail(Error("armando la prueba de credencial", proof.error().to_error()));

  json payload = crypto::auth_proof_payload(*proof);
  payload["kind"] = kind;
  ses::ControlMessage proof_message = ses::control_message("auth.proof", payload);
  if (auto sent = co_await send_sealed_json(rtc::ChannelId::Control, *control_sealer_, std::move(proof_message)); !sent)
    co_return fail(sent.error());
  co_return Flow::Continue;
}

rt::Task<void> Attempt::take_auth_ok(const json& message) {
  const json& d = field(message, "d");
  const json& token = field(d, "trust_token");
  if (!token.is_string()) co_return;
  co_await report<ev::TokenNuevo>(token.get<std::string>(), as_i64(field(d, "trust_token_expires_at")).value_or(0));
}

rt::Task<void> Attempt::take_auth_failed(const json& message) {
  const json& d = field(message, "d");
  const json& left = field(d, "attempts_left");
  std::uint64_t intentos = 0;
  if (left.is_number_unsigned()) intentos = left.get<std::uint64_t>();
  else if (left.is_number_integer() && left.get<std::int64_t>() >= 0) intentos = static_cast<std::uint64_t>(left.get<std::int64_t>());
  if (last_proof_was_credential_) credential_refused_ = true;
  co_await report<ev::CredencialRechazada>(intentos, as_i64(field(d, "locked_until")));
}

}  // namespace vostel::viewer_core::detail
