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
// replaced by a newer one while two were already waiting for the session. `key_picture_requests`:
// times the device was asked for a key picture while decoding waited for one.
struct VideoStats {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t dropped_pictures = 0;
  std::uint64_t key_picture_requests = 0;
};

// The RGBA bytes of one picture. Move-only. A buffer taken from a PicturePool goes back to it
// when dropped, so a stream of same-sized pictures cycles through a few buffers instead of
// faulting in a fresh one per picture. A pooled buffer keeps kHeadroom spare bytes in front of
// the picture, where whoever sends it on can write a message header in place and send the
// picture without copying it.
class PictureBuffer {
public:
  struct Pool;
  static constexpr std::size_t kHeadroom = 264;

  PictureBuffer() = default;
  PictureBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}  // belongs to no pool, no headroom
  PictureBuffer(PictureBuffer&& other) noexcept;
  PictureBuffer& operator=(PictureBuffer&& other) noexcept;
  ~PictureBuffer();

  std::uint8_t* data() { return bytes_.data() + headroom_; }
  const std::uint8_t* data() const { return bytes_.data() + headroom_; }
  std::size_t size() const { return bytes_.size() - headroom_; }
  bool empty() const { return size() == 0; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  operator std::span<const std::uint8_t>() const { return {data(), size()}; }
  // Spare bytes writable just in front of data().
  std::size_t headroom() const { return headroom_; }
  // The session has taken the picture: it no longer counts among its pool's waiting pictures,
  // though the buffer goes back to the pool only once dropped.
  void taken();

private:
  friend class PicturePool;
  void give_back();

  std::vector<std::uint8_t> bytes_;
  std::size_t headroom_ = 0;
  std::shared_ptr<Pool> pool_;
  bool waiting_ = false;  // counted among the pool's outstanding buffers
};

// Picture buffers of one video track. Thread-safe: buffers come back from whichever thread
// drops them. Spares that a stream has not needed for a while are let go, so what the pool keeps
// follows what the stream uses.
class PicturePool {
public:
  PicturePool();
  // A buffer of exactly `bytes` bytes (contents unspecified) with kHeadroom in front: a spare one
  // when there is one.
  PictureBuffer take(std::size_t bytes);
  // Buffers taken and neither dropped nor taken by the session yet.
  std::size_t outstanding() const;
  // Buffers kept for the next pictures (for tests).
  std::size_t spare() const;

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
