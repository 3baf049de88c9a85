#pragma once
// Media types shared between the WebRTC adapter and the video decode task.

#include <cstdint>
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
struct VideoStats {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// One decoded picture: width * height * 4 bytes, rows top to bottom without padding,
// pixels R, G, B, A with A = 255.
struct Frame {
  std::string monitor;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace vostel::agent::rtc
