/*
 * Fills the state of one connection's event bridge and spawns forward_session_events with it on
 * the app's executor, without waiting for it.
 */
#include "event_forwarding.hpp"

#include "vostel/app_core/event_bridge.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::app_core {

void start_event_forwarding(const std::shared_ptr<AppState>& state, std::string device_id,
                            std::chrono::steady_clock::time_point started, std::int64_t started_unix_ms,
                            viewer_core::ProgressReceiver events, std::shared_ptr<Channel> progreso) {
  EventBridgeState bridge;
  bridge.device_id = std::move(device_id);
  // Kept until a Ruta event replaces it; history also records "failed" if no Lista event ever set
  // reached.
  bridge.route = "failed";
  bridge.start = started;
  bridge.events = std::move(events);
  bridge.history = state->history_db;
  bridge.progress = std::move(progreso);
  bridge.started_at = started_unix_ms;
  bridge.reached = false;
  bridge.tokens = state->tokens;
  rt::spawn(state->executor, forward_session_events(std::move(bridge)));
}

}  // namespace vostel::app_core
