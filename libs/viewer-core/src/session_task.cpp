/*
 * Keeps a viewer session alive over a series of connection attempts. Each attempt gets a new event
 * queue, and event_relay_task forwards its events to the session's queue while noting what
 * run_session_task needs to know: a new token, whether it became ready, whether video came. After
 * each attempt the loop waits for that summary, updates the parameters, and then either ends with
 * a single Fin or waits and tries again. The handle's closing flag and stop signal cut this short.
 */
#include "vostel/viewer_core/session_task.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/malloc_policy.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/viewer_core/attempt.hpp"

namespace vostel::viewer_core {

namespace asio = boost::asio;

std::pair<ProgressSender, ProgressReceiver> event_channel_new() {
  return rt::make_queue<ProgressEvent>(EVENT_QUEUE_CAPACITY);
}

rt::Task<void> emit(ProgressSender& events, ProgressEvent event) {
  (void)co_await events.send(std::move(event));
}

// Doubles from 2 seconds up to a cap: counters 0 to 4 give 2, 4, 8, 16 and 30, and higher ones
// stay at 30. Limiting the exponent first keeps the shift in range for any counter.
std::uint32_t reconnect_delay_s(std::uint32_t counter) {
  const std::uint32_t exponent = std::min<std::uint32_t>(counter, 4) + 1;
  return std::min<std::uint32_t>(1u << exponent, 30);
}

rt::Task<void> event_relay_task(ProgressReceiver attempt_events, ProgressSender session_events,
                                rt::OneShotSender<AttemptSummary> summary_slot) {
  AttemptSummary summary;
  for (;;) {
    // Declared in the body, not in an awaiting loop condition (see rt::Task).
    std::optional<ProgressEvent> event = co_await attempt_events.recv();
    // The queue ends once the attempt's senders are gone, and that is what releases the summary.
    if (!event) break;
    // The event is inspected before it is moved on below. If several tokens come, the last one
    // wins.
    if (auto* t = std::get_if<ev::TokenNuevo>(&*event)) {
      summary.token = t->token;
    } else if (std::holds_alternative<ev::Lista>(*event)) {
      summary.ready = true;
    } else if (std::holds_alternative<ev::Formato>(*event)) {
      summary.video = true;
    }
    (void)co_await session_events.send(std::move(*event));
  }
  summary_slot.send(std::move(summary));
}

namespace {

// True when the stop signal came before the delay ran out. Whichever finishes first cancels the
// other.
rt::Task<bool> wait_or_stop(std::chrono::steady_clock::duration delay, const rt::StopSignal& stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto which = co_await (timer.async_wait(asio::use_awaitable) || stop.wait());
  co_return which.index() == 1;
}

}  // namespace

rt::Task<Status> run_session_task(SessionParams params, std::optional<std::string> stored_fingerprint,
                                  std::shared_ptr<Central> central, std::shared_ptr<SessionHandle> handle,
                                  ProgressSender session_events, crypto::Identity identity, SessionTaskOptions options) {
  // A function given in the options takes the place of drive_session; the loop treats both alike.
  AttemptFn attempt = options.attempt;
  if (!attempt)
    attempt = [attempt_options = options.attempt_options](SessionParams p, std::optional<std::string> fp,
                                                          std::shared_ptr<Central> c, std::shared_ptr<SessionHandle> h,
                                                          ProgressSender e, std::shared_ptr<ResolvedDeviceSlot> r,
                                                          crypto::Identity i) {
      return drive_session(std::move(p), std::move(fp), std::move(c), std::move(h), std::move(e), std::move(r),
                           std::move(i), attempt_options);
    };
  auto delay_of = [&](std::uint32_t counter) -> std::chrono::steady_clock::duration {
    if (options.delay) return options.delay(counter);
    return std::chrono::seconds(reconnect_delay_s(counter));
  };

  AttemptEnd ended;
  std::uint32_t counter = 0;
  bool ever_ready = false;
  // One slot for all the attempts, so a device found by an early one is still known to the later
  // ones.
  auto resolved = std::make_shared<ResolvedDeviceSlot>();
  const auto executor = co_await asio::this_coro::executor;

  for (;;) {
    // New for each attempt: the end of this queue is what marks the end of the attempt's events.
    auto [attempt_tx, attempt_rx] = event_channel_new();
    auto [summary_tx, summary_rx] = rt::make_oneshot<AttemptSummary>();
    rt::spawn(executor, event_relay_task(std::move(attempt_rx), session_events, std::move(summary_tx)));

    {
      // Trusted for good in an earlier attempt of this session: the reconnection knows the device.
      auto lock = co_await handle->verification_lock.lock();
      if (handle->remembered_fingerprint) stored_fingerprint = handle->remembered_fingerprint;
    }
    // The sender is moved in and no copy is kept here, since a copy would keep the relay from
    // finishing and the wait for its summary would never end.
    ended = co_await attempt(params, stored_fingerprint, central, handle, std::move(attempt_tx), resolved, identity);

    // The relay's summary arrives only after it has passed on every event of the attempt.
    std::optional<AttemptSummary> delivered = co_await summary_rx.recv();
    AttemptSummary summary;
    if (delivered) summary = std::move(*delivered);

    // The next attempt presents the newest token; without a new one the old stays.
    if (summary.token) params.trust_token = summary.token;
    {
      auto lock = co_await resolved->lock.lock();
      // Applies when the session began without a device id: once it is known, later attempts go
      // straight to that device and no longer use the one-time code.
      if (!resolved->device_id.empty() && params.device_id.empty()) {
        params.device_id = resolved->device_id;
        params.mode = "unattended";
        params.one_time_code.reset();
      }
    }
    ever_ready = ever_ready || summary.ready;

    // One "fin" per connection, with the motivo of the attempt that ended it.
    if (handle->closing.load()) {
      co_await send_event<ev::Fin>(session_events, ever_ready, ended.motivo);
      break;
    }
    // A session that never became ready is not retried: its first failure is the final answer.
    if (!ever_ready) {
      co_await send_event<ev::Fin>(session_events, false, ended.motivo);
      break;
    }
    // The counter still holds the number of the reconnection that just ended, so this takes effect
    // from the second one without video. The setting stays in params for the attempts that follow.
    if (counter >= 2 && !summary.video) {
      params.solo_terminal = true;
      co_await send_event<ev::VideoNoVuelve>(session_events, counter);
    }
    ++counter;
    // Counted before the check, so reconnection number MAX_RECONNECT_ATTEMPTS still runs and the
    // next one ends the session, with ok false even if it was ready before.
    if (counter > MAX_RECONNECT_ATTEMPTS) {
      co_await send_event<ev::Fin>(
          session_events, false,
          "no se pudo reconectar después de " + std::to_string(MAX_RECONNECT_ATTEMPTS) + " intentos");
      break;
    }
    const auto delay = delay_of(counter);
    // The cause of the loss, for the user to read while the session waits.
    if (ended.motivo)
      co_await send_event<ev::Aviso>(session_events, std::string(RECONNECT_NOTICE_CODE), *ended.motivo);
    co_await send_event<ev::Reconectando>(session_events, counter, MAX_RECONNECT_ATTEMPTS, reconnect_delay_s(counter));
    (void)co_await wait_or_stop(delay, handle->stop);
    // The wait may have been cut short by a stop, and its result is not used; without this check
    // another attempt would start on a closing session.
    if (handle->closing.load()) {
      co_await send_event<ev::Fin>(session_events, ever_ready, ended.motivo);
      break;
    }
  }

  // The status returned is that of the last attempt, as earlier ones were overwritten in the loop.
  Status outcome = std::move(ended.outcome);
  if (!outcome) log::warn("vostel_viewer", "la conexión terminó con error", {{"error", outcome.error().to_string()}});
  // A session frees tens of megabytes (pictures, channel buffers) across the runtime's threads;
  // glibc keeps freed memory in per-thread arenas for good. Hand it back to the system now.
  co_await rt::run_blocking([] { rt::release_free_memory(); });
  co_return outcome;
}

}  // namespace vostel::viewer_core
