#pragma once
// Pictures to frame messages, and the route report read from the connection's statistics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/agent/rtc/peer.hpp"
#include "vostel/viewer_core/progress.hpp"

namespace vostel::viewer_core {

// One ScreenFrame message: name length (8-bit, capped at 255), monitor id bytes, width and height
// (32-bit little-endian), then the RGBA bytes.
std::vector<std::uint8_t> encode_screen_frame(std::string_view monitor, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> rgba);

// The route as the statistics show it; nothing when no pair is selected or its candidates are unknown.
std::optional<ev::Ruta> route_from_stats(const agent::rtc::StatsReport& report);

// The text that tells one route from another: via, local and remote joined.
std::string route_key(const ev::Ruta& route);

}  // namespace vostel::viewer_core
