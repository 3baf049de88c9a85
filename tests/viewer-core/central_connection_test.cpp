/*
 * Exercises the viewer's shared connection to a signaling server, using a scripted test server and
 * extra clients that play the devices. An address is turned into a Central, connecting it yields a
 * CentralLink, and routes added to that link receive the messages of one device each. The
 * fixture's helpers run these coroutines to completion, so the tests read as plain sequential code
 * and start threads only where two connects must overlap. They cover sharing one registration,
 * replacing a lost link, and leaving a Central usable after a refused, stalled or abandoned
 * connect.
 */
#include <gtest/gtest.h>

#include <future>

#include "vostel/runtime/runtime.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::viewer_core {
namespace {

using namespace std::chrono_literals;
using test::SignalingServer;

// Flattens an event to text that one EXPECT_EQ can compare: an offer from 200000002 becomes
// "offer<200000002", and a message without a sender is just its type. No event at all means the
// route has ended.
std::string describe(const std::optional<SignalEvent>& ev) {
  if (!ev) return "end";
  if (auto* m = std::get_if<SignalEvent::Message>(&ev->event)) {
    return m->envelope.t + (m->envelope.from ? "<" + *m->envelope.from : "");
  }
  if (auto* c = std::get_if<SignalEvent::Closed>(&ev->event)) return "closed:" + c->reason;
  return "registered";
}

class CentralTest : public ::testing::Test {
protected:
  using LinkResult = Result<std::shared_ptr<CentralLink>>;

  LinkResult connect(std::shared_ptr<Central> central) {
    return rt::block_on(runtime, central_connect(std::move(central)));
  }
  Route add_route(const CentralLink& link, std::string key) {
    return rt::block_on(runtime, central_add_route(link, std::move(key)));
  }
  std::string next(Route& r) {
    // The lambda's captures live in the closure, not in the coroutine, and the closure lasts until
    // the end of this full expression. That is long enough because block_on finishes the task
    // first; storing the task and running it later would leave the references dangling. The call
    // waits without a time limit, so ask only for events that are sure to come.
    return rt::block_on(runtime, [&]() -> rt::Task<std::string> { co_return describe(co_await signal_event_recv(r)); }());
  }
  Status send(const CentralLink& link, std::string t, std::string to) {
    return rt::block_on(runtime, [&]() -> rt::Task<Status> {
      auto e = signaling::new_signaling_message(std::move(t), nullptr);
      signaling::Envelope addressed = std::move(*e).with_to(to);
      co_return co_await central_send(link, std::move(addressed));
    }());
  }

  // A second client of the server, registered under a fixed id as a device would be.
  struct Device {
    signaling::SignalingClient client;
    rt::Receiver<SignalEvent> events;
  };
  // The caller picks the id so that tests can address the device and name its route. Each device
  // gets an identity of its own, separate from the one in state.
  Device device(const SignalingServer& server, std::string id) {
    auto [tx, rx] = rt::make_queue<SignalEvent>(signaling::incoming_capacity);
    signaling::ConnectOptions o{server.url(), "equipo", "1.0", "device", {}, id,
                                std::make_shared<crypto::Identity>(crypto::Identity::generate())};
    auto c = rt::block_on(runtime, signaling::signaling_connect_register(std::move(o), std::move(tx)));
    EXPECT_TRUE(c) << c.error().to_string();
    return {std::move(*c), std::move(rx)};
  }
  // Uses the device's own client and bypasses Central, so the message reaches the viewer only
  // through the server.
  void device_send(Device& d, std::string t, std::string to) {
    rt::block_on(runtime, [&]() -> rt::Task<void> {
      auto e = signaling::new_signaling_message(std::move(t), nullptr);
      signaling::Envelope addressed = std::move(*e).with_to(to);
      co_await d.client.outgoing.send(std::move(addressed));
    }());
  }

