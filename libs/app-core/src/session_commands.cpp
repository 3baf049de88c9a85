// The commands that only forward one SessionCommand to a running session, and the lookup of a
// session by device id.

#include "vostel/app_core/commands.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;

std::shared_ptr<vc::SessionHandle> find_session(AppState& state, std::string_view device_id) {
  std::lock_guard lock(state.sessions.mutex);
  auto it = state.sessions.by_device.find(std::string(device_id));
  if (it == state.sessions.by_device.end()) return nullptr;
  return it->second;
}

Result<vc::SessionCommand> read_session_command(CallArgs& args) {
  auto read = vc::session_command_reader(args.command());
  if (!read) return fail("orden desconocida: " + args.command());
  return read(args);
}

}  // namespace vostel::app_core
