#pragma once
// Random identifiers, wall-clock timestamps and the display form of device ids.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vostel::signaling {

inline constexpr std::string_view id_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters of the alphabet, drawn from a fresh identity key's public bytes.
std::string random_id(std::size_t length);
// Character i is alphabet[bytes[i mod 32] mod 36].
std::string id_from_bytes(std::span<const std::uint8_t, 32> bytes, std::size_t length);
// "m_" and ten random characters.
std::string message_id();

// Milliseconds since 1970 of the system clock (CLOCK_REALTIME); 0 before 1970.
std::uint64_t now_unix_ms();
// The same from a reading of seconds and nanoseconds since 1970, truncated to whole milliseconds.
std::uint64_t unix_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

// "123 456 789" for a nine-byte id, anything else unchanged.
std::string format_device_id(std::string_view id);

}  // namespace vostel::signaling
