#include "vostel/crypto/base64.hpp"

#include <sodium.h>

#include "sodium_init.hpp"

namespace vostel::crypto {

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  detail::ensure_sodium();
  if (bytes.empty()) return {};
  const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // drop the terminator
  return out;
}

std::string b64_encode(std::string_view bytes) {
  return b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  detail::ensure_sodium();
  // libsodium's ORIGINAL variant already insists on padding, the alphabet and zero spare
  // bits; the length check keeps a text like "QQ" from ever reaching it half-formed.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  // libsodium 1.0.18 takes any byte from 0x80 up for a base64 digit.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace vostel::crypto
