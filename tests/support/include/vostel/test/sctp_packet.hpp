#pragma once
// SCTP packets as the test device forges them (RFC 4960): the association's abrupt end, which
// its own stack never sends.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vostel::test {

// CRC32c (Castagnoli, reflected), as SCTP's checksum uses it (RFC 4960 appendix B).
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// An ABORT (chunk type 6, T bit clear) with the common header of `packet`: the same ports and
// the verification tag the sender uses toward its peer, and its own checksum. None when
// `packet` is too short to carry a common header.
std::optional<std::array<std::uint8_t, 16>> sctp_abort_like(std::span<const std::uint8_t> packet);

}  // namespace vostel::test
