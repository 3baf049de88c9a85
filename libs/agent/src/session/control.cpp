#include "vostel/agent/session/control.hpp"

#include "vostel/runtime/json.hpp"
#include "vostel/signaling/ids.hpp"

namespace vostel::agent::session {

ControlMessage control_message(std::string_view type, const nlohmann::json& payload) {
  ControlMessage m = nlohmann::json::object();
  m["v"] = 1;
  m["t"] = type;
  m["id"] = signaling::message_id();
  m["ts"] = signaling::now_unix_ms();
  m["d"] = payload;
  return m;
}

std::string write_control_message(const ControlMessage& message) { return json::write(message); }

}  // namespace vostel::agent::session
