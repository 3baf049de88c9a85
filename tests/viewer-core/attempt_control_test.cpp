// The device's control-channel messages on an established attempt: what each gives the user, what
// it answers, and which ones end the attempt.

#include <gtest/gtest.h>

#include <functional>

#include "established_attempt.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/proof.hpp"

namespace vostel::viewer_core::attempt_test {
namespace {

using AttemptControl = EstablishedAttempt;

// The "d" of a "session.ready", rebuilt at each call. json::array keeps "monitors" a list holding
// one object, so the expected "lista" event can take "monitors" and "quality" from here unchanged.
json ready_payload() {
  return {{"monitors", json::array({{{"id", "0"}, {"width", 320}, {"height", 240}, {"primary", true}}})},
          {"active_monitor", "0"},
          {"quality", {{"bitrate_kbps", 4000}, {"fps", 30}}},
          {"host_name", "equipo-de-prueba"},
          {"platform", "linux"}};
}

// "session.ready" by itself moves the attempt from Authentication to Steady: no "auth.ok" comes
// before it here. The keys are not renewed at that change, so the frames that follow must open
// with the sequence each channel already had.
TEST_F(AttemptControl, SessionReadyShowsTheDeviceAndMakesTheAttemptSteadyWithTheSameKeys) {
  start();
  ASSERT_EQ(attempt().phase(), d::Phase::Authentication);
  // The event is flat: what came inside "d" stands beside "tipo", without the envelope.
  const json lista = {{"tipo", "lista"},          {"monitors", ready_payload()["monitors"]},
                      {"active_monitor", "0"},    {"quality", ready_payload()["quality"]},
                      {"host_name", "equipo-de-prueba"}, {"platform", "linux"}};
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("session.ready", ready_payload()))), "continue");
  EXPECT_EQ(attempt().phase(), d::Phase::Steady);
  // events() hands over what has gathered since the last call and empties it, so this first
  // "lista" is not counted again at the end of the test.
  EXPECT_EQ(events(), std::vector<json>{lista});

  // The openers moved into the steady phase in step: the next frames on both channels still open.
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("clipboard.push", {{"text", "uno"}}))), "continue");
  // Bulk has a sequence of its own, and this is its first frame, opened only after the phase has
  // changed.
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.listing", {{"path", "/"}, {"entries", json::array()}}))),
            "continue");
  // A repeated "session.ready" is shown again and the attempt stays steady.
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("session.ready", ready_payload()))), "continue");
  EXPECT_EQ(attempt().phase(), d::Phase::Steady);
  // Exactly one event for each of the three frames sent since the last read, in the order of
  // arrival across both channels.
  EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "portapapeles"}, {"texto", "uno"}},
                                         {{"tipo", "listado"}, {"ruta", "/"}, {"entradas", json::array()}},
                                         lista}));
}

