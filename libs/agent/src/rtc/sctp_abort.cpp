#include "vostel/agent/rtc/sctp_abort.hpp"

namespace vostel::agent::rtc {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::optional<std::array<std::uint8_t, 16>> sctp_abort_like(std::span<const std::uint8_t> packet) {
  constexpr std::size_t header = 12;
  if (packet.size() < header) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = packet[i];  // ports and verification tag
  out[12] = 6;  // ABORT, no flags
  out[15] = 4;  // chunk length, no error causes
  // The checksum goes on the wire least significant byte first (RFC 4960 appendix B).
  const std::uint32_t crc = crc32c(out);
  for (std::size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

}  // namespace vostel::agent::rtc
