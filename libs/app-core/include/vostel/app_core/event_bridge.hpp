#pragma once
// One event bridge per connection: takes the session's progress events in order, keeps the
// trust tokens the device issues (in memory at once, in a store beside the events, never holding
// up an event or the history row), remembers the route and whether the session became ready,
// writes one history row at the connection's end, and passes every other event to the page as
// its JSON object. The bridge ends once the last token is kept.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vostel/app_core/channel.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/runtime/stop.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::app_core {

struct EventBridgeState {
  std::string device_id;
  std::string route = "failed";
  std::chrono::steady_clock::time_point start;
  viewer_core::ProgressReceiver events;
  std::shared_ptr<LockedDatabase> history;
  std::shared_ptr<Channel> progress;
  std::int64_t started_at = 0;  // Unix ms
  bool reached = false;
  // Where trust tokens go (memory at once, then a store); null: not kept.
  std::shared_ptr<TrustTokens> tokens;
  bool recorded = false;  // a connection gives one history row, at its first "fin"
  // Fires when the last token handed to a store is kept there (a default signal counts as fired).
  rt::StopSignal token_kept;
};

// Runs until the event queue ends. Spawn it on the runtime; nothing waits for it.
rt::Task<void> forward_session_events(EventBridgeState state);

}  // namespace vostel::app_core
