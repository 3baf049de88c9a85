#pragma once
// The partial file of one incoming transfer, written behind the attempt: chunks go into
// one bounded queue and one writer task on the blocking pool writes and hashes them in arrival
// order, so the attempt waits on the disk only when the queue is full.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/sha256.hpp"
#include "vostel/agent/session/unique_fd.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::session {

class IncomingFile {
public:
  // Chunks queued, and chunks the writer takes at once: a chunk is one data-channel message
  // (64 KiB at most), so one transfer holds at most 4 MiB of chunks not yet on disk.
  static constexpr std::size_t kQueuedChunks = 48;
  static constexpr std::size_t kBatchChunks = 16;

  // Starts the writer; it owns the file from here on and closes it once this object is gone
  // or finish() is called. `promised`: the bytes the file is to receive.
  explicit IncomingFile(UniqueFd fd, std::uint64_t promised = 0);
  // Nothing more is promised from here on, whatever the writer still has queued.
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // Queues a chunk, waiting only while the queue is full.
  rt::Task<void> write(Bytes bytes);

  // The first failed write's errno, 0 if none; nothing is written or hashed after it.
  int first_error() const { return shared_->error.load(); }

  // Bytes promised to this file and not yet on disk; 0 once its writer has ended.
  std::uint64_t outstanding() const { return shared_->outstanding.load(); }
  // The same, summed over every incoming file of the process (all sessions share the disk).
  static std::uint64_t outstanding_everywhere();

  // No more chunks: waits until the queued ones are written and the file is closed. The
  // digest of everything written, or nothing after a failed write or a cancel.
  rt::Task<std::optional<Sha256::Digest>> finish();

  // What is still queued is dropped unwritten, and no longer counts as promised.
  void cancel() {
    shared_->cancelled = true;
    settle(*shared_, UINT64_MAX);
  }

private:
  struct Shared {
    std::atomic<int> error{0};
    std::atomic<std::uint64_t> outstanding{0};
    std::atomic<bool> cancelled{false};
  };
  static void settle(Shared& shared, std::uint64_t bytes);
  static rt::Task<void> writer(rt::Receiver<Bytes> chunks, UniqueFd fd, std::shared_ptr<Shared> shared,
                               rt::OneShotSender<std::optional<Sha256::Digest>> done);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<rt::Sender<Bytes>> chunks_;
  rt::OneShotReceiver<std::optional<Sha256::Digest>> done_;
};

}  // namespace vostel::agent::session
