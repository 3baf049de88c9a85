#pragma once
// The partial file of one incoming transfer and its running SHA-256, written behind the session
// task: chunks are queued here and a job on the blocking pool writes and hashes them in arrival
// order, so the session task never waits on the disk for an ordinary chunk.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "vostel/agent/session/control.hpp"
#include "vostel/agent/session/sha256.hpp"
#include "vostel/agent/session/unique_fd.hpp"

namespace vostel::agent::session {

struct IncomingFile : std::enable_shared_from_this<IncomingFile> {
  // Past this many queued bytes the session task waits for the disk to catch up.
  static constexpr std::size_t kMaxPending = 4u << 20;

  UniqueFd fd;
  Sha256 hasher;  // touched only by the drain job, and by the completion once it has drained

  std::mutex m;
  std::condition_variable changed;
  std::deque<Bytes> pending;
  std::size_t pending_bytes = 0;
  bool scheduled = false;  // a drain job is posted and has not started
  bool draining = false;   // some thread is writing right now
  bool cancelled = false;
  int error = 0;  // the first failed write's errno; nothing is written or hashed after it

  // Queues a chunk; true when a drain job must be started.
  bool push(Bytes bytes);
  // The drain job: writes and hashes until the queue is empty.
  void drain();
  bool pending_bytes_over(std::size_t limit);
  // Waits until at most `limit` bytes are queued (0: until everything is written).
  void wait_below(std::size_t limit);
  int first_error();
  // Writes queued chunks until at most `target` bytes remain (0: all of them).
  void drain_locked(std::unique_lock<std::mutex>& lock, std::size_t target);
  void cancel();
};

}  // namespace vostel::agent::session
