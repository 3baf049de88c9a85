// The spine of an attempt: set-up, the main loop over six sources, endings and release.

#include <boost/asio/this_coro.hpp>

#include "attempt_state.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/select.hpp"

namespace vostel::viewer_core {

namespace asio = boost::asio;
using detail::Attempt;
using detail::Flow;
using detail::Step;

rt::Task<Status> drive_session(SessionParams params, std::optional<std::string> stored_fingerprint,
                               std::shared_ptr<Central> central, std::shared_ptr<SessionHandle> handle,
                               ProgressSender events, std::shared_ptr<ResolvedDeviceSlot> resolved,
                               crypto::Identity identity) {
  auto attempt = std::make_unique<Attempt>(std::move(params), std::move(stored_fingerprint), std::move(central),
                                           std::move(handle), std::move(events), std::move(resolved),
                                           std::move(identity));
  Status result = co_await attempt->run();
  // Releasing the attempt drops its senders, registries and key material before the caller goes on.
  attempt.reset();
  co_return result;
}

namespace detail {

namespace {

// Exactly nine ASCII digits, the form the server registers devices under.
bool is_device_id(const std::string& text) { return text.size() == 9 && crypto::parse_device_id(text).has_value(); }

}  // namespace

Attempt::Attempt(SessionParams params, std::optional<std::string> stored_fingerprint, std::shared_ptr<Central> central,
                 std::shared_ptr<SessionHandle> handle, ProgressSender events,
                 std::shared_ptr<ResolvedDeviceSlot> resolved, crypto::Identity identity)
    : params_(std::move(params)),
      stored_fingerprint_(std::move(stored_fingerprint)),
      central_(std::move(central)),
      handle_(std::move(handle)),
      events_(std::move(events)),
      resolved_(std::move(resolved)),
      identity_(std::move(identity)) {}

Attempt::~Attempt() {
  for (auto& [id, cancelled] : hashing_) cancelled->store(true);
  wipe_secrets();
}

void Attempt::wipe_secrets() {
  for (auto* s : {&control_sealer_, &input_sealer_, &bulk_sealer_})
    if (*s) {
      crypto::frame_keys_zeroize(**s);
      s->reset();
    }
  for (auto* o : {&control_opener_, &bulk_opener_})
    if (*o) {
      crypto::frame_keys_zeroize(**o);
      o->reset();
    }
  session_keys_.reset();  // its destructor wipes the root key
  if (awaiting_ack_) {
    crypto::session_secrets_zeroize(*awaiting_ack_);
    awaiting_ack_.reset();
  }
  awaiting_response_.reset();  // wipes its identity copy and ephemeral secret
  identity_.reset();
}

rt::Task<void> Attempt::emit(ProgressEvent event) {
  if (events_) (void)co_await events_->send(std::move(event));
}

rt::Task<void> Attempt::paso(const char* id, const char* estado) {
  co_await report<ev::Paso>(id, estado, std::nullopt);
}

rt::Task<void> Attempt::fin(std::string motivo) { co_await report<ev::Fin>(false, std::move(motivo)); }

rt::Task<void> Attempt::remove_route() {
  if (link_ && route_) co_await central_remove_route(*link_, *route_);
}

rt::Task<void> Attempt::close_peer() {
  if (!peer_) co_return;
  // A failure to close changes nothing for the ending that asked for it.
  (void)co_await peer_->connection->close();
}

rt::Task<Step> Attempt::stop_ending() {
  co_await close_peer();
  co_await remove_route();
  { std::string motivo_ = "cancelado"; co_await fin(std::move(motivo_)); }
  co_return Flow::Ended;
}

rt::Task<Status> Attempt::run() {
  // 1-3: stop, target, command queue.
  stop_ = handle_->stop;
  target_ = params_.device_id;
  {
    auto [tx, rx] = rt::make_queue<SessionCommand>(COMMAND_QUEUE_CAPACITY);
    commands_.emplace(std::move(rx));
    auto lock = co_await handle_->command_lock.lock();
    handle_->command_slot = std::move(tx);
  }
  // A stop that came before this attempt installed itself is never missed.
  if (stop_.fired()) {
    { std::string motivo_ = "cancelado"; co_await fin(std::move(motivo_)); }
    co_return Status{};
  }

  // The target is refused before anything goes out: the server would never answer for it.
  if (params_.one_time_code ? !target_.empty() && !is_device_id(target_) : !is_device_id(target_)) {
    { std::string motivo_ = "el id de equipo «" + target_ + "» no es válido: deben ser nueve dígitos"; co_await fin(std::move(motivo_)); }
    co_return Status{};
  }

  co_await paso("signaling", "active");
  auto link = co_await central_connect(central_, stop_);
  if (stop_.fired()) {
    { std::string motivo_ = "cancelado"; co_await fin(std::move(motivo_)); }
    co_return Status{};
  }
  if (!link) co_return fail(link.error());
  link_ = *link;
  route_.emplace(co_await central_add_route(*link_, target_));
  own_device_id_ = link_->device_id;
  ice_servers_ = link_->ice_servers;
  co_await paso("signaling", "done");
  co_await paso("p2p", "active");
  if (auto sent = co_await send_connect_request(); !sent) co_return fail(sent.error());
  device_deadline_ = std::chrono::steady_clock::now() + DEVICE_ANSWER_WAIT;

  {
    auto [tx, rx] = rt::make_queue<rtc::SessionEvent>(SESSION_EVENT_CAPACITY);
    session_events_tx_.emplace(std::move(tx));
    session_events_.emplace(std::move(rx));
  }
  transfers_ = std::make_unique<ses::TransferRegistry>(downloads_folder());
  {
    auto [tx, rx] = rt::make_queue<HashedFile>(HASHED_FILE_CAPACITY);
    hashed_tx_.emplace(std::move(tx));
    hashed_.emplace(std::move(rx));
  }
  {
    auto [tx, rx] = rt::make_queue<ses::TunnelEvent>(TUNNEL_QUEUE_CAPACITY);
    tunnel_events_.emplace(std::move(rx));
    tunnels_ = std::make_unique<ses::TunnelRegistry>(std::move(tx));
  }
  {
    auto [tx, rx] = rt::make_queue<std::monostate>(1);
    bulk_drained_tx_ = std::move(tx);
    bulk_drained_.emplace(std::move(rx));
  }
  rt::Interval timer(co_await asio::this_coro::executor, ROUTE_REPORT_PERIOD);
  // Tunnel bytes are taken only while the bulk channel is not backed up, so a fast local writer
  // waits on its socket instead of filling the stack's buffer.
  auto bulk_has_room = [this] { return !peer_ || !rtc::channel_congested(*peer_->channels, rtc::ChannelId::Bulk); };

  for (;;) {
    if (!deferred_signals_.empty()) {
      std::optional<SignalEvent> item = std::move(deferred_signals_.front());
      deferred_signals_.pop_front();
      Step step = co_await handle_signal_event(std::move(item));
      if (!step) co_return fail(step.error());
      if (*step == Flow::Ended) co_return Status{};
      continue;
    }
    auto ready = co_await rt::select(rt::from_gated(*tunnel_events_, *bulk_drained_, bulk_has_room), rt::from(timer), rt::from(stop_), rt::from(route_->receiver),
                                     rt::from(*commands_), rt::from(*session_events_), rt::from(*hashed_));
    Step step = Flow::Continue;
    switch (ready.index()) {
      case 0: step = co_await on_tunnel_event(std::move(std::get<0>(ready))); break;
      case 1:
        if (device_deadline_ && std::chrono::steady_clock::now() >= *device_deadline_) step = co_await device_silent_ending();
        else co_await on_tick();
        break;
      case 2: step = co_await stop_ending(); break;
      case 3: step = co_await handle_signal_event(std::move(std::get<3>(ready))); break;
      case 4: step = co_await handle_command(std::move(std::get<4>(ready))); break;
      case 5: step = co_await handle_session_event(std::move(std::get<5>(ready))); break;
      case 6: step = co_await on_hashed_file(std::move(std::get<6>(ready))); break;
    }
    if (!step) co_return fail(step.error());
    if (*step == Flow::Ended) co_return Status{};
  }
}

rt::Task<Step> Attempt::device_silent_ending() {
  co_await close_peer();
  co_await remove_route();
  std::string motivo_ = peer_ ? "el equipo aceptó la conexión pero no mandó su oferta en 30 s"
                              : "el equipo no respondió a la solicitud de conexión en 30 s";
  co_await fin(std::move(motivo_));
  co_return Flow::Ended;
}

rt::Task<void> Attempt::on_tick() {
  if (!peer_) co_return;
  auto report = co_await peer_->connection->stats();
  auto route = route_from_stats(report);
  if (!route) co_return;
  std::string key = route_key(*route);
  if (!last_route_key_ || *last_route_key_ != key)
    log::info("vostel_viewer_core", "ruta de la sesión",
              {{"via", route->via}, {"local", route->local}, {"remoto", route->remoto}});
  last_route_key_ = std::move(key);
  co_await emit(std::move(*route));
}

}  // namespace detail
}  // namespace vostel::viewer_core
