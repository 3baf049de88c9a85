/*
 * Shares one incoming stream of signaling events among several waiters, each with a bounded queue
 * of its own. A waiter gets a Route from RouteTable::add and reads its receiver; the table keeps
 * the sending end under the waiter's key. route_signaling_envelopes takes events in, asks the
 * table for the targets and delivers without waiting. One mutex guards the map, the id counter and
 * the closed flag. When the stream ends, the table is closed for good and the remaining waiters
 * are told.
 */
#include "vostel/viewer_core/router.hpp"

#include <algorithm>

#include "vostel/runtime/log.hpp"

namespace vostel::viewer_core {

RouteTable::Route RouteTable::add(std::string key) {
  auto [tx, rx] = rt::make_queue<SignalEvent>(route_capacity);
  Route route;
  // A weak reference lets a Route outlive the table. It also means the table itself must be owned
  // by a shared_ptr, or the route could not find it to sign off.
  route.table_ = weak_from_this();
  route.receiver = std::move(rx);
  std::lock_guard lock(m_);
  // Ids start at 1 and are not reused, which leaves 0 free to mark a Route that holds nothing.
  route.id_ = ++next_id_;
  route.key_ = key;
  if (closed_) {
    // The connection is gone already: say so and end the queue rather than leave the waiter
    // waiting for ever.
    (void)tx.try_send(SignalEvent{SignalEvent::Closed{std::string(signaling_cut_reason)}});
    return route;
  }
  routes_[std::move(key)].push_back({route.id_, std::move(tx)});
  return route;
}

void RouteTable::remove(const std::string& key, std::uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::optional<rt::Sender<SignalEvent>> dropped;  // released outside the lock
  std::lock_guard lock(m_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return;
  auto& waiters = it->second;
  auto w = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& x) { return x.id == id; });
  if (w == waiters.end()) return;
  dropped.emplace(std::move(w->sender));
  waiters.erase(w);
  if (waiters.empty()) routes_.erase(it);
}

void RouteTable::remove(Route& route) {
  if (route.id_ != 0) remove(route.key_, route.id_);
}

// Puts the same waiter under a new key in one locked step, so its id, its queue and the events
// already in it are kept. If the waiter was cut meanwhile, only the key stored in the Route
// changes.
void RouteTable::move(Route& route, std::string new_key) {
  std::lock_guard lock(m_);
  auto it = routes_.find(route.key_);
  if (it != routes_.end()) {
    auto& waiters = it->second;
    auto w = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& x) { return x.id == route.id_; });
    if (w != waiters.end()) {
      Waiter moved = std::move(*w);
      waiters.erase(w);
      if (waiters.empty()) routes_.erase(it);
      routes_[new_key].push_back(std::move(moved));
    }
  }
  route.key_ = std::move(new_key);
}

// Returns copies of the keys and senders, so that sending happens without the lock. A key with
// waiters selects just those; an unknown key, or none, selects every waiter.
std::vector<RouteTable::Target> RouteTable::targets(const std::optional<std::string>& key) {
  std::vector<Target> out;
  std::lock_guard lock(m_);
  if (key) {
    if (auto it = routes_.find(*key); it != routes_.end()) {
      for (const auto& w : it->second) out.push_back({it->first, w.id, w.sender});
      return out;
    }
  }
  for (const auto& [k, waiters] : routes_) {
    for (const auto& w : waiters) out.push_back({k, w.id, w.sender});
  }
  return out;
}

// Searches by id through all the keys, because the waiter may have moved since the targets were
// listed. Empty when it has already left.
std::optional<rt::Sender<SignalEvent>> RouteTable::cut(std::uint64_t id) {
  std::lock_guard lock(m_);
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    auto& waiters = it->second;
    auto w = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& x) { return x.id == id; });
    if (w == waiters.end()) continue;
    std::optional<rt::Sender<SignalEvent>> out(std::move(w->sender));
    waiters.erase(w);
    if (waiters.empty()) routes_.erase(it);
    return out;
  }
  return std::nullopt;
}

std::vector<rt::Sender<SignalEvent>> RouteTable::close() {
  std::vector<rt::Sender<SignalEvent>> out;
  std::lock_guard lock(m_);
  // Set under the same lock that empties the map: an add() either came earlier and is in the
  // returned list, or comes later and sees the flag.
  closed_ = true;
  for (auto& [k, waiters] : routes_) {
    for (auto& w : waiters) out.push_back(std::move(w.sender));
  }
  routes_.clear();
  return out;
}

std::size_t RouteTable::size() {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& [k, waiters] : routes_) n += waiters.size();
  return n;
}

bool RouteTable::has(const std::string& key) {
  std::lock_guard lock(m_);
  return routes_.contains(key);
}

RouteTable::Route& RouteTable::Route::operator=(Route&& other) noexcept {
  if (this != &other) {
    // Gives up the route held so far before taking the other's; otherwise its waiter would stay in
    // the table with nobody left to remove it.
    if (auto table = table_.lock()) table->remove(*this);
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    // Zeroing the source's id makes its destructor's remove() do nothing, so the moved route stays
    // registered.
    id_ = std::exchange(other.id_, 0);
    receiver = std::move(other.receiver);
  }
  return *this;
}

RouteTable::Route::~Route() {
  if (auto table = table_.lock()) table->remove(*this);
}

rt::Task<void> route_signaling_envelopes(rt::Receiver<SignalEvent> incoming, std::shared_ptr<RouteTable> routes) {
  for (;;) {
    std::optional<SignalEvent> event = co_await incoming.recv();
    if (!event) break;
    std::optional<std::string> key;
    if (std::holds_alternative<SignalEvent::Registered>(event->event)) continue;
    if (auto* m = std::get_if<SignalEvent::Message>(&event->event)) key = m->envelope.from;

    // Nothing here waits for a waiter: one that has fallen a whole queue behind loses its route
    // (and is told so), while the others go on.
    std::vector<RouteTable::Target> targets = routes->targets(key);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The last target takes the event itself and the earlier ones get copies, so a single target
      // costs no copy.
      SignalEvent copy = i + 1 == targets.size() ? std::move(*event) : *event;
      if (targets[i].sender.try_send(std::move(copy)) != rt::TrySend::Full) continue;
      log::warn("vostel_viewer_core", "una ruta de la señalización se quedó atrás; se la corta",
                {{"ruta", targets[i].key}});
      if (auto cut = routes->cut(targets[i].id)) {
        SignalEvent closed{SignalEvent::Closed{std::string(signaling_cut_reason)}};
        (void)cut->push_final(std::move(closed));
      }
    }
  }
  std::vector<rt::Sender<SignalEvent>> last = routes->close();
  for (auto& sender : last) {
    SignalEvent closed{SignalEvent::Closed{std::string(signaling_cut_reason)}};
    (void)sender.push_final(std::move(closed));
  }
}

}  // namespace vostel::viewer_core
