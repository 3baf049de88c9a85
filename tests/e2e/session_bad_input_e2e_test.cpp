// Whole sessions fed what a user or a local program may hand them: special and huge files,
// commands too large for one message, a downloads folder that cannot be written, devices and
// targets that never answer. None of it may freeze, drop or silently fail the session.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../app-core/log_capture.hpp"
#include "session_harness.hpp"
#include "vostel/crypto/base64.hpp"

using namespace vostel::e2e;
namespace test = vostel::test;
using test::SignalingServer;
using test::TestDevice;

namespace {

SessionRun::Options options_for(vc::SessionParams params) {
  SessionRun::Options options;
  options.params = std::move(params);
  return options;
}

// A scratch folder of one test, removed with it.
struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& name)
      : path(std::filesystem::temp_directory_path() / ("vostel-e2e3-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

std::function<bool(const json&)> transfer(const std::string& sentido, const std::string& estado) {
  return [=](const json& e) { return e["tipo"] == "transferencia" && e["sentido"] == sentido && e["estado"] == estado; };
}

std::size_t index_of(const std::vector<TestDevice::Message>& messages, const std::string& type) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].type == type) return i;
  return messages.size();
}

}  // namespace

TEST(SessionBadInputE2E, SpecialFilesAreRefusedAndAHugeFileIsHashedWhileCommandsFlow) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  Scratch scratch("archivos");
  const auto fifo = scratch.path / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SessionRun run(server, options_for(params_for(*device)));
  ASSERT_TRUE(run.wait_event("lista"));

  // Neither has an end: each is refused at once with the reason, and nothing reaches the device.
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(path);
    const std::size_t before = run.events().size();
    run.command(vc::cmd::FileSend{path});
    const std::string name = std::filesystem::path(path).filename();
    auto refused = run.wait_match([&](const json& e) {
      return e["tipo"] == "transferencia" && e["estado"] == "error" && e["nombre"] == name;
    }, 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["motivo"], "solo se pueden enviar archivos normales") << refused->dump();
    EXPECT_EQ((*refused)["sentido"], "sube");
    EXPECT_GT(run.events().size(), before);
  }
  run.command(vc::cmd::ClipboardPush{"tras los especiales"});
  ASSERT_TRUE(device->wait_for("clipboard.push"));
  EXPECT_EQ(index_of(device->received(), "file.offer"), device->received().size());

  // A 2 GiB file takes seconds to hash: commands given meanwhile are served first, and the user
  // learns the transfer's id at once, so it can be cancelled before any offer goes out.
  const auto huge = scratch.path / "enorme.bin";
  std::ofstream(huge, std::ios::binary).close();
  std::filesystem::resize_file(huge, 2ull << 30);
  run.command(vc::cmd::FileSend{huge.string()});
  run.command(vc::cmd::ClipboardPush{"mientras se calcula"});
  auto clip = device->wait_for("clipboard.push", 10s, 1);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->payload["text"], "mientras se calcula");
  auto started = run.wait_match(transfer("sube", "en_curso"), 10s);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["nombre"], "enorme.bin");
  EXPECT_EQ((*started)["total"], 2ull << 30);
  run.command(vc::cmd::FileCancel{(*started)["transfer_id"].get<std::string>()});
  ASSERT_TRUE(device->wait_for("file.cancel"));
  auto received = device->received();
  EXPECT_EQ(index_of(received, "file.offer"), received.size()) << "an offer went out before the command after it";

  // Disconnecting while a hash runs ends the session without waiting for it.
  run.command(vc::cmd::FileSend{huge.string()});
  ASSERT_TRUE(run.wait_match(transfer("sube", "en_curso"), 10s));
  run.disconnect();
  ASSERT_TRUE(run.wait_finished(10s));
  EXPECT_EQ(run.events().back()["motivo"], "cancelado");
  received = device->received();
  EXPECT_EQ(index_of(received, "file.offer"), received.size());
}