  rt::Runtime runtime{2};
  CentralState state{crypto::Identity::generate()};
};

TEST_F(CentralTest, OneCentralPerAddressComparedByteForByte) {
  auto a = central_for_url(state, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(central_for_url(state, "ws://127.0.0.1:8080/ws"), a);
  EXPECT_EQ(a->name, "Zivur");
  EXPECT_EQ(a->identity->public_key(), state.identity.public_key());
  // Addresses are not normalized: a trailing slash alone gives another Central.
  auto b = central_for_url(state, "ws://127.0.0.1:8080/ws/");
  EXPECT_NE(b, a);
  // Compared with b, which differs from this address only in the case of the scheme.
  EXPECT_NE(central_for_url(state, "WS://127.0.0.1:8080/ws/"), b);
  EXPECT_EQ(a->url, "ws://127.0.0.1:8080/ws");  // a replaced Central lives on for its holders
}

TEST_F(CentralTest, SessionsShareOneRegistrationAndGetTheirDevicesMessages) {
  SignalingServer server;
  auto central = central_for_url(state, server.url());
  // Each connect blocks its thread, so the two need threads of their own to overlap. Whichever
  // comes first registers, and the other must end up with the same link.
  auto first = std::async(std::launch::async, [&] { return connect(central); });
  auto second = std::async(std::launch::async, [&] { return connect(central); });
  LinkResult l1 = first.get(), l2 = second.get();
  ASSERT_TRUE(l1 && l2) << (l1 ? l2.error() : l1.error()).to_string();
  // Compares the pointers: both callers hold one object, not two equal ones.
  EXPECT_EQ(*l1, *l2);
  EXPECT_EQ(server.registered_ids().size(), 1u);
  const CentralLink& link = **l1;
  EXPECT_EQ(link.device_id, "100000001");
  ASSERT_EQ(link.ice_servers.size(), 1u);

  Device d1 = device(server, "200000001");
  Device d2 = device(server, "200000002");
  Route r1 = add_route(link, "200000001");
  Route r2 = add_route(link, "200000002");
  ASSERT_TRUE(send(link, "connect_request", "200000001"));
  ASSERT_TRUE(send(link, "connect_request", "200000002"));
  // Waits for the later of the two requests to reach the server, sent under the link's own id,
  // before the devices start to answer.
  auto at_device = server.wait_for([](const SignalingServer::Received& r) {
    return r.envelope.value("t", "") == "connect_request" && r.from == "100000001" &&
           r.envelope.value("to", "") == "200000002";
  });
  ASSERT_TRUE(at_device);

  // The answers go out in the opposite order to the requests, so each route can get the right one
  // only if messages are sorted by sender and not by arrival.
  device_send(d2, "offer", link.device_id);
  device_send(d1, "connect_response", link.device_id);
  EXPECT_EQ(next(r1), "connect_response<200000001");
  EXPECT_EQ(next(r2), "offer<200000002");
  server.send_envelope(link.device_id, "peer_gone", nullptr);  // no "from": every waiter sees it
  EXPECT_EQ(next(r1), "peer_gone");
  EXPECT_EQ(next(r2), "peer_gone");
  // Removing a route ends its queue, so a reader gets "end" instead of waiting for ever.
  rt::block_on(runtime, central_remove_route(link, r1));
  EXPECT_EQ(next(r1), "end");
}

TEST_F(CentralTest, LostConnectionIsReplacedAtTheNextConnect) {
  SignalingServer server;
  auto central = central_for_url(state, server.url());
  LinkResult old_link = connect(central);
  ASSERT_TRUE(old_link);
  Route old_route = add_route(**old_link, "200000001");
  // Cuts the first connection the server accepted, which is the link's.
  server.drop(0);
  // A route hears of the loss twice, in this order, and then ends. Code that reads a route has to
  // cope with more than one closing event.
  EXPECT_EQ(next(old_route), "closed:la conexión terminó");
  EXPECT_EQ(next(old_route), "closed:se cortó la señalización");
  EXPECT_EQ(next(old_route), "end");
  // The old link stays dead: a send fails at once with an error, and a second one fails with the
  // same cause.
  EXPECT_FALSE(send(**old_link, "x", "200000001"));
  EXPECT_EQ(send(**old_link, "x", "200000001").error().to_string(), "la conexión de signaling se cerró");

  LinkResult new_link = connect(central);
  ASSERT_TRUE(new_link) << new_link.error().to_string();
  // The old link is still held here, so its memory cannot have been reused and different pointers
  // do mean different links.
  EXPECT_NE(*new_link, *old_link);
  EXPECT_EQ((*new_link)->device_id, "100000002");
  EXPECT_EQ(server.registered_ids().size(), 2u);
  // While the new link is alive, a further connect hands it back instead of registering again.
  EXPECT_EQ(connect(central).value(), *new_link);
}

TEST_F(CentralTest, ConnectFailures) {
  {
    SignalingServer server;
    server.set_script({.on_register = SignalingServer::OnRegister::Error, .error_code = "c", .error_message = "m"});
    auto r = connect(central_for_url(state, server.url()));
    ASSERT_FALSE(r);
    // The server's code and message, "c" and "m", come last, behind the text of each layer the
    // error passed through.
    EXPECT_EQ(r.error().to_string(), "no se pudo conectar al servidor de señalización: el servidor rechazó el registro: c — m");
  }
  {
    SignalingServer server;
    server.set_script({.assigned_id = ""});
    auto central = central_for_url(state, server.url());
    auto r = connect(central);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "el servidor cerró la conexión antes de registrarnos");
    // A failed connect stores no link, so the next one starts afresh.
    EXPECT_FALSE(central->link);
  }
}

// A silent or half-finished server neither holds the link's lock for ever nor keeps its socket.
TEST_F(CentralTest, ConnectingHasATimeLimitAndFailuresCloseTheSocketAtOnce) {
  struct Case {
    SignalingServer::Script script;
    std::string error;
  };
  // The first two texts name the step that stalled, which shows that the limit ended the intended
  // one.
  const std::vector<Case> cases = {
      {{.hello = SignalingServer::Hello::Silent},
       "no se pudo conectar al servidor de señalización: el servidor no mandó su saludo a tiempo"},
      {{.on_register = SignalingServer::OnRegister::Silent},
       "no se pudo conectar al servidor de señalización: el servidor no contestó el registro a tiempo"},
      {{.assigned_id = ""}, "el servidor cerró la conexión antes de registrarnos"},
  };
  // A new server for each case keeps the failed connection at index 0, the one whose closing is
  // checked below.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SignalingServer server;
    server.set_script(cases[i].script);
    auto central = central_for_url(state, server.url());
    // Long enough for the WebSocket handshake on a starved machine, so that the silent step is
    // the one the limit ends.
    central->connect_time_limit = vostel::test::scaled(2s);
    const auto started = std::chrono::steady_clock::now();
    auto r = connect(central);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().to_string(), cases[i].error) << i;
    // The limit plus generous slack: unscaled, 2 s and 10 s, so the connect has to return in under
    // 12 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, central->connect_time_limit + vostel::test::scaled(10s)) << i;
    // Both the server and the Central are still alive here, so it is the failure itself that must
    // have released the socket.
    EXPECT_TRUE(server.wait_closed(0, 1s)) << i;
    // The same Central is used again, now against a server that answers normally.
    server.set_script({});
    EXPECT_TRUE(connect(central)) << i;  // the lock was let go
  }
}

