// conectar, verificar and desconectar on scripted session attempts: what the session is given,
// the verification answers, stopping in every phase, and a second conectar for one device.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "harness.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/viewer_core/progress.hpp"

namespace vostel::app_core::testing {
namespace {

namespace vc = viewer_core;

// What each attempt was given, and how it behaves.
struct Script {
  // SlowToStop: once stopped, ends only when `release` fires.
  enum class Kind { WaitForStop, AskVerification, ReadyThenLost, SlowToStop };
  // Read by the attempt without the mutex, so a test sets it before connecting.
  Kind kind = Kind::WaitForStop;
  // The test fires the first half and a SlowToStop attempt waits on the second.
  std::pair<rt::StopSource, rt::StopSignal> release = rt::make_stop();
  // Guards the records below, which attempts write on the runtime while the test thread reads
  // them.
  std::mutex m;
  std::vector<vc::SessionParams> params;
  // Filled together with params, so the same index in both belongs to one attempt.
  std::vector<std::optional<std::string>> fingerprints;
  // Stays empty when the attempt is stopped before an answer comes.
  std::optional<vc::VerificationDecision> decision;

  // The attempt function holds the script by shared pointer, so the script lives as long as the
  // session may start attempts.
  vc::SessionTaskOptions options(std::shared_ptr<Script> self) {
    vc::SessionTaskOptions o;
    // An hour is far longer than any test, so a session that lost its connection stays in the
    // waiting phase instead of trying again.
    o.delay = [](std::uint32_t) { return std::chrono::hours(1); };
    o.attempt = [self](vc::SessionParams p, std::optional<std::string> fp, std::shared_ptr<vc::Central>,
                       std::shared_ptr<vc::SessionHandle> handle, vc::ProgressSender events,
                       std::shared_ptr<vc::ResolvedDeviceSlot>, crypto::Identity) -> rt::Task<vc::AttemptEnd> {
      // The lambda is not a coroutine itself. It passes everything by value to a static one, whose
      // frame then owns it and does not depend on the lambda staying alive.
      return run(self, std::move(p), std::move(fp), std::move(handle), std::move(events));
    };
    return o;
  }

  // Plays one attempt: records its input, gives each subscription a picture, then behaves as kind
  // says. An end without a reason makes the session go on to reconnect, while an end with one
  // finishes it, as with "cancelado".
  static rt::Task<vc::AttemptEnd> run(std::shared_ptr<Script> self, vc::SessionParams p, std::optional<std::string> fp,
                                      std::shared_ptr<vc::SessionHandle> handle, vc::ProgressSender events) {
    using namespace boost::asio::experimental::awaitable_operators;
    {
      // The block releases this lock before the first co_await. A std::mutex must not be held
      // across a suspension, since the coroutine may resume on another thread.
      std::lock_guard lock(self->m);
      self->params.push_back(p);
      self->fingerprints.push_back(fp);
    }
    // A picture for every subscription, as the driver hands them out.
    {
      auto lock = co_await handle->frames_lock.lock();
      for (auto& s : handle->frame_subscriptions)
        s.sink(vc::ScreenFrame::from_message({1, '0', 2, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}));
    }
    if (self->kind == Kind::ReadyThenLost) {
      vc::ProgressEvent ready = vc::make_event<vc::ev::Lista>(json::array(), "0", json::object(), "h", "linux");
      co_await vc::emit(events, std::move(ready));
      co_return vc::AttemptEnd{};
    }
    if (self->kind == Kind::AskVerification) {
      auto [tx, rx] = rt::make_oneshot<vc::VerificationDecision>();
      {
        // Both fields are set under the lock and before the event goes out, so an answer sent
        // right after the event finds the question and its fingerprint.
        auto lock = co_await handle->verification_lock.lock();
        handle->pending_verification = std::move(tx);
        handle->pending_fingerprint = "AA:BB";
      }
      vc::ProgressEvent ask = vc::make_event<vc::ev::Verificar>("AA:BB", "123 456", "unknown");
      co_await vc::emit(events, std::move(ask));
      // Completes with whichever comes first and cancels the other: index 0 is the user's answer,
      // index 1 the stop.
      auto answer = co_await (rx.recv() || handle->stop.wait());
      if (answer.index() == 0) {
        std::lock_guard lock(self->m);
        self->decision = std::get<0>(answer);
      }
      vc::AttemptEnd end{{}, std::string(answer.index() == 1 ? "cancelado" : "decidido")};
      co_return end;
    }
    co_await handle->stop.wait();
    // Holds the attempt open after its stop, which gives a test time to act while the session is
    // closing but not finished.
    if (self->kind == Kind::SlowToStop) co_await self->release.second.wait();
    vc::AttemptEnd end{{}, std::string("cancelado")};
    co_return end;
  }

