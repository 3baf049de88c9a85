#pragma once
// Who waits for which incoming signaling messages, and the task that delivers them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vostel/runtime/queue.hpp"
#include "vostel/runtime/task.hpp"
#include "vostel/signaling/client.hpp"

namespace vostel::viewer_core {

using signaling::SignalEvent;

inline constexpr std::size_t route_capacity = 64;

// Waiters by key (normally the device id they address). One key may have several waiters; each
// has its own queue and is removed on its own. A plain mutex, held for one map operation and
// never across a wait: deliveries happen on copies of the senders after unlocking.
class RouteTable : public std::enable_shared_from_this<RouteTable> {
public:
  class Route;

  Route add(std::string key);
  // Moves one waiter to another key; other waiters of either key are untouched.
  void move(Route& route, std::string new_key);
  void remove(Route& route);

  struct Target {
    std::string key;
    std::uint64_t id;
    rt::Sender<SignalEvent> sender;
  };
  // Every waiter of `key` when it has any, otherwise every waiter of the table.
  std::vector<Target> targets(const std::optional<std::string>& key);
  // Takes one waiter out of the table (whatever key it has now); its sender is returned.
  std::optional<rt::Sender<SignalEvent>> cut(std::uint64_t id);
  // Empties the table for good: later routes get the closing event at once.
  std::vector<rt::Sender<SignalEvent>> close();

  std::size_t size();
  bool has(const std::string& key);

private:
  struct Waiter {
    std::uint64_t id;
    rt::Sender<SignalEvent> sender;
  };
  void remove(const std::string& key, std::uint64_t id);

  std::mutex m_;
  std::unordered_map<std::string, std::vector<Waiter>> routes_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

// The receiving end of one waiter; dropping it removes exactly that waiter from its table.
class RouteTable::Route {
public:
  Route() = default;
  Route(Route&& other) noexcept = default;
  Route& operator=(Route&& other) noexcept;
  ~Route();

  rt::Receiver<SignalEvent>& events() { return receiver; }
  const std::string& key() const { return key_; }

  rt::Receiver<SignalEvent> receiver;

private:
  friend class RouteTable;
  std::weak_ptr<RouteTable> table_;
  std::string key_;
  std::uint64_t id_ = 0;
};

using Route = RouteTable::Route;

// The reason every waiter gets when the connection's events have all been routed.
inline constexpr std::string_view signaling_cut_reason = "se cortó la señalización";

// Routes each event of a connection's incoming queue until it ends, then closes every route.
rt::Task<void> route_signaling_envelopes(rt::Receiver<SignalEvent> incoming, std::shared_ptr<RouteTable> routes);

}  // namespace vostel::viewer_core
