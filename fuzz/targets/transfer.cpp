// The receiving side of the file-transfer registry driven by arbitrary device messages: offers
// (name, size, hash and chunk size as sent), chunks, completions and cancels, in any order, for a
// few transfer ids. Invariants: every answer is the message of its kind for the id asked about;
// nothing appears outside the downloads folder, and inside it only regular files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_input.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/runtime/log.hpp"

namespace fs = std::filesystem;
namespace s = vostel::agent::session;

namespace {

fs::path root;
fs::path downloads;

// One context for the whole run: a blocking-pool thread may still be signalling it just after
// run() returns, so it must outlive each call.
template <class T>
T run(vostel::rt::Task<T> task) {
  static boost::asio::io_context io;
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

void check_answer(const s::ControlMessage& m, const char* type, const std::string& id) {
  vostel::fuzz::check(m.is_object() && m.value("t", "") == type, "answer of the right kind");
  vostel::fuzz::check(m["d"].value("transfer_id", "") == id, "answer for the id asked about");
}

void check_folders() {
  using vostel::fuzz::check;
  for (const auto& e : fs::directory_iterator(root))
    check(e.path() == downloads, "nothing beside the downloads folder");
  if (!fs::exists(downloads)) return;
  for (const auto& e : fs::directory_iterator(downloads))
    check(e.symlink_status().type() == fs::file_type::regular, "only regular files in the downloads folder");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vostel::log::set_sink([](std::string_view) {});
  std::string dir = (fs::temp_directory_path() / "vostel-fuzz-transfer-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  root = dir;
  downloads = root / "descargas";
  std::atexit([] { std::error_code ec; fs::remove_all(root, ec); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using In = vostel::fuzz::Input;
  In in(data, size);
  {
    s::TransferRegistry registry(downloads);
    for (int op = 0; op < 48 && !in.empty(); ++op) {
      const std::uint8_t code = in.byte();
      const std::string id = "t_" + std::to_string(code / 8 % 3);
      switch (code % 8) {
        case 0:
        case 1: {
          s::FileOffer offer;
          offer.transfer_id = id;
          offer.name = std::string(In::text(in.piece()));
          offer.size = std::string(In::text(in.piece()));
          offer.hash = std::string(In::text(in.piece()));
          offer.chunk_size = in.u16();
          if (code & 1) offer.purpose = "transfer";
          check_answer(run(s::on_file_offer(registry, std::move(offer))), "file.accept", id);
          break;
        }
        case 2:
        case 3:
        case 4: {
          const auto bytes = in.piece();
          auto r = run(s::on_file_chunk(registry, id, s::Bytes(bytes.begin(), bytes.end())));
          if (r && *r) check_answer(**r, "file.ack", id);
          if (!r) (void)r.error().to_string();
          break;
        }
        case 5:
          if (s::transfer_lookup(registry, id)) check_answer(run(s::on_file_complete(registry, id)), "file.complete", id);
          break;
        case 6:
          s::cancel_transfer(registry, id);
          break;
        case 7:
          (void)s::parse_size(In::text(in.piece()));
          break;
      }
    }
    for (const char* id : {"t_0", "t_1", "t_2"}) s::cancel_transfer(registry, id);
  }
  check_folders();
  std::error_code ec;
  fs::remove_all(downloads, ec);
  return 0;
}
