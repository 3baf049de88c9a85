#include <mutex>
#include <utility>

#include "vostel/agent/rtc/media.hpp"

namespace vostel::agent::rtc {
namespace {

// Spare buffers kept per track: enough for the pictures in flight to cycle without allocating.
constexpr std::size_t kMaxSpare = 3;

}  // namespace

struct PictureBuffer::Pool {
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t outstanding = 0;
};

PictureBuffer& PictureBuffer::operator=(PictureBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PictureBuffer::~PictureBuffer() { give_back(); }

void PictureBuffer::give_back() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex);
    --pool_->outstanding;
    if (pool_->spare.size() < kMaxSpare && !bytes_.empty()) pool_->spare.push_back(std::move(bytes_));
  }
  bytes_ = {};
  pool_.reset();
}

PicturePool::PicturePool() : pool_(std::make_shared<PictureBuffer::Pool>()) {}

PictureBuffer PicturePool::take(std::size_t bytes) {
  PictureBuffer buffer;
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->outstanding;
    // A spare of another size (the picture size changed) is dropped rather than resized.
    while (!pool_->spare.empty()) {
      std::vector<std::uint8_t> candidate = std::move(pool_->spare.back());
      pool_->spare.pop_back();
      if (candidate.size() == bytes) {
        buffer.bytes_ = std::move(candidate);
        break;
      }
    }
  }
  if (buffer.bytes_.size() != bytes) buffer.bytes_ = std::vector<std::uint8_t>(bytes);
  buffer.pool_ = pool_;
  return buffer;
}

std::size_t PicturePool::outstanding() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->outstanding;
}

}  // namespace vostel::agent::rtc
