#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "vostel/agent/rtc/media.hpp"

namespace vostel::agent::rtc {
namespace {

// Spare buffers kept per track at most: enough for the pictures in flight to cycle without allocating.
constexpr std::size_t kMaxSpare = 3;
// Every this many pictures, the spares that stayed unused all along are let go (a burst's extra
// buffers do not stay for the rest of the session): a few seconds of pictures.
constexpr std::size_t kReviewEvery = 120;

}  // namespace

struct PictureBuffer::Pool {
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t outstanding = 0;
  std::size_t takes = 0;
  std::size_t fewest_spare = std::numeric_limits<std::size_t>::max();  // since the last review
};

PictureBuffer::PictureBuffer(PictureBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      headroom_(std::exchange(other.headroom_, 0)),
      pool_(std::move(other.pool_)),
      waiting_(std::exchange(other.waiting_, false)) {
  other.bytes_.clear();
}

PictureBuffer& PictureBuffer::operator=(PictureBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    headroom_ = std::exchange(other.headroom_, 0);
    pool_ = std::move(other.pool_);
    waiting_ = std::exchange(other.waiting_, false);
  }
  return *this;
}

PictureBuffer::~PictureBuffer() { give_back(); }

void PictureBuffer::taken() {
  if (!pool_ || !waiting_) return;
  std::lock_guard lock(pool_->mutex);
  --pool_->outstanding;
  waiting_ = false;
}

void PictureBuffer::give_back() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex);
    if (waiting_) --pool_->outstanding;
    if (pool_->spare.size() < kMaxSpare && !bytes_.empty()) pool_->spare.push_back(std::move(bytes_));
  }
  bytes_ = {};
  headroom_ = 0;
  waiting_ = false;
  pool_.reset();
}

PicturePool::PicturePool() : pool_(std::make_shared<PictureBuffer::Pool>()) {}

PictureBuffer PicturePool::take(std::size_t bytes) {
  PictureBuffer buffer;
  const std::size_t whole = bytes + PictureBuffer::kHeadroom;
  std::vector<std::vector<std::uint8_t>> unneeded;  // freed outside the lock
  {
    std::lock_guard lock(pool_->mutex);
    auto& pool = *pool_;
    ++pool.outstanding;
    // A spare of another size (the picture size changed) is dropped rather than resized.
    while (!pool.spare.empty()) {
      std::vector<std::uint8_t> candidate = std::move(pool.spare.back());
      pool.spare.pop_back();
      if (candidate.size() == whole) {
        buffer.bytes_ = std::move(candidate);
        break;
      }
      unneeded.push_back(std::move(candidate));
    }
    pool.fewest_spare = std::min(pool.fewest_spare, pool.spare.size());
    if (++pool.takes % kReviewEvery == 0) {
      for (std::size_t i = 0; i < pool.fewest_spare && !pool.spare.empty(); ++i) {
        unneeded.push_back(std::move(pool.spare.back()));
        pool.spare.pop_back();
      }
      pool.fewest_spare = std::numeric_limits<std::size_t>::max();
    }
  }
  if (buffer.bytes_.size() != whole) buffer.bytes_ = std::vector<std::uint8_t>(whole);
  buffer.headroom_ = PictureBuffer::kHeadroom;
  buffer.pool_ = pool_;
  buffer.waiting_ = true;
  return buffer;
}

std::size_t PicturePool::outstanding() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->outstanding;
}

std::size_t PicturePool::spare() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->spare.size();
}

}  // namespace vostel::agent::rtc
