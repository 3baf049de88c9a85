// Whole sessions against the test device: tunnels, failed and large transfers, two monitors, a
// device without video across reconnections, and the route report direct and through TURN.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <tuple>

#include "loopback_tcp.hpp"
#include "../app-core/log_capture.hpp"
#include "session_harness.hpp"
#include "vostel/runtime/log.hpp"

// Drives whole sessions against a signalling server and a scripted test device, then compares
// three views of the outcome: the events the session emits, the messages the device received, and
// what is left on disk or on local ports. A test sets up the server, the device and, where needed,
// a downloads folder before the session, so that reverse destruction ends the session first. It
// then waits for an event such as "lista" or "ruta", issues commands, and waits for their effect
// on either side. Since a missing effect cannot be waited for, several tests finish with a
// clipboard push or a listing that proves the session still serves.
extern char** environ;

using namespace vostel::e2e;
namespace rt = vostel::rt;
namespace test = vostel::test;
using test::DownloadScript;
using test::SignalingServer;
using test::TestDevice;

namespace {

// The default decision accepts the device at once. Passing std::nullopt leaves the question open,
// so the test can do work before it calls decide itself, as the two-monitor test does.
SessionRun::Options options_for(const TestDevice& device,
                                std::optional<vc::VerificationDecision> decision = vc::VerificationDecision::AcceptOnce) {
  SessionRun::Options options;
  options.params = params_for(device);
  options.decision = decision;
  return options;
}

// Gives the same bytes for the same size and seed, because std::mt19937 has a sequence fixed by
// the standard. Different seeds keep the content of one test apart from another's.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 gen(seed);
  // Each draw supplies four bytes, low byte first, and the i + k < size test cuts the last one
  // short: 300 * 1024 + 5 bytes take 76801 draws and use a single byte of the last.
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t v = gen();
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A downloads folder of its own for one test, through XDG_DOWNLOAD_DIR.
struct DownloadsDir {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folders. The environment variable is process-wide, so the tests create this object before
  // their session; it then also outlives the session, and the folder goes last.
  std::filesystem::path path;
  explicit DownloadsDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / ("vostel-e2e2-" + name + "-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left, since received() must start
    // from nothing.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    ::setenv("XDG_DOWNLOAD_DIR", path.c_str(), 1);
  }
  ~DownloadsDir() { std::filesystem::remove_all(path); }
  // Lists whatever lies in the "Vostel" subfolder without filtering, so a leftover partial file
  // would show up too. The order is that of the directory, which does not matter to callers
  // expecting no name or one.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a missing "Vostel" folder gives an end iterator, so the result
    // is an empty list rather than an exception.
    for (auto& e : std::filesystem::directory_iterator(path / "Vostel", ec)) out.push_back(e.path().filename());
    return out;
  }
};

// Counts both "listo" and "error" as final. The type is tested first because "estado" may be
// absent from other events, and operator[] on a const json must not be given a missing key.
bool is_final_transfer(const json& e) { return e["tipo"] == "transferencia" && e["estado"] != "en_curso"; }

// A finished transfer's row moved: "en_curso" events with growing byte counts, the last of them
// with every byte, before the verdict.
void expect_progress(const std::vector<json>& events, const std::string& sentido, std::uint64_t total) {
  std::vector<std::uint64_t> counts;
  for (const auto& e : events) {
    // Events of the other direction are skipped, so one event list can hold an upload and a
    // download and be checked for each.
    if (e["tipo"] != "transferencia" || e["sentido"] != sentido) continue;
    if (e["estado"] == "en_curso") {
      EXPECT_EQ(e["total"], total) << e.dump();
      counts.push_back(e["enviados"].get<std::uint64_t>());
    } else {
      // The first verdict in this direction ends the scan, so progress reported after it is not
      // counted and cannot make up for missing steps.
      break;
    }
  }
  ASSERT_GE(counts.size(), 2u) << sentido;  // the offer's 0 and the end, with any steps between
  EXPECT_EQ(counts.front(), 0u);
  // Equal neighbours pass this check: a count may repeat, but it may not go back.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << sentido;
  EXPECT_EQ(counts.back(), total) << sentido;
}

}  // namespace

