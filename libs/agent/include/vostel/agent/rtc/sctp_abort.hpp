#pragma once
// The association's abrupt end (RFC 4960), which webrtcbin never sends on its own: it has no
// orderly shutdown, and a peer that closes without one is noticed only by consent checks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vostel::agent::rtc {

// CRC32c (Castagnoli, reflected), as SCTP's checksum uses it (RFC 4960 appendix B).
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// An ABORT (chunk type 6, T bit clear) with the common header of `packet`: the same ports and
// the verification tag the sender uses toward its peer, and its own checksum. None when
// `packet` is too short to carry a common header.
std::optional<std::array<std::uint8_t, 16>> sctp_abort_like(std::span<const std::uint8_t> packet);

}  // namespace vostel::agent::rtc
