// The device's bulk-channel messages on an established attempt: files offered, tunnels opened and
// what the attempt answers on the bulk channel.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "established_attempt.hpp"
#include "vostel/agent/session/sha256.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::viewer_core::attempt_test {
namespace {

using AttemptBulk = EstablishedAttempt;

// Five bytes, so a single file.chunk carries it whole; offer() declares its size as the text "5",
// and the expected progress event counts the same 5 as its total.
const std::string content = "hola\n";

// An offer that matches content: the hash is the base64 of its SHA-256 and the size goes as
// decimal text, while chunk_size stays a number. Tests vary only the id, which decides whether the
// offer was asked for, and the name.
json offer(const std::string& id, const std::string& name = "informe.txt") {
  agent::session::Sha256 hash;
  hash.update(content.data(), content.size());
  return {{"transfer_id", id}, {"name", name}, {"size", std::to_string(content.size())},
          {"hash", crypto::b64_encode(hash.finish())}, {"chunk_size", 16384}};
}

json refusal(const std::string& id, const std::string& reason) {
  return message("file.accept", {{"accepted", false}, {"reason", reason}, {"transfer_id", id}});
}

// The event shown for a download: sentido is fixed to "baja". A failed transfer also has a motivo,
// which the caller adds before comparing.
json transferencia(const std::string& id, const std::string& nombre, std::uint64_t enviados, std::uint64_t total,
                   const std::string& estado) {
  return {{"tipo", "transferencia"}, {"transfer_id", id}, {"nombre", nombre}, {"sentido", "baja"},
          {"enviados", enviados},    {"total", total},    {"estado", estado}};
}

// A file that cannot be opened reads as an empty string, so a missing download fails the
// comparison with content instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// viewer_sent() keeps everything sent since start(), so the indexes below grow through the test:
// the refusal is 0, the request 1, the two answers 2 and 3, the verdict 4. events() gives only
// what was shown since it was last called.
TEST_F(AttemptBulk, OnlyARequestedFileIsAcceptedAndOnlyOnce) {
  start();
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", offer("t_nadie")))), "continue");
  EXPECT_EQ(viewer_sent(ChannelId::Bulk), std::vector<json>{refusal("t_nadie", "no se pidió ese archivo")});
  EXPECT_TRUE(events().empty());
  // The refused offer leaves no trace on disk: not even the downloads folder has been made.
  EXPECT_FALSE(std::filesystem::exists(downloads));

  EXPECT_EQ(outcome(command(cmd::FileGet{"/remoto/informe.txt"})), "continue");
  auto sent = viewer_sent(ChannelId::Bulk);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["t"], "file.request");
  EXPECT_EQ(sent[1]["d"]["path"], "/remoto/informe.txt");
  // The viewer picks the id when it asks for the file, so the test has to read it from the request
  // before it can play the device's part.
  const std::string id = sent[1]["d"]["transfer_id"];

  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", offer(id)))), "continue");
  // The first offer uses the request up. The same offer again is answered like one nobody asked
  // for, and adds no event.
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", offer(id)))), "continue");
  sent = viewer_sent(ChannelId::Bulk);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], message("file.accept", {{"accepted", true}, {"resume_from", 0}, {"transfer_id", id}}));
  EXPECT_EQ(sent[3], refusal(id, "no se pidió ese archivo"));
  EXPECT_EQ(events(), std::vector<json>{transferencia(id, "informe.txt", 0, content.size(), "en_curso")});

  // The accepted one lands in the downloads folder.
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.chunk", {{"transfer_id", id}}),
                                 std::vector<std::uint8_t>(content.begin(), content.end()))),
            "continue");
  // The device's file.complete carries only the id; the viewer replies with a file.complete of its
  // own, whose ok is the verdict on what it received.
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.complete", {{"transfer_id", id}}))), "continue");
  sent = viewer_sent(ChannelId::Bulk);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4]["t"], "file.complete");
  EXPECT_EQ(sent[4]["d"]["ok"], true);
  const auto shown = events();
  ASSERT_FALSE(shown.empty());
  // The closing event has 0 for both counts, not 5 of 5.
  EXPECT_EQ(shown.back(), transferencia(id, "informe.txt", 0, 0, "listo"));
  EXPECT_EQ(read_file(downloads / "informe.txt"), content);
}

// The disk under a partial file fills up: its open descriptor is made to write into /dev/full.
void fill_disk_under(const std::filesystem::path& partial) {
  // Each entry here is a link named after a descriptor number and pointing at the file it has
  // open. With the error code, an entry that cannot be read gives an empty path, which matches
  // nothing and is skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != partial) continue;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 puts /dev/full under the number the writer already holds, so the writer goes on using
    // its descriptor and its next write fails with ENOSPC.
    ASSERT_GE(::dup2(full, std::stoi(e.path().filename().string())), 0);
    ::close(full);
    return;
  }
  FAIL() << "no descriptor open on " << partial;
}

