// Connect and disconnect churn: several callers start and stop sessions against a live server with a
// test device, a server that closes every connection, an address nobody listens on, and a server
// address that keeps changing under them, with random gaps of 0 to 200 ms. Sessions are cancelled in
// every phase (connecting, registering, sending, waiting for the device or the user), which is where
// cancellation crosses from one task's strand to another's.
//
// Bounded here; VOSTEL_CHURN_SECONDS runs it longer (scripts/fuzz --churn runs it under the
// sanitizer builds).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "harness.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"

namespace vostel::app_core::testing {
namespace {

std::chrono::seconds churn_duration() {
  if (const char* s = std::getenv("VOSTEL_CHURN_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(20);
}

TEST(Churn, ConnectAndDisconnectAtRandomAgainstGoodAndBadServersLeavesTheAppWorking) {
  ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
  test::SignalingServer good;
  test::SignalingServer closing;
  test::SignalingServer::Script refuse;
  refuse.hello = test::SignalingServer::Hello::Drop;
  closing.set_script(refuse);
  auto device = test::TestDevice::start(good.url(), {}).value();
  const std::string nobody = "ws://127.0.0.1:1/ws";
  const std::vector<std::string> servers{good.url(), closing.url(), nobody};
  const std::vector<std::string> targets{device->id(), "12345", std::string(1 << 20, '7'), "987654321"};

  Harness h;
  ASSERT_EQ(h.call("set_ajuste", json{{"clave", "signal_url"}, {"valor", good.url()}}.dump()).payload, "null");

  const auto until = std::chrono::steady_clock::now() + churn_duration();
  std::atomic<std::uint64_t> cycles{0};
  auto caller = [&](unsigned seed) {
    std::mt19937 rng(seed);
    auto gap = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 201)); };
    while (std::chrono::steady_clock::now() < until) {
      const std::string& target = targets[rng() % targets.size()];
      auto progreso = std::make_shared<FakeChannel>();
      auto cuadros = std::make_shared<FakeChannel>();
      const json args{{"progreso", h.channel(progreso)}, {"deviceId", target}, {"password", "secreto"},
                      {"cuadros", h.channel(cuadros)}};
      h.start("conectar", args.dump());
      gap();
      if (rng() % 3 == 0) {
        h.start("verificar", json{{"aceptar", true}, {"recordar", false}, {"deviceId", target},
                                  {"fingerprint", device->fingerprint()}}.dump());
        gap();
      }
      h.start("desconectar", json{{"equipo", target}}.dump());
      gap();
      ++cycles;
    }
  };
  // The server address alternates under the callers, replacing the shared connection each time.
  auto switcher = [&] {
    std::mt19937 rng(99);
    while (std::chrono::steady_clock::now() < until) {
      h.start("set_ajuste", json{{"clave", "signal_url"}, {"valor", servers[rng() % servers.size()]}}.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 201));
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(caller, 1 + i);
  threads.emplace_back(switcher);
  for (auto& t : threads) t.join();
  for (auto& target : targets) h.call("desconectar", json{{"equipo", target}}.dump());
  EXPECT_GT(cycles.load(), 0u);

  // After the churn a session still goes all the way to the device.
  ASSERT_EQ(h.call("set_ajuste", json{{"clave", "signal_url"}, {"valor", good.url()}}.dump()).payload, "null");
  auto progreso = std::make_shared<FakeChannel>();
  auto cuadros = std::make_shared<FakeChannel>();
  ASSERT_EQ(h.call("conectar", json{{"progreso", h.channel(progreso)}, {"deviceId", device->id()},
                                    {"password", "secreto"}, {"cuadros", h.channel(cuadros)}}.dump()).payload,
            "null");
  EXPECT_TRUE(progreso->wait_tipo("verificar", std::chrono::seconds(30)));
  EXPECT_EQ(h.call("desconectar", json{{"equipo", device->id()}}.dump()).payload, "null");
  EXPECT_TRUE(progreso->wait_tipo("fin"));
}

}  // namespace
}  // namespace vostel::app_core::testing