// What the device says that the user just sees; the attempt goes on in its phase.
TEST_F(AttemptControl, NoticesTerminalsClipboardAndStatisticsBecomeTheirEvents) {
  // Each row is a label, the device's message and the events it must give; an empty list means the
  // message is dropped in silence. Only a boolean true is fatal, so the string "true" gives a
  // plain notice. The byte 0xff, which is not UTF-8, comes out as the replacement character, bytes
  // ef bf bd. For "attempts_left", both -2 and 3.0 read as 0; a "locked_until" of UINT64_MAX is
  // left out, while -5 is kept.
  expect_only_shown(ChannelId::Control, {
      {"aviso", message("session.error", {{"code", "CAPTURA"}, {"message", "sin pantalla"}, {"fatal", false}}),
       {{{"tipo", "aviso"}, {"codigo", "CAPTURA"}, {"mensaje", "sin pantalla"}}}},
      {"aviso sin código; fatal solo con true", message("session.error", {{"message", "algo"}, {"fatal", "true"}}),
       {{{"tipo", "aviso"}, {"codigo", "ERROR"}, {"mensaje", "algo"}}}},
      {"terminal abierta", message("term.opened", {{"term_id", "t1"}, {"ok", true}}),
       {{{"tipo", "terminal_abierta"}, {"term_id", "t1"}, {"ok", true}}}},
      {"terminal rechazada", message("term.opened", {{"term_id", "t1"}, {"ok", false}, {"reason", "sin shell"}}),
       {{{"tipo", "terminal_abierta"}, {"term_id", "t1"}, {"ok", false}, {"motivo", "sin shell"}}}},
      {"datos", message("term.data", {{"term_id", "t1"}, {"data", crypto::b64_encode(std::string_view("ls\r\n"))}}),
       {{{"tipo", "terminal_datos"}, {"term_id", "t1"}, {"texto", "ls\r\n"}}}},
      {"datos que no son UTF-8", message("term.data", {{"term_id", "t1"}, {"data", crypto::b64_encode(std::string_view("a\xff"))}}),
       {{{"tipo", "terminal_datos"}, {"term_id", "t1"}, {"texto", "a\xef\xbf\xbd"}}}},
      {"datos que no son base64", message("term.data", {{"term_id", "t1"}, {"data", "no es base64"}}), {}},
      {"terminal cerrada", message("term.close", {{"term_id", "t1"}}), {{{"tipo", "terminal_cerrada"}, {"term_id", "t1"}}}},
      {"portapapeles", message("clipboard.push", {{"text", "copiado {x}"}}),
       {{{"tipo", "portapapeles"}, {"texto", "copiado {x}"}}}},
      {"portapapeles sin texto", message("clipboard.push", {{"text", 5}}), {}},
      {"métricas", message("stats.report", {{"fps", 30}, {"rtt_ms", 1.5}}),
       {{{"tipo", "metricas"}, {"informe", {{"fps", 30}, {"rtt_ms", 1.5}}}}}},
      {"token sin token", message("auth.ok"), {}},
      // Lenient reading: a field of another type reads as its fallback, and so does every field of a
      // "d" that is no object.
      {"campos de otro tipo", message("term.opened", {{"term_id", 7}, {"ok", 1}, {"reason", false}}),
       {{{"tipo", "terminal_abierta"}, {"term_id", ""}, {"ok", false}}}},
      {"aviso con campos de otro tipo", message("session.error", {{"code", 5}, {"message", json::array({"x"})}}),
       {{{"tipo", "aviso"}, {"codigo", "ERROR"}, {"mensaje", ""}}}},
      {"un d que es una lista", message("term.close", json::array({"t1"})), {{{"tipo", "terminal_cerrada"}, {"term_id", ""}}}},
      {"sin d", {{"t", "term.close"}}, {{{"tipo", "terminal_cerrada"}, {"term_id", ""}}}},
      {"intentos negativos, bloqueo fuera de rango", message("auth.failed", {{"attempts_left", -2}, {"locked_until", UINT64_MAX}}),
       {{{"tipo", "credencial_rechazada"}, {"intentos_restantes", 0}}}},
      {"intentos con decimales, bloqueo negativo", message("auth.failed", {{"attempts_left", 3.0}, {"locked_until", -5}}),
       {{{"tipo", "credencial_rechazada"}, {"intentos_restantes", 0}, {"bloqueado_hasta", -5}}}},
      {"caducidad del token con decimales", message("auth.ok", {{"trust_token", "t"}, {"trust_token_expires_at", 1.5}}),
       {{{"tipo", "token_nuevo"}, {"token", "t"}, {"expira_ms", 0}}}},
      {"tipo desconocido", message("nada.nuevo", {{"text", "x"}}), {}},
      {"sin tipo", {{"d", {{"text", "x"}}}}, {}},
  });
}