TEST(SessionFeaturesE2E, TunnelCarriesDataBothWaysWithHalfCloseAndClosingFreesThePort) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));

  // The final 0 leaves the choice of local port open; the "tunel" event reports the one taken,
  // which the rest of the test connects to.
  run.command(vc::cmd::TunnelOpen{"127.0.0.1", echo.port(), 0});
  auto opened = run.wait_event("tunel");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();
  EXPECT_EQ((*opened)["destino"], "127.0.0.1:" + std::to_string(echo.port()));
  const std::uint16_t port = (*opened)["local_port"];
  ASSERT_NE(port, 0);
  auto open_msg = device->wait_for("tunnel.open");
  ASSERT_TRUE(open_msg);
  EXPECT_EQ(open_msg->channel, "vostel/bulk");

  // Two streams in turn, each written, half-closed and echoed back whole before the echo's own end.
  const std::string big = pattern(300 * 1024 + 5, 1);
  auto first = exchange(port, big);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), big.size());
  // Compared through EXPECT_TRUE so that a mismatch does not print two 300 KiB strings; the size
  // check before it gives the readable part of a failure.
  EXPECT_TRUE(*first == big);
  auto second = exchange(port, "hola");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "hola");

  // A second tunnel on the port in use fails locally and asks nothing of the device.
  run.command(vc::cmd::TunnelOpen{"127.0.0.1", echo.port(), port});
  // Index 1 asks for the second "tunel" event, since the first, from the tunnel that opened, is
  // still in the list.
  auto busy = run.wait_event("tunel", 10s, 1);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["ok"], false);
  EXPECT_TRUE((*busy)["motivo"].get<std::string>().starts_with("no se pudo abrir el puerto local " + std::to_string(port)))
      << busy->dump();
  EXPECT_EQ((*busy)["local_port"], port);
  // Only waiting can show that nothing was sent. Index 1 skips the tunnel.open of the first
  // tunnel, already recorded on the device.
  EXPECT_FALSE(device->wait_for("tunnel.open", 300ms, 1));

  run.command(vc::cmd::TunnelClose{(*opened)["tunnel_id"]});
  auto close_msg = device->wait_for("tunnel.close");
  ASSERT_TRUE(close_msg);
  EXPECT_EQ(close_msg->payload, (json{{"tunnel_id", (*opened)["tunnel_id"]}}));
  int rebound = -1;
  // The device can see tunnel.close before the local listener is gone, so binding the port is
  // retried, for 100 * 20 ms = 2 s at most, besides the time of the attempts.
  for (int i = 0; i < 100 && rebound < 0; ++i) {
    rebound = listen_local(port);
    if (rebound < 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(rebound, 0) << "port " << port << " still taken after tunnel.close";
  if (rebound >= 0) ::close(rebound);
}

// A local program that stops reading while the device keeps sending: its stream is closed, and the
// session, the tunnel's other streams and everything else go on.
TEST(SessionFeaturesE2E, ProgramThatStopsReadingATunnelStallsNothingElse) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  EchoServer echo;
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));
  run.command(vc::cmd::TunnelOpen{"127.0.0.1", echo.port(), 0});
  auto opened = run.wait_event("tunel");
  ASSERT_TRUE(opened && (*opened)["ok"] == true);
  const std::string tunnel = (*opened)["tunnel_id"];
  const std::uint16_t port = (*opened)["local_port"];

  // A raw socket instead of exchange(), which would read the echo: here the test must hold the
  // connection open without reading from it.
  int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(port);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // One byte is enough to make the stream known to the device. Without waiting for its
  // tunnel.data, the flood below could name a stream that does not exist yet.
  ASSERT_TRUE(write_all(stuck, "x", 1));
  ASSERT_TRUE(device->wait_for("tunnel.data"));  // the viewer has its stream 1

  // 16 MiB the program never reads.
  const std::vector<std::uint8_t> chunk(16384, 0x42);
  // 1024 chunks of 16384 bytes make the 16 MiB, far more than the few bytes a quiet connection
  // would hold, and all of it is addressed to the stream nobody reads.
  for (int i = 0; i < 1024; ++i) device->send(2, "tunnel.data", {{"stream_id", 1}, {"tunnel_id", tunnel}}, chunk);

  run.command(vc::cmd::FileList{"."});
  // The listing comes after the 16 MiB on the device's side: the bound leaves room for a slow machine.
  EXPECT_TRUE(run.wait_event("listado", 90s)) << "the session stopped serving";
  auto again = exchange(port, "hola");
  // A new connection through the same tunnel, so this shows that closing the stuck stream did not
  // take the tunnel with it.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "hola");

  // The stuck program's connection was closed: after what fitted, the end or a reset.
  timeval tv{10, 0};
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(1 << 16);
  ssize_t n = 0;
  // Drains what had already reached the socket's buffer; only after that does recv report how the
  // connection ended.
  while ((n = ::recv(stuck, buf.data(), buf.size(), 0)) > 0) {
  }
  // A connection left open would run into the 10 s receive timeout and return -1 with EAGAIN,
  // which fails here. errno has a meaning only in the -1 case, hence the order of the two tests.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "recv: " << n << " " << std::strerror(errno);
  ::close(stuck);
}

