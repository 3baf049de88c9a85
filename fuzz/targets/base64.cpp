// Strict base64. Invariants: only canonical text decodes (so it encodes back to itself), and
// any bytes encode to text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_input.hpp"
#include "vostel/crypto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  namespace c = vostel::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = c::b64_decode(text)) {
    check(c::b64_encode(*decoded) == text, "decoded text is canonical");
  }
  const std::string encoded = c::b64_encode(std::span<const std::uint8_t>(data, size));
  auto back = c::b64_decode(encoded);
  check(back.has_value(), "encoded bytes decode");
  check(std::equal(back->begin(), back->end(), data, data + size) && back->size() == size, "round trip");
  return 0;
}
