#include "vostel/agent/session/control.hpp"

#include <sodium.h>

#include <array>

#include "vostel/runtime/json.hpp"
#include "vostel/signaling/ids.hpp"

namespace vostel::agent::session {

namespace {

// The signaling helper draws a whole identity key pair per id (about 18 us here); a file chunk
// needs one id per 16 KiB, so control messages take the same 32 random bytes from the system
// source directly and map them with the same alphabet rule.
std::string fast_message_id() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return "m_" + signaling::id_from_bytes(bytes, 10);
}

}  // namespace

ControlMessage control_message(std::string_view type, const nlohmann::json& payload) {
  ControlMessage m = nlohmann::json::object();
  m["v"] = 1;
  m["t"] = type;
  m["id"] = fast_message_id();
  m["ts"] = signaling::now_unix_ms();
  m["d"] = payload;
  return m;
}

std::string write_control_message(const ControlMessage& message) { return json::write(message); }

}  // namespace vostel::agent::session
