// Opening, verifying and ending connections: `conectar`, `verificar`, `desconectar`.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "event_forwarding.hpp"
#include "store_commands.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;
namespace asio = boost::asio;

namespace {

// How long a second `conectar` waits for the device's earlier session to end before going on.
constexpr auto replaced_session_wait = std::chrono::seconds(10);

rt::Task<void> run_session(vc::SessionParams params, std::optional<std::string> fingerprint,
                           std::shared_ptr<vc::Central> central, std::shared_ptr<vc::SessionHandle> handle,
                           vc::ProgressSender events, crypto::Identity identity, vc::SessionTaskOptions options,
                           rt::StopSource finished) {
  // `finished` goes with this frame, whether the task ends or is destroyed: either way it fires.
  (void)co_await vc::run_session_task(std::move(params), std::move(fingerprint), std::move(central), std::move(handle),
                                      std::move(events), std::move(identity), std::move(options));
  finished.fire();
}

rt::Task<void> wait_finished(const std::shared_ptr<vc::SessionHandle>& handle) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, replaced_session_wait);
  (void)co_await (handle->finished.wait() || timer.async_wait(asio::use_awaitable));
}

std::int64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

rt::Task<Answer> conectar(std::shared_ptr<AppState> state, ConnectArgs args, ConnectOptions options) {
  crypto::Identity identity = state->identity();
  const std::string device_id = args.device_id;
  const std::string url = signal_url(*state);
  std::optional<std::string> fingerprint = stored_fingerprint(*state, device_id);

  auto handle = std::make_shared<vc::SessionHandle>();
  auto [finished_source, finished_signal] = rt::make_stop();
  handle->finished = std::move(finished_signal);
  // Named first: a braced temporary inside a co_await (see rt::Task).
  vc::FrameSubscription principal{"principal", std::nullopt, frame_sink(std::move(args.cuadros))};
  co_await vc::subscribe_frames(handle, std::move(principal));

  // The new handle takes the device's place at once, so a `desconectar` from now on stops this
  // connection; an earlier session of the device is stopped and waited for before this one
  // starts, so none runs on unreachable.
  std::shared_ptr<vc::SessionHandle> previous;
  {
    std::lock_guard lock(state->sessions.mutex);
    auto [it, inserted] = state->sessions.by_device.try_emplace(device_id, handle);
    if (!inserted) previous = std::exchange(it->second, handle);
  }
  if (previous) {
    previous->request_stop();
    co_await wait_finished(previous);
    previous.reset();
  }

  auto [events_tx, events_rx] = vc::event_channel_new();
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t started_ms = unix_ms_now();
  start_event_forwarding(state, device_id, started, started_ms, std::move(events_rx), std::move(args.progreso));

  vc::SessionParams params;
  // With a one-time code the server finds the device; the map keeps the id the page passed.
  const bool by_code = args.codigo_unico && !args.codigo_unico->empty();
  params.device_id = by_code ? std::string() : device_id;
  params.password = std::move(args.password);
  params.mode = args.modo.value_or("attended");
  params.trust_token = co_await trust_token(state, device_id);
  if (by_code) params.one_time_code = std::move(args.codigo_unico);
  params.solo_terminal = args.solo_terminal.value_or(false);

  auto central = vc::central_for_url(state->core, url);
  rt::spawn(state->executor, run_session(std::move(params), std::move(fingerprint), std::move(central), handle,
                                         std::move(events_tx), std::move(identity), std::move(options.task),
                                         std::move(finished_source)));
  co_return Answer::null();
}

rt::Task<Answer> verificar(std::shared_ptr<AppState> state, bool aceptar, bool recordar, std::string device_id,
                           std::string fingerprint) {
  auto handle = find_session(*state, device_id);
  if (!handle) co_return Answer::error("no hay ninguna conexión esperando");

  std::optional<rt::OneShotSender<vc::VerificationDecision>> sender;
  std::string presented;
  {
    auto lock = co_await handle->verification_lock.lock();
    sender.swap(handle->pending_verification);
    presented = handle->pending_fingerprint;
  }
  if (!sender) co_return Answer::error("no hay ninguna verificación esperando respuesta");

  // Puts the question back when this answer cannot be given, unless a newer one took its place.
  auto put_back = [&]() -> rt::Task<void> {
    auto lock = co_await handle->verification_lock.lock();
    if (!handle->pending_verification) handle->pending_verification = std::move(sender);
  };

  if (sender->closed()) co_return Answer::error("la conexión ya no existe");
  const vc::VerificationDecision decision = !aceptar ? vc::VerificationDecision::Reject
                                            : recordar ? vc::VerificationDecision::AcceptRemember
                                                       : vc::VerificationDecision::AcceptOnce;
  // Accepting names what was accepted: a page showing another device's fingerprint is refused.
  if (aceptar && fingerprint != presented) {
    co_await put_back();
    co_return Answer::error("la huella no coincide con la que presentó el equipo");
  }
  if (decision == vc::VerificationDecision::AcceptRemember) {
    if (auto stored = trust_fingerprint(*state, device_id, presented); !stored) {
      co_await put_back();
      co_return Answer::error(stored.error().to_string());
    }
  }
  if (!sender->send(decision)) co_return Answer::error("la conexión ya no existe");
  co_return Answer::null();
}

rt::Task<Answer> desconectar(std::shared_ptr<AppState> state, std::string equipo) {
  std::shared_ptr<vc::SessionHandle> handle;
  {
    std::lock_guard lock(state->sessions.mutex);
    auto it = state->sessions.by_device.find(equipo);
    if (it == state->sessions.by_device.end()) co_return Answer::null();
    handle = std::move(it->second);
    state->sessions.by_device.erase(it);
  }
  handle->request_stop();
  co_return Answer::null();
}

rt::Task<void> end_all_sessions(std::shared_ptr<AppState> state, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::map<std::string, std::shared_ptr<vc::SessionHandle>> handles;
  {
    std::lock_guard lock(state->sessions.mutex);
    handles.swap(state->sessions.by_device);
  }
  for (auto& [device, handle] : handles) handle->request_stop();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (auto& [device, handle] : handles) {
    if (timer.expiry() <= asio::steady_timer::clock_type::now()) break;
    (void)co_await (handle->finished.wait() || timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace vostel::app_core
