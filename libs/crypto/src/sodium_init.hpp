#pragma once

#include <cstdint>
#include <span>

namespace vostel::crypto::detail {

// Initialises libsodium once; the process cannot go on without it.
void ensure_sodium();

// libsodium's prototypes mark their pointers non-null even for zero lengths.
inline const unsigned char* ptr(std::span<const std::uint8_t> s) {
  static const unsigned char none = 0;
  return s.empty() ? &none : s.data();
}

}  // namespace vostel::crypto::detail