TEST(SessionBadInputE2E, CommandsTooLargeForOneMessageAreRefusedWithANoticeAndTerminalInputIsSplit) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, options_for(params_for(*device)));
  ASSERT_TRUE(run.wait_event("lista"));

  // A clipboard is never split (the device would keep only its last part). (Strokes and input
  // batches go in pieces: SessionFeaturesE2E.)
  run.command(vc::cmd::ClipboardPush{std::string(100 * 1024, 'c')});
  for (const std::string name : {"clipboard_push"}) {
    auto notice = run.wait_match([&](const json& e) {
      return e["tipo"] == "aviso" && e["mensaje"].get<std::string>().find(name) != std::string::npos;
    }, 10s);
    ASSERT_TRUE(notice) << name;
    EXPECT_EQ((*notice)["codigo"], "orden_demasiado_grande");
    EXPECT_NE((*notice)["mensaje"].get<std::string>().find("supera el máximo de 65536"), std::string::npos) << notice->dump();
  }

  // Terminal input is a byte stream: 100 KB arrive whole, in order, in several messages.
  std::string text;
  for (std::size_t i = 0; text.size() < 100 * 1024; ++i) text += "línea " + std::to_string(i) + "\n";
  run.command(vc::cmd::TermOpen{"t1", "default", 80, 24, false});
  run.command(vc::cmd::TermInput{"t1", text});
  run.command(vc::cmd::ClipboardPush{"sigue"});
  ASSERT_TRUE(device->wait_for("clipboard.push", 20s));
  std::string arrived;
  std::size_t pieces = 0;
  for (const auto& m : device->received())
    if (m.type == "term.input") {
      ++pieces;
      auto bytes = vostel::crypto::b64_decode(m.payload["data"].get<std::string>());
      ASSERT_TRUE(bytes);
      arrived.append(bytes->begin(), bytes->end());
    }
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(arrived == text) << arrived.size() << " of " << text.size() << " bytes";
  EXPECT_EQ(index_of(device->received(), "clipboard.push"), device->received().size() - 1);
  // The session was never lost.
  EXPECT_EQ(device->sessions(), 1u);
  for (auto& e : run.events()) EXPECT_NE(e["tipo"], "reconectando") << e.dump();
}

