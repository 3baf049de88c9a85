#pragma once
// H.264 decoding (OpenH264) of one remote video track into RGBA pictures, and the
// per-track state of the video task: packet counts, depacketiser, decoder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/h264.hpp"
#include "vostel/agent/rtc/media.hpp"
#include "vostel/agent/rtc/yuv.hpp"
#include "vostel/runtime/error.hpp"

class ISVCDecoder;

namespace vostel::agent::rtc {

// Pictures wider or taller than this are dropped: a peer must not be able to make us
// allocate arbitrarily large RGBA buffers.
inline constexpr std::uint32_t max_picture_side = 8192;

struct Picture {
  PictureBuffer rgba;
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

  // Decodes an Annex-B byte string, one access unit per decoder call (a string holding
  // several pictures is cut at their boundaries); returns the last picture it yields, converted
  // to RGBA in a buffer from `pool` (a fresh buffer without one). Access units that fail to
  // decode are logged and skipped; a picture larger than max_picture_side is dropped with one
  // WARN per size.
  std::optional<Picture> decode(std::span<const std::uint8_t> annex_b, PicturePool* pool = nullptr);

  // The same decoding without the conversion: the last picture's planes, which belong to the
  // decoder and stay valid until its next call.
  std::optional<I420View> decode_planes(std::span<const std::uint8_t> annex_b);

  // Why the last decode gave no picture when the decoder refused something in it (an access
  // unit it could not decode, a picture too large); nothing when it simply had none yet.
  const std::optional<std::string>& last_refusal() const { return last_refusal_; }
  // Whether the last decode had an access unit the decoder could not decode: the pictures that
  // refer to it cannot decode either, until the next key picture.
  bool lost_reference() const { return lost_reference_; }

private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  Result<std::optional<I420View>> decode_access_unit(std::span<const std::uint8_t> unit);
  bool within_bounds(const I420View& view);
  void release();

  ISVCDecoder* decoder_ = nullptr;
  std::set<std::pair<std::uint32_t, std::uint32_t>> warned_sizes_;  // oversized pictures already logged
  std::optional<std::string> last_refusal_;
  bool lost_reference_ = false;
};

// Cuts an Annex-B byte string before each NAL unit that begins a new access unit (an access
// unit delimiter, SEI or parameter set after a slice, or a slice whose first macroblock is 0
// after a slice), so each piece is one picture and what precedes it.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> bytes);

// Whether the byte string holds a NAL unit a decoder can restart from after lost data: a
// sequence parameter set or an IDR slice.
bool starts_key_picture(std::span<const std::uint8_t> annex_b);

// Splits an Annex-B byte string at its start codes (a 01 after at least two 00 bytes);
// each unit keeps its start code, bytes before the first start code are skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

// The sequence number and payload of an RTP packet (RFC 3550: CSRCs, header extension
// and padding removed); nothing when the bytes are not a version-2 RTP packet.
struct RtpView {
  std::uint16_t sequence = 0;
  bool marker = false;  // set on the last packet of an access unit
  std::uint32_t timestamp = 0;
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
    std::optional<Undecodable> undecodable;  // sent before the stats
  };
  // Takes one whole RTP packet; one that does not parse as RTP is ignored.
  Output on_packet(std::span<const std::uint8_t> rtp_packet);
  // Takes one RTP payload with its sequence number. NAL units are gathered until the packet
  // that ends the access unit (`end_of_access_unit`: the RTP marker) or a packet of another
  // picture (another `timestamp`), and the access unit is decoded in one decoder call. After a
  // gap in the sequence numbers, or an access unit the decoder could not decode, nothing is
  // decoded until the next key picture, so lost data never shows as a broken picture and the
  // pictures that refer to it are not taken for refusals; the skipped packets count as dropped.
  Output on_payload(std::span<const std::uint8_t> payload, std::uint16_t sequence, bool end_of_access_unit = true,
                    std::optional<std::uint32_t> timestamp = std::nullopt);

  // Counts a decoded picture that was replaced by a newer one before the session took it.
  void picture_dropped() { ++dropped_pictures_; }
  // Whether decoding waits for a key picture (after lost data or a refused picture); never
  // without a decoder, which drops every picture anyway.
  bool waiting_for_key_picture() const { return awaiting_key_picture_ && decoder_.has_value(); }
  // Counts a request to the device for a key picture.
  void key_picture_requested() { ++key_picture_requests_; }
  PicturePool& pool() { return pool_; }

  // Largest access unit gathered; a longer one is dropped (and decoding waits for a key picture).
  static constexpr std::size_t max_access_unit = 16 * 1024 * 1024;
  // Access units refused in a row, with no picture between them, before the monitor's pictures
  // are reported as impossible to show: one refusal alone may be a damaged picture.
  static constexpr std::uint32_t refusals_to_report = 3;

private:
  std::optional<Frame> finish_access_unit();
  void lose_access_unit();
  void note_refusal(const std::string& cause);

  std::string stream_id_;
  std::string monitor_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_packets_ = 0;
  std::uint64_t dropped_pictures_ = 0;
  std::uint64_t key_picture_requests_ = 0;
  std::optional<std::uint16_t> next_sequence_;
  std::optional<std::uint32_t> timestamp_;  // of the access unit being gathered
  bool awaiting_key_picture_ = false;
  std::vector<std::uint8_t> access_unit_;
  H264Depacketizer depacketizer_;
  PicturePool pool_;
  std::optional<H264Decoder> decoder_;
  std::uint32_t refusals_in_a_row_ = 0;
  std::set<std::string> reported_causes_;  // since the monitor last showed a picture
  bool said_unshowable_ = false;            // a report went out since the last picture
  std::uint32_t reports_left_ = 32;         // over the track's life
  std::optional<Undecodable> undecodable_;  // to go out with the packet's output
};

// Asks the device for a key picture while decoding waits for one: as soon as the wait begins,
// then again every `interval` until a key picture arrives (a request, or the key picture, may be
// lost on the way). Never more often than that, across waits too: a stream that keeps losing
// packets must not flood the device. Time is given by the caller.
class KeyPictureAsker {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds interval{500};
  // Every 10th request of one wait (5 s) is logged at INFO: the device does not answer.
  static constexpr std::uint32_t requests_to_report = 10;

  // `request` sends one request; `monitor` names the track in the log.
  KeyPictureAsker(std::string monitor, std::function<void()> request);

  // Takes whether decoding waits for a key picture now; sends a request when one is due. True
  // when it sent one.
  bool update(bool waiting, Clock::time_point now);
  // Whether the last update found decoding waiting.
  bool waiting() const { return waiting_; }
  std::uint64_t requests() const { return requests_; }

private:
  std::string monitor_;
  std::function<void()> request_;
  bool waiting_ = false;
  std::optional<Clock::time_point> last_request_;
  Clock::time_point wait_began_{};
  std::uint32_t requests_in_wait_ = 0;
  std::uint64_t requests_ = 0;
};

}  // namespace vostel::agent::rtc
