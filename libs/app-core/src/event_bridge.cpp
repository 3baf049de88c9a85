#include "vostel/app_core/event_bridge.hpp"

#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::app_core {

namespace ev = viewer_core::ev;

namespace {

// The texts the page's clipboard history keeps.
constexpr std::size_t kClipboardHistory = 100;

void record_history(EventBridgeState& s) {
  std::lock_guard lock(s.history->mutex);
  auto devices = list_devices(s.history->connection);
  std::string name = s.device_id;
  if (devices) {
    for (const auto& d : *devices) {
      if (d.id == s.device_id) {
        name = d.name;
        break;
      }
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - s.start;
  const std::int64_t secs = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  auto recorded = record_session(s.history->connection, s.device_id, name, s.started_at, secs, s.reached ? s.route : "failed");
  // The session is lost from the history: at least the log keeps a trace of it.
  if (!recorded)
    log::error("vostel_viewer", "no se pudo guardar la sesión en el historial",
               {{"equipo", s.device_id}, {"error", recorded.error().to_string()}});
}

void send_on(EventBridgeState& s, const viewer_core::ProgressEvent& event) {
  std::string text;
  try {
    text = viewer_core::progress_event_json(event);
  } catch (const std::exception& e) {
    log::error("vostel_viewer", "no se pudo avisarle a la interfaz", {{"error", e.what()}});
    return;
  }
  // Of these the page shows only the newest (its clipboard history keeps 100 texts; the device's
  // statistics and the listing are replaced by the next): a page slower than the device may skip
  // the older ones, and a device's flood of them costs the page and the shell no more than that.
  const auto send = [&](std::string message) {
    if (std::holds_alternative<ev::Portapapeles>(event))
      return s.progress->send_json_newest(std::move(message), "portapapeles", kClipboardHistory);
    if (std::holds_alternative<ev::Metricas>(event)) return s.progress->send_json_newest(std::move(message), "metricas", 1);
    if (std::holds_alternative<ev::Listado>(event)) return s.progress->send_json_newest(std::move(message), "listado", 1);
    return s.progress->send_json(std::move(message));
  };
  if (!s.progress || !send(std::move(text)))
    log::error("vostel_viewer", "no se pudo avisarle a la interfaz", {{"error", "el canal de progreso se cerró"}});
}

// Keeps one token in a store after the one before it, so the later token is the one kept.
rt::Task<void> keep_token(std::shared_ptr<TrustTokens> tokens, std::shared_ptr<LockedDatabase> db, std::string device_id,
                          std::string token, rt::StopSignal previous, rt::StopSource kept) {
  co_await previous.wait();
  auto work = [&] { tokens->store(*db, device_id, token); };
  co_await rt::run_blocking_on(credential_executor(), std::move(work));
  kept.fire();
}

}  // namespace

rt::Task<void> forward_session_events(EventBridgeState s) {
  for (;;) {
    std::optional<viewer_core::ProgressEvent> next = co_await s.events.recv();
    if (!next) break;
    viewer_core::ProgressEvent& event = *next;
    if (auto* ruta = std::get_if<ev::Ruta>(&event)) {
      s.route = ruta->via;
    } else if (std::holds_alternative<ev::Lista>(event)) {
      s.reached = true;
    } else if (auto* token = std::get_if<ev::TokenNuevo>(&event)) {
      if (s.tokens && s.history) {
        // In memory now, so the next connection offers it; the credential store may be slow, so
        // it is kept there beside the events that follow, never in front of them.
        s.tokens->remember(s.device_id, token->token);
        auto [kept, signal] = rt::make_stop();
        rt::StopSignal previous = std::exchange(s.token_kept, signal);
        rt::Executor executor = co_await boost::asio::this_coro::executor;
        rt::spawn(executor, keep_token(s.tokens, s.history, s.device_id, token->token, std::move(previous), std::move(kept)));
      }
      continue;
    } else if (std::holds_alternative<ev::Fin>(event)) {
      if (!s.recorded) {
        s.recorded = true;
        // The row and "fin" never wait for a token on its way to the credential store: the token
        // is in memory already, and the store may take its whole time limit to answer.
        auto work = [&] { record_history(s); };
        co_await rt::run_blocking(std::move(work));
      }
    }
    send_on(s, event);
  }
  // A token still on its way to a store is kept before the bridge lets go of the connection.
  co_await s.token_kept.wait();
}

}  // namespace vostel::app_core
