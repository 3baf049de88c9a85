// despertar against the test signaling server and an intermediary that answers, or does not.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/wol_intermediary.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::app_core::testing {
namespace {

using Reply = test::WolIntermediary::Reply;

// Fixture for one test: a signaling server and a viewer harness pointed at it. The server is
// declared first because the constructor needs its URL, and because members are destroyed in
// reverse, so the harness goes while the server is still there.
struct Wake {
  test::SignalingServer server;
  Harness h;
  Wake() { h.call("set_ajuste", json{{"clave", "signal_url"}, {"valor", server.url()}}.dump()); }

  // The list is copied into the handler and sent again for each request, so one intermediary can
  // serve several wakes. An empty list means the request is received and nothing comes back.
  std::unique_ptr<test::WolIntermediary> intermediary(std::vector<Reply> replies) {
    return test::WolIntermediary::start(server.url(), [replies](const json&) { return replies; }).value();
  }
  // Without a broadcast the key is left out of the arguments altogether, which keeps "not given"
  // apart from an empty string.
  Outcome wake(const std::string& via, std::optional<std::string> broadcast = std::nullopt) {
    json args{{"intermediario", via}, {"objetivo", "222333444"}, {"mac", "aa:bb:cc:dd:ee:ff"}};
    if (broadcast) args["broadcast"] = *broadcast;
    return h.call("despertar", args.dump());
  }
};

TEST(Despertar, EachAnswerOfTheIntermediaryGivesItsOutcome) {
  Wake w;
  struct Case {
    std::vector<Reply> replies;
    bool ok;
    std::string payload;
  };
  // A result may also come as an array, its fields then read by position: id, sent, reason. So
  // ["222333444", false, "sin cable"] fails with "sin cable", while an object without a reason
  // gives "sin motivo".
  const std::vector<Case> cases{
      {{{"wol_result", {{"target_device_id", "222333444"}, {"sent", true}}}}, true, "null"},
      // Another device named, other messages first: the first result still decides.
      {{{"presence", {{"online", true}}}, {"wol_result", {{"target_device_id", "otro"}, {"sent", true}, {"reason", nullptr}}}}, true, "null"},
      {{{"wol_result", json::array({"222333444", false, "sin cable"})}}, false, "no se pudo mandar el paquete: sin cable"},
      {{{"wol_result", {{"target_device_id", "222333444"}, {"sent", false}}}}, false, "no se pudo mandar el paquete: sin motivo"},
      {{{"wol_result", {{"target_device_id", "222333444"}}}}, false, "missing field `sent`"},
      {{{"wol_result", "sí"}}, false, "invalid type: string \"sí\", expected struct WolResult"},
      {{{"error", {{"code", "no_permitido"}, {"message", "no puedes"}}}}, false, "no_permitido: no puedes"},
      {{{"error", {{"code", "x"}}}}, false, "missing field `message`"},
  };
  for (const auto& c : cases) {
    auto via = w.intermediary(c.replies);
    auto o = w.wake(via->id());
    EXPECT_EQ(o.ok, c.ok) << c.payload;
    EXPECT_EQ(o.payload, c.payload);
  }
}

TEST(Despertar, SendsTheRequestAsWrittenAndLeavesASessionsRouteAlone) {
  Wake w;
  auto via = w.intermediary({{"wol_result", {{"target_device_id", "222333444"}, {"sent", true}}}});
  // A session already waits on the intermediary's id.
  auto central = viewer_core::central_for_url(w.h.state()->core, w.server.url());
  // The session and the command use the same server URL and the same intermediary id. A wake that
  // took over or closed the existing route would end the session's receiver, which is checked
  // after both wakes.
  auto link = rt::block_on(w.h.runtime(), viewer_core::central_connect(central)).value();
  auto session_route = rt::block_on(w.h.runtime(), viewer_core::central_add_route(*link, via->id()));

  EXPECT_EQ(w.wake(via->id()).payload, "null");
  auto request = via->wait_for("wol_request");
  ASSERT_TRUE(request);
  // A broadcast that was not given still travels, as an explicit null.
  EXPECT_EQ((*request)["d"], json({{"broadcast", nullptr}, {"mac", "aa:bb:cc:dd:ee:ff"}, {"target_device_id", "222333444"}}));
  EXPECT_EQ(w.wake(via->id(), "").payload, "null");
  // Index 1 picks the second request; the first one, with its null broadcast, is still on record.
  EXPECT_EQ((*via->wait_for("wol_request", 10s, 1))["d"]["broadcast"], "");
  EXPECT_FALSE(session_route.receiver.ended());
  rt::block_on(w.h.runtime(), viewer_core::central_remove_route(*link, session_route));
}

TEST(Despertar, NoAnswerACutConnectionAndNoServerEachHaveTheirText) {
  Wake w;
  auto silent = w.intermediary({});
  // The whole wait, shortened: no answer in time.
  WakeArgs args{silent->id(), "222333444", "aa", std::nullopt};
  auto started = std::chrono::steady_clock::now();
  auto o = rt::block_on(w.h.runtime(), despertar(w.h.state(), args, 300ms));
  EXPECT_EQ(o.payload, "el equipo que tiene que mandar el paquete no respondió");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // The server goes while the command waits (connection 0 is the intermediary's, 1 the viewer's).
  std::thread cut([&] {
    std::this_thread::sleep_for(300ms);
    w.server.drop(1);
  });
  // The limit is far above the 300 ms before the cut, so the wait ends by the lost connection and
  // not by running out of time.
  o = rt::block_on(w.h.runtime(), despertar(w.h.state(), args, 20s));
  cut.join();
  EXPECT_EQ(o.payload, "se cortó la conexión con el servidor");

  // A harness of its own, since the other one is set to a server that runs. Nothing is expected to
  // listen on port 1, so connecting fails at once.
  Harness nowhere;
  nowhere.call("set_ajuste", R"({"clave":"signal_url","valor":"ws://127.0.0.1:1/ws"})");
  auto refused = nowhere.call("despertar", R"({"intermediario":"1","objetivo":"2","mac":"m"})");
  EXPECT_FALSE(refused.ok);
  // Searching from position 0 checks the prefix only; what follows is the system's own wording.
  EXPECT_EQ(refused.payload.rfind("no se pudo conectar al servidor de señalización: ", 0), 0u) << refused.payload;
}

}  // namespace
}  // namespace vostel::app_core::testing
