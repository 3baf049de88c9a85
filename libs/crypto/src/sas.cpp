/*
 * Reduces eight big-endian bytes to a twelve-digit number and prints it zero-padded in fours, so
 * 1234567 reads "0000 0123 4567".
 */
#include <fmt/format.h>

#include "vostel/crypto/handshake.hpp"

namespace vostel::crypto {

std::uint64_t sas_from_bytes(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t n = 0;
  for (std::uint8_t b : bytes) n = n << 8 | b;
  return n % 1'000'000'000'000ull;
}

std::string format_sas(std::uint64_t sas) {
  const std::string digits = fmt::format("{:012}", sas % 1'000'000'000'000ull);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

}  // namespace vostel::crypto