TEST_F(AttemptBulk, ADownloadThatCannotBeWrittenEndsWithTheSystemsReasonAndLeavesNothing) {
  start();
  EXPECT_EQ(outcome(command(cmd::FileGet{"/remoto/grande.bin"})), "continue");
  const std::string id = viewer_sent(ChannelId::Bulk).at(0)["d"]["transfer_id"];
  // Far larger than what is sent: the first chunk and 2,000 more of 100 bytes come to 200,100, so
  // the download can neither finish nor outgrow its declared size while the test waits for the
  // failure.
  const json big = {{"transfer_id", id}, {"name", "grande.bin"}, {"size", "1000000"}, {"hash", "aGFzaA=="},
                    {"chunk_size", 16384}};
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", big))), "continue");
  (void)events();
  const std::vector<std::uint8_t> bytes(100, 'x');
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.chunk", {{"transfer_id", id}}), bytes)), "continue");
  fill_disk_under(downloads / "grande.bin.parcial");
  // The writer fails behind the attempt; a later chunk finds out.
  std::vector<json> cancels;
  // Each round must still answer "continue": a failed write ends the transfer, not the attempt.
  // The bound makes a failure that is never noticed fail the test instead of hanging it.
  for (int i = 0; i < 2000 && cancels.empty(); ++i) {
    EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.chunk", {{"transfer_id", id}}), bytes)), "continue");
    for (const json& m : viewer_sent(ChannelId::Bulk))
      if (m["t"] == "file.cancel") cancels.push_back(m);
    if (cancels.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["d"], (json{{"reason", "escribiendo el chunk"}, {"transfer_id", id}}));
  // The device is told only which step failed; the user's event adds the system's text for ENOSPC,
  // taken from errno_text so that the test does not fix its wording.
  json failed = transferencia(id, "grande.bin", 0, 1000000, "error");
  failed["motivo"] = "escribiendo el chunk: " + text::errno_text(ENOSPC);
  const auto shown = events();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), failed);
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

TEST_F(AttemptBulk, AnAttemptThatEndsMidDownloadLeavesNoPartialFile) {
  start();
  EXPECT_EQ(outcome(command(cmd::FileGet{"/remoto/informe.txt"})), "continue");
  const std::string id = viewer_sent(ChannelId::Bulk).at(0)["d"]["transfer_id"];
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", offer(id)))), "continue");
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.chunk", {{"transfer_id", id}}),
                                 std::vector<std::uint8_t>{'h', 'o'})),
            "continue");
  // Shows there is something to remove; without this, the check for an empty folder could pass
  // with nothing ever written.
  EXPECT_TRUE(std::filesystem::exists(downloads / "informe.txt.parcial"));
  start();  // the next attempt replaces this one
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

TEST_F(AttemptBulk, ARequestedFileWithAnUnusableNameIsRefusedAndTheUserSeesWhy) {
  start();
  EXPECT_EQ(outcome(command(cmd::FileGet{"x"})), "continue");
  const std::string id = viewer_sent(ChannelId::Bulk).at(0)["d"]["transfer_id"];
  // ".." would name the parent of the downloads folder, not a file in it.
  EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("file.offer", offer(id, "..")))), "continue");
  const auto sent = viewer_sent(ChannelId::Bulk);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["d"]["accepted"], false);
  const auto shown = events();
  // Unlike an offer nobody asked for, which shows nothing, this one answers the user's own
  // request, so its refusal is shown, with the same reason the device gets.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["estado"], "error");
  EXPECT_EQ(shown[0]["motivo"], sent[1]["d"]["reason"]);
}