// Frames that fail to open are dropped, and said so once per spell with their channel.
TEST(SessionFeaturesE2E, FramesThatFailToOpenAreLoggedOncePerSpell) {
  // Guards the collected lines, as logging may come from threads other than the test's.
  std::mutex m;
  std::vector<std::string> lines;
  // Without colour codes the searches below can match plain text.
  vostel::log::set_color(false);
  vostel::log::set_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  {
    // The inner block ends the session, the device and the server before the sink is replaced, so
    // their closing lines are still collected and the vector can then be read without the lock.
    SignalingServer server(SignalingServer::Options{});
    auto device = start_device(server);
    ASSERT_TRUE(device);
    SessionRun run(server, options_for(*device));
    ASSERT_TRUE(run.wait_event("lista"));
    // Twenty raw frames in a row, with no good one sent between them, form a single spell, hence
    // the single warning expected below. Channel 2 is the one the log names "vostel/bulk".
    for (int i = 0; i < 20; ++i) device->send_raw(2, std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i)));
    // The listing's answer shows that frames which do open are still accepted after the bad ones.
    run.command(vc::cmd::FileList{"."});
    EXPECT_TRUE(run.wait_event("listado"));
  }
  // Drops the lambda, which refers to the local mutex and vector, before those go out of scope.
  vostel::log::set_sink({});
  std::size_t warned = 0;
  for (auto& l : lines)
    if (l.find("frame descartado") != std::string::npos) {
      ++warned;
      EXPECT_NE(l.find("canal=vostel/bulk"), std::string::npos) << l;
    }
  EXPECT_EQ(warned, 1u);
}

TEST(SessionFeaturesE2E, CancelledAndCorruptedDownloadsLeaveNoFile) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  DownloadsDir downloads("fallidas");
  // Large enough that the device's first window is only part of the file.
  std::ofstream(device->files_dir() / "bajar.bin", std::ios::binary) << pattern(2 * 1024 * 1024, 2);

  for (auto script : {DownloadScript::Cancel, DownloadScript::Corrupt}) {
    SCOPED_TRACE(script == DownloadScript::Cancel ? "cancel" : "corrupt");
    // The device stays the same for both passes and just its download script changes, while each
    // pass runs a new session with an event list of its own.
    device->configure([&](test::TestDeviceConfig& c) { c.download = script; });
    SessionRun run(server, options_for(*device));
    ASSERT_TRUE(run.wait_event("lista"));
    run.command(vc::cmd::FileGet{"bajar.bin"});
    auto ended = run.wait_match(is_final_transfer, 30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["estado"], "error") << ended->dump();
    EXPECT_EQ((*ended)["sentido"], "baja");
    // No entry of any name is accepted here, so a partial file kept under a temporary name in that
    // folder would fail as well.
    EXPECT_EQ(downloads.received(), std::vector<std::string>{});
    // The session goes on.
    run.command(vc::cmd::ClipboardPush{"sigue"});
    EXPECT_TRUE(device->wait_for("clipboard.push"));
  }
}

// Files the user never asked for are refused, however many the device offers.
TEST(SessionFeaturesE2E, UnrequestedOffersAreRefusedAndLeaveNothing) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  DownloadsDir downloads("regalos");
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));

  for (int i = 0; i < 50; ++i)
    device->send(2, "file.offer",
                 {{"transfer_id", "t_regalo" + std::to_string(i)}, {"name", "regalo.sh"}, {"size", "5"},
                  {"hash", "AAAA"}, {"chunk_size", 16384}});
  // The index picks the refusals one by one, so 50 offers need 50 answers. That stays below the 64
  // refusals after which the flood test at the end expects silence.
  for (int i = 0; i < 50; ++i) {
    auto answer = device->wait_for("file.accept", 10s, i);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->payload["accepted"], false);
    EXPECT_EQ(answer->payload["reason"], "no se pidió ese archivo");
  }
  // A chunk for an offer already refused, of exactly the 5 bytes that offer announced: content
  // that fits the offer must still not create a file.
  device->send(2, "file.chunk", {{"transfer_id", "t_regalo0"}, {"seq", 0}, {"offset", "0"}},
               std::vector<std::uint8_t>{'e', 'c', 'h', 'o', '\n'});
  run.command(vc::cmd::ClipboardPush{"sigue"});
  EXPECT_TRUE(device->wait_for("clipboard.push"));
  EXPECT_EQ(downloads.received(), std::vector<std::string>{});
  // Refused offers must not appear to the user either, so no transfer event of any state is
  // allowed.
  for (auto& e : run.events()) EXPECT_NE(e["tipo"], "transferencia") << e.dump();
}

