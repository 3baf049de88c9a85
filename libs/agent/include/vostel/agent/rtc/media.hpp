#pragma once
// Media types shared between the WebRTC adapter and the video decode task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vostel::agent::rtc {

// One RTP packet of a remote track as it leaves SRTP and the jitter buffer: the whole
// packet, header included.
struct RtpPacket {
  std::vector<std::uint8_t> bytes;
};

// Session events sent by the video task of each remote track (members of `SessionEvent`).

// Sent once when the task starts: the remote track's stream id as received.
struct TrackId {
  std::string stream_id;
};

// Sent after the first RTP packet and after every 30th. `bytes` sums RTP payload lengths.
// `dropped_packets`: packets missing from the sequence (lost, or dropped for a full queue) and
// packets skipped after such a gap until the next key picture. `dropped_pictures`: decoded pictures
// replaced by a newer one while two were already waiting for the session.
struct VideoStats {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t dropped_pictures = 0;
};

// The RGBA bytes of one picture. Move-only. A buffer taken from a PicturePool goes back to it
// when dropped, so a stream of same-sized pictures cycles through a few buffers instead of
// faulting in a fresh one per picture.
class PictureBuffer {
public:
  struct Pool;

  PictureBuffer() = default;
  PictureBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}  // belongs to no pool
  PictureBuffer(PictureBuffer&& other) noexcept = default;
  PictureBuffer& operator=(PictureBuffer&& other) noexcept;
  ~PictureBuffer();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  operator std::span<const std::uint8_t>() const { return bytes_; }

private:
  friend class PicturePool;
  void give_back();

  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<Pool> pool_;
};

// Picture buffers of one video track. Thread-safe: buffers come back from whichever thread
// drops them.
class PicturePool {
public:
  PicturePool();
  // A buffer of exactly `bytes` bytes (contents unspecified): a spare one when there is one.
  PictureBuffer take(std::size_t bytes);
  // Buffers taken and not yet dropped.
  std::size_t outstanding() const;

private:
  std::shared_ptr<PictureBuffer::Pool> pool_;
};

// One decoded picture: width * height * 4 bytes, rows top to bottom without padding,
// pixels R, G, B, A with A = 255.
struct Frame {
  std::string monitor;
  PictureBuffer rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pictures of a monitor cannot be shown, and why (a Spanish sentence for the user): sent
// once per monitor and cause.
struct Undecodable {
  std::string monitor;
  std::string reason;
};

}  // namespace vostel::agent::rtc
