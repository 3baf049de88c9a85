// A 256 MiB file through the sending and the receiving registries in one process, files on tmpfs,
// beside the floor of the same work done plainly: OpenSSL SHA-256 of the bytes plus one write.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "vostel/agent/session/sha256.hpp"
#include "vostel/agent/session/transfer.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/file_offer.hpp"

namespace fs = std::filesystem;
using namespace vostel;
using namespace vostel::agent::session;

namespace {

// Compares the cost of moving one 256 MiB file between two transfer registries with hashing and
// writing the same bytes directly. A single coroutine plays both ends, passing the sender's chunks
// to the receiver and the receiver's acknowledgements back until the final verdict. The same
// transfer is timed twice, with and without preparing the offer.
constexpr std::size_t kSize = 256u << 20;

// Creates the directory again on each call, since every benchmark deletes it when done.
fs::path bench_dir() {
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  dir /= "vostel-bench-transfer-" + std::to_string(::getpid());
  fs::create_directories(dir);
  return dir;
}

// Generated once, on the first call, and shared afterwards. Callers make that call before their
// timed loop.
const std::string& content() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    std::mt19937_64 gen(7);
    // Fills 8 bytes per step. The size is a multiple of 8, so no tail is left as zeros.
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      const auto v = gen();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

void BM_Sha256PlusWrite(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto& data = content();
  for (auto _ : state) {
    Sha256 h;
    h.update(data.data(), data.size());
    benchmark::DoNotOptimize(h.finish());
    const int fd = ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t off = 0; off < data.size();) off += static_cast<std::size_t>(::write(fd, data.data() + off, data.size() - off));
    ::close(fd);
    fs::remove(dir / "plain.bin");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  fs::remove_all(dir);
}

// The session drivers of both ends, folded into one loop.
rt::Task<bool> transfer_once(TransferRegistry& sender, TransferRegistry& receiver, fs::path source, bool* offered,
                             benchmark::State* state) {
  auto offer = co_await vostel::test::offer_file(sender, "t_bench", source);
  if (!offer) co_return false;
  // A state is passed only when the offer is to be left out. The caller has paused the clock by
  // then, and it starts again here, with the file's hash already in the offer.
  if (state) state->ResumeTiming();
  const auto& d = (*offer)["d"];
  FileOffer incoming{"t_bench", d["name"], d["size"], d["hash"], 16384, "transfer", {}};
  co_await on_file_offer(receiver, std::move(incoming));
  *offered = true;
  auto outputs = co_await pump_file_chunks(sender, "t_bench");
  for (;;) {
    if (!outputs) co_return false;
    std::size_t acks = 0;
    for (auto& out : *outputs) {
      if (out.raw) {
        auto ack = co_await on_file_chunk(receiver, "t_bench", std::move(*out.raw));
        if (!ack) co_return false;
        // Not every chunk yields an acknowledgement, so only those present are counted.
        if (*ack) ++acks;
      } else {
        // An output without raw bytes is taken as the end of the file, and the receiver's verdict
        // becomes the result.
        auto verdict = co_await on_file_complete(receiver, "t_bench");
        co_return verdict["d"]["ok"] == true;
      }
    }
    std::vector<ControlOutput> next;
    for (std::size_t i = 0; i < acks; ++i) {
      // Each acknowledgement lets the sender release more output, gathered here as the next round.
      auto more = co_await on_file_ack(sender, "t_bench");
      if (!more) co_return false;
      for (auto& m : *more) next.push_back(std::move(m));
    }
    outputs = std::move(next);
  }
}

void run_transfer(benchmark::State& state, bool include_offer) {
  const auto dir = bench_dir();
  {
    std::ofstream(dir / "origen.bin", std::ios::binary).write(content().data(), static_cast<std::streamsize>(kSize));
  }
  rt::Runtime runtime(2);
  for (auto _ : state) {
    // New registries on each pass let the same transfer id be used again.
    TransferRegistry sender(dir / "no-usada");
    TransferRegistry receiver(dir / "descargas");
    bool offered = false;
    if (!include_offer) state.PauseTiming();
    const bool ok = rt::block_on(runtime, transfer_once(sender, receiver, dir / "origen.bin", &offered,
                                                        include_offer ? nullptr : &state));
    if (!ok) state.SkipWithError("transfer failed");
    // Deleting the received file is kept off the clock.
    state.PauseTiming();
    fs::remove_all(dir / "descargas");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  fs::remove_all(dir);
}

void BM_TransferWithOffer(benchmark::State& state) { run_transfer(state, true); }
void BM_TransferAfterOffer(benchmark::State& state) { run_transfer(state, false); }

}  // namespace

BENCHMARK(BM_Sha256PlusWrite)->Unit(benchmark::kMillisecond)->MinTime(2);
// Real time is used because the work runs on the runtime's threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_TransferWithOffer)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_TransferAfterOffer)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_MAIN();
