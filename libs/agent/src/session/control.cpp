#include "vostel/agent/session/control.hpp"

#include <chrono>

#include "session/ids.hpp"

namespace vostel::agent::session {

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ControlMessage control_message(std::string_view type, const nlohmann::json& payload) {
  ControlMessage m = nlohmann::json::object();
  m["v"] = 1;
  m["t"] = type;
  m["id"] = "m_" + random_id(10);
  m["ts"] = now_unix_ms();
  m["d"] = payload;
  return m;
}

std::string write_control_message(const ControlMessage& message) { return message.dump(-1, ' ', false); }

}  // namespace vostel::agent::session
