#include "vostel/signaling/ids.hpp"

#include <ctime>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/utf8.hpp"

namespace vostel::signaling {

std::string id_from_bytes(std::span<const std::uint8_t, 32> bytes, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = id_alphabet[bytes[i % 32] % id_alphabet.size()];
  return out;
}

std::string random_id(std::size_t length) {
  // The key pair is dropped (and its seed wiped) at the end of this statement.
  const crypto::PublicKeyBytes bytes = crypto::Identity::generate().public_key();
  return id_from_bytes(bytes, length);
}

std::string message_id() { return "m_" + random_id(10); }

std::uint64_t unix_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::uint64_t now_unix_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from(ts.tv_sec, ts.tv_nsec);
}

std::string format_device_id(std::string_view id) {
  // Splitting inside a multi-byte character would not be text any more.
  if (id.size() != 9 || utf8::is_continuation(id[3]) || utf8::is_continuation(id[6])) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
  return out;
}

}  // namespace vostel::signaling
