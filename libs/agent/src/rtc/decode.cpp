/*
 * Turns RTP packets carrying H.264 into RGBA frames. A packet is parsed, its payload unpacked into
 * Annex B bytes, and these gather in one access unit until the marker bit or a new timestamp ends
 * it; the OpenH264 wrapper then decodes it and converts the last picture it accepted. A sequence
 * gap, an oversized access unit or a lost reference makes the receiver discard payloads until a
 * key picture starts. Refusals in a row are counted, so that a screen that stays undecodable is
 * reported, within limits. A separate asker repeats the key picture request while its caller says
 * it is waiting.
 */
#include "vostel/agent/rtc/decode.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "vostel/agent/rtc/yuv.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::agent::rtc {
namespace {

constexpr std::string_view decode_target = "vostel_agent::rtc::decode";
constexpr std::string_view viewer_target = "vostel_agent::rtc::viewer";

Error openh264_error(std::string_view call, long result) {
  return Error(fmt::format("OpenH264 {} devolvió {}", call, result));
}

Status set_option(ISVCDecoder* d, DECODER_OPTION option, int value, std::string_view name) {
  if (const long r = d->SetOption(option, &value); r != 0) return fail(openh264_error(fmt::format("SetOption({})", name), r));
  return {};
}

// The picture in `info` when the decoder reports one with all three planes.
std::optional<I420View> ready_picture(unsigned char* const planes[3], const SBufferInfo& info) {
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  if (b.iWidth <= 0 || b.iHeight <= 0) return std::nullopt;
  // Both chroma planes share the second stride. The view holds pointers into the decoder's memory;
  // no pixels are copied here.
  return I420View{planes[0], planes[1], planes[2], b.iStride[0], b.iStride[1], static_cast<std::uint32_t>(b.iWidth),
                  static_cast<std::uint32_t>(b.iHeight)};
}

std::uint8_t nal_type(std::span<const std::uint8_t> unit) {
  // The unit starts with its start code: skip to the byte after the 01.
  std::size_t i = 0;
  while (i < unit.size() && unit[i] == 0) ++i;
  // For 00 00 00 01 65 the loop stops at i = 3 and the result is 0x65 & 0x1F = 5, an IDR slice. A
  // unit that ends at its start code gives 0, which no caller here takes for a slice or a
  // parameter set.
  return i + 1 < unit.size() ? unit[i + 1] & 0x1F : 0;
}

// A slice whose first_mb_in_slice is 0 (its ue(v) code is the single bit 1).
bool first_slice_of_picture(std::span<const std::uint8_t> unit) {
  std::size_t i = 0;
  while (i < unit.size() && unit[i] == 0) ++i;
  // unit[i] is the 01 and unit[i + 1] the NAL header, so unit[i + 2] is the first byte of the
  // slice header. 0x88 has the top bit set and starts a picture; 0x40 begins with the bits 010,
  // which code macroblock 1, so that slice continues one.
  return i + 2 < unit.size() && (unit[i + 2] & 0x80) != 0;
}

}  // namespace

Result<H264Decoder> H264Decoder::create() {
  ISVCDecoder* raw = nullptr;
  if (const long r = WelsCreateDecoder(&raw); r != 0 || !raw) return fail(openh264_error("WelsCreateDecoder", r));
  H264Decoder decoder(raw);

  SDecodingParam param{};
  if (const long r = raw->Initialize(&param); r != 0) {
    // Emptied before it is destroyed, so the destructor of `decoder` finds null and neither
    // uninitializes nor destroys it a second time.
    WelsDestroyDecoder(std::exchange(decoder.decoder_, nullptr));
    return fail(openh264_error("Initialize", r));
  }
  // More than zero decoder threads crashed or hung here; the work stays on the caller.
  for (auto [option, value, name] : {std::tuple{DECODER_OPTION_TRACE_LEVEL, 0, "TRACE_LEVEL"},
                                     std::tuple{DECODER_OPTION_NUM_OF_THREADS, 0, "NUM_OF_THREADS"},
                                     std::tuple{DECODER_OPTION_ERROR_CON_IDC, 0, "ERROR_CON_IDC"}}) {
    if (auto s = set_option(raw, option, value, name); !s) {
      WelsDestroyDecoder(std::exchange(decoder.decoder_, nullptr));
      return fail(std::move(s.error()));
    }
  }
  return decoder;
}

