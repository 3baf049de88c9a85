/*
 * Builds screen messages, a short header followed by the pixels, while avoiding allocations and
 * copies. encode copies the pixels into a buffer recycled from earlier frames; encode_in_place
 * writes the header into free space in front of the picture and keeps the picture itself. A frame
 * made by encode returns its buffer to the shared spares when its last holder lets go. The spares
 * have their own mutex, since that can happen on any thread.
 */
#include "vostel/viewer_core/screen_frame.hpp"

#include <algorithm>
#include <cstring>

namespace vostel::viewer_core {

namespace {

// Enough for a session's pictures to cycle without allocating: a message is held only while it
// waits in a stream or is being written to it, so two per monitor of a two-monitor session, whose
// monitors may differ in size; more spares would only hold memory after a burst.
constexpr std::size_t kMaxSpare = 4;

// Nine fixed bytes, one for the name's length and four each for width and height, plus the name
// cut to 255 bytes. It must agree with write_header, which fills exactly this many.
std::size_t header_size(std::string_view monitor) { return 9 + std::min<std::size_t>(monitor.size(), 255); }

void write_header(std::uint8_t* out, std::string_view monitor, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::min<std::size_t>(monitor.size(), 255);
  out[0] = static_cast<std::uint8_t>(n);
  std::memcpy(out + 1, monitor.data(), n);
  std::size_t at = 1 + n;
  for (std::uint32_t v : {width, height})
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Held by shared_ptr from the pool and from its frames, so a frame may outlive the pool and still
// have somewhere to put its buffer.
struct ScreenFrame::Spares {
  mutable std::mutex mutex;
  std::vector<ScreenFrame::Buffer> buffers;
};

ScreenFrame::ScreenFrame(std::string monitor, Buffer buffer, std::shared_ptr<Spares> spares)
    : monitor_(std::move(monitor)), buffer_(std::move(buffer)), spares_(std::move(spares)) {}

ScreenFrame::ScreenFrame(std::string monitor, std::vector<std::uint8_t> message)
    : monitor_(std::move(monitor)), message_(std::move(message)) {}

ScreenFrame::ScreenFrame(std::string monitor, agent::rtc::PictureBuffer picture, std::size_t header)
    : monitor_(std::move(monitor)), picture_(std::move(picture)), header_(header) {}

ScreenFrame::~ScreenFrame() {
  // Frames made from a received message or from a picture have no spares, so their memory is
  // simply freed.
  if (!spares_ || !buffer_.data) return;
  std::lock_guard lock(spares_->mutex);
  // The longest-kept spare goes first: after a resize, buffers of the old size age out.
  auto& spare = spares_->buffers;
  if (spare.size() >= kMaxSpare) spare.erase(spare.begin());
  spare.push_back(std::move(buffer_));
}

SharedScreenFrame ScreenFrame::from_message(std::vector<std::uint8_t> message) {
  std::string monitor;
  // The first byte is the name's length, so a length of 5 needs at least 6 bytes. A shorter
  // message leaves the name empty but is still kept whole.
  if (!message.empty() && message.size() >= 1u + message[0])
    monitor.assign(reinterpret_cast<const char*>(message.data() + 1), message[0]);
  return std::make_shared<const ScreenFrame>(std::move(monitor), std::move(message));
}

ScreenFramePool::ScreenFramePool() : spares_(std::make_shared<ScreenFrame::Spares>()) {}

SharedScreenFrame ScreenFramePool::encode(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) {
  const std::size_t head = header_size(monitor);
  const std::size_t size = head + rgba.size();
  ScreenFrame::Buffer buffer;
  {
    std::lock_guard lock(spares_->mutex);
    auto& spare = spares_->buffers;
    // Only an exact size will do: "m1" with 16 bytes of pixels needs 9 + 2 + 16 = 27.
    auto it = std::find_if(spare.begin(), spare.end(), [&](const auto& b) { return b.size == size; });
    if (it != spare.end()) {
      buffer = std::move(*it);
      spare.erase(it);
    }
  }
  // Left uninitialized because the header and the pixels together overwrite every byte.
  if (buffer.size != size) buffer = {std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  write_header(buffer.data.get(), monitor, width, height);
  if (!rgba.empty()) std::memcpy(buffer.data.get() + head, rgba.data(), rgba.size());
  return std::make_shared<const ScreenFrame>(std::string(monitor), std::move(buffer), spares_);
}

SharedScreenFrame ScreenFramePool::encode_in_place(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                                                   agent::rtc::PictureBuffer&& picture) {
  const std::size_t head = header_size(monitor);
  // Not enough room in front of the pixels, so they are copied instead; the caller's picture is
  // not moved from.
  if (picture.headroom() < head) return encode(monitor, width, height, std::span<const std::uint8_t>(picture));
  // The header ends exactly where the pixels begin, so the message is one continuous block.
  write_header(picture.data() - head, monitor, width, height);
  picture.taken();
  return std::make_shared<const ScreenFrame>(std::string(monitor), std::move(picture), head);
}

std::size_t ScreenFramePool::spare() const {
  std::lock_guard lock(spares_->mutex);
  return spares_->buffers.size();
}

}  // namespace vostel::viewer_core
