#pragma once
// H.264 decoding (OpenH264) of one remote video track into RGBA pictures, and the
// per-track state of the video task: packet counts, depacketiser, decoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/h264.hpp"
#include "vostel/agent/rtc/media.hpp"
#include "vostel/runtime/error.hpp"

class ISVCDecoder;

namespace vostel::agent::rtc {

// Pictures wider or taller than this are dropped: a peer must not be able to make us
// allocate arbitrarily large RGBA buffers.
inline constexpr std::uint32_t max_picture_side = 8192;

struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One OpenH264 decoder instance. Not thread-safe; use it from one task at a time.
class H264Decoder {
public:
  static Result<H264Decoder> create();

  H264Decoder(H264Decoder&& other) noexcept;
  H264Decoder& operator=(H264Decoder&& other) noexcept;
  ~H264Decoder();

  // Decodes an Annex-B byte string NAL unit by NAL unit; returns the last picture it
  // yields, converted to RGBA. Units that fail to decode are logged and skipped.
  std::optional<Picture> decode(std::span<const std::uint8_t> annex_b);

private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  Result<std::optional<Picture>> decode_unit(std::span<const std::uint8_t> unit);
  void release();

  ISVCDecoder* decoder_ = nullptr;
};

// Splits an Annex-B byte string at its start codes (a 01 after at least two 00 bytes);
// each unit keeps its start code, bytes before the first start code are skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

// The sequence number and payload of an RTP packet (RFC 3550: CSRCs, header extension
// and padding removed); nothing when the bytes are not a version-2 RTP packet.
struct RtpView {
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> payload;
};
std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet);

// The monitor name of a track: its stream id without one leading "vostel-".
std::string monitor_of(std::string_view stream_id);

// State of the video task of one remote track.
class VideoReceiver {
public:
  // Creates the decoder; without one (a WARN is logged) packets are still counted.
  explicit VideoReceiver(std::string stream_id);
  VideoReceiver(std::string stream_id, Result<H264Decoder> decoder);

  const std::string& stream_id() const { return stream_id_; }
  const std::string& monitor() const { return monitor_; }
  bool has_decoder() const { return decoder_.has_value(); }

  // What one RTP packet yields, to be sent in this order.
  struct Output {
    std::optional<Frame> frame;
    std::optional<VideoStats> stats;
  };
  // Takes one whole RTP packet; one that does not parse as RTP is ignored.
  Output on_packet(std::span<const std::uint8_t> rtp_packet);
  // Takes one RTP payload with its sequence number.
  Output on_payload(std::span<const std::uint8_t> payload, std::uint16_t sequence);

private:
  std::string stream_id_;
  std::string monitor_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  H264Depacketizer depacketizer_;
  std::optional<H264Decoder> decoder_;
};

}  // namespace vostel::agent::rtc
