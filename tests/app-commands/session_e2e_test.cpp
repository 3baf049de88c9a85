// A whole connection through the dispatcher, against the test signaling server and test device:
// events on a progress channel, pictures on frames channels, every forwarded command at the
// device in call order with its payload, screen subscriptions, and the end.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"

namespace vostel::app_core::testing {
namespace {

// Takes one connection through its stages, each needing the one before: the server address is
// stored, conectar is called, verificar accepts the fingerprint, and commands follow once lista
// and a first picture have come. What the device received is then read back channel by channel and
// compared with literal JSON. The shell class opens no windows; it keeps their labels in a list
// under a mutex, which desplegar adds to and replegar empties. The last stage disconnects and
// calls some of the commands again to see how they answer without a session.
class FakeShell : public ShellHost {
public:
  nlohmann::ordered_json local_monitors() override {
    return nlohmann::ordered_json::parse(R"([{"nombre":"A","width":1920,"height":1080,"x":0,"y":0,"principal":true}])");
  }
  // local_monitors lists one screen, so index 0 is the only one accepted. A refusal returns before
  // the label is added, leaving nothing to close later.
  rt::Task<Status> open_screen_window(std::string label, std::string, std::string, std::uint64_t index) override {
    if (index >= 1) co_return fail("no existe la pantalla local " + std::to_string(index));
    std::lock_guard lock(m);
    open.push_back(label);
    co_return Status();
  }
  // Labels with the prefix are taken out and returned, the rest stay open. With "a1", "a2" and
  // "b1" open, the prefix "a" returns the first two and keeps "b1".
  rt::Task<std::vector<std::string>> close_screen_windows(std::string prefix) override {
    std::lock_guard lock(m);
    std::vector<std::string> closed, kept;
    for (auto& l : open) (l.starts_with(prefix) ? closed : kept).push_back(l);
    open = kept;
    co_return closed;
  }
  std::mutex m;
  std::vector<std::string> open;
};

// Gives one channel's messages in the order received, each cut down to type and payload. Handshake
// and authentication messages are left out, as they belong to the connection and not to a command.
// It reads what has arrived so far, so wait for the last message expected before calling it.
std::vector<json> at_device(const test::TestDevice& device, const std::string& channel) {
  std::vector<json> out;
  for (auto& m : device.received())
    if (m.channel == channel && m.type != "hs_init" && m.type != "hs_finish" && !m.type.starts_with("auth"))
      out.push_back({{"t", m.type}, {"d", m.payload}});
  return out;
}

TEST(SessionThroughTheDispatcher, ConnectsVerifiesForwardsEveryCommandInOrderAndDisconnects) {
  ::setenv("VOSTEL_ICE_ADDRESSES", "127.0.0.1", 1);
  test::SignalingServer server;
  test::TestDeviceConfig config;
  config.monitors = {{"0", 200, 40, 40}, {"1", 40, 200, 40}};
  auto device = test::TestDevice::start(server.url(), config).value();
  Harness h;
  // The address has to be stored before conectar, whose arguments carry none.
  ASSERT_EQ(h.call("set_ajuste", json{{"clave", "signal_url"}, {"valor", server.url()}}.dump()).payload, "null");

  auto progreso = std::make_shared<FakeChannel>();
  auto cuadros = std::make_shared<FakeChannel>();
  const std::string id = device->id();
  // A null answer here does not mean connected: the fingerprint question and the list still have
  // to come through the progress channel.
  auto o = h.call("conectar", json{{"progreso", h.channel(progreso)}, {"deviceId", id}, {"password", "secreto"},
                                   {"cuadros", h.channel(cuadros)}}.dump());
  ASSERT_EQ(o.payload, "null");

  auto ask = progreso->wait_tipo("verificar");
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["fingerprint"], device->fingerprint());
  EXPECT_EQ((*ask)["decision"], "unknown");
  // Accepting lets the connection go on, and recordar keeps the fingerprint for the next question.
  EXPECT_EQ(h.call("verificar", json{{"aceptar", true}, {"recordar", true}, {"deviceId", id},
                                     {"fingerprint", device->fingerprint()}}.dump()).payload, "null");
  // The same device and fingerprint were "unknown" in the event above; remembering them has
  // changed the decision.
  EXPECT_EQ(h.call("decidir_confianza", json{{"deviceId", id}, {"fingerprint", device->fingerprint()}}.dump()).payload,
            R"("known")");
  ASSERT_TRUE(progreso->wait_tipo("lista"));
  ASSERT_TRUE(cuadros->wait_frames(1));