TEST(SessionBadInputE2E, DownloadIntoAnUnwritableFolderEndsWithAnError) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  std::ofstream(device->files_dir() / "bajar.bin", std::ios::binary) << "contenido";
  Scratch scratch("destino");
  // A regular file where the downloads folder would be, or where its "Vostel" folder would be;
  // a read-only folder stops only a user without the right to override it.
  std::vector<std::filesystem::path> cases = {scratch.path / "archivo", scratch.path / "con-archivo"};
  std::ofstream(cases[0]) << "x";
  std::filesystem::create_directories(cases[1]);
  std::ofstream(cases[1] / "Vostel") << "x";
  if (::geteuid() != 0) {
    cases.push_back(scratch.path / "solo-lectura");
    std::filesystem::create_directories(cases.back());
    std::filesystem::permissions(cases.back(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  for (const auto& downloads : cases) {
    SCOPED_TRACE(downloads.string());
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    SessionRun run(server, options_for(params_for(*device)));
    ASSERT_TRUE(run.wait_event("lista"));
    run.command(vc::cmd::FileGet{"bajar.bin"});
    auto ended = run.wait_match(transfer("baja", "error"), 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["motivo"], "el nombre del archivo no es utilizable");
    EXPECT_EQ((*ended)["nombre"], "bajar.bin");
    for (auto& e : run.events()) EXPECT_FALSE(transfer("baja", "en_curso")(e)) << e.dump();
  }
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST(SessionBadInputE2E, TargetsThatAreNotDeviceIdsAreRefusedBeforeAnythingIsSent) {
  SignalingServer server(SignalingServer::Options{});
  for (const std::string id : {"", "abc", "12345678", "1234567890", "123 456 789", "12345678x"}) {
    SCOPED_TRACE("«" + id + "»");
    vc::SessionParams params;
    params.device_id = id;
    params.password = "secreto";
    SessionRun run(server, options_for(params));
    ASSERT_TRUE(run.wait_finished(10s));
    auto fin = run.events().back();
    EXPECT_EQ(fin["tipo"], "fin");
    EXPECT_EQ(fin["ok"], false);
    EXPECT_EQ(fin["motivo"], "el id de equipo «" + id + "» no es válido: deben ser nueve dígitos");
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(SessionBadInputE2E, DevicesThatNeverAnswerEndTheAttemptAfterThirtySeconds) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig silent;
  silent.send_offer = false;
  auto device = start_device(server, silent);
  ASSERT_TRUE(device);
  // One device accepts and never offers; the other id is known to nobody, and the server says
  // nothing about it. Both wait the same bound, side by side.
  SessionRun accepted(server, options_for(params_for(*device)));
  vc::SessionParams unknown = params_for(*device);
  unknown.device_id = "999999999";
  SessionRun nobody(server, options_for(unknown));
  ASSERT_TRUE(accepted.wait_finished(60s));
  ASSERT_TRUE(nobody.wait_finished(10s));
  EXPECT_EQ(accepted.events().back(),
            (json{{"tipo", "fin"}, {"ok", false}, {"motivo", "el equipo aceptó la conexión pero no mandó su oferta en 30 s"}}));
  EXPECT_EQ(nobody.events().back(),
            (json{{"tipo", "fin"}, {"ok", false}, {"motivo", "el equipo no respondió a la solicitud de conexión en 30 s"}}));
  EXPECT_TRUE(accepted.result());
  EXPECT_TRUE(nobody.result());
}

// A message of the device lost on the way (one too big for the channel, for one) leaves a gap the
// channel's strict sequence can never close: the attempt ends with a motivo that names the channel,
// and the session reconnects as after any loss. Replayed and garbage frames are still dropped.
TEST(SessionBadInputE2E, ALostDeviceMessageEndsTheAttemptWithTheChannelNamed) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig config;
  config.send_ready = false;
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  vostel::test::LogCapture log;
  vostel::log::set_filter("vostel_viewer_core=info");

  // Before the steady state the session ends with that attempt, and its motivo is the last word.
  {
    SessionRun run(server, options_for(params_for(*device)));
    ASSERT_TRUE(device->wait_stage(TestDevice::Stage::Authenticated, 20s));
    device->send_raw(0, std::vector<std::uint8_t>(60, 0x01));  // garbage: dropped
    device->lose(0, "clipboard.push", {{"text", std::string(3u << 20, 'c')}});
    device->push_clipboard("después");
    ASSERT_TRUE(run.wait_finished(20s));
    EXPECT_EQ(run.events().back()["tipo"], "fin");
    EXPECT_EQ(run.events().back()["motivo"], "el canal vostel/control perdió un mensaje del equipo");
    for (auto& e : run.events()) EXPECT_NE(e["tipo"], "portapapeles") << e.dump();
  }

  // In the steady state, on the bulk channel: the session reconnects.
  device->configure([](test::TestDeviceConfig& c) { c.send_ready = true; });
  SessionRun::Options options = options_for(params_for(*device));
  options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(50); };
  SessionRun run(server, options);
  ASSERT_TRUE(run.wait_event("lista"));
  device->lose(2, "file.list", {{"path", ""}, {"entries", json::array()}});
  device->send(2, "file.list", {{"path", ""}, {"entries", json::array()}});
  ASSERT_TRUE(run.wait_event("reconectando"));
  // The user reads why: the notice comes right before "reconectando".
  {
    const auto events = run.events();
    auto at = std::find_if(events.begin(), events.end(), [](const json& e) { return e["tipo"] == "reconectando"; });
    ASSERT_NE(at, events.begin());
    EXPECT_EQ(*std::prev(at), (json{{"tipo", "aviso"},
                                    {"codigo", "CONEXION_PERDIDA"},
                                    {"mensaje", "el canal vostel/bulk perdió un mensaje del equipo"}}));
  }
  ASSERT_TRUE(run.wait_event("lista", 30s, 1));
  EXPECT_EQ(log.count("el canal perdió un mensaje del equipo"), 2u);
  EXPECT_EQ(log.count("canal=vostel/bulk"), 1u);
  vostel::log::set_filter(vostel::log::default_filter);
}

// JSON the reader refuses ends the attempt; the log says which channel and why.
TEST(SessionBadInputE2E, UnreadableJsonFromTheDeviceIsLoggedWithItsChannelAndReconnects) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  vostel::test::LogCapture log;
  vostel::log::set_filter("vostel_viewer_core=info");
  SessionRun::Options options = options_for(params_for(*device));
  options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(50); };
  SessionRun run(server, options);

  struct Case {
    std::uint8_t channel;
    std::string text;
    const char* canal;
  };
  const std::vector<Case> cases{
      {0, R"({"t":"clipboard.push","d":{"text":NaN}})", "canal=vostel/control"},
      {0, R"({"t":"stats.report","d":{"rtt":1e999}})", "canal=vostel/control"},
      {2, "esto no es JSON", "canal=vostel/bulk"},
      {0, std::string(129, '[') + std::string(129, ']'), "canal=vostel/control"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(run.wait_event("lista", 30s, i)) << i;
    const std::size_t before = log.count("mensaje ilegible del equipo");
    device->send_text(cases[i].channel, cases[i].text);
    ASSERT_TRUE(run.wait_event("reconectando", 20s, i)) << i;
    EXPECT_EQ(log.count("mensaje ilegible del equipo"), before + 1) << i;
    bool named = false;
    for (const auto& line : log.lines())
      if (line.find("mensaje ilegible del equipo") != std::string::npos && line.find(cases[i].canal) != std::string::npos &&
          line.find("WARN") != std::string::npos && line.find("error=") != std::string::npos)
        named = true;
    EXPECT_TRUE(named) << i;
  }
  vostel::log::set_filter(vostel::log::default_filter);
}
