#pragma once
// The shared record of one running session: what commands and the session driver meet on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vostel/runtime/mutex.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/stop.hpp"
#include "vostel/viewer_core/screen_frame.hpp"
#include "vostel/viewer_core/session_command.hpp"

namespace vostel::viewer_core {

// Takes one ScreenFrame message, shared with the other subscriptions of the picture; must only
// queue it and never block.
using FrameSink = std::function<void(const SharedScreenFrame&)>;

struct FrameSubscription {
  std::string key;                     // "principal" or a remote-screen window label
  std::optional<std::string> monitor;  // absent: every monitor
  FrameSink sink;
};

enum class VerificationDecision : std::uint8_t { AcceptOnce = 0, AcceptRemember = 1, Reject = 2 };

struct SessionHandle {
  rt::AsyncMutex frames_lock;
  std::vector<FrameSubscription> frame_subscriptions;  // guarded by frames_lock
  ScreenFramePool frame_pool;  // the messages of this session's pictures, across attempts

  rt::AsyncMutex command_lock;
  std::optional<rt::Sender<SessionCommand>> command_slot;

  rt::AsyncMutex verification_lock;
  std::optional<rt::OneShotSender<VerificationDecision>> pending_verification;
  std::string pending_fingerprint;  // what the device presented for the pending verification
  // A fingerprint the user trusted for good during this session: later attempts know the device.
  std::optional<std::string> remembered_fingerprint;

  // One latched stop for the whole session: a stop fired between attempts or during the reconnection
  // wait is never lost.
  rt::StopSource stop_source;
  rt::StopSignal stop;

  std::atomic<bool> closing{false};

  // Fires once the session task has ended (its starter holds the source for the task's life).
  rt::StopSignal finished;

  SessionHandle() {
    auto [source, signal] = rt::make_stop();
    stop_source = std::move(source);
    stop = std::move(signal);
  }

  // What `desconectar` does: mark the session as closing, then stop it.
  void request_stop() {
    closing.store(true);
    stop_source.fire();
  }
};

// Puts a command on the session's queue; dropped when no attempt listens.
rt::Task<void> send_session_command(std::shared_ptr<SessionHandle> handle, SessionCommand command);

// Replaces every subscription with the same key, appending the new one at the end.
rt::Task<void> subscribe_frames(std::shared_ptr<SessionHandle> handle, FrameSubscription subscription);

}  // namespace vostel::viewer_core
