#include <fmt/format.h>

#include "vostel/crypto/handshake.hpp"

namespace vostel::crypto {

std::string format_sas(std::uint64_t sas) {
  const std::string digits = fmt::format("{:012}", sas % 1'000'000'000'000ull);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

}  // namespace vostel::crypto
