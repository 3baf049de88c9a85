#pragma once
// One session: a series of connection attempts with reconnection after a loss.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/crypto/identity.hpp"
#include "vostel/crypto/secret_string.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/mutex.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/attempt_options.hpp"
#include "vostel/viewer_core/progress.hpp"
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::viewer_core {

struct Central;

inline constexpr std::uint32_t MAX_RECONNECT_ATTEMPTS = 5;
inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 64;
// The notice that tells, before each "reconectando", why the attempt before it ended.
inline constexpr std::string_view RECONNECT_NOTICE_CODE = "CONEXION_PERDIDA";

struct SessionParams {
  std::string device_id;
  crypto::SecretString password;
  std::string mode = "attended";
  std::string viewer_name = "Zivur";
  std::optional<crypto::SecretString> trust_token;
  std::optional<crypto::SecretString> one_time_code;
  bool solo_terminal = false;
};

// The device id a one-time code resolved to, shared by every attempt of a session.
struct ResolvedDeviceSlot {
  rt::AsyncMutex lock;
  std::string device_id;
};

using ProgressSender = rt::Sender<ProgressEvent>;
using ProgressReceiver = rt::Receiver<ProgressEvent>;

std::pair<ProgressSender, ProgressReceiver> event_channel_new();

// Awaited send whose failure (queue closed) is ignored.
rt::Task<void> emit(ProgressSender& events, ProgressEvent event);

// One event from its fields, as one statement:
//   co_await send_event<ev::Paso>(events, id, estado, std::nullopt);
// The event is built inside this coroutine's own frame, from arguments taken by value, so no
// braced event is made inside the caller's co_await (see rt::Task).
template <class E, class... A>
rt::Task<void> send_event(ProgressSender& events, A... args) {
  ProgressEvent event = make_event<E>(std::move(args)...);
  co_await emit(events, std::move(event));
}

// What the session learns from an attempt's events as they pass.
struct AttemptSummary {
  std::optional<crypto::SecretString> token;
  bool ready = false;
  bool video = false;
};

// How an attempt ended, handed back to its session: the outcome, and why in the user's words
// (the session's "fin", or its notice before reconnecting). An attempt sends no "fin" itself.
struct AttemptEnd {
  Status outcome;
  std::optional<std::string> motivo;
};

// One attempt; the real one is drive_session.
using AttemptFn = std::function<rt::Task<AttemptEnd>(SessionParams, std::optional<std::string> stored_fingerprint,
                                                 std::shared_ptr<Central>, std::shared_ptr<SessionHandle>,
                                                 ProgressSender, std::shared_ptr<ResolvedDeviceSlot>, crypto::Identity)>;

struct SessionTaskOptions {
  AttemptFn attempt;  // empty: drive_session with attempt_options
  AttemptOptions attempt_options;
  // Wait before reconnection number `counter`; empty: the real schedule in seconds.
  std::function<std::chrono::steady_clock::duration(std::uint32_t counter)> delay;
};

// 4, 8, 16, 30, 30 seconds for counters 1 to 5.
std::uint32_t reconnect_delay_s(std::uint32_t counter);

rt::Task<void> event_relay_task(ProgressReceiver attempt_events, ProgressSender session_events,
                                rt::OneShotSender<AttemptSummary> summary);

rt::Task<Status> run_session_task(SessionParams params, std::optional<std::string> stored_fingerprint,
                                  std::shared_ptr<Central> central, std::shared_ptr<SessionHandle> handle,
                                  ProgressSender session_events, crypto::Identity identity,
                                  SessionTaskOptions options = {});

}  // namespace vostel::viewer_core