TEST_F(CentralTest, AStoppedConnectReturnsPromptly) {
  SignalingServer server;
  server.set_script({.hello = SignalingServer::Hello::Silent});
  auto central = central_for_url(state, server.url());
  // Two separate stops, so that the waiting caller can be given up while the connecting one stays
  // stuck.
  auto [stop_tx, stop_rx] = rt::make_stop();
  auto [stop2_tx, stop2_rx] = rt::make_stop();
  auto holder = std::async(std::launch::async, [&, s = stop_rx] {
    return rt::block_on(runtime, central_connect(central, s));
  });
  // Once the server sees a connection, the first caller is the one connecting. Starting the second
  // any earlier could swap their roles.
  ASSERT_TRUE(server.wait_connections(1));
  // A second caller waits for the link lock; it can give up too.
  auto waiter = std::async(std::launch::async, [&, s = stop2_rx] {
    return rt::block_on(runtime, central_connect(central, s));
  });
  // Fired while the first caller is still stuck, so the waiter can return only by giving up its
  // wait. The stop may come before the waiter's thread has got going, and it must count then too.
  stop2_tx.fire();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  stop_tx.fire();
  ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(holder.get().error().to_string(), "se abandonó la conexión al servidor de señalización");
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(server.wait_closed(0));  // the abandoned connection was released
  server.set_script({});
  EXPECT_TRUE(connect(central));  // and the lock with it
}

}  // namespace
}  // namespace vostel::viewer_core
