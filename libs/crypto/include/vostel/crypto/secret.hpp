/*
 * Stores N secret bytes inline and ties their erasure to the life of the object. A copy is an
 * independent buffer that is wiped on its own, while a move copies the bytes and then wipes the
 * source. The pointers and spans it gives out borrow that storage and see zeros after a wipe.
 */
#pragma once
// Holders for key material: zeroed when destroyed or moved from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vostel::crypto {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

void secure_zero(void* data, std::size_t size);
// Constant-time equality of two buffers of the same length (false when lengths differ).
bool ct_equal(ByteView a, ByteView b);

template <std::size_t N>
class Secret {
public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    // Without this check a self-move would wipe the value it had just kept.
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() { secure_zero(bytes_.data(), N); }
  // ORs the N bytes together instead of stopping at the first nonzero one.
  bool is_zero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  ByteView view() const { return bytes_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

private:
  std::array<std::uint8_t, N> bytes_;
};

using Key32 = Secret<32>;

}  // namespace vostel::crypto
