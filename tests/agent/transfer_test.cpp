/*
 * Drives file uploads and downloads between in-process registries, with real files under a
 * temporary folder and no network. Coroutines go through run(), which blocks until each has
 * finished, so every test reads as a plain sequence of offer, chunks, acknowledgements and
 * completion. The fixture's sender yields messages that a test hands to its receiver, or the test
 * makes up the receiver's input itself. Accepted chunks are written behind the session task, so a
 * write error may surface only at a later call. Downloads grow in a ".parcial" file and get their
 * final name at completion; many checks therefore compare the folder's listing as well as the
 * reply.
 */
#include "vostel/agent/session/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "session/incoming_file.hpp"
#include "vostel/agent/session/sha256.hpp"
#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/text.hpp"
#include "vostel/test/file_offer.hpp"

namespace fs = std::filesystem;
using namespace vostel::agent::session;

namespace {

// Runs one coroutine to its end on the calling thread and returns its result; an exception that
// leaves the coroutine is rethrown here by the future.
template <class T>
T run(vostel::rt::Task<T> task) {
  // One context for the whole program, never destroyed: a blocking-pool thread may still be
  // inside its post of the last completion (between unlocking and signalling) when run() has
  // returned, and even when the program exits.
  static auto& io = *new boost::asio::io_context;
  // A context whose run() has returned for lack of work stays stopped. Without the restart, the
  // second call's io.run() would return at once and fut.get() would wait for ever.
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Outstanding work, such as a coroutine waiting for a completion from the blocking pool, keeps
  // this call from returning, so the future is ready afterwards.
  io.run();
  return fut.get();
}

// Gives a hash in the form an offer carries: the 32 digest bytes become 44 base64 characters, the
// last one "=" padding. One test cuts the text to 43 characters to lose exactly that sign.
std::string sha256_b64(const std::string& data) {
  Sha256 h;
  h.update(data.data(), data.size());
  const auto d = h.finish();
  return vostel::crypto::b64_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

// The seed fixes the bytes, so a failing size fails again with the same content. Each generator
// output is cut down to one char, which covers NUL and non-text bytes too.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The disk under a partial file fills up: its open descriptor is made to write into /dev/full.
void fill_disk_under(const fs::path& partial) {
  // Each entry here is a symlink from a descriptor number to the file it has open. One that cannot
  // be read, say because it was just closed, gives an empty path and is passed over.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != partial) continue;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 swaps the open file behind the same descriptor number, so the writer goes on using its
    // number unaware and its next write fails with ENOSPC. The spare descriptor can then be
    // closed, since the duplicate stays open.
    ASSERT_GE(::dup2(full, std::stoi(e.path().filename().string())), 0);
    ::close(full);
    return;
  }
  FAIL() << "no descriptor open on " << partial;
}

// Lines the logger writes while it lives.
class LogLines {
public:
  // Colour is off because count() looks for text that runs from the level through the target to
  // the message, and colour codes in between would break the match.
  LogLines() {
    vostel::log::set_filter("vostel_agent::session=info");
    vostel::log::set_color(false);
    vostel::log::set_sink([this](std::string_view line) {
      // The lock lets a line arrive from another thread while a test is counting.
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it is taken out before the mutex and the vector
  // are destroyed.
  ~LogLines() {
    vostel::log::set_sink({});
    vostel::log::set_filter(vostel::log::default_filter);
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// The members depend on each other in declaration order: root first, then the folders below it,
// then the registries built from them. gtest calls TearDown before it destroys the fixture, so the
// folder tree goes while both registries still exist.
class Transfers : public ::testing::Test {
protected:
  // Process id and test name keep test processes that run side by side out of each other's
  // folders.
  fs::path root = fs::temp_directory_path() / ("vostel-transfer-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path src = root / "src";
  fs::path downloads = root / "descargas";
  // This registry only sends in these tests, so its downloads folder plays no part.
  TransferRegistry sender{root / "unused"};
  TransferRegistry receiver{downloads};

  // Clears what an earlier process with the same id may have left. The downloads folder is
  // deliberately not made here: the first offer has to create it, and one test checks the mode it
  // gets.
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(src);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path write_src(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(src / name, std::ios::binary) << content;
    return src / name;
  }
  std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Chunks are written behind the session task: a partial file whose transfer has been let go
  // reaches its last byte shortly after.
  std::string read_settled(const fs::path& p, const std::string& expected) {
    for (int i = 0; i < 2000 && read(p) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return read(p);
  }
  // Sorted, because directory iteration has no fixed order. A folder that does not exist gives an
  // empty list, so "nothing left behind" can be checked whether or not an offer got as far as
  // creating it.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    if (fs::exists(downloads))
      for (auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  FileOffer offer(std::string id, std::string name, std::string size, std::string hash) {
    return FileOffer{std::move(id), std::move(name), std::move(size), std::move(hash), 16384, "transfer", {}};
  }
  ControlMessage accept(const FileOffer& o) { return run(on_file_offer(receiver, o)); }
  // Sends a chunk that is expected to be taken; an error is recorded as a test failure. An empty
  // result otherwise means that no acknowledgement was due. Tests that expect an error call
  // on_file_chunk directly.
  std::optional<ControlMessage> chunk(const std::string& id, const std::string& data) {
    auto r = run(on_file_chunk(receiver, id, as_bytes(data)));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
};

}  // namespace

// The sender's messages go straight into the receiver, as the two session drivers would carry them.
TEST_F(Transfers, UploadIntoDownloadThroughBothRegistries) {
  // The sizes cover no chunk at all, a single byte, one byte more than a chunk (two chunks, the
  // second of 1 byte), exactly 20 chunks, and 64 full chunks plus 123 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16385}, std::size_t{16384 * 20},
                           std::size_t{(1u << 20) + 123}}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    const auto path = write_src("datos.bin", content);

    auto offered = run(vostel::test::offer_file(sender, "t_1", path));
    ASSERT_TRUE(offered.has_value()) << offered.error().to_string();
    const auto& d = (*offered)["d"];
    EXPECT_EQ((*offered)["t"], "file.offer");
    EXPECT_EQ(d, (nlohmann::json{{"chunk_size", 16384}, {"hash", sha256_b64(content)}, {"name", "datos.bin"},
                                 {"purpose", "transfer"}, {"size", std::to_string(size)}, {"transfer_id", "t_1"}}));
    // The offer is rebuilt from the sender's own JSON, so the receiver works with the name, size
    // and hash that were really announced.
    auto accepted = accept(offer("t_1", d["name"], d["size"], d["hash"]));
    EXPECT_EQ(accepted["d"], (nlohmann::json{{"accepted", true}, {"resume_from", 0}, {"transfer_id", "t_1"}}));

    auto outputs = run(pump_file_chunks(sender, "t_1"));
    ASSERT_TRUE(outputs.has_value());
    std::uint64_t expected_seq = 0, expected_offset = 0;
    std::optional<ControlMessage> verdict;
    // Each round delivers one batch, then feeds the acknowledgements back to get the next. With 20
    // chunks, the first round carries 16 and the second carries 4 and the completion; sizes below
    // a full window finish in the first round.
    while (!verdict) {
      ASSERT_FALSE(outputs->empty());
      std::vector<ControlMessage> acks;
      for (auto& out : *outputs) {
        if (out.json["t"] == "file.complete") {
          EXPECT_EQ(out.json["d"], (nlohmann::json{{"ok", true}, {"saved_as", "datos.bin"}, {"transfer_id", "t_1"}}));
          EXPECT_FALSE(out.raw.has_value());
          ASSERT_TRUE(transfer_lookup(receiver, "t_1"));
          verdict = run(on_file_complete(receiver, "t_1"));
          break;
        }
        ASSERT_EQ(out.json["t"], "file.chunk");
        EXPECT_EQ(out.json["d"], (nlohmann::json{{"offset", std::to_string(expected_offset)}, {"seq", expected_seq},
                                                 {"transfer_id", "t_1"}}));
        ASSERT_TRUE(out.raw.has_value());
        // Only the last chunk may be short. For 16385 bytes the second chunk starts at offset
        // 16384, and min(16384, 1) expects 1 byte.
        EXPECT_EQ(out.raw->size(), std::min<std::size_t>(16384, size - expected_offset));
        ++expected_seq;
        expected_offset += out.raw->size();
        auto ack = run(on_file_chunk(receiver, "t_1", *out.raw));
        ASSERT_TRUE(ack.has_value());
        // expected_seq was raised just above, so it now counts the chunks delivered. Every eighth
        // one brings an acknowledgement: the first comes after chunk 8 with received_bytes 8 *
        // 16384 = 131072.
        EXPECT_EQ(ack->has_value(), expected_seq % 8 == 0) << expected_seq;
        if (*ack) {
          EXPECT_EQ((**ack)["d"], (nlohmann::json{{"received_bytes", std::to_string(expected_offset)},
                                                  {"transfer_id", "t_1"}, {"window", 16}}));
          acks.push_back(**ack);
        }
      }
      if (verdict) break;
      // Sixteen chunks fill the window; nothing more goes out until an acknowledgement.
      EXPECT_EQ(outputs->size(), 16u);
      EXPECT_TRUE(run(pump_file_chunks(sender, "t_1"))->empty());
      ASSERT_EQ(acks.size(), 2u);
      // Each of the two acknowledgements frees eight places, so together they yield up to 16
      // chunks. If the first already brings out the completion, the sender has forgotten the
      // transfer and the second yields an empty list, not an error.
      outputs = run(on_file_ack(sender, "t_1"));
      ASSERT_TRUE(outputs.has_value());
      auto more = run(on_file_ack(sender, "t_1"));
      ASSERT_TRUE(more.has_value());
      outputs->insert(outputs->end(), more->begin(), more->end());
    }
    EXPECT_EQ(expected_offset, size);
    // The sender lets go of a transfer once it has put out the completion, without waiting for the
    // receiver's verdict; the receiver lets go when it gives that verdict.
    EXPECT_TRUE(sender.outgoing.empty());
    EXPECT_FALSE(transfer_lookup(receiver, "t_1"));
    EXPECT_EQ((*verdict)["d"], (nlohmann::json{{"ok", true}, {"saved_as", "datos.bin"}, {"transfer_id", "t_1"}}));
    EXPECT_EQ(read(downloads / "datos.bin"), content);
    EXPECT_EQ(listing(), std::vector<std::string>{"datos.bin"});
    // Left in place, this file would make the next size be saved under a numbered name.
    fs::remove(downloads / "datos.bin");
  }
}

TEST_F(Transfers, TwentyChunkFileFollowsTheWindow) {
  const auto path = write_src("veinte.bin", std::string(16384 * 20, 'z'));
  ASSERT_TRUE(run(vostel::test::offer_file(sender, "t", path)).has_value());
  auto first = run(pump_file_chunks(sender, "t"));
  ASSERT_EQ(first->size(), 16u);
  // The sixteenth chunk has sequence number 15, so it starts at 15 * 16384 = 245760.
  EXPECT_EQ(first->back().json["d"]["offset"], "245760");
  auto second = run(on_file_ack(sender, "t"));
  // One acknowledgement frees eight places but only four chunks remain, 16 to 19; the completion
  // follows them in the same batch.
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ((*second)[0].json["d"]["seq"], 16);
  EXPECT_EQ((*second)[3].json["d"]["seq"], 19);
  EXPECT_EQ((*second)[4].json["t"], "file.complete");
  EXPECT_TRUE(sender.outgoing.empty());
  EXPECT_TRUE(run(on_file_ack(sender, "t"))->empty());
}

TEST_F(Transfers, AckNeverWrapsTheWindowCount) {
  const auto path = write_src("a.bin", std::string(16384 * 40, 'a'));
  ASSERT_TRUE(run(vostel::test::offer_file(sender, "t", path)).has_value());
  ASSERT_EQ(run(pump_file_chunks(sender, "t"))->size(), 16u);
  // An acknowledgement settles eight chunks, more than the three now counted. Unsigned 3 - 8 would
  // wrap to a huge number and block the upload; the count must stop at 0, which leaves room for 16
  // of the 24 chunks still to go.
  sender.outgoing.at("t").in_flight = 3;
  auto out = run(on_file_ack(sender, "t"));
  EXPECT_EQ(out->size(), 16u);
  EXPECT_EQ(sender.outgoing.at("t").in_flight, 16u);
}

TEST_F(Transfers, OfferErrorsAndNames) {
  auto missing = run(vostel::test::offer_file(sender, "t", src / "no-existe.txt"));
  ASSERT_FALSE(missing.has_value());
  // Finding the text at position 0 is a prefix test: the system's own wording of the error follows
  // it and is not fixed here.
  EXPECT_EQ(missing.error().to_string().rfind("no se pudo abrir " + (src / "no-existe.txt").string() + ": ", 0), 0u)
      << missing.error().to_string();
  EXPECT_TRUE(sender.outgoing.empty());

  // A NUL cuts the path for the system: the file before it must not go out in its place.
  const auto real = write_src("real.txt", "x");
  // The explicit length of 5 is needed because a string built from the bare literal would end at
  // its leading NUL.
  auto cut = run(vostel::test::offer_file(sender, "t", real.string() + std::string("\0.exe", 5)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "no se pudo abrir " + real.string() + "\\u{0}.exe: la ruta contiene un carácter nulo");
  EXPECT_TRUE(sender.outgoing.empty());

  // The byte 0xFF is not valid UTF-8, which JSON text has to be. The file is still opened by its
  // real name, while the offer carries the replacement character instead.
  const auto bad = write_src("mal\xff.txt", "x");
  auto offered = run(vostel::test::offer_file(sender, "t", bad));
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ((*offered)["d"]["name"], "mal\uFFFD.txt");

  // Offering again under the same id replaces the first transfer.
  ASSERT_TRUE(run(vostel::test::offer_file(sender, "t", write_src("b.txt", "bb"))).has_value());
  ASSERT_EQ(sender.outgoing.size(), 1u);
  EXPECT_EQ(sender.outgoing.at("t").name, "b.txt");
  EXPECT_EQ(sender.outgoing.at("t").size, 2u);
}

TEST_F(Transfers, FileShorterThanOfferedCancelsTheUpload) {
  const auto path = write_src("corto.bin", std::string(40000, 'c'));
  ASSERT_TRUE(run(vostel::test::offer_file(sender, "t", path)).has_value());
  // Shortened after the offer was made: the first chunk can still be read whole, but only 20000 -
  // 16384 = 3616 bytes are left for the second. The pump then returns the error alone, without the
  // chunk that was complete.
  fs::resize_file(path, 20000);
  auto out = run(pump_file_chunks(sender, "t"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "el archivo corto.bin es más corto de lo que se anunció");
  EXPECT_TRUE(sender.outgoing.empty());
}

TEST(ParseSize, Table) {
  // Zero stands for everything that is not a plain decimal number within 64 bits. A leading "+" is
  // accepted, a leading space is not; 2^64 - 1 is the largest value kept and one more gives 0.
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"+42", 42},  {"42", 42}, {"0", 0}, {"-1", 0},  {"4x", 0}, {"", 0}, {"+", 0},
               {"18446744073709551616", 0}, {"18446744073709551615", 18446744073709551615ull}, {" 1", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.value) << c.text;
}

TEST_F(Transfers, ReceivingChecksCountAndHash) {
  // Size 0: the first non-empty chunk is an overrun.
  accept(offer("t0", "cero.txt", "0", sha256_b64("")));
  auto over = run(on_file_chunk(receiver, "t0", as_bytes("x")));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "el archivo t0 mandó más bytes de los que prometió");
  EXPECT_FALSE(transfer_lookup(receiver, "t0"));
  EXPECT_TRUE(listing().empty());

  // An empty file offered with size 0 and the hash of nothing is saved.
  accept(offer("t1", "vacio.txt", "0", sha256_b64("")));
  auto saved = run(on_file_complete(receiver, "t1"));
  EXPECT_EQ(saved["d"], (nlohmann::json{{"ok", true}, {"saved_as", "vacio.txt"}, {"transfer_id", "t1"}}));

  struct Case {
    const char* name;
    std::string size, hash;
  } bad[] = {
      {"uno-mas.txt", "6", sha256_b64("hola!")},                      // one byte more announced than sent
      {"orden.txt", "5", sha256_b64("!aloh")},                        // other bytes, same count
      {"sin-relleno.txt", "5", sha256_b64("hola!").substr(0, 43)},    // no "=" padding
  };
  // The same id serves every round, which works because a failed verdict ends the transfer as
  // well. Only the reply tells of the mismatch; the listing below shows that none of these files
  // was kept.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    accept(offer("tb", c.name, c.size, c.hash));
    EXPECT_FALSE(chunk("tb", "hola!").has_value());
    auto verdict = run(on_file_complete(receiver, "tb"));
    EXPECT_EQ(verdict["d"], (nlohmann::json{{"ok", false},
                                            {"reason", "el contenido no coincide con lo que se anunció"},
                                            {"transfer_id", "tb"}}));
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"vacio.txt"});

  auto unknown = run(on_file_complete(receiver, "nunca"));
  EXPECT_EQ(unknown["d"], (nlohmann::json{{"ok", false}, {"reason", "no hay ninguna transferencia con ese id"},
                                          {"transfer_id", "nunca"}}));
  // A chunk for an unknown id is passed over without an error or an acknowledgement, whereas a
  // completion for one is answered with a failed verdict.
  auto stray = run(on_file_chunk(receiver, "nunca", as_bytes("x")));
  ASSERT_TRUE(stray.has_value());
  EXPECT_FALSE(stray->has_value());
}

TEST_F(Transfers, RefusedOffersLeaveNothingBehind) {
  auto r = accept(offer("t", "../con.txt", "1", "h"));
  EXPECT_EQ(r["d"], (nlohmann::json{{"accepted", false}, {"reason", "el nombre del archivo no es utilizable"},
                                    {"transfer_id", "t"}}));
  EXPECT_FALSE(transfer_lookup(receiver, "t"));

  // The downloads folder cannot be created: a file stands where it should be.
  TransferRegistry blocked{src / "archivo" / "descargas"};
  // The registry already exists at this point, so the obstacle is met when the offer arrives and
  // has to come back as a refusal.
  std::ofstream(src / "archivo") << "x";
  auto r2 = run(on_file_offer(blocked, offer("t", "a.txt", "1", "h")));
  EXPECT_EQ(r2["d"]["reason"], "el nombre del archivo no es utilizable");
  EXPECT_TRUE(blocked.incoming.empty());
}

TEST_F(Transfers, OffersBeyondTheDiskOrTheOpenLimitAreRefused) {
  // 2^64 - 1 bytes fit on no disk; nor does one byte less than what is free, given the margin.
  auto huge = accept(offer("t_huge", "a.bin", "18446744073709551615", "h"));
  EXPECT_EQ(huge["d"], (nlohmann::json{{"accepted", false}, {"reason", "no hay lugar en el disco"}, {"transfer_id", "t_huge"}}));
  // The refused offer above has already created the folder; fs::space would throw on a path that
  // does not exist. The 2^64 - 1 case also shows that adding the margin does not wrap round to a
  // small number.
  const auto free = fs::space(downloads).available;
  auto tight = accept(offer("t_tight", "b.bin", std::to_string(free - 1), "h"));
  EXPECT_EQ(tight["d"]["reason"], "no hay lugar en el disco");
  EXPECT_TRUE(receiver.incoming.empty());
  EXPECT_TRUE(listing().empty());

  // Eight transfers may be open at once in a registry. They announce one byte each, so that free
  // space cannot be what stops the ninth.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    auto r = accept(offer("t_" + n, "f" + n + ".txt", "1", "h"));
    ASSERT_EQ(r["d"]["accepted"], true) << i;
  }
  auto ninth = accept(offer("t_9", "f9.txt", "1", "h"));
  EXPECT_EQ(ninth["d"], (nlohmann::json{{"accepted", false}, {"reason", "demasiadas transferencias a la vez"},
                                        {"transfer_id", "t_9"}}));
  EXPECT_EQ(listing().size(), 8u);  // no ninth partial file
  // One ends: room for another.
  cancel_transfer(receiver, "t_0");
  EXPECT_EQ(accept(offer("t_9", "f9.txt", "1", "h"))["d"]["accepted"], true);
}

TEST_F(Transfers, NoPartialFileOutlivesItsTransfer) {
  accept(offer("a", "a.txt", "10", "h"));
  chunk("a", "12345");
  cancel_transfer(receiver, "a");
  EXPECT_TRUE(listing().empty());

  // A new offer under a running id takes over; the old partial file goes.
  accept(offer("b", "b.txt", "3", sha256_b64("new")));
  chunk("b", "ol");
  accept(offer("b", "b.txt", "3", sha256_b64("new")));
  chunk("b", "new");
  // The second offer chose its name while the first one's partial file still stood, so it got the
  // numbered one, and it keeps that name although "b.txt" is free by now.
  EXPECT_EQ(run(on_file_complete(receiver, "b"))["d"]["saved_as"], "b (1).txt");
  EXPECT_EQ(listing(), std::vector<std::string>{"b (1).txt"});
  EXPECT_EQ(read(downloads / "b (1).txt"), "new");

  // The session ends mid-transfer: its partial file goes with it.
  {
    // The inner scope ends the session: destroying the registry is what removes the partial file
    // seen just before.
    TransferRegistry session{downloads};
    run(on_file_offer(session, offer("c", "c.txt", "10", "h")));
    run(on_file_chunk(session, "c", as_bytes("123")));
    EXPECT_TRUE(fs::exists(downloads / "c.txt.parcial"));
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"b (1).txt"});
}

TEST_F(Transfers, OffersCountWhatOpenTransfersStillHaveToWrite) {
  // Transfers of earlier tests let go of what they were promised with their registries.
  ASSERT_EQ(IncomingFile::outstanding_everywhere(), 0u);
  constexpr std::uint64_t MB = 1'000'000;
  // A fixed 400 MB replaces the real free space. With 300 MB promised, another 300 does not fit.
  // Adding 30 makes 330 and leaves 70, which is enough; 10 more would leave 60, which is not. The
  // margin kept free therefore lies between 60 and 70 MB.
  const auto disk = [](const DownloadsFolder&) { return std::optional<std::uint64_t>(400 * MB); };
  receiver.free_space = disk;
  EXPECT_EQ(accept(offer("t_1", "uno.bin", std::to_string(300 * MB), "h"))["d"]["accepted"], true);
  EXPECT_EQ(accept(offer("t_2", "dos.bin", std::to_string(300 * MB), "h"))["d"],
            (nlohmann::json{{"accepted", false}, {"reason", "no hay lugar en el disco"}, {"transfer_id", "t_2"}}));
  // What fits beside the first, margin included, is taken.
  EXPECT_EQ(accept(offer("t_3", "tres.bin", std::to_string(30 * MB), "h"))["d"]["accepted"], true);
  // Another session's download into the same disk counts as well.
  {
    // Both its folder and its registry are different, so only the process-wide sum can make this
    // offer fail.
    TransferRegistry other{root / "otra-sesion"};
    other.free_space = disk;
    EXPECT_EQ(run(on_file_offer(other, offer("t_5", "cinco.bin", std::to_string(10 * MB), "h")))["d"]["reason"],
              "no hay lugar en el disco");
  }
  // Offering again under a running id does not count that transfer twice.
  EXPECT_EQ(accept(offer("t_1", "uno.bin", std::to_string(300 * MB), "h"))["d"]["accepted"], true);
  // Once the first is over, its bytes are free again.
  cancel_transfer(receiver, "t_1");
  EXPECT_EQ(accept(offer("t_2", "dos.bin", std::to_string(300 * MB), "h"))["d"]["accepted"], true);
  // A disk whose free space cannot be read does not stop a transfer.
  receiver.free_space = [](const DownloadsFolder&) { return std::optional<std::uint64_t>(); };
  // By now 330 MB are promised, so with the 400 MB figure this offer would have been refused.
  EXPECT_EQ(accept(offer("t_4", "cuatro.bin", std::to_string(300 * MB), "h"))["d"]["accepted"], true);
}

TEST_F(Transfers, AFailedWriteEndsTheTransferAndSaysWhy) {
  LogLines log;
  // The failure is reported by whichever call comes next, so both are tried: another chunk gets an
  // error, a completion gets a failed verdict. Either one ends the transfer and removes the
  // partial file.
  for (const bool at_completion : {false, true}) {
    SCOPED_TRACE(at_completion ? "at completion" : "at the next chunk");
    accept(offer("t", "lleno.bin", "9", "h"));
    chunk("t", "abc");
    fill_disk_under(downloads / "lleno.bin.parcial");
    chunk("t", "def");
    auto file = receiver.incoming.at("t").file;
    // The write happens on another thread, so its error is waited for, for about two seconds at
    // least, before the next call is made.
    for (int i = 0; i < 2000 && file->first_error() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(file->first_error(), 0);
    const std::string why = "escribiendo el chunk: " + vostel::text::errno_text(ENOSPC);
    if (at_completion) {
      // Only 6 of the 9 announced bytes were sent and the hash is not a real one, yet the reason
      // given is the write error: it takes precedence over the content check.
      auto verdict = run(on_file_complete(receiver, "t"));
      EXPECT_EQ(verdict["d"], (nlohmann::json{{"ok", false}, {"reason", why}, {"transfer_id", "t"}}));
    } else {
      auto next = run(on_file_chunk(receiver, "t", as_bytes("ghi")));
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().to_string(), why);
    }
    EXPECT_FALSE(transfer_lookup(receiver, "t"));
    EXPECT_TRUE(listing().empty());
  }
  // One warning for each of the two rounds, not one for every later call that meets the same
  // error.
  EXPECT_EQ(log.count("WARN vostel_agent::session::transfer: no se pudo escribir el archivo"), 2u);
}

TEST_F(Transfers, ConcurrentSameNameAndNameTakenBeforeCompletion) {
  accept(offer("a", "foto.jpg", "1", sha256_b64("A")));
  accept(offer("b", "foto.jpg", "1", sha256_b64("B")));
  // A space sorts before a dot, which puts the numbered name first.
  EXPECT_EQ(listing(), (std::vector<std::string>{"foto (1).jpg.parcial", "foto.jpg.parcial"}));
  chunk("a", "A");
  chunk("b", "B");
  // The plain name is taken from outside while both transfers run. The second transfer still gets
  // the "(1)" it had reserved; the first then finds both the plain name and "(1)" in use and moves
  // on to "(2)". The outside file is not overwritten.
  std::ofstream(downloads / "foto.jpg") << "otro";
  EXPECT_EQ(run(on_file_complete(receiver, "b"))["d"]["saved_as"], "foto (1).jpg");
  EXPECT_EQ(run(on_file_complete(receiver, "a"))["d"]["saved_as"], "foto (2).jpg");
  EXPECT_EQ(read(downloads / "foto.jpg"), "otro");
  EXPECT_EQ(read(downloads / "foto (1).jpg"), "B");
  EXPECT_EQ(read(downloads / "foto (2).jpg"), "A");
  EXPECT_EQ(listing().size(), 3u);
}

TEST_F(Transfers, ADownloadsFolderThatIsNotTheUsersAloneIsRefused) {
  const fs::path elsewhere = root / "otra";
  struct Case {
    const char* what;
    // Builds the folder for one case, after the loop has cleared the previous one. The modes are
    // set with chmod because creation alone would be subject to the umask. Giving the folder to
    // another user needs the right to do so, which on Linux normally means running as root.
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"others may write", [&] { fs::create_directories(downloads); ::chmod(downloads.c_str(), 0777); },
       "otros usuarios pueden escribir en ella"},
      {"group may write", [&] { fs::create_directories(downloads); ::chmod(downloads.c_str(), 0770); },
       "otros usuarios pueden escribir en ella"},
      {"another user's", [&] { fs::create_directories(downloads); ASSERT_EQ(::chown(downloads.c_str(), 65534, 65534), 0); },
       "es de otro usuario"},
      {"a symlink", [&] { fs::create_directories(elsewhere); fs::create_directory_symlink(elsewhere, downloads); },
       "es un enlace simbólico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Applied to a symlink, this removes the link and not its target, so the target is cleared
    // separately.
    fs::remove_all(downloads);
    fs::remove_all(elsewhere);
    c.make();
    // A new registry for each case, since one that has accepted an offer keeps the folder it began
    // with, as the next test shows.
    TransferRegistry session{downloads};
    auto r = run(on_file_offer(session, offer("t", "a.txt", "1", "h")));
    EXPECT_EQ(r["d"], (nlohmann::json{{"accepted", false},
                                      {"reason", std::string("la carpeta de descargas no es segura: ") + c.why},
                                      {"transfer_id", "t"}}));
    EXPECT_TRUE(session.incoming.empty());
    // This check follows symlinks, so in the symlink case it looks into the target through the
    // link: a refused offer must not have written there either.
    if (fs::is_directory(downloads)) {
      EXPECT_TRUE(fs::is_empty(downloads));
    }
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
  }
  // A folder of this user that only it can write is used as it is.
  fs::remove_all(downloads);
  fs::create_directories(downloads);
  ::chmod(downloads.c_str(), 0755);
  TransferRegistry session{downloads};
  // Mode 0755 lets others read and list the folder; only write access for others leads to a
  // refusal.
  EXPECT_EQ(run(on_file_offer(session, offer("t", "a.txt", "1", "h")))["d"]["accepted"], true);
}

TEST_F(Transfers, ANewDownloadsFolderIsPrivateAndCannotBeSwappedUnderATransfer) {
  accept(offer("t", "informe.txt", "4", sha256_b64("hola")));
  struct stat st {};
  // lstat does not follow a symlink, so the mode read is that of the entry itself. The mask
  // includes the set-id and sticky bits, which must be clear too.
  ASSERT_EQ(::lstat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  chunk("t", "hola");
  // The folder is moved away and a symlink to another one put in its place: the file still
  // lands in the folder the transfer began in.
  const fs::path moved = root / "movida";
  const fs::path elsewhere = root / "otra";
  fs::create_directories(elsewhere);
  // A rename changes the path but not the directory itself. The file can land here only if the
  // transfer holds on to the open folder; looking the path up again at completion would lead
  // through the new symlink into the other one.
  fs::rename(downloads, moved);
  fs::create_directory_symlink(elsewhere, downloads);
  EXPECT_EQ(run(on_file_complete(receiver, "t"))["d"]["saved_as"], "informe.txt");
  EXPECT_EQ(read(moved / "informe.txt"), "hola");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Later offers of the session keep using it too.
  accept(offer("u", "otro.txt", "1", "h"));
  EXPECT_TRUE(fs::exists(moved / "otro.txt.parcial"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}