// The device's own JSON (statistics, a listing, the session's monitors and quality) reaches the
// page as the device wrote it: key order and number forms kept, nothing rounded.
TEST_F(AttemptControl, TheDevicesJsonReachesThePageByteForByte) {
  const std::string value = R"({"z":1,"n":[1.50,1e3,12345678901234567890123],"a":{"y":-0.0,"b":"\u00e9"}})";
  // Message and event are both held as text, because a json value would already have lost the
  // forms under test.
  struct Case {
    const char* what;
    ChannelId channel;
    std::string message;
    std::string event;
  };
  // Only the device's own values keep their order; the event around them has the viewer's. The
  // listing comes with "d" before "t" and "entries" before "path", yet the event says "ruta" and
  // then "entradas"; "lista" likewise puts "monitors" before "quality". A listing with no
  // "entries" gives null rather than leaving the key out.
  const std::vector<Case> cases{
      {"métricas", ChannelId::Control, R"({"t":"stats.report","d":)" + value + "}",
       R"({"tipo":"metricas","informe":)" + value + "}"},
      {"listado", ChannelId::Bulk, R"({"d":{"entries":)" + value + R"(,"path":"/"},"t":"file.listing"})",
       R"({"tipo":"listado","ruta":"/","entradas":)" + value + "}"},
      {"lista", ChannelId::Control,
       R"({"t":"session.ready","d":{"quality":)" + value + R"(,"monitors":[{"id":"0","width":1.0e3}],"host_name":"h","platform":"p","active_monitor":"0"}})",
       R"({"tipo":"lista","monitors":[{"id":"0","width":1.0e3}],"active_monitor":"0","quality":)" + value +
           R"(,"host_name":"h","platform":"p"})"},
      {"listado sin entradas", ChannelId::Bulk, R"({"t":"file.listing","d":{"path":"/"}})",
       R"({"tipo":"listado","ruta":"/","entradas":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new attempt for each case, so that each message is the first frame on its channel.
    start();
    // seal_text seals the text as it stands; going through message() would turn it into json first
    // and lose the number forms.
    EXPECT_EQ(outcome(deliver(c.channel, seal_text(c.channel, c.message))), "continue");
    // Compared as text: json equality would take 1.50 and 1.5 for the same number and would not
    // see a change of key order.
    EXPECT_EQ(event_texts(), std::vector<std::string>{c.event});
  }
}

// The expiry is optional and reads as 0 when the device leaves it out, as with "tt_2". The one
// given, 4102444800000, does not fit in 32 bits, so it also shows that the value is carried whole.
TEST_F(AttemptControl, AuthOkWithATokenGivesItToTheSession) {
  start();
  EXPECT_EQ(outcome(device_sends(ChannelId::Control,
                                 message("auth.ok", {{"trust_token", "tt_1"}, {"trust_token_expires_at", 4102444800000}}))),
            "continue");
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.ok", {{"trust_token", "tt_2"}}))), "continue");
  EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "token_nuevo"}, {"token", "tt_1"}, {"expira_ms", 4102444800000}},
                                         {{"tipo", "token_nuevo"}, {"token", "tt_2"}, {"expira_ms", 0}}}));
}

// Ways the device ends the attempt. Whatever it sends after that is not handled.
TEST_F(AttemptControl, AFatalErrorALostConnectionOrALostFrameEndTheAttemptWithTheirMotivo) {
  // A case is a function on the attempt and not a message, because a lost connection is no frame
  // and a lost frame takes two steps.
  struct Case {
    const char* what;
    std::function<d::Step(EstablishedAttempt&)> act;
    std::string motivo;
  };
  // The first motivo holds {x} on purpose: the device's text must come out as it went in, never
  // read as a format string with a placeholder.
  const std::vector<Case> cases{
      {"error fatal, con llaves en el texto",
       [](EstablishedAttempt& t) {
         return t.device_sends(ChannelId::Control, message("session.error", {{"message", "se apagó {x}"}, {"fatal", true}}));
       },
       "se apagó {x}"},
      {"conexión perdida", [](EstablishedAttempt& t) { return t.take(rtc::Ended{"ICE: Failed"}); }, "ICE: Failed"},
      // The device sealed two frames and only the second arrived: the strict sequence can never be met.
      {"frame perdido en control",
       [](EstablishedAttempt& t) {
         (void)t.seal(ChannelId::Control, message("clipboard.push", {{"text", "perdido"}}));
         // seal() moves the device's sequence on although its frame is never delivered. This is
         // therefore the second frame, while the viewer still waits for the first, and a gap ahead
         // ends the attempt.
         return t.device_sends(ChannelId::Control, message("clipboard.push", {{"text", "después"}}));
       },
       "el canal vostel/control perdió un mensaje del equipo"},
      {"frame perdido en bulk",
       [](EstablishedAttempt& t) {
         (void)t.seal(ChannelId::Bulk, message("file.listing", {{"path", "/"}}));
         // The same gap on the other channel: the sequences are separate, and the motivo names the
         // channel that lost the frame.
         return t.device_sends(ChannelId::Bulk, message("file.listing", {{"path", "/"}}));
       },
       "el canal vostel/bulk perdió un mensaje del equipo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    // act gives back the step of its last action only; the "ended" must come from that one.
    EXPECT_EQ(outcome(c.act(*this)), "ended");
    EXPECT_EQ(attempt().phase(), d::Phase::Ending);
    // The ending goes back to the session as a value: the attempt itself says no "fin".
    EXPECT_TRUE(events().empty());
    // The reason travels in motivo, while the outcome holds a value in each of these cases, the
    // fatal error included.
    EXPECT_EQ(attempt().ending().motivo, c.motivo);
    EXPECT_TRUE(attempt().ending().outcome.has_value());
    // None of these closes the peer itself: the connection goes with the attempt.
    EXPECT_EQ(peer->calls().closes, 0u);
    // A frame that comes after the end is swallowed: it gives "continue", not a second "ended",
    // and shows nothing.
    EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("clipboard.push", {{"text", "tarde"}}))), "continue");
    EXPECT_TRUE(events().empty());
  }
}

