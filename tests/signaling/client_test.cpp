/*
 * Runs the signaling client against a scripted test server and checks what reaches the wire, the
 * event queue and the log. Tests enter by one of two paths: connect() goes through the client's
 * own registration, while serve() registers by hand and spawns the connection task with a
 * keepalive period of the test's choosing. The task passes incoming messages to the event queue,
 * ends it with a Closed event, and takes envelopes to send from a second queue. The test thread
 * blocks on the fixture's runtime to read events, and drives the server directly.
 */
#include "vostel/signaling/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "vostel/runtime/log.hpp"
#include "vostel/signaling/ids.hpp"
#include "vostel/test/signaling_server.hpp"

namespace vostel::signaling {
namespace {

using namespace std::chrono_literals;
using test::SignalingServer;
using Events = rt::Receiver<SignalEvent>;

// Captures the log lines of the signaling client.
class LogLines {
public:
  // The sink keeps a pointer to this object, so it must stay in place until the destructor has
  // removed the sink. Colour is off so that plain substrings match.
  LogLines() {
    log::set_filter("vostel_signaling=debug");
    log::set_color(false);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::set_sink({}); }
  bool has(std::string_view piece) {
    std::lock_guard lock(m_);
    for (const auto& l : lines_) {
      if (l.find(piece) != std::string::npos) return true;
    }
    return false;
  }

private:
  // Guards lines_: the client logs from runtime workers while the test thread searches.
  std::mutex m_;
  std::vector<std::string> lines_;
};

class ClientTest : public ::testing::Test {
protected:
  ConnectOptions options(const std::string& url) {
    return {url, "Zivur", "0.1.0", "viewer", viewer_capabilities(false), std::nullopt, identity};
  }

  // The receiver comes back through events, replacing what was there, even if registration fails;
  // the sender goes to the client.
  Result<SignalingClient> connect(const std::string& url, Events& events) {
    auto [tx, rx] = rt::make_queue<SignalEvent>(incoming_capacity);
    events = std::move(rx);
    return rt::block_on(runtime, signaling_connect_register(options(url), std::move(tx)));
  }

  // Folds the outcome into one string, with "ok" for success, so that a table can compare it. A
  // client that did connect is dropped on return.
  std::string connect_error(const std::string& url) {
    Events events;
    auto r = connect(url, events);
    return r ? std::string("ok") : r.error().to_string();
  }

  // Blocks until an event arrives; nullopt means that the queue has ended.
  std::optional<SignalEvent> next(Events& events) {
    // The coroutine reaches events through the lambda object, which lives until the end of this
    // full expression, and block_on has finished by then.
    return rt::block_on(runtime, [&]() -> rt::Task<std::optional<SignalEvent>> { co_return co_await events.recv(); }());
  }

  // Registers by hand, then serves the connection with a short keepalive period.
  struct Served {
    rt::Sender<Envelope> outgoing;
    // Dropping this receiver makes the task end at the next message it has to deliver, unlike
    // dropping outgoing.
    Events events;
    rt::TaskHandle task;
  };
  // keepalive_period() gives no less than 30, far too long for a test, so the period is handed
  // straight to the task. No Registered event is queued on this path: the first event is whatever
  // the server sends next.
  Served serve(SignalingServer& server, std::chrono::milliseconds period) {
    auto [out_tx, out_rx] = rt::make_queue<Envelope>(outgoing_capacity);
    auto [in_tx, in_rx] = rt::make_queue<SignalEvent>(incoming_capacity);
    auto conn = rt::block_on(runtime, [&]() -> rt::Task<Result<std::unique_ptr<WsConnection>>> {
      auto c = co_await WsConnection::connect(server.url());
      if (!c) co_return fail(c.error());
      auto hello = co_await read_envelope(*c);
      if (!hello) co_return fail(hello.error());
      auto nonce = crypto::b64_decode(hello->d["nonce"].get<std::string>());
      RegisterPayload p{"viewer", 1, identity->public_key_b64(), std::nullopt,
                        crypto::b64_encode(identity->sign(register_prefix, *nonce)), "Zivur", "windows", "0.1.0", {}};
      if (auto st = co_await send_envelope(*c, *build_register_message(p)); !st) co_return fail(st.error());
      auto ok = co_await read_envelope(*c);
      if (!ok || ok->t != "register_ok") co_return fail("no registrado");
      co_return std::make_unique<WsConnection>(std::move(*c));
    }());
    EXPECT_TRUE(conn) << conn.error().to_string();
    // The task gets the far ends of both queues, reading out_rx and writing in_tx. The double
    // dereference goes through the Result and then the unique_ptr.
    rt::TaskHandle task =
        rt::spawn(runtime, signaling_client_task(std::move(**conn), period, std::move(out_rx), std::move(in_tx)));
    return {std::move(out_tx), std::move(in_rx), std::move(task)};
  }