TEST_F(AttemptBulk, TunnelsTheDeviceReportsOnAreShownWithWhatIsKnownOfThem) {
  start();
  // Local port 0 leaves the choice to the viewer: the message must carry the port really taken,
  // never 0.
  EXPECT_EQ(outcome(command(cmd::TunnelOpen{"127.0.0.1", 5432, 0})), "continue");
  const auto open = viewer_sent(ChannelId::Bulk).at(0);
  ASSERT_EQ(open["t"], "tunnel.open");
  const std::string id = open["d"]["tunnel_id"];
  const std::uint16_t port = open["d"]["local_port"];
  EXPECT_NE(port, 0);
  EXPECT_EQ(open["d"]["remote_host"], "127.0.0.1");
  EXPECT_EQ(open["d"]["remote_port"], 5432);

  struct Case {
    const char* what;
    json d;
    json tunel;
  };
  // The order matters, as all cases run on one attempt. The refusal in the third makes the viewer
  // forget the tunnel, so the fourth, with the same id and ok true, shows port 0 and no
  // destination, like an id never seen.
  const std::vector<Case> cases{
      {"desconocido", {{"tunnel_id", "tn_nadie"}, {"ok", true}},
       {{"tunnel_id", "tn_nadie"}, {"local_port", 0}, {"destino", ""}, {"ok", true}}},
      {"abierto", {{"tunnel_id", id}, {"ok", true}},
       {{"tunnel_id", id}, {"local_port", port}, {"destino", "127.0.0.1:5432"}, {"ok", true}}},
      {"rechazado: se olvida", {{"tunnel_id", id}, {"ok", false}, {"reason", "conexión rechazada"}},
       {{"tunnel_id", id}, {"local_port", port}, {"destino", "127.0.0.1:5432"}, {"ok", false}, {"motivo", "conexión rechazada"}}},
      {"ya olvidado", {{"tunnel_id", id}, {"ok", true}}, {{"tunnel_id", id}, {"local_port", 0}, {"destino", ""}, {"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(device_sends(ChannelId::Bulk, message("tunnel.opened", c.d))), "continue");
    json want = c.tunel;
    want["tipo"] = "tunel";
    EXPECT_EQ(events(), std::vector<json>{want});
  }
  // Still only the tunnel.open: none of the four reports was answered.
  EXPECT_EQ(viewer_sent(ChannelId::Bulk).size(), 1u);
}

TEST_F(AttemptBulk, OtherMessagesAreShownOrIgnoredWithoutAnAnswer) {
  // Each row is a name, the device's message and the events it must show; an empty list means the
  // message is ignored.
  expect_only_shown(ChannelId::Bulk, {
      {"listado", message("file.listing", {{"path", "/home"}, {"entries", json::array({{{"name", "a"}}})}}),
       {{{"tipo", "listado"}, {"ruta", "/home"}, {"entradas", json::array({{{"name", "a"}}})}}}},
      {"cancelación del equipo", message("file.cancel", {{"transfer_id", "t_1"}}),
       {{{"tipo", "transferencia"}, {"transfer_id", "t_1"}, {"nombre", ""}, {"sentido", "baja"}, {"enviados", 0},
         {"total", 0}, {"estado", "error"}, {"motivo", "cancelada"}}}},
      // Lenient reading: the subject is the transfer, else the tunnel, each only as a text.
      {"cancelación con un d que no es objeto", message("file.cancel", 5),
       {{{"tipo", "transferencia"}, {"transfer_id", ""}, {"nombre", ""}, {"sentido", "baja"}, {"enviados", 0},
         {"total", 0}, {"estado", "error"}, {"motivo", "cancelada"}}}},
      {"cancelación nombrada por su túnel", message("file.cancel", {{"transfer_id", 5}, {"tunnel_id", "tn_1"}, {"reason", 1}}),
       {{{"tipo", "transferencia"}, {"transfer_id", "tn_1"}, {"nombre", ""}, {"sentido", "baja"}, {"enviados", 0},
         {"total", 0}, {"estado", "error"}, {"motivo", "cancelada"}}}},
      {"listado sin entradas y con ruta de otro tipo", message("file.listing", {{"path", 1}}),
       {{{"tipo", "listado"}, {"ruta", ""}, {"entradas", nullptr}}}},
      {"veredicto de una transferencia que no está en curso", message("file.complete", {{"transfer_id", "t_1"}, {"ok", true}}), {}},
      {"cierre de un túnel desconocido", message("tunnel.close", {{"tunnel_id", "tn_1"}}), {}},
      {"tipo desconocido", message("file.nada", {{"transfer_id", "t_1"}}), {}},
      {"tipo que no es texto", {{"t", 5}, {"d", json::object()}}, {}},
      {"sin tipo", {{"d", {{"path", "/"}}}}, {}},
  });
}

TEST_F(AttemptBulk, NothingTheDeviceSendsOnTheInputChannelIsRead) {
  start();
  // Well formed, and still neither shown nor answered with an error; the forty filler bytes after
  // it fare the same.
  EXPECT_EQ(outcome(device_sends(ChannelId::Input, message("clipboard.push", {{"text", "x"}}))), "continue");
  EXPECT_EQ(outcome(deliver(ChannelId::Input, std::vector<std::uint8_t>(40, 7))), "continue");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vostel::viewer_core::attempt_test
