#pragma once
// Sealing the attempt's messages into frames, and the layout of a bulk channel's binary frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/agent/rtc/viewer.hpp"
#include "vostel/agent/session/control.hpp"
#include "vostel/crypto/frames.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::viewer_core::detail {

// A text's bytes, as the channels and the sealers take them.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One JSON message sealed and sent on its channel.
Status seal_and_send(agent::rtc::ChannelSlots& channels, agent::rtc::ChannelId channel, crypto::FrameSealer& sealer,
                     const nlohmann::json& message);

// A bulk message as a sealed frame: JSON, or, with raw bytes, a binary frame of
// [16-bit big-endian header length][header JSON][bytes].
Result<crypto::Bytes> seal_bulk(crypto::FrameSealer& sealer, const agent::session::ControlOutput& output);

struct BinaryParts {
  std::string_view header;
  std::vector<std::uint8_t> raw;
};
// A binary frame's parts; nothing when it is too short for the header it announces.
std::optional<BinaryParts> split_binary(const std::vector<std::uint8_t>& payload);

nlohmann::json cancel_payload(const std::string& transfer_id, const std::string& reason);

}  // namespace vostel::viewer_core::detail