// An upload whose file turns short after its offer ends alone, with the device told; and a
// completion for an upload that was cancelled, or never was, is never shown as a success.
TEST(SessionFeaturesE2E, BrokenOrCancelledUploadsEndAloneAndNeverShowAsDone) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  DownloadsDir downloads("cortas");
  const auto local = downloads.path / "corta.bin";
  // 48 MiB, so that the upload is still far from its end when the file is cut after the offer.
  std::ofstream(local, std::ios::binary) << pattern(48 * 1024 * 1024, 4);
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));

  // A path that is no file to send is refused by the session as a transfer in error, with its
  // reason, and nothing goes to the device: a folder in its own words, what cannot be opened with
  // the system's. (FIFOs and devices: SessionBadInputE2E.)
  const auto socket_path = downloads.path / "enchufe";
  // Binding a Unix socket leaves an entry in the folder that exists but cannot be opened as a
  // file: open() fails on it with ENXIO.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array into a zeroed structure keeps the terminating
  // null.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Builds the expected reason from the error number, so the system's wording is not written into
  // the test.
  const auto unopenable = [](const std::filesystem::path& path, int err) {
    return "no se pudo abrir " + path.string() + ": " + std::error_code(err, std::system_category()).message();
  };
  // Each case holds the path to send, the expected reason and the name expected in the event,
  // which is the last component of the path.
  const std::vector<std::tuple<std::filesystem::path, std::string, std::string>> cases{
      {downloads.path, "solo se pueden enviar archivos normales", downloads.path.filename()},
      {downloads.path / "ya-no-está", unopenable(downloads.path / "ya-no-está", ENOENT), "ya-no-está"},
      {socket_path, unopenable(socket_path, ENXIO), "enchufe"},
  };
  for (const auto& [path, motivo, nombre] : cases) {
    run.command(vc::cmd::FileSend{path.string()});
    const std::string name = nombre;
    // The name has to match as well: refusals of earlier cases stay in the event list and would
    // satisfy is_final_transfer on their own.
    auto refused = run.wait_match([name](const json& e) { return is_final_transfer(e) && e["nombre"] == name; }, 10s);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ((*refused)["sentido"], "sube");
    EXPECT_EQ((*refused)["estado"], "error");
    EXPECT_EQ((*refused)["motivo"], motivo) << path;
  }
  // Covers the three refusals together. It also means that the next file.offer to arrive belongs
  // to the real upload below.
  EXPECT_FALSE(device->wait_for("file.offer", 300ms));
  ::close(listening);

  run.command(vc::cmd::FileSend{local.string()});
  // The file may be cut only once the offer is out. Cut any earlier, it would just be offered as a
  // valid 100 KiB file.
  auto offer = device->wait_for("file.offer", 20s);
  ASSERT_TRUE(offer);
  std::filesystem::resize_file(local, 100 * 1024);
  const json offered_id = offer->payload["transfer_id"];
  // Matched by transfer id, because the three refused paths have already left final events behind.
  auto ended = run.wait_match([&](const json& e) { return is_final_transfer(e) && e["transfer_id"] == offered_id; }, 30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["estado"], "error") << ended->dump();
  EXPECT_EQ((*ended)["sentido"], "sube");
  EXPECT_EQ((*ended)["transfer_id"], offer->payload["transfer_id"]);
  EXPECT_NE((*ended)["motivo"].get<std::string>().find("más corto"), std::string::npos) << ended->dump();
  auto cancel = device->wait_for("file.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->payload["transfer_id"], offer->payload["transfer_id"]);

  // The device's verdicts for that cancelled upload and for an id nobody used.
  device->send(2, "file.complete", {{"transfer_id", offer->payload["transfer_id"]}, {"ok", true}, {"saved_as", "corta.bin"}});
  // This id belongs to no transfer at all, where the message before it names one that did exist
  // and has already failed.
  device->send(2, "file.complete", {{"transfer_id", "t_nadie"}, {"ok", true}, {"saved_as", "x.bin"}});
  run.command(vc::cmd::ClipboardPush{"sigue"});
  EXPECT_TRUE(device->wait_for("clipboard.push"));
  // A wrong "listo" would arrive unannounced, so the session gets some time to produce it before
  // the events are examined.
  std::this_thread::sleep_for(300ms);
  for (auto& e : run.events())
    EXPECT_FALSE(e["tipo"] == "transferencia" && e["estado"] == "listo") << e.dump();
  // The failed upload and the stray verdicts must not have ended the session itself.
  EXPECT_FALSE(run.wait_event("fin", 100ms));
}

TEST(SessionFeaturesE2E, ThirtyTwoMebibytesUpAndDownArriveIntact) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  DownloadsDir downloads("grandes");
  const std::string content = pattern(32 * 1024 * 1024, 3);
  const auto local = downloads.path / "subir.bin";
  std::ofstream(local, std::ios::binary) << content;
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));

  run.command(vc::cmd::FileSend{local.string()});
  auto up = run.wait_match_while_moving(is_final_transfer);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["estado"], "listo") << up->dump();
  // The comparison goes through EXPECT_TRUE so that a failure does not print 32 MiB twice.
  EXPECT_TRUE(read_file(device->files_dir() / "subir.bin") == content);
  expect_progress(run.events(), "sube", content.size());

  // The uploaded file becomes the source of the download. Under its new name it cannot be confused
  // with the local "subir.bin", and one content serves to check both directions.
  std::filesystem::rename(device->files_dir() / "subir.bin", device->files_dir() / "bajar.bin");
  run.command(vc::cmd::FileGet{"bajar.bin"});
  auto offered = run.wait_match(
      [](const json& e) { return e["tipo"] == "transferencia" && e["estado"] == "en_curso" && e["sentido"] == "baja"; });
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["total"], content.size());
  // The direction is part of the condition because the upload's verdict is still in the event list
  // and is final too.
  auto down = run.wait_match_while_moving([](const json& e) { return is_final_transfer(e) && e["sentido"] == "baja"; });
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["estado"], "listo") << down->dump();
  EXPECT_TRUE(read_file(downloads.path / "Vostel" / "bajar.bin") == content);
  // Exactly one name means that no temporary file stayed next to the finished one.
  EXPECT_EQ(downloads.received(), std::vector<std::string>{"bajar.bin"});
  expect_progress(run.events(), "baja", content.size());
}

