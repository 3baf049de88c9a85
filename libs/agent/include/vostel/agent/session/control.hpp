#pragma once
// Control messages: the JSON object of every data-channel message except the handshake,
// {"d": payload, "id": "m_" + 10 random characters, "t": type, "ts": Unix ms, "v": 1}, written
// compactly with the keys of every object in ascending byte order. Nothing here sends: file and
// tunnel operations return ControlOutput values and the session driver sends them in order on
// "vostel/bulk" (raw bytes, when present, follow the JSON text in the same Binary frame).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostel::agent::session {

// nlohmann's default object is a std::map, so members stay in byte order of their keys.
using ControlMessage = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

struct ControlOutput {
  ControlMessage json;
  std::optional<Bytes> raw;  // present only on "file.chunk" (and "tunnel.data", built by the driver)
};

// A message of `type` carrying a deep copy of `payload`, a fresh id and the current time.
ControlMessage control_message(std::string_view type, const nlohmann::json& payload);

// The compact JSON text of a message (UTF-8 written as is, keys in byte order).
std::string write_control_message(const ControlMessage& message);

// Decimal text of a 64-bit count, as sizes and offsets travel.
inline std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace vostel::agent::session