  // The events up to the end of the queue; the last one must be Closed.
  std::string closed_reason(Events& events) {
    std::string reason = "(sin Closed)";
    // Runs until the task's sender is gone, so it blocks for as long as the task lives. Each event
    // overwrites the reason: a message before Closed does no harm, one after it replaces the
    // reason with the marker text.
    while (auto ev = next(events)) {
      if (auto* c = std::get_if<SignalEvent::Closed>(&ev->event)) reason = c->reason;
      else reason = "(algo después de Closed)";
    }
    return reason;
  }

  // Outlives the locals of a test body, so tests that leave the task running cancel it before they
  // return.
  rt::Runtime runtime{2};
  std::shared_ptr<const crypto::Identity> identity = std::make_shared<crypto::Identity>(crypto::Identity::generate());
};

TEST_F(ClientTest, RegistersAndDeliversRegisteredFirst) {
  LogLines logs;
  SignalingServer server;
  Events events;
  // The token has to reach the server in the request target, yet must not appear in the log.
  auto client = connect(server.url() + "?token=secreto", events);
  ASSERT_TRUE(client) << client.error().to_string();
  auto first = next(events);
  ASSERT_TRUE(first);
  auto* reg = std::get_if<SignalEvent::Registered>(&first->event);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->device_id, "100000001");
  EXPECT_TRUE(reg->assigned);
  ASSERT_EQ(reg->ice_servers.size(), 1u);
  EXPECT_EQ(reg->ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_TRUE(logs.has("registrado device_id=\"100 000 001\" asignado=true") ||
              logs.has("registrado device_id=100 000 001 asignado=true"));
  EXPECT_FALSE(logs.has("secreto"));
  // Also shows that the connecting line was captured, so the missing token above is not just an
  // empty log.
  EXPECT_TRUE(logs.has("conectando al signaling"));

  const auto request = server.upgrade_request(0);
  EXPECT_EQ(request.target, "/ws?token=secreto");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  // Sorted because header order is not under test; the comparison is exact, so one extra header
  // fails it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));

  auto got = server.wait_for_type("register");
  ASSERT_TRUE(got);
  const auto& d = got->envelope["d"];
  // Padded base64 turns 32 bytes into 11 groups of 4, hence 44 characters, and a 64-byte signature
  // into 22 groups, hence 88.
  EXPECT_EQ(d["public_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(d["signature"].get<std::string>().size(), 88u);
  EXPECT_EQ(d["platform"], "windows");
  EXPECT_FALSE(d.contains("device_id"));
  EXPECT_FALSE(got->envelope.contains("to"));
}

TEST_F(ClientTest, RegistrationFailures) {
  using Hello = SignalingServer::Hello;
  using OnRegister = SignalingServer::OnRegister;
  const auto hello_with = [](const std::string& d) {
    return R"({"v":1,"t":"server_hello","id":"s","ts":0,"d":)" + d + "}";
  };
  struct Case {
    SignalingServer::Script script;
    SignalingServer::Options options;
    std::string error;  // with PORT for the server's port
  };
  SignalingServer::Options plain;
  SignalingServer::Options v2 = plain;
  v2.protocol_versions = {2};
  SignalingServer::Options none = plain;
  none.protocol_versions = nlohmann::json::array();
  SignalingServer::Options unpadded = plain;
  // Two characters without their padding, which the client's decoder must refuse.
  unpadded.nonce = "AA";
  // Fields a row leaves out keep the script's defaults. Positions in the JSON errors depend on the
  // exact text: the hello without an id is 26 characters long and the missing field is reported at
  // its closing brace, so editing that literal moves the column.
  const std::vector<Case> cases = {
      {{.hello = Hello::Raw, .hello_raw = R"({"v":1,"t":"register_ok","id":"s","ts":0,"d":{}})"}, plain,
       "se esperaba server_hello, llegó register_ok"},
      {{}, v2, "el servidor no habla la versión 1: soporta [2]"},
      {{}, none, "el servidor no habla la versión 1: soporta []"},
      {{}, unpadded, "el nonce del server_hello no es base64 válido: base64 inválido"},
      {{.hello = Hello::Raw, .hello_raw = hello_with(R"({"server_version":"1","protocol_versions":[1],"nonce":""})")},
       plain, "missing field `keepalive_secs`"},
      {{.hello = Hello::Raw, .hello_raw = R"({"v":1,"t":"server_hello"})"}, plain,
       "missing field `id` at line 1 column 26"},
      {{.hello = Hello::Close}, plain, "el servidor cerró la conexión"},
      {{.hello = Hello::Drop}, plain, "la conexión terminó"},
      {{.on_register = OnRegister::Close}, plain, "el servidor cerró la conexión"},
      {{.on_register = OnRegister::Error, .error_code = "prohibido", .error_message = "no"}, plain,
       "el servidor rechazó el registro: prohibido — no"},
      {{.on_register = OnRegister::Raw, .register_raw = R"({"v":1,"t":"error","id":"s","ts":0,"d":{"code":1}})"}, plain,
       "invalid type: integer `1`, expected a string"},
      {{.on_register = OnRegister::Raw, .register_raw = R"({"v":1,"t":"ping","id":"s","ts":0,"d":{}})"}, plain,
       "se esperaba register_ok, llegó ping"},
      {{.on_register = OnRegister::Raw, .register_raw = R"({"v":1,"t":"register_ok","id":"s","ts":0,"d":{}})"}, plain,
       "missing field `device_id`"},
  };
  for (const auto& c : cases) {
    SignalingServer server(c.options);
    server.set_script(c.script);
    EXPECT_EQ(connect_error(server.url()), c.error);
  }
  // rfind with position 0 tests for a prefix; the rest of the message is left unchecked.
  EXPECT_EQ(connect_error("http://127.0.0.1:1/ws").rfind("conectando a http://127.0.0.1:1/ws: ", 0), 0u);
  EXPECT_EQ(connect_error("ws://127.0.0.1:1/ws").rfind("conectando a ws://127.0.0.1:1/ws: ", 0), 0u);
}

TEST_F(ClientTest, EmptyNonceAndNoiseBeforeTheGreetingStillRegister) {
  SignalingServer::Options options;
  options.nonce = "";
  options.ice_servers.reset();
  SignalingServer server(options);
  // The server stays silent so that the thread below decides what comes before the greeting.
  server.set_script({.hello = SignalingServer::Hello::Silent});
  // A separate thread is needed because connect() blocks this one until registration is over.
  std::thread noise([&] {
    ASSERT_TRUE(server.wait_connections(1));
    server.send_binary(0, "\x01\x02");
    server.send_ping(0);
    server.send_pong(0);
    server.send_text(0, std::string(max_text_bytes + 1, ' '));
    // Version 1 is listed second, so the client must search the list and not just look at its
    // first entry.
    server.send_text(0, R"({"v":1,"t":"server_hello","id":"s","ts":0,"d":{"server_version":"1",)"
                        R"("protocol_versions":[2,1],"nonce":"","keepalive_secs":0,"server_time":0}})");
  });
  Events events;
  auto client = connect(server.url(), events);
  // Joined before the assertion, which returns on failure: destroying a joinable thread would
  // terminate the process.
  noise.join();
  ASSERT_TRUE(client) << client.error().to_string();
  auto first = next(events);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::get<SignalEvent::Registered>(first->event).ice_servers.empty());
}

TEST_F(ClientTest, KeepalivePeriodIsClamped) {
  // Clamped to 30 through 60: 29 becomes 30 and 61 becomes 60. The largest 32-bit value must give
  // 60; read as a signed number it would be negative and give 30.
  for (auto [in, out] : {std::pair<std::uint32_t, int>{0, 30}, {29, 30}, {30, 30}, {45, 45}, {60, 60}, {61, 60},
                         {3600, 60}, {4294967295u, 60}}) {
    EXPECT_EQ(keepalive_period(in).count(), out) << in;
  }
}

TEST_F(ClientTest, TlsTrustsOnlyTheNamedCertificates) {
  SignalingServer::Options tls;
  tls.tls = true;
  SignalingServer server(tls);
  // Present just for its certificate; no case connects to it.
  SignalingServer other(tls);
  struct Case {
    const char* cert_file;
    std::string url;
    bool ok;
  };
  const std::string ip_url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  const std::vector<Case> cases = {
      {server.cert_file().c_str(), server.url(), true},
      {other.cert_file().c_str(), server.url(), false},       // not the server's certificate
      {server.cert_file().c_str(), ip_url, false},            // certificate names localhost only
      {"/nonexistent/cert.pem", server.url(), false},         // nothing trusted at all
  };
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_FILE", c.cert_file, 1);
    // The variable changes between cases in one process, so the client must read it anew for each
    // connection.
    const std::string error = connect_error(c.url);
    if (c.ok) EXPECT_EQ(error, "ok") << c.cert_file;
    else EXPECT_EQ(error.rfind("conectando a " + c.url + ": falló TLS", 0), 0u) << error;
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(ClientTest, SilentServerEndsAfterTwoUnansweredPings) {
  LogLines logs;
  SignalingServer server;
  server.set_answer_pings(false);
  auto served = serve(server, 100ms);
  // The second argument is an index among messages of that type, from 0.
  auto p1 = server.wait_for_type("ping", 0);
  auto p2 = server.wait_for_type("ping", 1);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->envelope["d"], (nlohmann::json{{"seq", 1}}));
  EXPECT_EQ(p2->envelope["d"], (nlohmann::json{{"seq", 2}}));
  EXPECT_EQ(closed_reason(served.events), "el servidor no responde");
  EXPECT_TRUE(logs.has("signaling desconectado motivo=\"el servidor no responde\""));
  // closed_reason() has waited for the queue to end, so the count is final and rules out a third
  // ping.
  EXPECT_EQ(server.received().size(), 3u);  // register and the two pings
  served.task.cancel();
}

TEST_F(ClientTest, AnsweredPingsAndServerPingsKeepTheConnection) {
  SignalingServer server;
  auto served = serve(server, 150ms);
  ASSERT_TRUE(server.wait_for_type("ping", 3));  // answered with pongs, so far past two periods
  server.set_answer_pings(false);
  // WebSocket pings alone keep it alive from now on, well past three periods.
  for (int i = 0; i < 24; ++i) {
    // 24 waits of 25 ms make 600 ms, four periods of 150 ms, with about six server pings in each.
    // Without them the client would give up after two unanswered pings.
    std::this_thread::sleep_for(25ms);
    server.send_ping(0);
  }
  EXPECT_FALSE(served.task.finished());
  EXPECT_TRUE(server.connection_open(0));
  served.task.cancel();
}

TEST_F(ClientTest, EndingReasons) {
  struct Case {
    std::function<void(SignalingServer&)> act;
    bool drop_events;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](SignalingServer& s) { s.send_close(0); }, false, "el servidor cerró"},
      {[](SignalingServer& s) { s.drop(0); }, false, "la conexión terminó"},
      {[](SignalingServer& s) { s.reset(0); }, false, "error de socket: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SignalingServer server;
    // With a 10 s period no keepalive ping is due during the case, so the ending comes from the
    // action alone.
    auto served = serve(server, 10s);
    c.act(server);
    EXPECT_EQ(closed_reason(served.events), c.reason);
    EXPECT_TRUE(server.wait_closed(0));
  }

  // With the consumer gone, the next message to deliver ends the task; a pong does not.
  LogLines logs;
  SignalingServer server;
  auto served = serve(server, 10s);
  served.events = Events();
  server.send_text(0, R"({"v":1,"t":"pong","id":"a","ts":0,"d":null})");
  server.send_text(0, R"({"v":1,"t":"x","id":"a","ts":0,"d":null})");
  ASSERT_TRUE(server.wait_closed(0));
  // The server may see the connection close before the task has finished, so join first and then
  // look for the log line.
  rt::block_on(runtime, served.task.join());
  EXPECT_TRUE(logs.has("signaling desconectado motivo=\"el agente dejó de escuchar\""));
}

TEST_F(ClientTest, AConsumerThatStopsReadingHoldsUpNeitherKeepaliveNorSending) {
  SignalingServer server;
  auto served = serve(server, 100ms);
  // Far more than the incoming queue holds, and nobody reads it.
  const std::size_t sent = 3 * incoming_capacity;
  for (std::size_t i = 0; i < sent; ++i)
    server.send_text(0, R"({"v":1,"t":"m)" + std::to_string(i) + R"(","id":"a","ts":0,"d":null})");
  // Index 2 is the third ping. A client that no longer read pongs behind the backlog would have
  // given up after two.
  ASSERT_TRUE(server.wait_for_type("ping", 2));
  ASSERT_TRUE(rt::block_on(runtime, served.outgoing.send(*new_signaling_message("hola", nlohmann::json::object()))));
  ASSERT_TRUE(server.wait_for_type("hola", 0));
  EXPECT_FALSE(served.task.finished());
  // Once read, every message is there, in order.
  for (std::size_t i = 0; i < sent; ++i) {
    auto ev = next(served.events);
    ASSERT_TRUE(ev);
    // The number in the type shows both loss and reordering, even for messages beyond the queue's
    // capacity.
    ASSERT_EQ(std::get<SignalEvent::Message>(ev->event).envelope.t, "m" + std::to_string(i));
  }
  served.task.cancel();
}

TEST_F(ClientTest, DropsWhatItCannotDeliverAndDeliversTheRest) {
  LogLines logs;
  SignalingServer server;
  auto served = serve(server, 10s);
  const auto env = [](const std::string& t, const std::string& d) {
    return R"({"v":1,"t":")" + t + R"(","id":"a","ts":0,"d":)" + d + "}";
  };
  // env() adds its closing brace after the opening quote, so that brace becomes the first
  // character of the string in d. The real end is the quote and brace appended below, which the 2
  // in the subtraction allows for.
  const std::string prefix = env("big", "\"");
  std::string exact = prefix + std::string(max_text_bytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), max_text_bytes);
  server.send_text(0, std::string(max_text_bytes + 1, ' '));
  server.send_binary(0, "bin");
  server.send_text(0, R"({"v":1,"t":"x","id":"a","ts":0})");
  server.send_text(0, env("pong", "5"));
  server.send_text(0, env("Pong", "null"));
  server.send_text(0, env("ping", "{}"));
  server.send_text(0, exact);
  std::vector<std::string> types;
  // The oversized text, the binary frame, the envelope without d and the pong yield no event.
  // Matching is case-sensitive, so Pong is delivered, and so is a ping sent as an envelope. The
  // message of exactly max_text_bytes was sent last, so its arrival shows that the earlier ones
  // were dealt with.
  while (types.size() < 3) {
    auto ev = next(served.events);
    ASSERT_TRUE(ev);
    types.push_back(std::get<SignalEvent::Message>(ev->event).envelope.t);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Pong", "ping", "big"}));
  EXPECT_TRUE(logs.has("mensaje por encima del tope bytes=65537"));
  EXPECT_TRUE(logs.has("mensaje ilegible error=\"missing field `d` at line 1 column 31\""));
  EXPECT_FALSE(served.task.finished());
  served.task.cancel();
}

TEST_F(ClientTest, SendsQueuedEnvelopesInOrderAndOutlivesItsSenders) {
  SignalingServer server;
  auto served = serve(server, 50ms);
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto e = *new_signaling_message("n", nlohmann::json(i));
      // with_to() is called on an rvalue, so e must not be used afterwards.
      Envelope addressed = std::move(e).with_to("100000009");
      co_await served.outgoing.send(std::move(addressed));
    }
  }());
  served.outgoing = rt::Sender<Envelope>();  // every sender gone: the task keeps serving
  for (int i = 0; i < 5; ++i) {
    // The i-th envelope of type n must carry i, which proves the order of sending.
    auto got = server.wait_for_type("n", static_cast<std::size_t>(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->envelope["d"], i);
  }
  // A third ping, and then a delivered message, show that both directions still work with no
  // sender left.
  ASSERT_TRUE(server.wait_for_type("ping", 2));
  server.send_text(0, R"({"v":1,"t":"x","id":"a","ts":0,"d":null})");
  auto ev = next(served.events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<SignalEvent::Message>(ev->event).envelope.t, "x");
  served.task.cancel();
}

}  // namespace
}  // namespace vostel::signaling