  std::size_t attempts() {
    std::lock_guard lock(m);
    return params.size();
  }
};

// One per conectar call, so the events of an earlier and a later connection to the same device
// stay apart.
struct Connection {
  std::shared_ptr<FakeChannel> progreso = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeChannel> cuadros = std::make_shared<FakeChannel>();
};

// Blocks until the command answers, not until the session ends: with a waiting script it returns
// while the attempt is still running. An absent mode or code differs from an empty string here,
// and the tests use both.
Answer connect(Harness& h, std::shared_ptr<Script> script, Connection& c, std::string device,
               std::optional<std::string> modo = std::nullopt, std::optional<std::string> code = std::nullopt,
               std::optional<bool> solo = std::nullopt) {
  ConnectArgs a{c.progreso, std::move(device), "secreto", std::move(modo), std::move(code), solo, c.cuadros};
  return rt::block_on(h.runtime(), conectar(h.state(), std::move(a), {script->options(script)}));
}

// Checks the condition every 5 ms and gives up after the timeout. The condition runs on the
// calling thread and must do its own locking.
bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Conectar, GivesTheSessionWhatTheStoreAndTheArgumentsHold) {
  Harness h;
  ASSERT_EQ(h.call("confiar", R"({"deviceId":"123456789","fingerprint":"AA:BB"})").payload, "null");
  {
    // Direct access to the database needs its mutex; the block releases it before the sessions
    // start.
    std::lock_guard lock(h.state()->db->mutex);
    ASSERT_TRUE(write_setting(h.state()->db->connection, "trust_token:123456789", ""));
  }
  auto script = std::make_shared<Script>();
  Connection c1, c2;
  EXPECT_EQ(connect(h, script, c1, "123456789").payload, "null");
  // An empty mode is passed on as it is, while the absent one above becomes "attended".
  EXPECT_EQ(connect(h, script, c2, "987654321", "", "", false).payload, "null");
  // The command's answer does not mean that the attempt has begun, so the records are awaited
  // before they are read.
  ASSERT_TRUE(wait_until([&] { return script->attempts() == 2; }));
  std::lock_guard lock(script->m);
  const auto& a = script->params[0];
  EXPECT_EQ(a.device_id, "123456789");
  EXPECT_EQ(a.mode, "attended");
  EXPECT_EQ(a.viewer_name, "Zivur");
  EXPECT_EQ(a.trust_token, std::optional<std::string>(""));  // a stored empty token is passed on
  EXPECT_EQ(a.one_time_code, std::nullopt);
  EXPECT_FALSE(a.solo_terminal);
  EXPECT_EQ(script->fingerprints[0], std::optional<std::string>("AA:BB"));
  const auto& b = script->params[1];
  EXPECT_EQ(b.mode, "");
  EXPECT_EQ(b.one_time_code, std::nullopt);  // an empty code is no code
  EXPECT_EQ(b.trust_token, std::nullopt);
  EXPECT_EQ(script->fingerprints[1], std::nullopt);
  // The page's frames channel was subscribed before the session could make a picture.
  EXPECT_TRUE(c1.cuadros->wait_frames(1));
}

TEST(Conectar, AOneTimeCodeLeavesTheTargetToTheServerAndTheMapKeyToThePage) {
  Harness h;
  auto script = std::make_shared<Script>();
  Connection c;
  EXPECT_EQ(connect(h, script, c, "codigo-123", "one_time", "482913", true).payload, "null");
  ASSERT_TRUE(wait_until([&] { return script->attempts() == 1; }));
  {
    std::lock_guard lock(script->m);
    // With a code the session gets no device id, yet it is still filed under the string that the
    // page passed, as the lookup at the end shows.
    EXPECT_EQ(script->params[0].device_id, "");
    EXPECT_EQ(script->params[0].one_time_code, std::optional<std::string>("482913"));
    EXPECT_EQ(script->params[0].mode, "one_time");
    EXPECT_TRUE(script->params[0].solo_terminal);
  }
  EXPECT_NE(find_session(*h.state(), "codigo-123"), nullptr);
}

TEST(Conectar, ASecondConnectStopsTheFirstAndWaitsForItsEnd) {
  Harness h;
  auto script = std::make_shared<Script>();
  Connection first, second;
  EXPECT_EQ(connect(h, script, first, "123456789").payload, "null");
  ASSERT_TRUE(wait_until([&] { return script->attempts() == 1; }));
  // Kept here because the second connect replaces this entry in the map.
  auto old_handle = find_session(*h.state(), "123456789");
  EXPECT_EQ(connect(h, script, second, "123456789").payload, "null");
  // By the answer, the first connection has ended and said so on its own channel.
  EXPECT_TRUE(old_handle->finished.fired());
  auto fin = first.progreso->wait_tipo("fin", 1s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(find_session(*h.state(), "123456789") == old_handle, false);
  ASSERT_TRUE(wait_until([&] { return script->attempts() == 2; }));
  // Absence can only be watched for a while; 100 ms without the event is taken as the new session
  // still running.
  EXPECT_FALSE(second.progreso->wait_tipo("fin", 100ms));
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"123456789"})").payload, "null");
  EXPECT_TRUE(second.progreso->wait_tipo("fin"));
}