// A monitor said to be impossible to show announces its size again with its next picture, the same
// size included, so the page knows the notice is over; another monitor's pictures do not.
TEST_F(AttemptControl, AMonitorThatDecodesAgainAfterANoticeAnnouncesItsSizeAgain) {
  start();
  // The smallest picture that serves: 2 by 2 pixels of four bytes each, which is where the 16
  // bytes of the buffer come from.
  auto picture = [](const char* monitor) {
    rtc::Frame f;
    f.monitor = monitor;
    f.width = 2;
    f.height = 2;
    f.rgba = rtc::PictureBuffer(std::vector<std::uint8_t>(16));
    return f;
  };
  const json formato0{{"tipo", "formato"}, {"monitor", "0"}, {"width", 2}, {"height", 2}};
  const json formato1{{"tipo", "formato"}, {"monitor", "1"}, {"width", 2}, {"height", 2}};
  EXPECT_EQ(outcome(take(picture("0"))), "continue");
  EXPECT_EQ(outcome(take(picture("1"))), "continue");
  EXPECT_EQ(outcome(take(picture("0"))), "continue");
  // Three pictures give two events: the size is remembered per monitor, so the second picture of
  // "0", with the same size, adds nothing.
  EXPECT_EQ(events(), (std::vector<json>{formato0, formato1}));
  const std::string why = "La imagen de la pantalla 0 no se puede mostrar: x";
  // The notice makes the attempt forget the size of monitor "0" only. Of the next three pictures,
  // "1" stays silent, the first "0" announces its size again, and the second "0" is silent once
  // more.
  EXPECT_EQ(outcome(take(rtc::Undecodable{"0", why})), "continue");
  EXPECT_EQ(outcome(take(picture("1"))), "continue");
  EXPECT_EQ(outcome(take(picture("0"))), "continue");
  EXPECT_EQ(outcome(take(picture("0"))), "continue");
  EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "aviso"}, {"codigo", "VIDEO_UNDECODABLE"}, {"mensaje", why}}, formato0}));
}

// A frame that is refused must not use up a place in the sequence. If it did, anyone's junk would
// put the channel out of step and the device's next real frame would no longer open.
TEST_F(AttemptControl, GarbageForgeriesAndReplaysAreDroppedAndTheChannelStaysInStep) {
  start();
  // Sealed before the junk but delivered after it: this is the frame the viewer is waiting for all
  // through the refusals below.
  const auto first = seal(ChannelId::Control, message("clipboard.push", {{"text", "uno"}}));
  // Bytes that were never sealed, and then an empty frame, which must be refused without reading a
  // header that is not there.
  EXPECT_EQ(outcome(deliver(ChannelId::Control, std::vector<std::uint8_t>(60, 0x01))), "continue");
  EXPECT_EQ(outcome(deliver(ChannelId::Control, {})), "continue");
  // The right position, sealed for another channel: it does not authenticate here.
  EXPECT_EQ(outcome(deliver(ChannelId::Control, seal(ChannelId::Bulk, message("clipboard.push", {{"text", "x"}})))),
            "continue");
  // One bit changed in the last byte of the expected frame. The rest, its position included, is
  // right, so only authentication can refuse it. The size is asserted first because back() on an
  // empty vector is undefined.
  std::vector<std::uint8_t> flipped = first;
  ASSERT_FALSE(flipped.empty());
  flipped.back() ^= 1;
  EXPECT_EQ(outcome(deliver(ChannelId::Control, flipped)), "continue");
  EXPECT_TRUE(events().empty());

  // The genuine frame still opens after four refusals, so none of them moved the sequence.
  EXPECT_EQ(outcome(deliver(ChannelId::Control, first)), "continue");
  // Now the position is behind the one expected. Unlike a gap ahead, which ends the attempt, an
  // old frame is just dropped, and "uno" is shown once.
  EXPECT_EQ(outcome(deliver(ChannelId::Control, first)), "continue");  // replayed
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("clipboard.push", {{"text", "dos"}}))), "continue");
  EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "portapapeles"}, {"texto", "uno"}},
                                         {{"tipo", "portapapeles"}, {"texto", "dos"}}}));
  // The clipboard was shown twice although the session is not ready yet, and showing it did not
  // change the phase.
  EXPECT_EQ(attempt().phase(), d::Phase::Authentication);
}