H264Decoder::H264Decoder(H264Decoder&& other) noexcept : decoder_(std::exchange(other.decoder_, nullptr)) {}

H264Decoder& H264Decoder::operator=(H264Decoder&& other) noexcept {
  if (this != &other) {
    release();
    decoder_ = std::exchange(other.decoder_, nullptr);
  }
  return *this;
}

H264Decoder::~H264Decoder() { release(); }

// Does nothing on a moved-from object, whose pointer is null. Uninitialize has to come first
// because WelsDestroyDecoder frees the object it is called on.
void H264Decoder::release() {
  if (!decoder_) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(std::exchange(decoder_, nullptr));
}

// Gets at most one picture from one access unit. If the decode call does not hand it over at once
// but the decoder counts frames held back, FlushFrame pulls it out. An empty optional is no error:
// the unit simply gave no picture, as with parameter sets alone. A moved-from object must not be
// used here, since decoder_ is dereferenced unchecked.
Result<std::optional<I420View>> H264Decoder::decode_access_unit(std::span<const std::uint8_t> unit) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  if (const DECODING_STATE s = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
      s != dsErrorFree)
    return fail(openh264_error("DecodeFrameNoDelay", s));
  if (info.iBufferStatus == 1) return ready_picture(planes, info);

  int remaining = 0;
  if (const long r = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining); r != 0)
    return fail(openh264_error("GetOption(NUM_OF_FRAMES_REMAINING_IN_BUFFER)", r));
  if (remaining <= 0) return std::optional<I420View>();

  unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
  SBufferInfo flush_info{};
  if (const DECODING_STATE s = decoder_->FlushFrame(flushed, &flush_info); s != dsErrorFree)
    return fail(openh264_error("FlushFrame", s));
  // The decoder has just counted a held frame, so a flush without one is an error and not an empty
  // result.
  if (flush_info.iBufferStatus != 1) return fail(Error("OpenH264 FlushFrame no entregó ningún cuadro"));
  return ready_picture(flushed, flush_info);
}

bool H264Decoder::within_bounds(const I420View& view) {
  if (view.width <= max_picture_side && view.height <= max_picture_side) return true;
  last_refusal_ = fmt::format("mide {}x{}, más de {}x{}", view.width, view.height, max_picture_side, max_picture_side);
  // Once per size: a stream of oversized pictures must not flood the log at the frame rate.
  constexpr std::size_t max_remembered = 64;
  // The count is tested before the insert: after 64 different sizes the set stops growing and even
  // a new size is refused without a log line.
  if (warned_sizes_.size() < max_remembered && warned_sizes_.emplace(view.width, view.height).second)
    log::warn(decode_target, "cuadro demasiado grande, descartado", {{"ancho", view.width}, {"alto", view.height}});
  return false;
}

// Decodes the access units in order and keeps the last picture within bounds; a unit that fails
// does not stop the ones after it. last_refusal_ and lost_reference_ are reset first, so they
// describe this call alone.
std::optional<I420View> H264Decoder::decode_planes(std::span<const std::uint8_t> annex_b) {
  std::optional<I420View> latest;
  last_refusal_.reset();
  lost_reference_ = false;
  for (const auto unit : split_access_units(annex_b)) {
    auto picture = decode_access_unit(unit);
    if (!picture) {
      const std::string error = picture.error().to_string();
      log::debug(decode_target, "cuadro descartado", {{"error", error}});
      last_refusal_ = "el decodificador la rechaza: " + error;
      lost_reference_ = true;
      continue;
    }
    // A key picture later in the same call starts afresh.
    if (*picture) lost_reference_ = false;
    // An oversized picture is dropped here although the decoder took it, so later pictures can
    // still refer to it and lost_reference_ stays false.
    if (*picture && within_bounds(**picture)) latest = *picture;
  }
  // A refusal is thus left only when nothing is returned. Nothing returned and no refusal means
  // the bytes held no picture.
  if (latest) last_refusal_.reset();
  return latest;
}