// The new connection is the device's from the start: a `desconectar` while the earlier one is
// still ending stops the new one, which then never runs on unseen.
TEST(Conectar, ADisconnectWhileTheEarlierSessionEndsStopsTheNewOne) {
  Harness h;
  auto slow = std::make_shared<Script>();
  slow->kind = Script::Kind::SlowToStop;
  Connection first, second;
  EXPECT_EQ(connect(h, slow, first, "123456789").payload, "null");
  ASSERT_TRUE(wait_until([&] { return slow->attempts() == 1; }));
  auto old_handle = find_session(*h.state(), "123456789");
  ASSERT_NE(old_handle, nullptr);

  auto script = std::make_shared<Script>();
  std::string answer;
  // Needs its own thread, since this connect waits for the earlier session, which ends only after
  // release fires below.
  std::thread reconnect([&] { answer = connect(h, script, second, "123456789").payload; });
  // The flag shows that the second connect has begun stopping the first session, so the disconnect
  // below falls inside that wait.
  ASSERT_TRUE(wait_until([&] { return old_handle->closing.load(); }));
  EXPECT_NE(find_session(*h.state(), "123456789"), old_handle);
  // Has to answer before release fires: if it waited for the earlier session too, the test would
  // hang here.
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"123456789"})").payload, "null");
  slow->release.first.fire();
  reconnect.join();
  // Read after the join, so the two threads do not race. The overtaken connect still answers as a
  // success.
  EXPECT_EQ(answer, "null");
  EXPECT_TRUE(first.progreso->wait_tipo("fin"));
  EXPECT_TRUE(second.progreso->wait_tipo("fin"));
  EXPECT_EQ(find_session(*h.state(), "123456789"), nullptr);
}

TEST(Desconectar, EndsTheSessionInEveryPhase) {
  Harness h;
  // Never connected, and twice.
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"000000000"})").payload, "null");

  // While an attempt runs.
  auto running = std::make_shared<Script>();
  Connection a;
  connect(h, running, a, "111111111");
  ASSERT_TRUE(wait_until([&] { return running->attempts() == 1; }));
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"111111111"})").payload, "null");
  // Repeating the command on a session already stopped is no error.
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"111111111"})").payload, "null");
  auto fin = a.progreso->wait_tipo("fin");
  ASSERT_TRUE(fin);
  EXPECT_EQ(find_session(*h.state(), "111111111"), nullptr);

  // While it waits an hour before reconnecting: no further attempt, the last event comes now.
  auto lost = std::make_shared<Script>();
  lost->kind = Script::Kind::ReadyThenLost;
  Connection b;
  connect(h, lost, b, "222222222");
  // Once this event is seen the attempt is over and the hour's delay is ahead, which the stop has
  // to cut short.
  ASSERT_TRUE(b.progreso->wait_tipo("reconectando"));
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"222222222"})").payload, "null");
  ASSERT_TRUE(b.progreso->wait_tipo("fin", 5s));
  EXPECT_EQ(lost->attempts(), 1u);

  // While it waits for the user's verification: then there is no connection to answer.
  auto asking = std::make_shared<Script>();
  asking->kind = Script::Kind::AskVerification;
  Connection c;
  connect(h, asking, c, "333333333");
  ASSERT_TRUE(c.progreso->wait_tipo("verificar"));
  EXPECT_EQ(h.call("desconectar", R"({"equipo":"333333333"})").payload, "null");
  auto cancelled = c.progreso->wait_tipo("fin");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["motivo"], "cancelado");
  EXPECT_EQ(h.call("verificar", R"({"aceptar":true,"recordar":false,"deviceId":"333333333","fingerprint":"AA:BB"})").payload,
            "no hay ninguna conexión esperando");
}

// A session entered by hand whose verification the test holds.
struct Pending {
  std::shared_ptr<viewer_core::SessionHandle> handle = std::make_shared<viewer_core::SessionHandle>();
  // Optional so that a test can drop the receiver, as a session that stopped waiting would.
  std::optional<rt::OneShotReceiver<viewer_core::VerificationDecision>> reply;

