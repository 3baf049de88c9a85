/*
 * Runs the session binary as a child process against a signaling server and a test device, and
 * checks its JSON output, its log, its exit code and what reaches the device. The VostelSession
 * fixture starts the device before any child, because the child's arguments carry the device's id.
 * Commands go in through SessionProcess::send, and the replies are awaited as events or as
 * messages on the device. The trust token test builds its own server and device, since it needs a
 * special configuration, and the argument tests need neither.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "session_process.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/crypto/handshake.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"

using namespace vostel::tools_test;
namespace test = vostel::test;

namespace {

class VostelSession : public ::testing::Test {
protected:
  // The variable is set in the test process and inherited by each child. The folder name carries
  // the process id so that test programs running side by side do not share it, and it is emptied
  // first in case an earlier process left one under the same id.
  void SetUp() override {
    ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
    auto started = test::TestDevice::start(server_.url());
    ASSERT_TRUE(started) << started.error().to_string();
    device_ = std::move(*started);
    dir_ = std::filesystem::temp_directory_path() / ("vostel-tools-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // A SessionProcess is local to the test body, so its child has already ended or been killed when
  // the device and the folder go away.
  void TearDown() override {
    device_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Needs a started device, so it can only be called after SetUp. The extra options follow the
  // common ones.
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> out = {"--server", server_.url(), "--device", device_->id(), "--password", "secreto",
                                    "--downloads", (dir_ / "descargas").string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // Declared before device_, so it is destroyed after it and the device never outlives its server.
  test::SignalingServer server_{test::SignalingServer::Options{}};
  std::unique_ptr<test::TestDevice> device_;
  std::filesystem::path dir_;
};

// A file that cannot be opened gives an empty string, which the caller's size check then reports.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST_F(VostelSession, PrintsEventsTakesCommandsOnStdinWritesFramesAndEndsOnDesconectar) {
  const auto frames = dir_ / "cuadros";
  SessionProcess run(args({"--frames", frames.string()}));
  ASSERT_TRUE(run.started());

  // Besides checking the event, this wait guarantees that at least one line has been read, which
  // front() below requires.
  ASSERT_TRUE(run.wait_event("verificar")) << run.log();
  // Each event is printed in its own JSON form, keys in the event's order.
  EXPECT_EQ(run.lines().front(), R"({"tipo":"paso","id":"signaling","estado":"active"})");
  // wait_event searches from the first line each time, so this returns the same event again
  // without waiting.
  auto verify = *run.wait_event("verificar");
  EXPECT_EQ(verify["fingerprint"], device_->fingerprint());
  // The device sends its ack before it records the code: the viewer may be first.
  ASSERT_TRUE(device_->wait_stage(test::TestDevice::Stage::Handshaken));
  ASSERT_TRUE(device_->sas());
  // The child and the device must show the same code, each from its own side of the handshake.
  EXPECT_EQ(verify["sas"], vostel::crypto::format_sas(*device_->sas()));
  // No --stored-fingerprint was given, so there is nothing to compare the device with.
  EXPECT_EQ(verify["decision"], "unknown");

  // Without --accept the answer comes from standard input.
  run.send(R"({"cmd": "verificar", "args": {"aceptar": true, "recordar": false}})");
  auto lista = run.wait_event("lista");
  ASSERT_TRUE(lista) << run.log();
  EXPECT_EQ((*lista)["host_name"], "equipo-de-prueba");

  // A bad line is answered with one JSON line; the commands after it still reach the device.
  run.send(R"({"cmd": "no_existe", "args": {}})");
  auto refused = run.wait_event("orden_invalida");
  ASSERT_TRUE(refused) << run.log();
  EXPECT_EQ(*refused, (json{{"tipo", "orden_invalida"}, {"error", "orden desconocida: no_existe"}}));
  // A folder is no file to send: the session reports the upload as a transfer in error.
  run.send(json{{"cmd", "file_send"}, {"args", {{"ruta", dir_.string()}}}}.dump());
  auto upload = run.wait_event("transferencia");
  ASSERT_TRUE(upload) << run.log();
  EXPECT_EQ((*upload)["estado"], "error");
  EXPECT_EQ((*upload)["sentido"], "sube");
  EXPECT_EQ((*upload)["nombre"], dir_.filename().string());
  EXPECT_EQ((*upload)["motivo"], "solo se pueden enviar archivos normales");
  run.send(R"({"cmd": "clipboard_push", "args": {"equipo": "x", "texto": "del visor"}})");
  run.send(R"({"cmd": "input", "args": {"lote": {"monitor": "0", "t0": 5, "events": [{"k": 1}]}}})");
  // The bad line and the failed upload came before this command, so its arrival shows that neither
  // ended the session.
  auto clip = device_->wait_for("clipboard.push");
  ASSERT_TRUE(clip) << run.log();
  EXPECT_EQ(clip->channel, "vostel/control");
  EXPECT_EQ(clip->payload, (json{{"text", "del visor"}}));
  auto input = device_->wait_for("input.batch");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->channel, "vostel/input");
  EXPECT_EQ(input->payload, (json{{"events", {{{"k", 1}}}}, {"monitor", "0"}, {"t0", 5}}));

  run.send(R"({"cmd": "term_open", "args": {"termId": "t1", "cols": 80, "rows": 24, "elevated": false}})");
  run.send(R"({"cmd": "term_input", "args": {"termId": "t1", "texto": "hola\n"}})");
  auto datos = run.wait_event("terminal_datos");
  ASSERT_TRUE(datos) << run.log();
  // In the raw string sent above, \n is a JSON escape; here it is a C++ one. Both stand for a
  // single newline, which comes back from the device's terminal.
  EXPECT_EQ(*datos, (json{{"tipo", "terminal_datos"}, {"term_id", "t1"}, {"texto", "hola\n"}}));
  // Lines sent back to back reach the device in their order.
  run.send(R"({"cmd": "term_resize", "args": {"termId": "t1", "cols": 100, "rows": 30}})");
  run.send(R"({"cmd": "term_close", "args": {"termId": "t1"}})");
  // term.close is the last of the four, so once it is here the earlier ones can be read from
  // received() without waiting.
  ASSERT_TRUE(device_->wait_for("term.close"));
  std::vector<std::string> term_types;
  for (const auto& m : device_->received())
    if (m.type.starts_with("term.")) term_types.push_back(m.type);
  EXPECT_EQ(term_types, (std::vector<std::string>{"term.open", "term.input", "term.resize", "term.close"}));

  // The device's monitor "0" (320x240) lands as a binary PPM.
  const auto ppm = frames / "0.ppm";
  // Polls for up to 20 seconds. The file is read as soon as its name exists, so it has to appear
  // there already complete.
  for (int i = 0; i < 200 && !std::filesystem::exists(ppm); ++i) std::this_thread::sleep_for(100ms);
  const std::string header = "P6\n320 240\n255\n";
  const std::string picture = read_file(ppm);
  // 15 bytes of header plus 320 * 240 * 3 = 230400 bytes of pixels, 230415 in all.
  ASSERT_EQ(picture.size(), header.size() + 320 * 240 * 3) << run.log();
  EXPECT_EQ(picture.substr(0, header.size()), header);

  run.send(R"({"cmd": "desconectar", "args": {}})");
  // wait_exit reads the output to its end, so back() below is really the last line. A timeout
  // gives an empty optional, which does not equal 0 either.
  EXPECT_EQ(run.wait_exit(), 0) << run.log();
  EXPECT_EQ(run.lines().back(), R"({"tipo":"fin","ok":true,"motivo":"cancelado"})");
}

// The stored fingerprint matches, so the decision is "known", yet --accept reject still ends the
// session, with no answer sent on standard input.
TEST_F(VostelSession, RejectedVerificationEndsWithExitCodeOne) {
  SessionProcess run(args({"--accept", "reject", "--stored-fingerprint", device_->fingerprint()}));
  ASSERT_TRUE(run.started());
  auto verify = run.wait_event("verificar");
  ASSERT_TRUE(verify) << run.log();
  EXPECT_EQ((*verify)["decision"], "known");
  EXPECT_EQ(run.wait_exit(), 1) << run.log();
  EXPECT_EQ(run.lines().back(), R"({"tipo":"fin","ok":false,"motivo":"verificación rechazada"})");
  // The child has already exited, so a short wait is enough to show that no proof of the password
  // was sent.
  EXPECT_FALSE(device_->wait_for("auth.proof", 200ms));
}

TEST(VostelSessionData, IdentityAndTrustTokenComeBackFromTheDataFolder) {
  ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
  ::setenv("VOSTEL_ALMACEN", "archivo", 1);
  ::setenv("NO_COLOR", "1", 1);
  // No session bus: the credential store fails at once and the token goes to the settings.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  test::SignalingServer server{test::SignalingServer::Options{}};
  test::TestDeviceConfig config;
  // The device accepts from the start the very token it hands out, which lets the second run in
  // with a wrong password.
  config.auth.trust_tokens = {config.auth.issued_token};
  auto device = test::TestDevice::start(server.url(), config);
  ASSERT_TRUE(device) << device.error().to_string();
  const auto data = std::filesystem::temp_directory_path() / ("vostel-tools-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);

  // Runs one whole session on the shared data folder and returns the fingerprint entry from its
  // log. It uses EXPECT because ASSERT would need a lambda that returns nothing.
  auto run_once = [&](const std::string& password) {
    SessionProcess run({"--server", server.url(), "--device", (*device)->id(), "--password", password, "--accept", "once",
                        "--data", data.string()});
    EXPECT_TRUE(run.started());
    EXPECT_TRUE(run.wait_event("lista")) << run.log();
    run.send(R"({"cmd": "desconectar", "args": {}})");
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    // Copied while run is alive, since its destructor deletes the log file.
    const std::string log = run.log();
    const auto at = log.find("visor listo fingerprint=");
    EXPECT_NE(at, std::string::npos) << log;
    // 24 is the length of the marker text and 47 that of the fingerprint after it. The check for
    // npos matters because substr would throw on it.
    return at == std::string::npos ? std::string() : log.substr(at, 24 + 47);
  };
  const std::string first = run_once("secreto");
  {
    // The block closes the database before the second child opens the same folder.
    auto db = vostel::app_core::open_database(data);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(*vostel::app_core::read_setting(*db, "trust_token:" + (*device)->id()), config.auth.issued_token);
  }
  // A wrong password: the stored token gets the session through.
  const std::string second = run_once("otra");
  // Equal fingerprints mean that the second run loaded the identity the first one left in the
  // folder.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::filesystem::file_size(data / "device.key"), 32u);
  ::unsetenv("VOSTEL_ALMACEN");
  ::unsetenv("NO_COLOR");
  std::filesystem::remove_all(data);
}

TEST_F(VostelSession, OverlongCommandLineIsRefusedUnreadAndTheSessionGoesOn) {
  SessionProcess run(args({"--accept", "once"}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_event("lista")) << run.log();
  // A 24 MB stroke: refused by its length alone, then the next line is served at once.
  std::string line = R"({"cmd": "annot_stroke", "args": {"strokeId": "s", "tool": "pen", "color": "#000", "puntos": [)";
  while (line.size() < 24 * 1024 * 1024) line += "[0.125, 0.5],";
  // The loop leaves a trailing comma, so a last point is needed to keep the JSON well formed;
  // otherwise the line could be refused for its syntax instead of its length.
  line += "[0, 0]]}}";
  // The line is far larger than a pipe holds, so this call returns only once the child has drained
  // nearly all of it.
  run.send(line);
  run.send(R"({"cmd": "clipboard_push", "args": {"texto": "después"}})");
  auto refused = run.wait_event("orden_invalida");
  ASSERT_TRUE(refused) << run.log();
  // The reported length leaves out the newline that send adds.
  EXPECT_EQ((*refused)["error"], "la orden de " + std::to_string(line.size()) + " bytes supera el máximo de 1048576");
  auto clip = device_->wait_for("clipboard.push", 20s);
  ASSERT_TRUE(clip) << run.log();
  EXPECT_EQ(clip->payload["text"], "después");
  // The clipboard text was sent after the stroke and has arrived, so a short wait is enough here.
  EXPECT_FALSE(device_->wait_for("annot.stroke", 100ms));
}

TEST(VostelSessionArguments, BadCommandLinesExitWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--device", "100000001"},
      {"--server", "ws://127.0.0.1:1/ws", "--accept", "siempre"},
      {"--server", "ws://127.0.0.1:1/ws", "--frames"},
      {"--server", "ws://127.0.0.1:1/ws", "--otra"},
  };
  for (const auto& c : cases) {
    SessionProcess run(c);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_exit(), 2) << testing::PrintToString(c);
    // The usage text goes to standard error, which SessionProcess keeps in the log, so a reader of
    // the JSON output sees nothing.
    EXPECT_TRUE(run.lines().empty());
    EXPECT_NE(run.log().find("uso: vostel-session"), std::string::npos);
  }
}

TEST(VostelSessionArguments, IdentityFileThatIsNotASeedIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("vostel-identity-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "carpeta");
  // Nobody writes to this pipe, so a child that simply opened it for reading would hang. /dev/zero
  // below is the opposite case: it never ends, so reading it whole would not finish.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // One byte short of the 32 that an identity has, and one byte over in the next file. Each
  // temporary stream closes at the end of its statement, so the contents are on disk before a
  // child starts.
  std::ofstream(dir / "corto", std::ios::binary) << std::string(31, 'x');
  std::ofstream(dir / "largo", std::ios::binary) << std::string(33, 'x');
  for (const std::string& path : {(dir / "carpeta").string(), std::string("/dev/zero"), (dir / "fifo").string(),
                                 (dir / "corto").string(), (dir / "largo").string()}) {
    SessionProcess run({"--server", "ws://127.0.0.1:1/ws", "--device", "100000001", "--identity-file", path});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait_exit(), 2) << path << "\n" << run.log();
    EXPECT_NE(run.log().find(path + " no es un archivo de identidad"), std::string::npos) << run.log();
  }
  std::filesystem::remove_all(dir);
}
