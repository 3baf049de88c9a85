#pragma once
// Random identifier text over the alphabet a-z0-9 (stand-in until the signaling library's own
// helper is available).

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vostel::agent::session {

inline std::string random_id(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 32> b{};
  randombytes_buf(b.data(), b.size());
  std::string out(length, 'a');
  for (std::size_t i = 0; i < length; ++i) out[i] = kAlphabet[b[i % 32] % 36];
  return out;
}

}  // namespace vostel::agent::session