std::optional<Picture> H264Decoder::decode(std::span<const std::uint8_t> annex_b, PicturePool* pool) {
  const auto view = decode_planes(annex_b);
  if (!view) return std::nullopt;
  Picture p;
  p.width = view->width;
  p.height = view->height;
  // Four bytes per pixel, widened before multiplying: 1920x1080 needs 8,294,400 bytes.
  // within_bounds has already limited both sides, and so this allocation.
  const std::size_t size = std::size_t{view->width} * view->height * 4;
  p.rgba = pool ? pool->take(size) : PictureBuffer(std::vector<std::uint8_t>(size));
  // The conversion copies out of the decoder's memory, so the Picture does not depend on later
  // decoder calls.
  i420_to_rgba(*view, p.rgba.data());
  return p;
}

// Groups NAL units into one span per picture, pointing into `bytes`. Units of types 7, 8, 5, 1,
// where the last is a first slice, give two spans: 7 8 5 and 1. Units left over without a slice
// still form a final span.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> out;
  const auto units = split_annex_b(bytes);
  std::size_t begin = 0;  // index of the first unit of the current access unit
  bool slice_seen = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint8_t type = nal_type(units[i]);
    const bool slice = type == 1 || type == 5;
    // Types 6 to 9 (SEI, SPS, PPS, delimiter) come before the slices of their picture, so after a
    // slice they belong to the next one. A slice that is not the first of its picture opens
    // nothing.
    const bool opens = (type >= 6 && type <= 9) || (slice && first_slice_of_picture(units[i]));
    // Without slice_seen, the SPS, the PPS and the slice they serve would each be cut into a span
    // of their own.
    if (slice_seen && opens) {
      // split_annex_b ends a unit where the next begins, so the distance between the two pointers
      // is the length of all units in between.
      out.emplace_back(units[begin].data(), static_cast<std::size_t>(units[i].data() - units[begin].data()));
      begin = i;
      slice_seen = false;
    }
    slice_seen = slice_seen || slice;
  }
  if (begin < units.size())
    out.emplace_back(units[begin].data(), static_cast<std::size_t>(units.back().data() + units.back().size() - units[begin].data()));
  return out;
}

// An SPS (7) counts as well as an IDR slice (5): it may arrive in an earlier packet, and if it
// were discarded while waiting, the IDR slice after it could not be decoded.
bool starts_key_picture(std::span<const std::uint8_t> annex_b) {
  for (const auto unit : split_annex_b(annex_b)) {
    const std::uint8_t type = nal_type(unit);
    if (type == 5 || type == 7) return true;
  }
  return false;
}

// Each unit keeps its start code; bytes before the first one are skipped. In 00 00 00 01 67 AA 00
// 00 01 68 the second 01 is at i = 8 with two zeros before it, so code_start is 6 and the units
// are bytes 0 to 5 and 6 to 9. Zeros beyond three stay at the end of the unit before.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t unit_start = 0;
  bool open = false;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (b == 1 && zeros >= 2) {
      // The zeros before this start code open the new unit (OpenH264 takes 00 00 00 01).
      const std::size_t code_start = i - std::min<std::size_t>(zeros, 3);
      if (open && code_start > unit_start) units.push_back(bytes.subspan(unit_start, code_start - unit_start));
      unit_start = code_start;
      open = true;
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (open && unit_start < bytes.size()) units.push_back(bytes.subspan(unit_start));
  return units;
}

// The payload returned is a view into `packet`. Each length taken from the header is checked
// against the packet's size before bytes are read through it.
std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  // The low four bits count the CSRC entries of 4 bytes each: a first byte of 0x92 has two, so
  // offset is 20, and its 0x10 bit says that an extension follows.
  std::size_t offset = 12 + 4 * std::size_t{packet[0] & 0x0Fu};
  if (packet[0] & 0x10) {
    if (offset + 4 > packet.size()) return std::nullopt;
    // The extension's length counts 32-bit words after its own 4-byte header, so a length of 2
    // adds 12. The sum may pass the packet's end, hence the check below.
    offset += 4 + 4 * (std::size_t{packet[offset + 2]} << 8 | packet[offset + 3]);
  }
  if (offset > packet.size()) return std::nullopt;
  std::size_t end = packet.size();
  if (packet[0] & 0x20) {
    const std::size_t padding = packet.back();
    // The last byte counts the padding including itself, so 0 is malformed. Padding may fill the
    // whole payload, leaving it empty, but must not reach into the header.
    if (padding == 0 || padding > end - offset) return std::nullopt;
    end -= padding;
  }
  return RtpView{static_cast<std::uint16_t>(packet[2] << 8 | packet[3]), (packet[1] & 0x80) != 0,
                 static_cast<std::uint32_t>(packet[4]) << 24 | static_cast<std::uint32_t>(packet[5]) << 16 |
                     static_cast<std::uint32_t>(packet[6]) << 8 | packet[7],
                 packet.subspan(offset, end - offset)};
}