  Pending(Harness& h, const std::string& device, const std::string& presented) {
    auto [tx, rx] = rt::make_oneshot<viewer_core::VerificationDecision>();
    handle->pending_verification = std::move(tx);
    handle->pending_fingerprint = presented;
    reply = std::move(rx);
    // The handle is filled in before it enters the map, when nobody else can see it, so only the
    // insertion needs a lock.
    std::lock_guard lock(h.state()->sessions.mutex);
    h.state()->sessions.by_device[device] = handle;
  }
  // Does not wait: verify returns after the decision was handed over, so an empty result means
  // none was sent.
  std::optional<viewer_core::VerificationDecision> decision() { return reply->try_recv(); }
};

// Returns the raw payload, which is "null" on success and the message shown to the user otherwise.
std::string verify(Harness& h, bool aceptar, bool recordar, const std::string& device, const std::string& fp) {
  json args{{"aceptar", aceptar}, {"recordar", recordar}, {"deviceId", device}, {"fingerprint", fp}};
  return h.call("verificar", args.dump()).payload;
}
// The payload is JSON text, so the expected values carry their own quotes, as in "known" with
// quotation marks.
std::string decision_of(Harness& h, const std::string& device, const std::string& fp) {
  return h.call("decidir_confianza", json{{"deviceId", device}, {"fingerprint", fp}}.dump()).payload;
}

TEST(Verificar, HandsTheDecisionOnAndStoresOnlyWhatTheDevicePresented) {
  Harness h;
  const std::string fp = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
  using D = viewer_core::VerificationDecision;

  Pending once(h, "111111111", fp);
  EXPECT_EQ(verify(h, true, false, "111111111", fp), "null");
  EXPECT_EQ(once.decision(), D::AcceptOnce);
  // Accepting once reaches the session but stores no trust, so the device is still unknown
  // afterwards.
  EXPECT_EQ(decision_of(h, "111111111", fp), R"("unknown")");
  // The same question answered twice.
  EXPECT_EQ(verify(h, true, false, "111111111", fp), "no hay ninguna verificación esperando respuesta");

  Pending remember(h, "222222222", fp);
  // A page fingerprint other than the presented one is refused, and the question stays.
  EXPECT_EQ(verify(h, true, true, "222222222", "FF:FF"), "la huella no coincide con la que presentó el equipo");
  EXPECT_EQ(decision_of(h, "222222222", "FF:FF"), R"("unknown")");
  EXPECT_EQ(remember.decision(), std::nullopt);
  EXPECT_EQ(verify(h, true, true, "222222222", fp), "null");
  EXPECT_EQ(remember.decision(), D::AcceptRemember);
  EXPECT_EQ(decision_of(h, "222222222", fp), R"("known")");

  Pending reject(h, "333333333", fp);
  // A rejection goes through whatever fingerprint the page sends, and the request to remember is
  // ignored.
  EXPECT_EQ(verify(h, false, true, "333333333", "lo que sea"), "null");
  EXPECT_EQ(reject.decision(), D::Reject);
  EXPECT_EQ(decision_of(h, "333333333", fp), R"("unknown")");

  // Nothing pending, or nobody: nothing stored either.
  auto idle = std::make_shared<viewer_core::SessionHandle>();
  {
    std::lock_guard lock(h.state()->sessions.mutex);
    h.state()->sessions.by_device["444444444"] = idle;
  }
  EXPECT_EQ(verify(h, true, true, "444444444", fp), "no hay ninguna verificación esperando respuesta");
  EXPECT_EQ(verify(h, true, true, "555555555", fp), "no hay ninguna conexión esperando");
  EXPECT_EQ(decision_of(h, "444444444", fp), R"("unknown")");
  EXPECT_EQ(decision_of(h, "555555555", fp), R"("unknown")");

  // The session stopped waiting before the answer came.
  Pending gone(h, "666666666", fp);
  // With the receiver gone the decision cannot be handed over, and then the fingerprint must not
  // be stored either.
  gone.reply.reset();
  EXPECT_EQ(verify(h, true, true, "666666666", fp), "la conexión ya no existe");
  EXPECT_EQ(decision_of(h, "666666666", fp), R"("unknown")");
}

TEST(Verificar, ThroughAScriptedSessionTheAnswerReachesTheAttempt) {
  Harness h;
  auto script = std::make_shared<Script>();
  script->kind = Script::Kind::AskVerification;
  Connection c;
  connect(h, script, c, "123456789");
  auto ask = c.progreso->wait_tipo("verificar");
  ASSERT_TRUE(ask);
  // Sends back the fingerprint from the event, as the page would, because remembering requires it
  // to match the one presented.
  EXPECT_EQ(verify(h, true, true, "123456789", (*ask)["fingerprint"]), "null");
  // The attempt records the decision before it ends, so after this event the field can be checked.
  ASSERT_TRUE(c.progreso->wait_tipo("fin"));
  std::lock_guard lock(script->m);
  EXPECT_EQ(script->decision, viewer_core::VerificationDecision::AcceptRemember);
}

}  // namespace
}  // namespace vostel::app_core::testing
