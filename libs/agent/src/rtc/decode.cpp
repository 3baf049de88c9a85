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
  return I420View{planes[0], planes[1], planes[2], b.iStride[0], b.iStride[1], static_cast<std::uint32_t>(b.iWidth),
                  static_cast<std::uint32_t>(b.iHeight)};
}

std::optional<Picture> to_rgba(const I420View& view) {
  if (view.width > max_picture_side || view.height > max_picture_side) {
    log::warn(decode_target, "cuadro demasiado grande, descartado", {{"ancho", view.width}, {"alto", view.height}});
    return std::nullopt;
  }
  Picture p;
  p.width = view.width;
  p.height = view.height;
  p.rgba.resize(std::size_t{view.width} * view.height * 4);
  i420_to_rgba(view, p.rgba.data());
  return p;
}

}  // namespace

Result<H264Decoder> H264Decoder::create() {
  ISVCDecoder* raw = nullptr;
  if (const long r = WelsCreateDecoder(&raw); r != 0 || !raw) return fail(openh264_error("WelsCreateDecoder", r));
  H264Decoder decoder(raw);

  SDecodingParam param{};
  if (const long r = raw->Initialize(&param); r != 0) {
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

void H264Decoder::release() {
  if (!decoder_) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(std::exchange(decoder_, nullptr));
}

Result<std::optional<Picture>> H264Decoder::decode_unit(std::span<const std::uint8_t> unit) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  if (const DECODING_STATE s = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
      s != dsErrorFree)
    return fail(openh264_error("DecodeFrameNoDelay", s));
  if (info.iBufferStatus == 1) {
    if (auto view = ready_picture(planes, info)) return to_rgba(*view);
    return std::optional<Picture>();
  }

  int remaining = 0;
  if (const long r = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining); r != 0)
    return fail(openh264_error("GetOption(NUM_OF_FRAMES_REMAINING_IN_BUFFER)", r));
  if (remaining <= 0) return std::optional<Picture>();

  unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
  SBufferInfo flush_info{};
  if (const DECODING_STATE s = decoder_->FlushFrame(flushed, &flush_info); s != dsErrorFree)
    return fail(openh264_error("FlushFrame", s));
  if (flush_info.iBufferStatus != 1) return fail(Error("OpenH264 FlushFrame no entregó ningún cuadro"));
  if (auto view = ready_picture(flushed, flush_info)) return to_rgba(*view);
  return std::optional<Picture>();
}

std::optional<Picture> H264Decoder::decode(std::span<const std::uint8_t> annex_b) {
  std::optional<Picture> latest;
  for (const auto unit : split_annex_b(annex_b)) {
    auto picture = decode_unit(unit);
    if (!picture) {
      log::debug(decode_target, "cuadro descartado", {{"error", picture.error().to_string()}});
      continue;
    }
    if (*picture) latest = std::move(*picture);
  }
  return latest;
}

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

std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  std::size_t offset = 12 + 4 * std::size_t{packet[0] & 0x0Fu};
  if (packet[0] & 0x10) {
    if (offset + 4 > packet.size()) return std::nullopt;
    offset += 4 + 4 * (std::size_t{packet[offset + 2]} << 8 | packet[offset + 3]);
  }
  if (offset > packet.size()) return std::nullopt;
  std::size_t end = packet.size();
  if (packet[0] & 0x20) {
    const std::size_t padding = packet.back();
    if (padding == 0 || padding > end - offset) return std::nullopt;
    end -= padding;
  }
  return RtpView{static_cast<std::uint16_t>(packet[2] << 8 | packet[3]), packet.subspan(offset, end - offset)};
}

std::string monitor_of(std::string_view stream_id) {
  constexpr std::string_view prefix = "vostel-";
  if (stream_id.starts_with(prefix)) stream_id.remove_prefix(prefix.size());
  return std::string(stream_id);
}

VideoReceiver::VideoReceiver(std::string stream_id) : VideoReceiver(std::move(stream_id), H264Decoder::create()) {}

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
  return on_payload(rtp->payload, rtp->sequence);
}

VideoReceiver::Output VideoReceiver::on_payload(std::span<const std::uint8_t> payload, std::uint16_t sequence) {
  Output out;
  ++packets_;
  bytes_ += payload.size();
  if (auto units = depacketizer_.push(payload, sequence); units && decoder_) {
    if (auto picture = decoder_->decode(*units))
      out.frame = Frame{monitor_, std::move(picture->rgba), picture->width, picture->height};
  }
  if (packets_ == 1 || packets_ % 30 == 0) out.stats = VideoStats{packets_, bytes_};
  return out;
}

}  // namespace vostel::agent::rtc
