#pragma once
// Standard base64 (RFC 4648) with padding, decoded strictly: padding required, no other
// characters, zero spare bits. The one form of every binary field on the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::crypto {

std::string b64_encode(std::span<const std::uint8_t> bytes);
std::string b64_encode(std::string_view bytes);

// nullopt when the text is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

}  // namespace vostel::crypto