// --- authentication ---------------------------------------------------------------------------------

// A challenge with its own salt, nonce and costs, and (optionally) the trust token's salt and costs.
struct SentChallenge {
  // The two challenges in the form expected_proof() needs; payload is the same data as the device
  // sends it.
  crypto::AuthChallenge credential;
  std::optional<crypto::AuthChallenge> token;
  json payload;
};

json kdf_json(const crypto::KdfParams& p) { return {{"m_cost", p.m_cost}, {"p_cost", p.p_cost}, {"t_cost", p.t_cost}}; }

// All the bytes come from n, so that no two values meet: for n = 1 the salt is filled with 1, the
// nonce with 101 and the token's salt with 51. A proof made over the wrong salt, or over an
// earlier challenge, cannot match the expected one.
SentChallenge challenge(std::uint8_t n, bool with_token) {
  SentChallenge c;
  c.credential.method = std::string(crypto::proof_method);
  c.credential.kind = crypto::CredentialKind::SessionPassword;
  c.credential.salt.fill(n);
  c.credential.nonce.fill(static_cast<std::uint8_t>(n + 100));
  // Low costs keep the derivation quick, since the tests run it both in the viewer and in
  // expected_proof().
  c.credential.params = {8, 1, 1};
  c.payload = {{"method", c.credential.method},
               {"kind", "session_password"},
               {"salt", crypto::b64_encode(c.credential.salt)},
               {"params", kdf_json(c.credential.params)},
               {"nonce", crypto::b64_encode(c.credential.nonce)}};
  if (with_token) {
    // The token's challenge shares the method, kind and nonce of the credential's; only salt and
    // costs differ, which is why "token_challenge" carries just those two.
    crypto::AuthChallenge t = c.credential;
    t.salt.fill(static_cast<std::uint8_t>(n + 50));
    // Other costs than the credential's, so that mixing up the two sets gives a different proof.
    t.params = {16, 2, 1};
    c.payload["token_challenge"] = {{"salt", crypto::b64_encode(t.salt)}, {"params", kdf_json(t.params)}};
    c.token = t;
  }
  return c;
}

// The proof of `secret` for `challenge`, as the device checks it.
std::string expected_proof(const std::string& secret, const crypto::AuthChallenge& challenge, const crypto::SessionKeys& keys) {
  // The proof depends on the session's keys as well as on the secret and the challenge. The view
  // borrows the bytes of `secret`, which lives through the call.
  auto proof = crypto::credential_proof(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), challenge,
      crypto::auth_binding(keys));
  return crypto::b64_encode(proof.value());
}

