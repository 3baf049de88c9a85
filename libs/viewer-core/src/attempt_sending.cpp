/*
 * Seals JSON messages into frames, and packs and unpacks binary payloads. seal_and_send also puts
 * the frame on its channel, while seal_bulk returns it for the caller to send. split_binary reads
 * the layout that seal_bulk builds before sealing, so the two must change together.
 */
#include "attempt_sending.hpp"

#include "vostel/runtime/json.hpp"

namespace vostel::viewer_core::detail {

Status seal_and_send(agent::rtc::ChannelSlots& channels, agent::rtc::ChannelId channel, crypto::FrameSealer& sealer,
                     const nlohmann::json& message) {
  const std::string text = vostel::json::write(message);
  auto frame = crypto::seal_frame(sealer, crypto::FrameKind::Json, as_bytes(text));
  if (!frame) return fail(frame.error().to_error());
  return agent::rtc::send_on_channel(channels, channel, *frame);
}

Result<crypto::Bytes> seal_bulk(crypto::FrameSealer& sealer, const agent::session::ControlOutput& output) {
  const std::string text = vostel::json::write(output.json);
  crypto::CryptoResult<crypto::Bytes> frame;
  if (!output.raw) {
    frame = crypto::seal_frame(sealer, crypto::FrameKind::Json, as_bytes(text));
  } else {
    // The length prefix has two bytes; a longer header would wrap, and the reader would cut it in
    // the wrong place.
    if (text.size() > 65535) return fail(crypto::CryptoError::of(crypto::CryptoError::Kind::MalformedFrame).to_error());
    std::vector<std::uint8_t> plain;
    plain.reserve(2 + text.size() + output.raw->size());
    // High byte first: a 300-byte header is announced as 1, 44.
    plain.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    plain.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    plain.insert(plain.end(), text.begin(), text.end());
    plain.insert(plain.end(), output.raw->begin(), output.raw->end());
    frame = crypto::seal_frame(sealer, crypto::FrameKind::Binary, plain);
  }
  if (!frame) return fail(frame.error().to_error());
  return std::move(*frame);
}

std::optional<BinaryParts> split_binary(const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::size_t len = (std::size_t(payload[0]) << 8) | payload[1];
  // With an announced length of 300, a payload of exactly 302 bytes passes and gives empty raw
  // data.
  if (payload.size() < 2 + len) return std::nullopt;
  // The header is a view into payload and must not outlive it; raw is a copy.
  return BinaryParts{std::string_view(reinterpret_cast<const char*>(payload.data() + 2), len),
                     std::vector<std::uint8_t>(payload.begin() + 2 + static_cast<std::ptrdiff_t>(len), payload.end())};
}

nlohmann::json cancel_payload(const std::string& transfer_id, const std::string& reason) {
  return {{"reason", reason}, {"transfer_id", transfer_id}};
}

}  // namespace vostel::viewer_core::detail
