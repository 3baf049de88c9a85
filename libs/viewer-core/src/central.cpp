/*
 * Keeps one signaling connection for reuse: central_for_url yields the Central of a URL,
 * central_connect returns its live link or makes a new one, and the route functions then work on
 * that link's RouteTable. connect_locked connects under link_mutex, waits for the registration and
 * starts the task that passes later events to the routes. The link is also published weakly under
 * a second mutex, for a reader that does not await the first.
 */
#include "vostel/viewer_core/central.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vostel::viewer_core {
namespace {

using signaling::SignalEvent;

// The lock is held to the end, so callers arriving together wait and then share the first one's
// link, if it connected, instead of each opening a connection. The shared_ptr parameter keeps the
// Central alive while this is suspended.
rt::Task<Result<std::shared_ptr<CentralLink>>> connect_locked(std::shared_ptr<Central> central) {
  rt::AsyncLock lock = co_await central->link_mutex.lock();
  if (central->link && central->link->alive()) co_return central->link;

  auto [in_tx, in_rx] = rt::make_queue<SignalEvent>(signaling::incoming_capacity);
  signaling::ConnectOptions options{central->url,
                                    central->name,
                                    std::string(app_version),
                                    "viewer",
                                    signaling::viewer_capabilities(false),
                                    std::nullopt,
                                    central->identity,
                                    central->connect_time_limit};
  auto client = co_await signaling::signaling_connect_register(std::move(options), std::move(in_tx));
  if (!client) {
    co_return fail(std::move(client).error().context("no se pudo conectar al servidor de señalización"));
  }

  std::optional<SignalEvent::Registered> registered;
  // Events that come before Registered are dropped; later ones stay in the queue for the routing
  // task. An empty recv means the queue has ended, which the check below turns into an error.
  while (!registered) {
    std::optional<SignalEvent> event = co_await in_rx.recv();
    if (!event) break;
    if (auto* r = std::get_if<SignalEvent::Registered>(&event->event)) registered = std::move(*r);
  }
  if (!registered || registered->device_id.empty()) {
    client->task.cancel();  // its connection closes now, not whenever the server lets go
    co_return fail("el servidor cerró la conexión antes de registrarnos");
  }

  auto routes = std::make_shared<RouteTable>();
  (void)rt::spawn(co_await boost::asio::this_coro::executor, route_signaling_envelopes(std::move(in_rx), routes));
  auto link = std::make_shared<CentralLink>(std::move(client->outgoing), std::move(client->task),
                                            std::move(registered->device_id), std::move(registered->ice_servers),
                                            std::move(routes));
  central->link = link;
  {
    // central_registered_id reads published without link_mutex, which can stay held through a
    // whole connect.
    std::lock_guard published(central->published_mutex);
    central->published = link;
  }
  co_return link;
}

}  // namespace

std::optional<std::string> central_registered_id(Central& central) {
  std::shared_ptr<CentralLink> link;
  {
    std::lock_guard lock(central.published_mutex);
    // Promoted under the mutex and used outside it: the local shared_ptr keeps the link alive for
    // the check and for the copy of its id.
    link = central.published.lock();
  }
  if (!link || !link->alive()) return std::nullopt;
  return link->device_id;
}

std::shared_ptr<Central> central_for_url(CentralState& state, std::string_view url) {
  std::shared_ptr<Central> replaced;  // released after unlocking
  std::lock_guard lock(state.central.mutex);
  if (state.central.value && state.central.value->url == url) return state.central.value;
  // Only one Central is stored, so another URL replaces it; callers that still hold the old one
  // keep it alive.
  replaced = std::exchange(state.central.value, std::make_shared<Central>(std::string(url), state.identity));
  return state.central.value;
}

rt::Task<Result<std::shared_ptr<CentralLink>>> central_connect(std::shared_ptr<Central> central,
                                                               std::optional<rt::StopSignal> stop) {
  if (!stop) co_return co_await connect_locked(std::move(central));
  // Checked first, so a stop already given starts no connection.
  if (stop->fired()) co_return fail("se abandonó la conexión al servidor de señalización");
  using namespace boost::asio::experimental::awaitable_operators;
  // The loser is cancelled: an abandoned connect releases its socket and the link lock.
  auto outcome = co_await (connect_locked(std::move(central)) || stop->wait());
  // Index 1 is the stop's side of the ||; index 0 carries the connect's own result, which may
  // itself be an error.
  if (outcome.index() == 1) co_return fail("se abandonó la conexión al servidor de señalización");
  co_return std::move(std::get<0>(outcome));
}

// The coroutine keeps only a reference to link, so the caller must keep the link alive until the
// task is done. The same goes for the functions below.
rt::Task<Route> central_add_route(const CentralLink& link, std::string key) { co_return link.routes->add(std::move(key)); }

rt::Task<void> central_move_route(const CentralLink& link, Route& route, std::string new_key) {
  link.routes->move(route, std::move(new_key));
  co_return;
}

rt::Task<void> central_remove_route(const CentralLink& link, Route& route) {
  link.routes->remove(route);
  co_return;
}

rt::Task<Status> central_send(const CentralLink& link, signaling::Envelope envelope) {
  rt::Sender<signaling::Envelope> outgoing = link.outgoing;
  if (!co_await outgoing.send(std::move(envelope))) co_return fail(signaling::signaling_closed_error());
  co_return Status{};
}

rt::Task<std::optional<SignalEvent>> signal_event_recv(Route& route) { co_return co_await route.events().recv(); }

rt::Task<bool> central_route_taken(const CentralLink& link, std::string key) { co_return link.routes->has(key); }

}  // namespace vostel::viewer_core