  // All at once, none waited for.
  const std::vector<std::pair<std::string, json>> calls{
      {"display", {{"modo", "single"}, {"monitor", "1"}}},
      {"quality", {{"fps", 20}}},
      {"input", {{"lote", {{"monitor", "1"}, {"t0", -5}, {"events", {{{"k", "a"}}, 7}}}}}},
      {"term_open", {{"termId", "t1"}, {"cols", 80}, {"rows", 24}, {"elevated", false}}},
      {"term_input", {{"termId", "t1"}, {"texto", "ls\n"}}},
      {"input", {{"lote", json::array({"0", 9, json::array()})}}},
      {"term_resize", {{"termId", "t1"}, {"cols", 100}, {"rows", 30}}},
      {"clipboard_policy", {{"direccion", "both"}}},
      {"clipboard_push", {{"texto", "hola"}}},
      {"annot_begin", {{"monitor", "0"}}},
      {"annot_stroke", {{"strokeId", "s1"}, {"tool", "pen"}, {"color", "#ff0000"}, {"puntos", {{0.5, 0.25}, {1, 0}}}}},
      {"annot_clear", json::object()},
      {"annot_end", json::object()},
      {"input_special", {{"accion", "lock_workstation"}}},
      {"input_state", {{"bloquear", true}}},
      {"file_list", {{"ruta", ""}}},
      {"tunnel_close", {{"tunnelId", "tn_nadie"}}},
      {"term_close", {{"termId", "t1"}}},
  };
  std::vector<Harness::Pending> pending;
  // The pair is copied because calls is const and the device id still has to be added to the
  // arguments.
  for (auto [name, args] : calls) {
    args["equipo"] = id;
    pending.push_back(h.start(name, args.dump()));
  }
  for (auto& p : pending) {
    ASSERT_EQ(p.answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(p.answer.get().payload, "null");
  }
  // A null answer says that a command was taken, not that the device has it. These waits are for
  // the last control command, the last bulk command and the input batches, so the lists read below
  // are complete.
  ASSERT_TRUE(device->wait_for("term.close"));
  ASSERT_TRUE(device->wait_for("tunnel.close"));
  ASSERT_TRUE(device->wait_for("input.batch", 10s, 1));

  // The order is checked within each channel, so input, file.list and tunnel.close are missing
  // here and compared further down. Some fields were not in the calls and are filled in on the
  // way: encode_visible_only, the shell and the stroke's width.
  const json control = json::array({
      {{"t", "display.select"}, {"d", {{"mode", "single"}, {"monitor", "1"}, {"encode_visible_only", false}}}},
      {{"t", "quality.set"}, {"d", {{"bitrate_kbps", nullptr}, {"fps", 20}, {"adaptive", nullptr}}}},
      {{"t", "term.open"}, {"d", {{"term_id", "t1"}, {"shell", "default"}, {"cols", 80}, {"rows", 24}, {"elevated", false}}}},
      // The session protocol carries terminal bytes in base64 and points as {x, y}.
      {{"t", "term.input"}, {"d", {{"term_id", "t1"}, {"data", "bHMK"}}}},
      {{"t", "term.resize"}, {"d", {{"term_id", "t1"}, {"cols", 100}, {"rows", 30}}}},
      {{"t", "clipboard.policy"}, {"d", {{"direction", "both"}}}},
      {{"t", "clipboard.push"}, {"d", {{"text", "hola"}}}},
      {{"t", "annot.begin"}, {"d", {{"monitor", "0"}}}},
      {{"t", "annot.stroke"}, {"d", {{"stroke_id", "s1"}, {"tool", "pen"}, {"color", "#ff0000"}, {"width", 3.0}, {"points", {{{"x", 0.5}, {"y", 0.25}}, {{"x", 1.0}, {"y", 0.0}}}}}}},
      {{"t", "annot.clear"}, {"d", json::object()}},
      {{"t", "annot.end"}, {"d", json::object()}},
      {{"t", "input.special"}, {"d", {{"action", "lock_workstation"}}}},
      {{"t", "input.state"}, {"d", {{"local_input_blocked", true}}}},
      {{"t", "term.close"}, {"d", {{"term_id", "t1"}}}},
  });
  // session.ready and display.select are kept only for monitor "1", which drops a selection the
  // session made of another monitor. A payload without a monitor gives null here and does not
  // match.
  json got_control = json::array();
  for (auto& m : at_device(*device, "vostel/control"))
    if ((m["t"] != "session.ready" && m["t"] != "display.select") || m["d"].value("monitor", json()) == "1") got_control.push_back(m);
  // Only the commands sent here: drop what the session itself sent before them.
  json mine = json::array();
  // Once the first expected message is seen, everything after it is kept, so an extra or repeated
  // message among the commands makes the comparison fail.
  bool started = false;
  for (auto& m : got_control) {
    if (m == control[0]) started = true;
    if (started) mine.push_back(m);
  }
  EXPECT_EQ(mine, control);
  // The batch sent as an object and the one sent as an array arrive in the same form. Events pass
  // through untouched, even the bare 7.
  const json input = json::array({
      {{"t", "input.batch"}, {"d", {{"monitor", "1"}, {"t0", -5}, {"events", {{{"k", "a"}}, 7}}}}},
      {{"t", "input.batch"}, {"d", {{"monitor", "0"}, {"t0", 9}, {"events", json::array()}}}},
  });
  EXPECT_EQ(json(at_device(*device, "vostel/input")), input);
  json bulk = json::array();
  // Other messages may travel on this channel, so only the two types sent above are picked out.
  for (auto& m : at_device(*device, "vostel/bulk"))
    if (m["t"] == "file.list" || m["t"] == "tunnel.close") bulk.push_back(m);
  EXPECT_EQ(bulk, json::array({{{"t", "file.list"}, {"d", {{"path", ""}}}}, {{"t", "tunnel.close"}, {"d", {{"tunnel_id", "tn_nadie"}}}}}));

  // A remote-screen window's pictures come through its own subscription, and go with replegar.
  FakeShell shell;
  EXPECT_EQ(h.call("desplegar", json{{"equipo", id}, {"monitorRemoto", "1"}, {"monitorLocal", 0}}.dump(), &shell).payload, "null");
  // There is no local screen 1, and the shell's own error text becomes the answer.
  EXPECT_EQ(h.call("desplegar", json{{"equipo", id}, {"monitorRemoto", "0"}, {"monitorLocal", 1}}.dump(), &shell).payload,
            "no existe la pantalla local 1");
  auto pantalla = std::make_shared<FakeChannel>();
  EXPECT_EQ(h.call("suscribir_pantalla", json{{"equipo", id}, {"monitor", "1"}, {"cuadros", h.channel(pantalla)}}.dump()).payload, "null");
  EXPECT_TRUE(pantalla->wait_frames(1));
  // A monitor the session does not have: its window subscribes, and nothing comes through.
  EXPECT_EQ(h.call("desplegar", json{{"equipo", id}, {"monitorRemoto", "9"}, {"monitorLocal", 0}}.dump(), &shell).payload, "null");
  auto ninguna = std::make_shared<FakeChannel>();
  EXPECT_EQ(h.call("suscribir_pantalla", json{{"equipo", id}, {"monitor", "9"}, {"cuadros", h.channel(ninguna)}}.dump()).payload, "null");
  // Three more pictures on the good subscription give the other one time to receive something.
  // Checked at once, its zero would prove little.
  EXPECT_TRUE(pantalla->wait_frames(pantalla->frame_count() + 3));
  EXPECT_EQ(ninguna->frame_count(), 0u);
  // The handle is fetched while the session is still listed, to look at its subscriptions after
  // replegar.
  auto handle = find_session(*h.state(), id);
  EXPECT_EQ(h.call("replegar", json{{"equipo", id}}.dump(), &shell).payload, "null");
  // Both windows that did open are closed, including the one for monitor "9" that never got a
  // picture.
  EXPECT_TRUE(shell.open.empty());
  {
    // The lock has to be awaited, hence a coroutine. The handle is a parameter because parameters
    // are kept in the coroutine's own frame, while captures would stay in the lambda object.
    auto keys = rt::block_on(h.runtime(), [](std::shared_ptr<viewer_core::SessionHandle> s) -> rt::Task<std::vector<std::string>> {
      auto lock = co_await s->frames_lock.lock();
      std::vector<std::string> out;
      for (auto& sub : s->frame_subscriptions) out.push_back(sub.key);
      co_return out;
    }(handle));
    // replegar removed the subscriptions of both screens and left the main one, which the session
    // needs to go on showing pictures.
    EXPECT_EQ(keys, std::vector<std::string>{"principal"});
  }
  // Lets go of the test's share of the session, so that it does not keep the handle alive through
  // the disconnection.
  handle.reset();

  EXPECT_EQ(h.call("desconectar", json{{"equipo", id}}.dump()).payload, "null");
  auto fin = progreso->wait_tipo("fin");
  ASSERT_TRUE(fin);
  // The bridge wrote the connection into the history.
  json history;
  // The entry may be written a little after fin, so the history is asked for again every 10 ms, up
  // to 200 times, until it has a row.
  for (int i = 0; i < 200 && (history = json::parse(h.call("history", "{}").payload)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["device_id"], id);
  // Gone: forwarded commands are void, a screen cannot subscribe.
  EXPECT_EQ(h.call("clipboard_push", json{{"equipo", id}, {"texto", "tarde"}}.dump()).payload, "null");
  EXPECT_EQ(h.call("suscribir_pantalla", json{{"equipo", id}, {"monitor", "1"}, {"cuadros", h.channel(pantalla)}}.dump()).payload,
            "esa sesión ya no está abierta");
  // The connection that asked for verification is over, so this late answer is refused instead of
  // being ignored like the command above.
  EXPECT_EQ(h.call("verificar", json{{"aceptar", true}, {"recordar", false}, {"deviceId", id}, {"fingerprint", "x"}}.dump()).payload,
            "no hay ninguna conexión esperando");
}

}  // namespace
}  // namespace vostel::app_core::testing