// An input batch or a stroke too big for one data-channel message goes as several, in order: the
// device gets every event once, and the stroke's pieces continue one another.
TEST(SessionFeaturesE2E, OversizedInputBatchesAndStrokesGoAsSeveralMessages) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));

  vc::LoteInput batch{"0", 1234, {}};
  // Each event has its own code and its own dt, so a lost, repeated or reordered event shows up in
  // the comparison.
  for (int i = 0; i < 4000; ++i) batch.events.push_back({{"code", "Key" + std::to_string(i)}, {"type", "keydown"}, {"dt", i}});
  // Copied before the batch is moved into the command, which may leave the original empty.
  const std::vector<json> sent_events = batch.events;
  run.command(vc::cmd::Input{std::move(batch)});
  std::vector<std::pair<float, float>> points;
  // x grows with each point, from 0 to 8999/9000, so the joined stroke reveals gaps, repeats and
  // changes of order.
  for (int i = 0; i < 9000; ++i) points.emplace_back(static_cast<float>(i) / 9000.0f, 0.5f);
  run.command(vc::cmd::AnnotStroke{"s", "pen", "#ff0000", points});

  std::vector<json> got_events;
  std::vector<TestDevice::Message> strokes;
  std::size_t stroke_points = 0;
  // Polls for about 10 s, 400 rounds of 25 ms, and stops early once both totals are reached. Each
  // round counts again from zero, because received() is walked from its start each time.
  for (int i = 0; i < 400 && (got_events.size() < sent_events.size() || stroke_points < points.size()); ++i) {
    std::this_thread::sleep_for(25ms);
    got_events.clear();
    strokes.clear();
    stroke_points = 0;
    std::size_t batches = 0;
    for (auto& m : device->received()) {
      if (m.type == "input.batch") {
        ++batches;
        EXPECT_EQ(m.payload["monitor"], "0");
        EXPECT_EQ(m.payload["t0"], 1234);
        for (auto& e : m.payload["events"]) got_events.push_back(e);
      } else if (m.type == "annot.stroke") {
        strokes.push_back(m);
        // A piece after the first begins with the last point of the piece before, so that point is
        // not counted again. If 9000 points came as pieces of 5000 and 4001, the sum would be 5000
        // + 4000 = 9000.
        stroke_points += m.payload["points"].size() - (strokes.size() > 1 ? 1 : 0);
      }
    }
    if (got_events.size() == sent_events.size()) {
      // More than one batch proves that the split took place; equal events alone would also hold
      // for a single message.
      EXPECT_GT(batches, 1u);
    }
  }
  EXPECT_TRUE(got_events == sent_events) << got_events.size() << " of " << sent_events.size();
  ASSERT_GT(strokes.size(), 1u);
  std::vector<std::pair<float, float>> joined;
  for (std::size_t k = 0; k < strokes.size(); ++k) {
    const auto& p = strokes[k].payload;
    // The first piece keeps the stroke's own id and later ones add their position: "s", "s-1",
    // "s-2".
    EXPECT_EQ(p["stroke_id"], k == 0 ? std::string("s") : "s-" + std::to_string(k));
    EXPECT_EQ(p["color"], "#ff0000");
    // Later pieces start from index 1 to leave out the shared point, which is checked separately
    // below.
    for (std::size_t j = k == 0 ? 0 : 1; j < p["points"].size(); ++j)
      joined.emplace_back(p["points"][j]["x"].get<float>(), p["points"][j]["y"].get<float>());
    if (k > 0) {
      EXPECT_EQ(p["points"][0], strokes[k - 1].payload["points"].back());
    }
  }
  EXPECT_TRUE(joined == points) << joined.size() << " of " << points.size();
  // Splitting is not an error, so the user must see no warning about it.
  for (auto& e : run.events()) EXPECT_NE(e["tipo"], "aviso") << e.dump();
}

