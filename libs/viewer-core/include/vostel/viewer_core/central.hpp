#pragma once
// The one signaling connection of the viewer, shared by every session and request: one Central
// per server address, its live registered link, and the routes of the waiters on that link.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/mutex.hpp"
#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/runtime/stop.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/signaling/client.hpp"
#include "vostel/viewer_core/central_state.hpp"
#include "vostel/viewer_core/router.hpp"

namespace vostel::viewer_core {

inline constexpr std::string_view viewer_name = "Zivur";
inline constexpr std::string_view app_version = "0.1.0";

struct CentralLink {
  CentralLink(rt::Sender<signaling::Envelope> out, rt::TaskHandle t, std::string id,
              std::vector<signaling::IceServer> ice, std::shared_ptr<RouteTable> r)
      : outgoing(std::move(out)), task(std::move(t)), device_id(std::move(id)), ice_servers(std::move(ice)),
        routes(std::move(r)) {}
  CentralLink(const CentralLink&) = delete;
  CentralLink& operator=(const CentralLink&) = delete;
  // The last holder gone: the client task is aborted, which closes the WebSocket.
  ~CentralLink() { task.cancel(); }

  bool alive() const { return !task.finished(); }

  rt::Sender<signaling::Envelope> outgoing;
  rt::TaskHandle task;
  const std::string device_id;  // this viewer's id as the server assigned it
  const std::vector<signaling::IceServer> ice_servers;
  const std::shared_ptr<RouteTable> routes;
};

struct Central {
  Central(std::string u, const crypto::Identity& id)
      : url(std::move(u)), identity(std::make_shared<const crypto::Identity>(id)) {}

  const std::string url;
  const std::string name{viewer_name};
  // A copy of the application's identity; its seed is wiped with it.
  const std::shared_ptr<const crypto::Identity> identity;
  // Held through a whole connect and registration, so that concurrent connects share one.
  rt::AsyncMutex link_mutex;
  std::shared_ptr<CentralLink> link;  // the last link that connected, live or dead
  // The same link for readers that cannot take the async lock (the shell's thread).
  std::mutex published_mutex;
  std::weak_ptr<CentralLink> published;
  // How long one connect and registration may take, so a silent server cannot hold the lock.
  std::chrono::milliseconds connect_time_limit{15000};
};

// The Central for `url` (compared byte for byte), replacing the held one when it differs.
std::shared_ptr<Central> central_for_url(CentralState& state, std::string_view url);

// The live link, connecting and registering when there is none. With `stop`, a caller can
// abandon the wait (for the lock or for the server) at any point.
rt::Task<Result<std::shared_ptr<CentralLink>>> central_connect(std::shared_ptr<Central> central,
                                                               std::optional<rt::StopSignal> stop = std::nullopt);

// The id this viewer holds on the server while its registration there lives; none before the first
// and after the connection is gone. Never waits.
std::optional<std::string> central_registered_id(Central& central);

// A new waiter under `key` (normally the device id it addresses).
rt::Task<Route> central_add_route(const CentralLink& link, std::string key);
rt::Task<void> central_move_route(const CentralLink& link, Route& route, std::string new_key);
rt::Task<void> central_remove_route(const CentralLink& link, Route& route);
rt::Task<Status> central_send(const CentralLink& link, signaling::Envelope envelope);
// The next event of the route, or none once it has ended.
rt::Task<std::optional<SignalEvent>> signal_event_recv(Route& route);
// Whether some waiter already holds `key`.
rt::Task<bool> central_route_taken(const CentralLink& link, std::string key);

// Names the session driver uses for the same operations.
using RouteReceiver = Route;
inline rt::Task<void> central_rekey_route(const CentralLink& link, Route& route, std::string new_key) {
  return central_move_route(link, route, std::move(new_key));
}

}  // namespace vostel::viewer_core
