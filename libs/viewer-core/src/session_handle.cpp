/*
 * Passes commands and frame subscriptions to a session through its shared handle, each under its
 * own lock.
 */
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::viewer_core {

rt::Task<void> send_session_command(std::shared_ptr<SessionHandle> handle, SessionCommand command) {
  std::optional<rt::Sender<SessionCommand>> sender;
  {
    // Held just long enough to copy the sender, so that a send waiting for room does not block
    // others that need the slot.
    auto lock = co_await handle->command_lock.lock();
    sender = handle->command_slot;
  }
  // No attempt listening, or its queue gone: the command is dropped.
  if (sender) (void)co_await sender->send(std::move(command));
}

rt::Task<void> subscribe_frames(std::shared_ptr<SessionHandle> handle, FrameSubscription subscription) {
  auto lock = co_await handle->frames_lock.lock();
  auto& subs = handle->frame_subscriptions;
  // One subscription per key: a new one replaces the old.
  std::erase_if(subs, [&](const FrameSubscription& s) { return s.key == subscription.key; });
  subs.push_back(std::move(subscription));
}

}  // namespace vostel::viewer_core