TEST(SessionFeaturesE2E, TwoMonitorsFanOutToTheirSubscriptions) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig config;
  // The last number of each monitor is the blue level looked for in the main window's pictures
  // below: 40 for "0" and 200 for "1".
  config.monitors = {{"0", 200, 40, 40}, {"1", 40, 40, 200}};
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  // What the second window got, kept alive for as long as the session may call its sink.
  struct Window {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> pictures;  // monitor -> count
  };
  auto window = std::make_shared<Window>();
  // No decision is given yet: the session waits at "verificar", which leaves time to register the
  // second window before video is accepted.
  SessionRun run(server, options_for(*device, std::nullopt));
  // The second argument limits this subscription to monitor "1". The lambda holds its own
  // shared_ptr, so a late call still finds the counters alive.
  vc::FrameSubscription subscription{"pantalla-1", std::string("1"), [window](const vc::SharedScreenFrame& f) {
                                       const std::string& monitor = f->monitor();
                                       std::lock_guard lock(window->mutex);
                                       ++window->pictures[monitor];
                                       window->cv.notify_all();
                                     }};
  // Blocks until the subscription is finished, so it is in place before the decision below lets
  // the session go on.
  rt::block_on(run.runtime(), vc::subscribe_frames(run.handle(), std::move(subscription)));
  ASSERT_TRUE(run.wait_event("verificar"));
  run.decide(vc::VerificationDecision::AcceptOnce);

  ASSERT_TRUE(run.wait_frame("0"));
  ASSERT_TRUE(run.wait_frame("1"));
  {
    std::unique_lock lock(window->mutex);
    ASSERT_TRUE(window->cv.wait_for(lock, 10s, [&] { return window->pictures["1"] >= 3; }));
    // Looked up with count because operator[] would create the entry. By now three pictures of "1"
    // have come, so the subscription is known to deliver.
    EXPECT_EQ(window->pictures.count("0"), 0u);
  }
  // Each monitor's own colour reached the main window.
  for (auto [monitor, blue] : {std::pair{"0", 40}, std::pair{"1", 200}}) {
    auto frame = *run.frame_of(monitor);
    // Width is read from bytes 2 and 3 and height from bytes 6 and 7, low byte first; the pixels
    // follow from byte 10 with four bytes each, as the size check below confirms.
    const std::uint32_t w = frame[2] | frame[3] << 8, h = frame[6] | frame[7] << 8;
    ASSERT_EQ(frame.size(), 10u + w * h * 4);
    // Takes the third byte of the centre pixel. At 640 by 480 that is index 10 + (240 * 640 + 320)
    // * 4 + 2 = 615692. The margin of 12 allows for the losses of video coding.
    EXPECT_NEAR(frame[10 + (h / 2 * w + w / 2) * 4 + 2], blue, 12) << monitor;
  }
  // Events travel through the session queue, pictures straight to the sinks.
  ASSERT_TRUE(run.wait_event("formato", 10s, 1));
  std::map<std::string, int> formatos;
  for (auto& e : run.events())
    if (e["tipo"] == "formato") ++formatos[e["monitor"]];
  // One format event per monitor, although two windows receive pictures of monitor "1".
  EXPECT_EQ(formatos, (std::map<std::string, int>{{"0", 1}, {"1", 1}}));
}

TEST(SessionFeaturesE2E, DeviceWithoutVideoIsAskedForNoVideoAfterTheSecondReconnection) {
  SignalingServer server(SignalingServer::Options{});
  test::TestDeviceConfig config;
  config.monitors = {};
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  auto options = options_for(*device);
  // Replaces the real waits between attempts with 20 ms. The "reconectando" event does not follow
  // this value: the last check still expects 16 s in it.
  options.task.delay = [](std::uint32_t) { return std::chrono::milliseconds(20); };
  SessionRun run(server, options);

  // The first attempt and two reconnections each reach "lista" and are then lost.
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    // The attempt number doubles as the event index, so each round waits for a new "lista" and a
    // new "reconectando" instead of finding those of an earlier round.
    ASSERT_TRUE(run.wait_event("lista", 20s, attempt)) << attempt;
    ASSERT_TRUE(device->wait_stage(TestDevice::Stage::Ready)) << attempt;
    // Closing this one channel from the device's side is enough to make the session count as lost
    // and reconnect.
    device->close_channel(2);
    ASSERT_TRUE(run.wait_event("reconectando", 20s, attempt)) << attempt;
  }
  // Index 3 is the fourth request: the first connection, two reconnections that still ask for
  // video, and the third, which no longer does.
  auto request = device->wait_for("connect_request", 20s, 3);
  ASSERT_TRUE(request);
  const json caps = request->payload["capabilities"];
  // Required before back(), which must not be called on an empty array.
  ASSERT_TRUE(caps.is_array() && !caps.empty()) << request->payload.dump();
  EXPECT_EQ(caps.back(), "novideo.v1");
  for (std::size_t n = 0; n < 3; ++n) {
    auto earlier = device->wait_for("connect_request", 1s, n);
    ASSERT_TRUE(earlier);
    for (auto& c : earlier->payload["capabilities"]) EXPECT_NE(c, "novideo.v1") << n;
  }

  std::vector<json> order;
  for (auto& e : run.events())
    if (e["tipo"] == "reconectando" || e["tipo"] == "video_no_vuelve") order.push_back(e);
  // At least four, since the connection may go on producing events after the ones checked here.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0]["tipo"], "reconectando");
  EXPECT_EQ(order[1]["tipo"], "reconectando");
  // Comes after the second "reconectando" and before the third, so the user learns that video is
  // not coming back before the attempt that leaves it out.
  EXPECT_EQ(order[2], (json{{"tipo", "video_no_vuelve"}, {"intento", 2}}));
  EXPECT_EQ(order[3], (json{{"tipo", "reconectando"}, {"intento", 3}, {"max_intentos", 5}, {"proximo_en_s", 16}}));
}

