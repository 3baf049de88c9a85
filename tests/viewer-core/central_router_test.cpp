#include <gtest/gtest.h>

#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/router.hpp"

namespace vostel::viewer_core {
namespace {

using signaling::Envelope;

SignalEvent message(std::string t, std::optional<std::string> from) {
  Envelope e;
  e.t = std::move(t);
  e.from = std::move(from);
  return SignalEvent{SignalEvent::Message{std::move(e)}};
}

// "t" of a Message, "closed:<reason>" of a Closed, "end" at the end of the queue.
std::string describe(const std::optional<SignalEvent>& ev) {
  if (!ev) return "end";
  if (auto* m = std::get_if<SignalEvent::Message>(&ev->event)) return m->envelope.t;
  if (auto* c = std::get_if<SignalEvent::Closed>(&ev->event)) return "closed:" + c->reason;
  return "registered";
}

class RouterTest : public ::testing::Test {
protected:
  RouterTest() {
    auto [tx, rx] = rt::make_queue<SignalEvent>(signaling::incoming_capacity);
    incoming = std::move(tx);
    rt::spawn(runtime, route_signaling_envelopes(std::move(rx), table));
  }

  void put(SignalEvent ev) {
    rt::block_on(runtime, [&]() -> rt::Task<void> { co_await incoming.send(std::move(ev)); }());
  }
  std::string next(Route& r) {
    return rt::block_on(runtime, [&]() -> rt::Task<std::string> { co_return describe(co_await r.events().recv()); }());
  }
  std::vector<std::string> next_n(Route& r, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(next(r));
    return out;
  }

  rt::Runtime runtime{2};
  std::shared_ptr<RouteTable> table = std::make_shared<RouteTable>();
  rt::Sender<SignalEvent> incoming;
};

TEST_F(RouterTest, DeliversByExactFromElseToEveryone) {
  Route a = table->add("111111111");
  Route b = table->add("222222222");
  Route a2 = table->add("111111111");  // a second waiter for the same device
  put(SignalEvent{SignalEvent::Registered{"x", {}, true}});
  put(message("to-a", "111111111"));
  put(message("to-b", "222222222"));
  put(message("case", "111111111 "));
  put(message("server", std::nullopt));
  put(SignalEvent{SignalEvent::Closed{"el servidor cerró"}});
  EXPECT_EQ(next_n(a, 4), (std::vector<std::string>{"to-a", "case", "server", "closed:el servidor cerró"}));
  EXPECT_EQ(next_n(a2, 4), (std::vector<std::string>{"to-a", "case", "server", "closed:el servidor cerró"}));
  EXPECT_EQ(next_n(b, 4), (std::vector<std::string>{"to-b", "case", "server", "closed:el servidor cerró"}));
}

TEST_F(RouterTest, RemovingOrMovingOneWaiterLeavesTheOthers) {
  Route a = table->add("111111111");
  Route a2 = table->add("111111111");
  Route c = table->add("code-123");
  table->remove(a);
  EXPECT_EQ(next(a), "end");
  table->move(c, "111111111");  // a one-time code resolved to a device that already has a waiter
  EXPECT_EQ(c.key(), "111111111");
  put(message("m", "111111111"));
  EXPECT_EQ(next(a2), "m");
  EXPECT_EQ(next(c), "m");
  {
    Route dropped = std::move(a2);
  }
  EXPECT_EQ(table->size(), 1u);
  table->move(a, "nothing");  // a removed waiter is not put back
  EXPECT_EQ(table->size(), 1u);
}

// Nothing waits for one waiter: one that has fallen a whole queue behind loses its route (told
// so after what it holds), while route changes and every other waiter go on.
TEST_F(RouterTest, AGoneOrFullWaiterHoldsUpNobody) {
  Route full = table->add("111111111");
  Route other = table->add("222222222");
  Route gone = table->add("333333333");
  gone.events() = rt::Receiver<SignalEvent>();  // its owner stopped listening
  put(message("lost", "333333333"));
  std::vector<std::string> seen;
  for (int i = 0; i < 170; ++i) {
    put(message("todos", std::nullopt));  // the server's own messages go to every waiter
    seen.push_back(next(other));
  }
  EXPECT_EQ(seen, std::vector<std::string>(170, "todos"));
  Route late = table->add("444444444");
  table->remove(late);
  EXPECT_EQ(next(late), "end");
  for (std::size_t i = 0; i < route_capacity; ++i) ASSERT_EQ(next(full), "todos") << i;
  EXPECT_EQ(next_n(full, 2), (std::vector<std::string>{"closed:se cortó la señalización", "end"}));
  EXPECT_FALSE(table->has("111111111"));
  put(message("b", "222222222"));
  EXPECT_EQ(next(other), "b");
}

TEST_F(RouterTest, EndOfTheIncomingQueueClosesEveryRoute) {
  Route a = table->add("111111111");
  Route b = table->add("222222222");
  put(SignalEvent{SignalEvent::Closed{"la conexión terminó"}});
  incoming = rt::Sender<SignalEvent>();
  const std::vector<std::string> expected = {"closed:la conexión terminó", "closed:se cortó la señalización", "end"};
  EXPECT_EQ(next_n(a, 3), expected);
  EXPECT_EQ(next_n(b, 3), expected);
  EXPECT_EQ(table->size(), 0u);
  // A route added to a connection already gone learns it at once instead of waiting for ever.
  Route late = table->add("111111111");
  EXPECT_EQ(next_n(late, 2), (std::vector<std::string>{"closed:se cortó la señalización", "end"}));
}

}  // namespace
}  // namespace vostel::viewer_core
