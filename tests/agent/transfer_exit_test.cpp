// A process that exits in the middle of a download. The file's writer lives on the process-wide
// blocking pool and hashes with OpenSSL; it may still be starting, writing or parked for chunks
// when exit handlers run, and OpenSSL's own exit clean-up must not pull OpenSSL from under it.
// Each run is a fresh child process in which nothing used OpenSSL before the download (the offer's
// hash is never checked): OpenSSL is first initialised by the writer's hasher, after the pool has
// started, as it would be by any library that initialises it late.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vostel/agent/session/transfer.hpp"
#include "vostel/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace vostel::agent::session;

namespace {

// The race with the exit handlers is lost in most runs, not all: a few runs per case.
constexpr int kRuns = 8;

// Long enough for any exit; a process still alive then hung at exit.
constexpr unsigned kHungAfterSeconds = 60;

enum class AtExit { TransferDropped, TransferStillOpen };

// The child cannot report through gtest: its output and exit code are what the parent sees.
[[noreturn]] void child_failed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

// Accepts an offer, queues three chunks, lets the transfer go (or not) and exits the process.
[[noreturn]] void download_then_exit(const fs::path& downloads, AtExit at_exit) {
  ::alarm(kHungAfterSeconds);
  // Never destroyed: a pool thread may still be posting a completion to it while the process exits.
  auto& runtime = *new vostel::rt::Runtime(1);
  auto registry = std::make_unique<TransferRegistry>(downloads);
  const FileOffer offer{"t_1", "informe.bin", "1000000", "aGFzaA==", 16384, "transfer", {}};
  const ControlMessage accepted = vostel::rt::block_on(runtime, on_file_offer(*registry, offer));
  if (accepted["d"].value("accepted", false) != true) child_failed("offer refused");
  for (int i = 0; i < 3; ++i)
    if (!vostel::rt::block_on(runtime, on_file_chunk(*registry, "t_1", Bytes(16384, 'x')))) child_failed("chunk refused");
  if (at_exit == AtExit::TransferDropped) registry.reset();
  std::exit(0);
}

// One folder for a whole test, made by the parent and named to its children (re-executed copies
// of the test) through the environment; removed by the parent only.
class ExitFolder {
public:
  ExitFolder() {
    if (const char* dir = std::getenv(kVariable)) {
      path_ = dir;
      return;
    }
    std::string dir = (fs::temp_directory_path() / "vostel-transfer-exit-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    ::setenv(kVariable, dir.c_str(), 1);
    path_ = dir;
    owner_ = true;
  }
  ~ExitFolder() {
    if (!owner_) return;
    ::unsetenv(kVariable);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  static constexpr const char* kVariable = "VOSTEL_TRANSFER_EXIT_DIR";
  fs::path path_;
  bool owner_ = false;
};

TEST(TransferAtExit, AProcessLeavingADownloadHalfWayExitsCleanly) {
  // A fresh process per run, with the runtime's threads (a forked one would have only this thread).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ExitFolder folder;
  struct Case {
    const char* what;
    AtExit at_exit;
  };
  for (const Case& c : {Case{"dropped", AtExit::TransferDropped}, Case{"open", AtExit::TransferStillOpen}}) {
    SCOPED_TRACE(c.what);
    for (int run = 0; run < kRuns; ++run) {
      const fs::path downloads = folder.path() / c.what / std::to_string(run);
      ASSERT_EXIT(download_then_exit(downloads, c.at_exit), ::testing::ExitedWithCode(0), "") << "run " << run;
    }
  }
}

}  // namespace