TEST(SessionFeaturesE2E, DirectRouteIsReportedAsP2pBetweenLoopbackAddresses) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  SessionRun run(server, options_for(*device));
  auto ruta = run.wait_event("ruta");
  ASSERT_TRUE(ruta);
  EXPECT_EQ((*ruta)["via"], "p2p");
  EXPECT_TRUE((*ruta)["local"].get<std::string>().starts_with("127.0.0.1:")) << ruta->dump();
  EXPECT_TRUE((*ruta)["remoto"].get<std::string>().starts_with("127.0.0.1:")) << ruta->dump();
  std::vector<std::string> active;
  for (auto& c : (*ruta)["candidatos"])
    if (c["activo"] == true) active.push_back(c["direccion"]);
  // Both lists are sorted because the order of the candidates is not part of what is tested: the
  // active ones must be the two ends of the route and nothing else.
  std::sort(active.begin(), active.end());
  std::vector<std::string> ends{(*ruta)["local"], (*ruta)["remoto"]};
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(active, ends);
  for (auto& c : (*ruta)["candidatos"]) EXPECT_NE(c["tipo"], "relay");
}

namespace {

// Tries one combination of address family and socket type on the loopback address, then closes the
// socket, so the port is free again for the next check and for the server.
bool can_bind(int family, int type, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in a = loopback(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

// A port coturn can listen on: it binds it for UDP and for TCP, on 127.0.0.1 and on ::1, so a
// port free for UDP alone is not enough.
std::uint16_t free_turn_port() {
  // The kernel proposes a UDP port, which is then tested in all four combinations; if one is
  // taken, another port is tried, up to 200 times.
  for (int tries = 0; tries < 200; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port is read back while the socket is still bound. The socket must be closed before
    // can_bind, which would otherwise find the port taken by this very function.
    const std::uint16_t port = bound_port(fd);
    ::close(fd);
    if (can_bind(AF_INET, SOCK_DGRAM, port) && can_bind(AF_INET, SOCK_STREAM, port) &&
        can_bind(AF_INET6, SOCK_DGRAM, port) && can_bind(AF_INET6, SOCK_STREAM, port))
      return port;
  }
  // Zero tells that no port passed all the checks.
  return 0;
}

// Whether a STUN binding request to the address gets an answer within 200 ms.
bool stun_answers(int family, const std::string& address, std::uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    *a = loopback(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const std::uint8_t request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Bounds the wait for an answer; wait_ready relies on it to pace its loop.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), len);
  std::uint8_t reply[512];
  // The length is tested first: after a timeout recv returns -1 and the reply buffer holds nothing
  // to look at. The two bytes are the type of a successful binding response.
  const bool ok = ::recv(fd, reply, sizeof reply, 0) >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
  ::close(fd);
  return ok;
}

bool ipv6_loopback_usable() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a machine where ::1 is not configured, so the answer
  // comes from binding to that address, on a port the kernel picks.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// coturn on the loopback addresses only, with one static long-term user, for one test.
class TurnServer {
public:
  // These two go both into the server's configuration and into the ICE servers handed to the
  // session, and have to be equal in both places.
  static constexpr const char* user = "visor";
  static constexpr const char* password = "clave-de-prueba";

  TurnServer() : port_(free_turn_port()), dir_(std::filesystem::temp_directory_path() / ("vostel-turn-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const auto conf = dir_ / "turnserver.conf";
    // The relay range is derived from the listening port, which makes overlaps between servers
    // less likely: port 43210 gives 53210 to 53250. The highest possible end is 59999 + 40 =
    // 60039, still a valid port.
    std::ofstream(conf) << "listening-port=" << port_ << "\n"
                        << "listening-ip=127.0.0.1\nlistening-ip=::1\nrelay-ip=127.0.0.1\n"
                        << "allowed-peer-ip=127.0.0.1\nallow-loopback-peers\n"
                        << "min-port=" << 50000 + port_ % 10000 << "\nmax-port=" << 50000 + port_ % 10000 + 40 << "\n"
                        << "lt-cred-mech\nuser=" << user << ":" << password << "\nrealm=vostel.test\n"
                        << "no-tls\nno-dtls\nno-cli\nno-rfc5780\nno-stun-backward-compatibility\n"
                        << "no-software-attribute\nfingerprint\n"
                        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
                        << "log-file=" << (dir_ / "turnserver.log").string() << "\nsimple-log\nno-stdout-log\n";
    // A named string, because argv keeps a pointer into it that must stay valid until posix_spawn
    // returns.
    const std::string conf_arg = conf.string();
    std::vector<char*> argv{const_cast<char*>("turnserver"), const_cast<char*>("-c"), const_cast<char*>(conf_arg.c_str()),
                            nullptr};
    // When the spawn fails, -1 records that there is no child, and both the destructor and
    // wait_ready test for it.
    if (::posix_spawn(&pid_, "/usr/bin/turnserver", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~TurnServer() {
    // The test matters because kill with -1 would signal every process this user may signal.
    // Waiting for the child leaves no zombie and makes sure it has stopped writing before the
    // folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  bool wait_ready() const {
    // No sleep is needed, as an unanswered probe takes 200 ms by itself: 50 unanswered IPv4 probes
    // make about 10 s. Both addresses must answer, since the viewer will use ::1. Without a child
    // the loop does not run.
    for (int i = 0; i < 50 && pid_ > 0; ++i)
      if (stun_answers(AF_INET, "127.0.0.1", port_) && stun_answers(AF_INET6, "::1", port_)) return true;
    return false;
  }
  std::uint16_t port() const { return port_; }
  // Added to failure messages, because the server's own output goes to this file and not to the
  // console.
  std::string log() const { return read_file(dir_ / "turnserver.log"); }

private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

// The viewer gathers only on ::1 and the device only on 127.0.0.1, so no direct pair exists: the
// only way between them is the viewer's TURN allocation, relayed from 127.0.0.1.
TEST(SessionFeaturesE2E, RouteThroughTurnIsReportedAsRelay) {
  if (!std::filesystem::exists("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver is not installed";
  if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 loopback to keep the viewer off the direct path";
  // Declared before the session so that it is destroyed after it and the relay stays up as long as
  // the session uses it.
  TurnServer turn;
  ASSERT_TRUE(turn.wait_ready()) << turn.log();

  SignalingServer::Options server_options;
  // The URL names ::1, the one address family the viewer gathers on; an IPv6 address needs
  // brackets there to set it apart from the port.
  server_options.ice_servers = json::array({{{"urls", {"turn:[::1]:" + std::to_string(turn.port()) + "?transport=udp"}},
                                             {"username", TurnServer::user},
                                             {"credential", TurnServer::password}}});
  SignalingServer server(server_options);
  test::TestDeviceConfig config;
  config.ice_addresses = {"127.0.0.1"};
  auto device = start_device(server, config);
  ASSERT_TRUE(device);
  auto options = options_for(*device);
  options.ice_addresses = "::1";
  SessionRun run(server, options);

  auto ruta = run.wait_event("ruta");
  ASSERT_TRUE(ruta) << turn.log();
  EXPECT_EQ((*ruta)["via"], "relay") << ruta->dump();
  // The viewer gathers on ::1, yet its end of the route is an IPv4 address: the one the server
  // allocated on its relay-ip.
  EXPECT_TRUE((*ruta)["local"].get<std::string>().starts_with("127.0.0.1:")) << ruta->dump();
  EXPECT_TRUE((*ruta)["remoto"].get<std::string>().starts_with("127.0.0.1:")) << ruta->dump();
  bool active_relay = false;
  // The active relay candidate must also be the reported local end, which ties the "relay" verdict
  // to the viewer's own allocation.
  for (auto& c : (*ruta)["candidatos"])
    if (c["tipo"] == "relay" && c["activo"] == true) active_relay = c["direccion"] == (*ruta)["local"];
  EXPECT_TRUE(active_relay) << ruta->dump();
  // The session works over the relay.
  EXPECT_TRUE(run.wait_event("lista"));
  // A picture shows that video, too, gets through the relay, not just the exchange that leads to
  // "lista".
  EXPECT_TRUE(run.wait_frame("0"));
}

// A device that offers files nobody asked for by the ten thousand is refused a few times and then
// ignored: the session keeps up with the flood (it would pile up in the channel's inbox otherwise)
// and stays usable.
TEST(SessionFeaturesE2E, AFloodOfUnaskedOffersIsRefusedAFewTimesThenIgnored) {
  SignalingServer server(SignalingServer::Options{});
  auto device = start_device(server);
  ASSERT_TRUE(device);
  DownloadsDir downloads("regalos");
  // In place before the session starts, so that the counts below cover its whole log.
  vostel::test::LogCapture log;
  SessionRun run(server, options_for(*device));
  ASSERT_TRUE(run.wait_event("lista"));
  for (int i = 0; i < 20000; ++i)
    device->send(2, "file.offer",
                 {{"transfer_id", "t_regalo" + std::to_string(i)}, {"name", "regalo.sh"}, {"size", "5"},
                  {"hash", "AAAA"}, {"chunk_size", 16384}});
  // Behind every offer on the same channel: once listed, all of them were handled.
  device->send(2, "file.listing", {{"path", "/fin"}, {"entries", json::array()}});
  // The long limit covers handling all 20000 offers that were queued ahead of the listing.
  ASSERT_TRUE(run.wait_event("listado", 120s));
  std::size_t refusals = 0;
  for (const auto& m : device->received()) refusals += m.type == "file.accept";
  // Of 20000 offers, 64 are answered and logged one by one; the other 19936 get no reply and share
  // the single notice checked below.
  EXPECT_EQ(refusals, 64u);
  EXPECT_EQ(log.count("archivo no pedido, rechazado"), 64u);
  EXPECT_EQ(log.count("el equipo ofrece archivos no pedidos sin parar"), 1u);
  run.command(vc::cmd::ClipboardPush{"sigue"});
  EXPECT_TRUE(device->wait_for("clipboard.push"));
  EXPECT_EQ(downloads.received(), std::vector<std::string>{});
}

