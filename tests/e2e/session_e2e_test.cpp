/*
 * Runs whole viewer sessions against a signaling server and a scripted device, and judges them by
 * the events the session emits and the messages the device records. Each test starts the server,
 * then a device on it, and only then the session, which needs both to connect. Events arrive
 * asynchronously, so the tests wait for one by its "tipo"; the optional index counts from zero, so
 * 1 asks for the second match. A session that is over has "fin" as its last event, which is why
 * wait_finished() comes before a look at events().back().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session_harness.hpp"
#include "vostel/crypto/handshake.hpp"

using namespace vostel::e2e;
namespace crypto = vostel::crypto;
namespace test = vostel::test;
using test::HandshakeScript;
using test::SignalingServer;
using test::TestDevice;

namespace {

// The stored fingerprint is what the viewer already knows of the device, nullopt for a first
// meeting; the decision is the answer given when the session asks for verification.
SessionRun::Options run_options(vc::SessionParams params, std::optional<std::string> stored_fingerprint,
                                std::optional<vc::VerificationDecision> decision = vc::VerificationDecision::AcceptOnce) {
  SessionRun::Options options;
  options.params = std::move(params);
  options.stored_fingerprint = std::move(stored_fingerprint);
  options.decision = decision;
  return options;
}

// Keeps the progress steps in order as [id, estado] pairs and drops other events:
// {"tipo":"paso","id":"p2p","estado":"done"} becomes ["p2p","done"].
std::vector<json> pasos(const std::vector<json>& events) {
  std::vector<json> out;
  for (auto& e : events)
    if (e["tipo"] == "paso") out.push_back({e["id"], e["estado"]});
  return out;
}

}  // namespace

// The full path of a first meeting: verification, authentication by password, a new token,
// "lista", a picture, and a stop asked for by the user.
TEST(SessionE2E, AcceptedDeviceAuthenticatesShowsScreensAndEndsOnDisconnect) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, run_options(params_for(*device), std::nullopt));

  auto verify = run.wait_event("verificar");
  ASSERT_TRUE(verify);
  EXPECT_EQ((*verify)["fingerprint"], device->fingerprint());
  EXPECT_EQ((*verify)["decision"], "unknown");
  // The device works out its own code, so equality with the event shows that both ends finished
  // the handshake with the same result. The check comes first because the next line dereferences
  // the optional.
  ASSERT_TRUE(device->sas());
  EXPECT_EQ((*verify)["sas"], crypto::format_sas(*device->sas()));

  auto token = run.wait_event("token_nuevo");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)["token"], "tt_equipo_de_prueba");
  auto lista = run.wait_event("lista");
  ASSERT_TRUE(lista);
  EXPECT_EQ((*lista)["host_name"], "equipo-de-prueba");

  // The device's solid-colour monitor "0" arrives as a frame message after its "formato".
  ASSERT_TRUE(run.wait_frame("0"));
  auto formato = run.wait_event("formato");
  ASSERT_TRUE(formato);
  EXPECT_EQ((*formato)["monitor"], "0");
  auto frame = *run.frame_of("0");
  // Width sits in bytes 2 and 3 and height in bytes 6 and 7, low byte first: 0x80 0x02 reads as
  // 128 + 2 * 256 = 640. The shift binds tighter than the "or", so no parentheses are needed.
  const std::uint32_t w = frame[2] | frame[3] << 8, h = frame[6] | frame[7] << 8;
  EXPECT_EQ(w, (*formato)["width"]);
  EXPECT_EQ(h, (*formato)["height"]);
  // Pixels follow a 10-byte header, four bytes each with no padding between rows. The size is
  // asserted before the pointer below is formed, so the reads stay inside the buffer.
  ASSERT_EQ(frame.size(), 10u + w * h * 4);
  // The pixel in the middle of the picture. For a 4 by 2 frame it is row 1, column 2, so (1 * 4 +
  // 2) * 4 = 24 bytes past the header. The colour is compared within 12 because it need not
  // survive the trip exactly.
  const std::uint8_t* px = frame.data() + 10 + (h / 2 * w + w / 2) * 4;
  EXPECT_NEAR(px[0], 200, 12);
  EXPECT_NEAR(px[1], 40, 12);
  EXPECT_NEAR(px[2], 40, 12);

  auto proof = device->wait_for("auth.proof");
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->payload["kind"], "credential");

  run.disconnect();
  ASSERT_TRUE(run.wait_finished());
  auto events = run.events();
  // The whole list is compared, so a step that repeats, fails or comes out of order breaks the
  // test as surely as a missing one.
  EXPECT_EQ(pasos(events), (std::vector<json>{{"signaling", "active"}, {"signaling", "done"}, {"p2p", "active"},
                                              {"p2p", "done"}, {"e2ee", "active"}, {"e2ee", "done"}}));
  EXPECT_EQ(events.back(), (json{{"tipo", "fin"}, {"ok", true}, {"motivo", "cancelado"}}));
  EXPECT_TRUE(run.result());
}

// The stored fingerprint decides what the user is told, "known" when it matches and "changed" when
// it differs, and a rejection stops the session before authentication.
TEST(SessionE2E, KnownChangedAndRejectedVerification) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  {
    // The question is put even for a known device, and the user's refusal still wins over the
    // match.
    SessionRun run(server, run_options(params_for(*device), device->fingerprint(), vc::VerificationDecision::Reject));
    ASSERT_TRUE(run.wait_finished());
    auto verify = run.wait_event("verificar", 1s);
    ASSERT_TRUE(verify);
    EXPECT_EQ((*verify)["decision"], "known");
    EXPECT_EQ(run.events().back(), (json{{"tipo", "fin"}, {"ok", false}, {"motivo", "verificación rechazada"}}));
    // Nothing after the rejection: the device never got a sealed message.
    EXPECT_FALSE(device->wait_for("auth.proof", 200ms));
  }
  // The comparison is exact: the same fingerprint in lower case is a different string and counts
  // as a changed device.
  std::string lower = device->fingerprint();
  // The cast to unsigned char is needed because tolower() is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SessionRun run(server, run_options(params_for(*device), lower, vc::VerificationDecision::Reject));
  auto verify = run.wait_event("verificar");
  ASSERT_TRUE(verify);
  EXPECT_EQ((*verify)["decision"], "changed");
}

// However an attempt with a peer connection ends (a stop, the user's rejection, a failed step),
// the device is told that the viewer left, and does not wait for its consent checks.
TEST(SessionE2E, EveryEndingOfAPeerConnectionTellsTheDevice) {
  // The script alters the device's settings for one case; disconnect says whether the test itself
  // must stop the session, since the other cases end without help.
  struct Case {
    const char* what;
    std::function<void(test::TestDeviceConfig&)> script;
    std::optional<vc::VerificationDecision> decision;
    bool disconnect;
  };
  const std::vector<Case> cases = {
      {"desconectar", [](auto&) {}, vc::VerificationDecision::AcceptOnce, true},
      {"rejected", [](auto&) {}, vc::VerificationDecision::Reject, false},
      {"failed step", [](auto& c) { c.handshake = HandshakeScript::BadSignature; }, vc::VerificationDecision::AcceptOnce, false},
  };
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  for (const auto& c : cases) {
    // One device serves all the cases, so the handshake is put back to correct before the script
    // runs; otherwise a bad signature set by one case would carry over to those after it.
    device->configure([&](test::TestDeviceConfig& cfg) {
      cfg.handshake = HandshakeScript::Correct;
      c.script(cfg);
    });
    // Read before the session starts, so that a departure reported early is still counted.
    const std::uint64_t before = device->viewer_departures();
    SessionRun run(server, run_options(params_for(*device), std::nullopt, c.decision));
    if (c.disconnect) {
      ASSERT_TRUE(run.wait_event("lista")) << c.what;
      run.disconnect();
    }
    ASSERT_TRUE(run.wait_finished()) << c.what;
    // The news reaches the device on its own time, possibly after the session has finished, so
    // this polls for up to 200 * 25 ms = 5 s.
    for (int i = 0; i < 200 && device->viewer_departures() == before; ++i) std::this_thread::sleep_for(25ms);
    // Exactly one more: a departure reported twice fails as well as one never reported.
    EXPECT_EQ(device->viewer_departures(), before + 1) << c.what;
  }
}

// A failure before the session was ever ready is final: it gives a single "fin" with its reason
// and no reconnection, unlike a loss after "lista".
TEST(SessionE2E, EndingsBeforeReadyEndTheSessionWithTheirTexts) {
  struct Case {
    std::function<void(test::TestDeviceConfig&)> script;
    // All the "fin" events expected, not just the last, so that a second one is caught.
    std::vector<json> fins;
  };
  // A wrong binding gives the same text as a bad signature because the host signs a transcript
  // that includes the binding: when the two sides disagree on it, the signature does not verify.
  const std::vector<Case> cases = {
      // One "fin" per connection: the device's reason, or else the attempt's error.
      {[](auto& c) { c.accept = false, c.refuse_reason = "ocupado"; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "ocupado"}}}},
      {[](auto& c) { c.accept = false; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "el host rechazó la conexión"}}}},
      {[](auto& c) { c.handshake = HandshakeScript::BadSignature; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "el hs_resp no valida: firma o binding: firma inválida"}}}},
      {[](auto& c) { c.handshake = HandshakeScript::WrongBinding; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "el hs_resp no valida: firma o binding: firma inválida"}}}},
      {[](auto& c) { c.handshake = HandshakeScript::PeerGone; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "el equipo remoto cerró la sesión"}}}},
      {[](auto& c) { c.handshake = HandshakeScript::ChannelClosed; },
       {{{"tipo", "fin"}, {"ok", false}, {"motivo", "vostel/control cerrado"}}}},
      // The device binds its handshake to the offer as sent, so only the certificate check refuses these.
      {[](auto& c) { c.offer_fingerprint = test::OfferFingerprint::Foreign; },
       {{{"tipo", "fin"},
         {"ok", false},
         {"motivo", "el certificado DTLS del equipo no valida: no coincide con la huella sha-256 del SDP"}}}},
      {[](auto& c) { c.offer_fingerprint = test::OfferFingerprint::TwoCertificates; },
       {{{"tipo", "fin"},
         {"ok", false},
         {"motivo", "el certificado DTLS del equipo no valida: el SDP nombra certificados distintos"}}}},
  };
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Restores the four settings the scripts touch, then applies this case's own. A new case that
    // changes another setting must add its reset here, or it will leak into the following ones.
    device->configure([&](test::TestDeviceConfig& c) {
      c.accept = true;
      c.refuse_reason.reset();
      c.handshake = HandshakeScript::Correct;
      c.offer_fingerprint = test::OfferFingerprint::Own;
      cases[i].script(c);
    });
    SessionRun run(server, run_options(params_for(*device), std::nullopt));
    ASSERT_TRUE(run.wait_finished()) << i;
    std::vector<json> fins;
    for (auto& e : run.events())
      if (e["tipo"] == "fin") fins.push_back(e);
    EXPECT_EQ(fins, cases[i].fins) << "case " << i;
    const auto tipos = run.tipos();
    EXPECT_EQ(std::count(tipos.begin(), tipos.end(), "reconectando"), 0) << i;
    // These failures all come before the handshake is complete, so there is nothing yet to ask the
    // user about.
    EXPECT_EQ(std::count(tipos.begin(), tipos.end(), "verificar"), 0) << i;
  }
}

TEST(SessionE2E, WrongPasswordIsReportedAndNotProvedAgain) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig config;
  // An arbitrary time that the device reports with its refusal; the event below must carry it
  // through unchanged.
  config.auth.locked_until = 1900000000000;
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  SessionRun run(server, run_options(params_for(*device, "equivocada"), std::nullopt));
  auto refused = run.wait_event("credencial_rechazada");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (json{{"tipo", "credencial_rechazada"}, {"intentos_restantes", 2}, {"bloqueado_hasta", 1900000000000}}));
  // The device challenges again; the refused password is not sent a second time.
  ASSERT_TRUE(device->wait_sent("auth.challenge", 10s, 1));
  // Looked for only after the second challenge is known to have gone out. Without that wait, half
  // a second of silence could just mean that the device had not asked again yet.
  EXPECT_FALSE(device->wait_for("auth.proof", 500ms, 1));
}

TEST(SessionE2E, StoredTrustTokenIsOfferedFirstThenTheCredential) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  auto params = params_for(*device);
  // A token this device never issued, so it is refused and the session must fall back to the
  // password within the same connection.
  params.trust_token = "tt_caducado";
  SessionRun run(server, run_options(params, std::nullopt));
  ASSERT_TRUE(run.wait_event("lista"));
  auto first = device->wait_for("auth.proof");
  auto second = device->wait_for("auth.proof", 10s, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload["kind"], "trust_token");
  EXPECT_EQ(second->payload["kind"], "credential");
  // Getting in with the password earns a fresh token that can replace the refused one.
  ASSERT_TRUE(run.wait_event("token_nuevo"));
}

TEST(SessionE2E, HostMessagesAndCommandsTravelBothWays) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, run_options(params_for(*device), std::nullopt));
  ASSERT_TRUE(run.wait_event("lista"));

  // The last argument marks a notice as fatal. This one is not, so the session reports it and
  // carries on; the one at the end of the test is.
  device->send_notice("AVISO", "cuidado", false);
  auto aviso = run.wait_event("aviso");
  ASSERT_TRUE(aviso);
  EXPECT_EQ(*aviso, (json{{"tipo", "aviso"}, {"codigo", "AVISO"}, {"mensaje", "cuidado"}}));
  device->send_stats({{"fps", 30}});
  auto metricas = run.wait_event("metricas");
  ASSERT_TRUE(metricas);
  EXPECT_EQ((*metricas)["informe"], (json{{"fps", 30}}));
  device->push_clipboard("del equipo");
  auto clip = run.wait_event("portapapeles");
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["texto"], "del equipo");

  run.command(vc::cmd::TermOpen{"t1", "default", 80, 24, false});
  ASSERT_TRUE(run.wait_event("terminal_abierta"));
  // Sent only once the terminal is reported open. The device echoes the input, so the same text
  // comes back as terminal data.
  run.command(vc::cmd::TermInput{"t1", "ls\n"});
  auto datos = run.wait_event("terminal_datos");
  ASSERT_TRUE(datos);
  EXPECT_EQ((*datos)["texto"], "ls\n");
  // These commands are issued without waiting in between; the loop further down then looks each
  // one up by its message type. For that to work a type must appear once here, since the lookup
  // returns the first match.
  run.command(vc::cmd::ClipboardPush{"del visor"});
  run.command(vc::cmd::Display{"single", std::nullopt});
  run.command(vc::cmd::Quality{std::nullopt, 30, std::nullopt});
  run.command(vc::cmd::Input{vc::LoteInput{"0", 5, {json{{"k", 1}}}}});
  run.command(vc::cmd::InputSpecial{"ctrl_alt_del"});
  run.command(vc::cmd::InputState{true});
  run.command(vc::cmd::AnnotBegin{"0"});
  run.command(vc::cmd::AnnotStroke{"s1", "pen", "#ff0000", {{0.1f, 0.5f}}});
  run.command(vc::cmd::AnnotClear{});
  run.command(vc::cmd::AnnotEnd{});
  run.command(vc::cmd::TermResize{"t1", 100, 30});
  run.command(vc::cmd::TermClose{"t1"});
  run.command(vc::cmd::ClipboardPolicy{"both"});

  struct Want {
    const char* type;
    const char* channel;
    json payload;
  };
  // What each command looks like on the wire. Unset options travel as null, terminal input as
  // base64 ("ls\n" is the bytes 6c 73 0a, hence "bHMK"), and the float 0.1f widens to the double
  // 0.10000000149011612. Only the input batch uses the vostel/input channel.
  const std::vector<Want> wants = {
      {"term.open", "vostel/control", {{"cols", 80}, {"elevated", false}, {"rows", 24}, {"shell", "default"}, {"term_id", "t1"}}},
      {"term.input", "vostel/control", {{"data", "bHMK"}, {"term_id", "t1"}}},
      {"clipboard.push", "vostel/control", {{"text", "del visor"}}},
      {"display.select", "vostel/control", {{"encode_visible_only", false}, {"mode", "single"}, {"monitor", nullptr}}},
      {"quality.set", "vostel/control", {{"adaptive", nullptr}, {"bitrate_kbps", nullptr}, {"fps", 30}}},
      {"input.batch", "vostel/input", {{"events", {{{"k", 1}}}}, {"monitor", "0"}, {"t0", 5}}},
      {"input.special", "vostel/control", {{"action", "ctrl_alt_del"}}},
      {"input.state", "vostel/control", {{"local_input_blocked", true}}},
      {"annot.begin", "vostel/control", {{"monitor", "0"}}},
      {"annot.stroke", "vostel/control",
       {{"color", "#ff0000"}, {"points", {{{"x", 0.10000000149011612}, {"y", 0.5}}}}, {"stroke_id", "s1"}, {"tool", "pen"}, {"width", 3.0}}},
      {"annot.clear", "vostel/control", json::object()},
      {"annot.end", "vostel/control", json::object()},
      {"term.resize", "vostel/control", {{"cols", 100}, {"rows", 30}, {"term_id", "t1"}}},
      {"term.close", "vostel/control", {{"term_id", "t1"}}},
      {"clipboard.policy", "vostel/control", {{"direction", "both"}}},
  };
  for (const auto& want : wants) {
    auto got = device->wait_for(want.type);
    ASSERT_TRUE(got) << want.type;
    EXPECT_EQ(got->channel, want.channel) << want.type;
    EXPECT_EQ(got->payload, want.payload) << want.type;
    EXPECT_EQ(got->message["v"], 1);
    EXPECT_TRUE(got->message["id"].get<std::string>().starts_with("m_"));
  }
  // Comes last because a fatal notice brings down the connection that the checks above rely on.
  device->send_notice("FATAL", "se apagó", true);
  ASSERT_TRUE(run.wait_event("reconectando"));
}

TEST(SessionE2E, FilesBothWaysWithHashCheck) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  // The process id keeps runs that share the temporary folder apart. The folder is removed and not
  // created again, so the session has to make it, along with "Vostel" inside it.
  const auto downloads = std::filesystem::temp_directory_path() / ("vostel-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(downloads);
  ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  SessionRun run(server, run_options(params_for(*device), std::nullopt));
  ASSERT_TRUE(run.wait_event("lista"));

  // 3 MiB and 17 bytes is 3145745, an odd length, so the file cannot divide evenly into pieces of
  // any even size and its last piece is a short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i * 131 + 7 gives 7, 138, 13 and so on, so neighbouring bytes differ and
  // zeroed or shifted data shows up.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  const auto local = downloads.parent_path() / ("vostel-e2e-up-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(local, std::ios::binary) << content;

  run.command(vc::cmd::FileSend{local.string()});
  // Matches a transfer in the given direction as soon as it leaves "en_curso", whatever the
  // outcome, so an error ends the wait at once and its event is printed instead of a timeout.
  auto final_of = [](const char* sentido) {
    return [sentido](const json& e) { return e["tipo"] == "transferencia" && e["sentido"] == sentido && e["estado"] != "en_curso"; };
  };
  auto up = run.wait_match(final_of("sube"), 60s);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["sentido"], "sube");
  EXPECT_EQ((*up)["estado"], "listo") << up->dump();
  std::ifstream at_device(device->files_dir() / local.filename(), std::ios::binary);
  std::string uploaded((std::istreambuf_iterator<char>(at_device)), {});
  // Compared as a bool so that a mismatch does not print two strings of 3 MiB.
  EXPECT_EQ(uploaded == content, true);

  std::ofstream(device->files_dir() / "bajar.bin", std::ios::binary) << content;
  run.command(vc::cmd::FileGet{"bajar.bin"});
  auto done = run.wait_match(final_of("baja"), 60s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["estado"], "listo") << done->dump();
  std::ifstream got(downloads / "Vostel" / "bajar.bin", std::ios::binary);
  std::string downloaded((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(downloaded == content, true);
  // A completed download must not leave its working file beside the result.
  for (auto& entry : std::filesystem::directory_iterator(downloads / "Vostel"))
    EXPECT_FALSE(entry.path().string().ends_with(".parcial")) << entry.path();

  run.command(vc::cmd::FileSend{"/no/existe.bin"});
  // Both earlier transfers ended in "listo", so the first error found belongs to this path. The
  // event names the file without its folder.
  auto missing = run.wait_match([](const json& e) { return e["tipo"] == "transferencia" && e["estado"] == "error"; }, 10s);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["estado"], "error");
  EXPECT_EQ((*missing)["nombre"], "existe.bin");
  std::filesystem::remove(local);
  std::filesystem::remove_all(downloads);
}

TEST(SessionE2E, ReconnectsAfterALossOnceReady) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun::Options options = run_options(params_for(*device), std::nullopt);
  // Shortens the real pause between attempts to 50 ms to keep the test quick.
  options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(50); };
  SessionRun run(server, options);
  ASSERT_TRUE(run.wait_event("lista"));
  // Losing one channel, here the bulk one, is enough to count as losing the connection.
  device->close_channel(2);
  auto again = run.wait_event("reconectando");
  ASSERT_TRUE(again);
  // The announced wait stays at 4 s although the delay above was replaced: the event reports the
  // normal schedule, not the pause actually taken.
  EXPECT_EQ(*again, (json{{"tipo", "reconectando"}, {"intento", 1}, {"max_intentos", 5}, {"proximo_en_s", 4}}));
  // The next attempt offers the token the device issued in the first one.
  ASSERT_TRUE(run.wait_event("lista", 30s, 1));
  auto proof = device->wait_for("auth.proof", 10s, 1);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->payload["kind"], "trust_token");
}

// A device that closes its peer connection (an SCTP ABORT, then silence) is lost at once and
// reconnected to. Without video there is no silence watch: only ICE's consent check, after 50 s,
// would notice it otherwise.
TEST(SessionE2E, ReconnectsAtOnceToADeviceThatClosedItsConnection) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig config;
  // No monitors means no video, which leaves the closing itself as the only prompt sign of the
  // loss.
  config.monitors = {};
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  SessionRun::Options options = run_options(params_for(*device), std::nullopt);
  options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(50); };
  SessionRun run(server, options);
  ASSERT_TRUE(run.wait_event("lista"));
  // The viewer's "lista" does not say how far the device has got, so its own readiness is awaited
  // too before it closes.
  ASSERT_TRUE(device->wait_stage(TestDevice::Stage::Ready));
  device->close_peer();
  // Five seconds is far below the 50 s of the consent check, so passing shows that the close
  // itself was noticed.
  ASSERT_TRUE(run.wait_event("reconectando", 5s));
  EXPECT_TRUE(run.wait_event("lista", 30s, 1));
}

// A device trusted for good during the session is known when the session reconnects to it; one
// accepted only once is asked about again as new.
TEST(SessionE2E, ReconnectionKnowsADeviceTrustedDuringTheSession) {
  // The user's answer at the first verification, and what the second one must then say about the
  // same device.
  const std::pair<vc::VerificationDecision, const char*> cases[] = {
      {vc::VerificationDecision::AcceptRemember, "known"},
      {vc::VerificationDecision::AcceptOnce, "unknown"},
  };
  for (const auto& [decision, second] : cases) {
    SignalingServer server(SignalingServer::Options{});
    auto device = start_device(server);
    ASSERT_TRUE(device);
    // No fingerprint is stored in either case, so a later "known" can only come from what the
    // session learned while running.
    SessionRun::Options options = run_options(params_for(*device), std::nullopt, decision);
    options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(50); };
    SessionRun run(server, options);
    ASSERT_TRUE(run.wait_event("lista"));
    device->close_channel(2);
    auto again = run.wait_event("verificar", 30s, 1);
    ASSERT_TRUE(again) << second;
    EXPECT_EQ((*again)["decision"], second);
    // The device has not changed between connections, so only the remembered decision can explain
    // the different verdicts.
    EXPECT_EQ((*again)["fingerprint"], device->fingerprint());
  }
}

// Signaling about other sessions (a server error on another request, a close naming another
// session id) leaves this one alone; the device's own close ends it.
TEST(SessionE2E, SignalingForAnotherSessionIsIgnored) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, run_options(params_for(*device), std::nullopt));
  ASSERT_TRUE(run.wait_event("lista"));
  // The viewer's id is not known in advance. On this fresh server only the device and the viewer
  // are registered, so it is the one that is not the device's.
  std::string viewer;
  for (auto& id : server.registered_ids())
    if (id != device->id()) viewer = id;
  ASSERT_FALSE(viewer.empty());

  // Two errors the session must not take as its own: one refers to a request it never sent, the
  // other to none at all.
  ASSERT_TRUE(server.send_envelope(viewer, "error", {{"code", "no_encontrado"}, {"message", "otro pedido"}, {"ref_id", "m_deotrasesion"}}));
  ASSERT_TRUE(server.send_envelope(viewer, "error", {{"code", "interno"}, {"message", "sin referencia"}}));
  device->signal("session_close", {{"session_id", "s_otra"}});
  device->signal("peer_gone", {{"session_id", "s_otra"}});
  // A command that still gets through shows that the session is alive, and the pause after it
  // gives a wrongly triggered ending time to appear before the events are counted.
  run.command(vc::cmd::ClipboardPush{"sigue"});
  EXPECT_TRUE(device->wait_for("clipboard.push"));
  std::this_thread::sleep_for(300ms);
  const auto tipos = run.tipos();
  EXPECT_EQ(std::count(tipos.begin(), tipos.end(), "fin"), 0);
  EXPECT_EQ(std::count(tipos.begin(), tipos.end(), "reconectando"), 0);

  // The device's own close ends the attempt (a ready session then tries again).
  device->signal("session_close", {{"session_id", device->session_id()}});
  EXPECT_TRUE(run.wait_event("reconectando", 10s));
}
