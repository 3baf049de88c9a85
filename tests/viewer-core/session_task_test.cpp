/*
 * Runs the session task against scripted attempts instead of real connections and checks the
 * events it emits and the parameters it hands to each attempt. run_session() replaces the attempt
 * and delay hooks: every attempt takes the next script entry, sends its events and returns its
 * ending, from which the task decides between reconnecting and a final "fin". The events are read
 * from the queue only after the task has returned.
 */
#include <gtest/gtest.h>

#include <future>

#include <deque>

#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/session_task.hpp"

using namespace vostel;
using namespace vostel::viewer_core;

namespace {

// One scripted attempt: the events it emits and how it ends.
// Every member has an initialiser, so a case lists only the members it needs.
struct ScriptedAttempt {
  std::vector<ProgressEvent> events{};
  Status result{};
  std::string resolve_to{};  // written into the resolved-device slot
  bool user_stops = false;   // the user disconnects during this attempt
  std::optional<std::string> motivo{};
};

struct Recorder {
  std::vector<SessionParams> params;
};

// The hooks capture the script and the recorder by reference, which holds because block_on does
// not return before the task is done.
std::vector<ProgressEvent> run_session(std::deque<ScriptedAttempt> script, Recorder& rec,
                                       std::shared_ptr<SessionHandle> handle = std::make_shared<SessionHandle>(),
                                       SessionParams params = {}) {
  rt::Runtime runtime(2);
  auto [tx, rx] = event_channel_new();
  SessionTaskOptions options;
  // Shortens the real wait only; the "proximo_en_s" values in the events still show the full
  // schedule.
  options.delay = [](std::uint32_t) { return std::chrono::milliseconds(1); };
  options.attempt = [&](SessionParams p, std::optional<std::string>, std::shared_ptr<Central>, std::shared_ptr<SessionHandle> h,
                        ProgressSender events, std::shared_ptr<ResolvedDeviceSlot> slot, crypto::Identity) -> rt::Task<AttemptEnd> {
    rec.params.push_back(p);
    EXPECT_FALSE(script.empty()) << "one attempt more than scripted";
    // Running past the script has already failed the test; the stop request asks the task to
    // finish rather than keep retrying.
    if (script.empty()) {
      h->request_stop();
      co_return AttemptEnd{};
    }
    ScriptedAttempt a = script.front();
    script.pop_front();
    // Requested before the events go out, so the stop is already pending when the attempt returns.
    if (a.user_stops) h->request_stop();
    for (auto& e : a.events) (void)co_await events.send(e);
    if (!a.resolve_to.empty()) {
      // The slot is shared with the task, so its device id is written under its lock.
      auto lock = co_await slot->lock.lock();
      slot->device_id = a.resolve_to;
    }
    AttemptEnd ended{a.result, a.motivo};
    co_return ended;
  };
  auto identity = crypto::Identity::generate();
  rt::block_on(runtime, run_session_task(params, std::nullopt, nullptr, handle, std::move(tx), identity, options));
  std::vector<ProgressEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> json_lines(const std::vector<ProgressEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(progress_event_json(e));
  return out;
}

// A Lista is what makes an attempt count as ready, and a Formato is what counts as video. With
// both false the attempt sends nothing and just ends with its reason.
ScriptedAttempt lost_after(bool ready, bool video) {
  ScriptedAttempt a;
  if (ready) a.events.push_back(ev::Lista{});
  if (video) a.events.push_back(ev::Formato{"1", 2, 2});
  a.motivo = "se cortó la conexión";
  return a;
}

}  // namespace

// The attempt sends a Paso but no Lista, so its loss is final: no "reconectando" appears, and a
// second attempt would fail on the empty script.
TEST(SessionTask, FirstAttemptThatNeverGotReadyEndsAtOnceWithItsReason) {
  Recorder rec;
  auto events = run_session({ScriptedAttempt{{ev::Paso{"signaling", "active", {}}}, {}, {}, false, "verificación rechazada"}}, rec);
  EXPECT_EQ(json_lines(events), (std::vector<std::string>{R"({"tipo":"paso","id":"signaling","estado":"active"})",
                                                          R"({"tipo":"fin","ok":false,"motivo":"verificación rechazada"})"}));
}

// One "fin" per connection, with the motivo the failed attempt handed back.
TEST(SessionTask, ErrorBeforeReadyReportsOneFin) {
  Recorder rec;
  // to_string() joins the message and its cause with ": ", which is the text expected in "motivo".
  const Error error("el hs_resp no valida: firma o binding", Error("firma inválida"));
  auto events = run_session({ScriptedAttempt{{}, fail(error), {}, false, error.to_string()}}, rec);
  EXPECT_EQ(json_lines(events), (std::vector<std::string>{
                                    R"({"tipo":"fin","ok":false,"motivo":"el hs_resp no valida: firma o binding: firma inválida"})"}));
}

// One first attempt and five reconnections use up the six entries. The announced waits double from
// 4 to 16 seconds and then stay at 30. Reconnection 1 coming back without video is tolerated,
// while 2 to 5 each give a "video_no_vuelve". When the last one fails there is no further "aviso":
// the "fin" carries the retry-limit text instead of that attempt's own reason.
TEST(SessionTask, ReconnectionScheduleVideoNoVuelveAndFinalFin) {
  Recorder rec;
  std::deque<ScriptedAttempt> script = {lost_after(true, true)};
  // Before each "reconectando" the reason the attempt ended with; one attempt ends with no reason
  // and no error, one with an error only.
  script.push_back(lost_after(false, false));
  script.push_back(lost_after(false, false));
  // With neither a reason nor an error there is nothing to warn about, so "reconectando" 4 has no
  // "aviso" before it.
  script.push_back(ScriptedAttempt{{}, {}, {}});
  const Error lost_frame("el canal vostel/control perdió un mensaje del equipo");
  script.push_back(ScriptedAttempt{{}, fail(lost_frame), {}, false, lost_frame.to_string()});
  script.push_back(lost_after(false, false));
  auto lines = json_lines(run_session(script, rec));
  const std::string lost = R"({"tipo":"aviso","codigo":"CONEXION_PERDIDA","mensaje":"se cortó la conexión"})";
  std::vector<std::string> want = {
      R"({"tipo":"lista","monitors":null,"active_monitor":"","quality":null,"host_name":"","platform":""})",
      R"({"tipo":"formato","monitor":"1","width":2,"height":2})",
      lost,
      R"({"tipo":"reconectando","intento":1,"max_intentos":5,"proximo_en_s":4})",
      lost,
      R"({"tipo":"reconectando","intento":2,"max_intentos":5,"proximo_en_s":8})",
      R"({"tipo":"video_no_vuelve","intento":2})",
      lost,
      R"({"tipo":"reconectando","intento":3,"max_intentos":5,"proximo_en_s":16})",
      R"({"tipo":"video_no_vuelve","intento":3})",
      R"({"tipo":"reconectando","intento":4,"max_intentos":5,"proximo_en_s":30})",
      R"({"tipo":"video_no_vuelve","intento":4})",
      R"({"tipo":"aviso","codigo":"CONEXION_PERDIDA","mensaje":"el canal vostel/control perdió un mensaje del equipo"})",
      R"({"tipo":"reconectando","intento":5,"max_intentos":5,"proximo_en_s":30})",
      R"({"tipo":"video_no_vuelve","intento":5})",
      R"({"tipo":"fin","ok":false,"motivo":"no se pudo reconectar después de 5 intentos"})",
  };
  EXPECT_EQ(lines, want);
  // Also guards the indexing below. Entry 0 is the first attempt, so entry n holds the parameters
  // of reconnection n.
  ASSERT_EQ(rec.params.size(), 6u);
  // Video is given up on once the second reconnection came back without it.
  EXPECT_FALSE(rec.params[2].solo_terminal);
  EXPECT_TRUE(rec.params[3].solo_terminal);
}

// The first attempt starts from a one-time code and an empty device id. The task picks up the
// token from the event stream and the device id from the resolved slot, and the second attempt
// must use those in "unattended" mode with the code cleared.
TEST(SessionTask, TokenAndResolvedDeviceCarryIntoTheNextAttempt) {
  Recorder rec;
  ScriptedAttempt first = lost_after(true, true);
  first.events.insert(first.events.begin(), ev::TokenNuevo{"tok-1", 5});
  first.resolve_to = "123456789";
  auto handle = std::make_shared<SessionHandle>();
  ScriptedAttempt second{{}, {}, {}, true, "cancelado"};
  SessionParams params;
  params.one_time_code = "code";
  params.device_id = "";
  // The second attempt is stopped by the user.
  std::deque<ScriptedAttempt> script = {first, second};
  auto lines = json_lines(run_session(script, rec, handle, params));
  // "token_nuevo" passes to the session queue; the front end's bridge is what holds it back.
  EXPECT_EQ(lines.front(), R"({"tipo":"token_nuevo","token":"tok-1","expira_ms":5})");
  ASSERT_GE(rec.params.size(), 2u);
  EXPECT_EQ(rec.params[1].trust_token, "tok-1");
  EXPECT_EQ(rec.params[1].device_id, "123456789");
  EXPECT_EQ(rec.params[1].mode, "unattended");
  EXPECT_FALSE(rec.params[1].one_time_code);
}

TEST(SessionTask, StopDuringTheReconnectionWaitEndsWithOkTrue) {
  Recorder rec;
  auto handle = std::make_shared<SessionHandle>();
  rt::Runtime runtime(2);
  auto [tx, rx] = event_channel_new();
  SessionTaskOptions options;
  // The stop comes once the task has reached the wait, however slowly it got there.
  std::promise<void> waiting;
  // The promise can be set only once, so a second call to this hook would throw; the test relies
  // on there being a single wait.
  options.delay = [&](std::uint32_t) {
    waiting.set_value();
    // Long enough that the test finishes promptly only if request_stop() cuts the wait short.
    return std::chrono::hours(1);
  };
  options.attempt = [&](SessionParams, std::optional<std::string>, std::shared_ptr<Central>, std::shared_ptr<SessionHandle>,
                        ProgressSender events, std::shared_ptr<ResolvedDeviceSlot>, crypto::Identity) -> rt::Task<AttemptEnd> {
    // Without this event the loss would end the session at once, and the wait under test would
    // never begin.
    ProgressEvent ready = make_event<ev::Lista>();
    (void)co_await events.send(std::move(ready));
    AttemptEnd lost{{}, "ICE: Failed"};
    co_return lost;
  };
  // The future is taken on this thread while the lambda is being built, before the task can set
  // the promise.
  std::thread stopper([&, reached = waiting.get_future()] {
    reached.wait();
    // The promise is set just before the delay is returned, so this pause gives the task time to
    // enter the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handle->request_stop();
  });
  auto identity = crypto::Identity::generate();
  rt::block_on(runtime, run_session_task({}, std::nullopt, nullptr, handle, std::move(tx), identity, options));
  stopper.join();
  std::vector<std::string> lines;
  while (auto e = rx.try_recv()) lines.push_back(progress_event_json(*e));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"({"tipo":"aviso","codigo":"CONEXION_PERDIDA","mensaje":"ICE: Failed"})");
  // A stop by the user makes "ok" true, yet the reason of the attempt that was lost is still
  // reported.
  EXPECT_EQ(lines[3], R"({"tipo":"fin","ok":true,"motivo":"ICE: Failed"})");
}
