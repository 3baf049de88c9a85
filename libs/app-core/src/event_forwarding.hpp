#pragma once
// Starts the task that carries one connection's events to the page's progress channel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/channel.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::app_core {

void start_event_forwarding(const std::shared_ptr<AppState>& state, std::string device_id,
                            std::chrono::steady_clock::time_point started, std::int64_t started_unix_ms,
                            viewer_core::ProgressReceiver events, std::shared_ptr<Channel> progreso);

}  // namespace vostel::app_core