std::string monitor_of(std::string_view stream_id) {
  constexpr std::string_view prefix = "vostel-";
  if (stream_id.starts_with(prefix)) stream_id.remove_prefix(prefix.size());
  return std::string(stream_id);
}

VideoReceiver::VideoReceiver(std::string stream_id) : VideoReceiver(std::move(stream_id), H264Decoder::create()) {}

// monitor_ is built from the member because the parameter has been moved from, so stream_id_ must
// stay declared before it. Without a decoder the receiver still counts packets and gives
// statistics, but no frames.
VideoReceiver::VideoReceiver(std::string stream_id, Result<H264Decoder> decoder)
    : stream_id_(std::move(stream_id)), monitor_(monitor_of(stream_id_)) {
  if (decoder) {
    decoder_.emplace(std::move(*decoder));
  } else {
    log::warn(viewer_target, "sin decodificador de video",
              {{"error", decoder.error().context("no se pudo crear el decodificador H.264").to_string()}});
  }
}

VideoReceiver::Output VideoReceiver::on_packet(std::span<const std::uint8_t> rtp_packet) {
  const auto rtp = parse_rtp(rtp_packet);
  if (!rtp) return {};
  return on_payload(rtp->payload, rtp->sequence, rtp->marker, rtp->timestamp);
}

// Later pictures may refer to the lost one, so the gathered bytes go and nothing is gathered again
// until a key picture starts.
void VideoReceiver::lose_access_unit() {
  access_unit_.clear();
  timestamp_.reset();
  awaiting_key_picture_ = true;
}

// Clears the timestamp and the gathered bytes on every path, so the next packet starts a new
// access unit whether or not this one gave a frame.
std::optional<Frame> VideoReceiver::finish_access_unit() {
  timestamp_.reset();
  if (access_unit_.empty() || !decoder_) {
    access_unit_.clear();
    return std::nullopt;
  }
  auto picture = decoder_->decode(access_unit_, &pool_);
  access_unit_.clear();
  if (!picture) {
    // With no cause the access unit just held no picture, and that does not count as a refusal.
    if (const auto& cause = decoder_->last_refusal()) note_refusal(*cause);
    // Fed the pictures that refer to it, the decoder would refuse each of them up to the next key
    // picture, and the monitor would be said unshowable for one damaged picture.
    if (decoder_->lost_reference()) awaiting_key_picture_ = true;
    return std::nullopt;
  }
  refusals_in_a_row_ = 0;
  // The monitor shows again: should it stop again, even for a cause said before, the user is told
  // again (a bounded number of times, so a stream that keeps flipping cannot flood the log).
  if (said_unshowable_ && reports_left_ > 0) reported_causes_.clear();
  said_unshowable_ = false;
  return Frame{monitor_, std::move(picture->rgba), picture->width, picture->height};
}

// Speaks up once the run of refusals reaches refusals_to_report, and then once per cause until a
// picture shows again. reports_left_ only goes down here, which bounds the repeats.
void VideoReceiver::note_refusal(const std::string& cause) {
  // Otherwise the view would wait for a first picture that never comes, with no word why.
  if (++refusals_in_a_row_ < refusals_to_report) return;
  constexpr std::size_t max_causes = 16;  // a decoder whose errors vary must not flood the log
  // The insert comes last, so a cause is remembered only if it is reported now.
  if (reports_left_ == 0 || reported_causes_.size() >= max_causes || !reported_causes_.insert(cause).second) return;
  --reports_left_;
  said_unshowable_ = true;
  log::warn(decode_target, "la imagen de la pantalla no se puede mostrar", {{"monitor", monitor_}, {"motivo", cause}});
  // Kept until on_payload, which caused the decoding, takes it into its output.
  undecodable_ = Undecodable{monitor_, "La imagen de la pantalla " + monitor_ + " no se puede mostrar: " + cause};
}