// The steps of a case share one attempt, which remembers what it has tried. The token is offered
// once at most, whether or not it is refused. A refusal counts against the secret proved last, so
// one after the token leaves the credential free to be tried, and one after the credential
// silences the attempt.
TEST_F(AttemptControl, ChallengesAreProvedWithTheTokenOnceThenTheCredentialUntilItIsRefused) {
  enum class Device { Challenge, ChallengeWithToken, Failed };
  struct Step {
    Device device;
    const char* proof;  // the kind of "auth.proof" it gets; "" none
  };
  struct Case {
    const char* what;
    bool has_token;
    std::vector<Step> steps;
  };
  using enum Device;
  // Traced for the last case: the token is proved and refused, the credential is proved and
  // refused, and the next challenge gets no answer. In the fifth case nothing is refused, yet the
  // second challenge already gets the credential, because the token is spent.
  const std::vector<Case> cases{
      {"contraseña", false, {{Challenge, "credential"}}},
      {"sin token guardado, el desafío de token no se usa", false, {{ChallengeWithToken, "credential"}}},
      {"token guardado pero sin desafío de token", true, {{Challenge, "credential"}}},
      {"el token una vez, luego la contraseña", true,
       {{ChallengeWithToken, "trust_token"}, {Failed, ""}, {ChallengeWithToken, "credential"}}},
      {"el token aceptado no se vuelve a ofrecer", true, {{ChallengeWithToken, "trust_token"}, {ChallengeWithToken, "credential"}}},
      {"la contraseña rechazada no se prueba de nuevo", false,
       {{Challenge, "credential"}, {Failed, ""}, {Challenge, ""}, {ChallengeWithToken, ""}}},
      {"token rechazado, contraseña rechazada", true,
       {{ChallengeWithToken, "trust_token"}, {Failed, ""}, {Challenge, "credential"}, {Failed, ""}, {Challenge, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionParams params;
    params.password = "secreto";
    if (c.has_token) params.trust_token = "tt_guardado";
    start(params);
    // Rises with each challenge, so an answer repeated from an earlier one would not match.
    std::uint8_t n = 1;
    std::uint64_t left = 3;
    for (const auto& step : c.steps) {
      // viewer_sent() keeps everything sent since the start, so an answer shows as one more entry
      // than before.
      const std::size_t before = viewer_sent(ChannelId::Control).size();
      if (step.device == Failed) {
        // The first refusal says 2 attempts left, the second 1; the event must repeat the device's
        // number.
        --left;
        EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.failed", {{"attempts_left", left}}))), "continue");
        EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "credencial_rechazada"}, {"intentos_restantes", left}}}));
        // A refusal gets no answer by itself: the next secret waits for a new challenge.
        EXPECT_EQ(viewer_sent(ChannelId::Control).size(), before);
        continue;
      }
      const SentChallenge sent = challenge(n++, step.device == ChallengeWithToken);
      EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.challenge", sent.payload))), "continue");
      const auto answers = viewer_sent(ChannelId::Control);
      if (std::string(step.proof).empty()) {
        // With nothing left to prove the viewer stays silent, and the attempt goes on.
        EXPECT_EQ(answers.size(), before);
        continue;
      }
      // A fatal check, because back() below needs an entry.
      ASSERT_EQ(answers.size(), before + 1);
      const bool token = std::string(step.proof) == "trust_token";
      // The token is proved over its own salt and costs. Both optionals hold a value here: the
      // steps that expect "trust_token" are in cases with a saved token, and their challenge
      // carries one for it.
      const std::string proof = token ? expected_proof(std::string(params.trust_token->view()), *sent.token, device_keys())
                                      : expected_proof(std::string(params.password.view()), sent.credential, device_keys());
      EXPECT_EQ(answers.back(), message("auth.proof", {{"kind", step.proof}, {"proof", proof}}));
    }
    // The refusals were read as they came, so this shows that proving a secret gives the user no
    // event.
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(AttemptControl, AChallengeOnceTheSessionIsReadyGetsNoProof) {
  start();
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("session.ready", ready_payload()))), "continue");
  ASSERT_EQ(attempt().phase(), d::Phase::Steady);
  (void)events();
  const std::size_t before = viewer_sent(ChannelId::Control).size();
  // A well-formed challenge, of the kind that is answered during Authentication: only the phase
  // makes the difference.
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.challenge", challenge(1, false).payload))), "continue");
  EXPECT_EQ(viewer_sent(ChannelId::Control).size(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(attempt().phase(), d::Phase::Steady);
}

// A challenge is read strictly, unlike the notices above, where a missing field takes its
// fallback: without its nonce no proof can be made, so the step is an error that names the field
// and nothing is sent.
TEST_F(AttemptControl, AChallengeThatCannotBeReadFailsTheAttempt) {
  start();
  json payload = challenge(1, false).payload;
  payload.erase("nonce");
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.challenge", payload))), "error: missing field `nonce`");
  EXPECT_TRUE(viewer_sent(ChannelId::Control).empty());
}

TEST_F(AttemptControl, AStopDuringTheProofEndsTheAttemptAndClosesThePeer) {
  start();
  // The stop is asked for before the challenge arrives, so it is already waiting when the proof
  // begins.
  handle->request_stop();
  // Costs high enough that the proof cannot be ready before the stop is heard.
  SentChallenge sent = challenge(1, false);
  // A memory cost of 32768 instead of 8. Only the payload changes; sent.credential keeps the low
  // costs, which does not matter as no proof is compared here.
  sent.payload["params"] = kdf_json({32 * 1024, 1, 1});
  EXPECT_EQ(outcome(device_sends(ChannelId::Control, message("auth.challenge", sent.payload))), "ended");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(attempt().ending().motivo, "cancelado");
  EXPECT_EQ(attempt().phase(), d::Phase::Ending);
  // A stop closes the peer itself, while the endings that come from the device leave it open.
  EXPECT_EQ(peer->calls().closes, 1u);
  EXPECT_TRUE(viewer_sent(ChannelId::Control).empty());
}

}  // namespace
}  // namespace vostel::viewer_core::attempt_test
