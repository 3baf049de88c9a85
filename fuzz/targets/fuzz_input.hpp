#pragma once
// Helpers shared by the fuzz targets: a cursor over the fuzzer's bytes and a loud check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace vostel::fuzz {

// Aborts (so libFuzzer records the input) when an invariant of a reader does not hold.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return at_ == bytes_.size(); }
  std::uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

  // The next `n` bytes, or fewer at the end.
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size() - at_);
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  // A piece prefixed by its 16-bit big-endian length.
  std::span<const std::uint8_t> piece() { return take(u16()); }
  std::span<const std::uint8_t> rest() { return take(bytes_.size() - at_); }

  static std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace vostel::fuzz