VideoReceiver::Output VideoReceiver::on_payload(std::span<const std::uint8_t> payload, std::uint16_t sequence,
                                                bool end_of_access_unit, std::optional<std::uint32_t> timestamp) {
  Output out;
  ++packets_;
  bytes_ += payload.size();

  // A packet from further on than the next expected one means packets went missing: what is
  // gathered is incomplete, and pictures until the next key picture would decode broken.
  // One from behind (late or repeated) is handed on as it is.
  const std::uint16_t ahead = next_sequence_ ? static_cast<std::uint16_t>(sequence - *next_sequence_) : 0;
  // The 16-bit difference wraps: with 65535 expected, a 1 gives ahead = 2 (65535 and 0 are
  // missing), while 65534 gives 65535 and counts as behind. The first packet of all gives 0.
  if (ahead < 0x8000) {
    if (ahead > 0) {
      dropped_packets_ += ahead;
      lose_access_unit();
    }
    // Not done for a packet from behind, or the next one in order would look like a gap.
    next_sequence_ = static_cast<std::uint16_t>(sequence + 1);
  }

  // A packet of the next picture while the last one's end never came: decode what was gathered.
  if (timestamp && timestamp_ && *timestamp != *timestamp_ && !access_unit_.empty()) out.frame = finish_access_unit();

  if (auto units = depacketizer_.push(payload, sequence)) {
    // The bytes that end the wait are gathered too, since the key picture begins with them.
    if (awaiting_key_picture_ && starts_key_picture(*units)) awaiting_key_picture_ = false;
    if (!awaiting_key_picture_) {
      if (access_unit_.empty()) access_unit_ = std::move(*units);
      else access_unit_.insert(access_unit_.end(), units->begin(), units->end());
      if (timestamp) timestamp_ = timestamp;
      // Comes after the timestamp is stored, because lose_access_unit must clear that as well. The
      // buffer can pass the limit by one packet's output at most.
      if (access_unit_.size() > max_access_unit) lose_access_unit();
    }
  }
  // A packet that started the wait by overflowing the access unit is counted here too, and its
  // marker ends nothing.
  if (awaiting_key_picture_) ++dropped_packets_;
  else if (end_of_access_unit) {
    if (auto frame = finish_access_unit()) {
      // One packet can finish two pictures: the old one through its new timestamp and its own
      // through the marker. The newer is returned and the older counted as dropped.
      if (out.frame) ++dropped_pictures_;
      out.frame = std::move(frame);
    }
  }

  out.undecodable = std::exchange(undecodable_, std::nullopt);
  // Statistics go out with packet 1, then 30, 60 and so on.
  if (packets_ == 1 || packets_ % 30 == 0)
    out.stats = VideoStats{packets_, bytes_, dropped_packets_, dropped_pictures_, key_picture_requests_};
  return out;
}

KeyPictureAsker::KeyPictureAsker(std::string monitor, std::function<void()> request)
    : monitor_(std::move(monitor)), request_(std::move(request)) {}

// Works on the changes of `waiting`: its start resets the count, its end logs how long it took if
// anything was asked. There is no timer, so repeats depend on this being called again. Returns
// true when a request went out.
bool KeyPictureAsker::update(bool waiting, Clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (waiting && !waiting_) {
    wait_began_ = now;
    requests_in_wait_ = 0;
  } else if (!waiting && waiting_ && requests_in_wait_ > 0) {
    log::debug(viewer_target, "llegó el cuadro clave pedido",
               {{"monitor", monitor_},
                {"pedidos", requests_in_wait_},
                {"espera_ms", duration_cast<milliseconds>(now - wait_began_).count()}});
  }
  waiting_ = waiting;
  // last_request_ is not cleared between waits, so a new wait that begins within the interval asks
  // only on a later call. Without a callback the wait is tracked but nothing is asked.
  if (!waiting_ || !request_ || (last_request_ && now - *last_request_ < interval)) return false;
  last_request_ = now;
  ++requests_in_wait_;
  ++requests_;
  request_();
  if (requests_in_wait_ == 1) {
    log::debug(viewer_target, "pidiendo un cuadro clave", {{"monitor", monitor_}});
  } else if (requests_in_wait_ % requests_to_report == 0) {
    log::info(viewer_target, "el cuadro clave pedido no llega",
              {{"monitor", monitor_},
               {"pedidos", requests_in_wait_},
               {"espera_ms", duration_cast<milliseconds>(now - wait_began_).count()}});
  }
  return true;
}

}  // namespace vostel::agent::rtc
