#include "session/incoming_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "session/async.hpp"

namespace vostel::agent::session {
namespace {

// 0 or the errno; a write that accepts no byte is an error.
int write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::atomic<std::uint64_t>& ledger() {
  static std::atomic<std::uint64_t> total{0};
  return total;
}

}  // namespace

std::uint64_t IncomingFile::outstanding_everywhere() { return ledger().load(); }

void IncomingFile::settle(Shared& shared, std::uint64_t bytes) {
  // The writer settles as it writes, the attempt at once when it lets the file go.
  std::uint64_t left = shared.outstanding.load();
  std::uint64_t done = 0;
  do {
    done = std::min(left, bytes);
  } while (!shared.outstanding.compare_exchange_weak(left, left - done));
  ledger().fetch_sub(done);
}

IncomingFile::~IncomingFile() { settle(*shared_, UINT64_MAX); }

IncomingFile::IncomingFile(UniqueFd fd, std::uint64_t promised) {
  shared_->outstanding.store(promised);
  ledger().fetch_add(promised);
  auto [tx, rx] = rt::make_queue<Bytes>(kQueuedChunks);
  auto [done_tx, done_rx] = rt::make_oneshot<std::optional<Sha256::Digest>>();
  chunks_.emplace(std::move(tx));
  done_ = std::move(done_rx);
  // The writer lives on the blocking pool: it writes in place there, and outlives the
  // session's own executor if it must.
  boost::asio::co_spawn(rt::detail::blocking_executor(), writer(std::move(rx), std::move(fd), shared_, std::move(done_tx)),
                        boost::asio::detached);
}

rt::Task<void> IncomingFile::write(Bytes bytes) {
  if (chunks_) co_await chunks_->send(std::move(bytes));
}

rt::Task<std::optional<Sha256::Digest>> IncomingFile::finish() {
  chunks_.reset();
  auto digest = co_await done_.recv();
  co_return digest ? std::move(*digest) : std::nullopt;
}

rt::Task<void> IncomingFile::writer(rt::Receiver<Bytes> chunks, UniqueFd fd, std::shared_ptr<Shared> shared,
                                    rt::OneShotSender<std::optional<Sha256::Digest>> done) {
  Sha256 hasher;
  std::vector<Bytes> batch;
  batch.reserve(kBatchChunks);
  for (;;) {
    auto first = co_await chunks.recv();
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kBatchChunks) {
      auto more = chunks.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // After a failure or a cancel the queue is still emptied, so no sender waits on it.
    if (shared->error.load() != 0 || shared->cancelled.load()) continue;
    for (const Bytes& b : batch) {
      if (const int e = write_all(fd.get(), b.data(), b.size()); e != 0) {
        shared->error.store(e);
        break;
      }
      hasher.update(b.data(), b.size());
      settle(*shared, b.size());
    }
  }
  fd.reset();
  // Whatever was not written never will be.
  settle(*shared, UINT64_MAX);
  std::optional<Sha256::Digest> digest;
  if (shared->error.load() == 0 && !shared->cancelled.load()) digest = hasher.finish();
  done.send(std::move(digest));
}

}  // namespace vostel::agent::session
