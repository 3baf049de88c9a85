/*
 * Runs the bridge that takes a connection's events from a queue and turns them into JSON for the
 * page, one history row and stored trust tokens. Tests feed the queue, let the bridge task finish
 * and then look at what reached a recording channel, a temporary SQLite database and an in-memory
 * credential store. The task ends only after the queue's sender is gone, so the sender must be
 * dropped before the task is joined. The database is shared between test and bridge, and its
 * connection is used under its mutex.
 */
#include "vostel/app_core/event_bridge.hpp"

#include <cmath>
#include <map>
#include <set>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace ev = viewer_core::ev;

namespace {

// A connection's bridge state as the connection makes it, started now.
EventBridgeState bridge_state(std::string device_id, viewer_core::ProgressReceiver events,
                              std::shared_ptr<LockedDatabase> history, std::shared_ptr<Channel> progress,
                              std::shared_ptr<TrustTokens> tokens) {
  EventBridgeState s;
  s.device_id = std::move(device_id);
  // Two clocks are needed: this steady one measures how long the connection lasted, whatever
  // happens to the system time, while the wall clock below gives the row its start date in
  // milliseconds.
  s.start = std::chrono::steady_clock::now();
  s.events = std::move(events);
  s.history = std::move(history);
  s.progress = std::move(progress);
  s.started_at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.tokens = std::move(tokens);
  return s;
}

// Stands in for the page and keeps what it was sent. Both vectors grow together under the mutex,
// so an index means the same message in each. While refuse is set, nothing is recorded and sends
// report failure.
struct RecordingChannel : Channel {
  std::mutex m;
  std::vector<std::string> messages;
  bool refuse = false;
  bool send_json(std::string text) override {
    std::lock_guard lock(m);
    if (refuse) return false;
    messages.push_back(std::move(text));
    kinds.emplace_back();
    return true;
  }
  bool send_json_newest(std::string text, std::string_view kind, std::size_t keep) override {
    // send_json takes the mutex itself, and it is not recursive, so the lock here can only come
    // afterwards. In between the mutex is free, so marking the last entry relies on a single
    // sender at a time.
    if (!send_json(std::move(text))) return false;
    std::lock_guard lock(m);
    kinds.back() = std::string(kind) + "/" + std::to_string(keep);
    return true;
  }
  bool send_bytes(std::vector<std::uint8_t>) override { return false; }
  std::vector<std::string> kinds;  // per message: "kind/keep" when only the newest matter, else ""
};

// An in-memory credential store, for the bridge's own logic (the real one is tested apart).
struct MemoryCredentials : CredentialStore {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::string> entries;
  // Broken makes each operation fail, the search included. Locked lets the search work, which then
  // reports an existing entry as Locked and a missing one as Absent, but reading, writing,
  // removing and the readiness check fail.
  bool broken = false;
  bool locked = false;
  bool hold_writes = false;  // a write waits until this is false again
  // Counted on entry, before the outcome is known, so failed calls count as well. Tests compare it
  // to prove that the store was left alone.
  int calls = 0;
  CredentialError unavailable(const char* why) { return CredentialError{CredentialFailure::Unavailable, Error(why)}; }
  CredentialResult<void> ready() override {
    std::lock_guard lock(m);
    ++calls;
    if (broken) return std::unexpected(unavailable("roto"));
    if (locked) return std::unexpected(unavailable("bloqueado"));
    return {};
  }
  CredentialResult<EntryState> find(std::string_view user) override {
    std::lock_guard lock(m);
    ++calls;
    if (broken) return std::unexpected(unavailable("roto"));
    if (!entries.contains(std::string(user))) return EntryState::Absent;
    return locked ? EntryState::Locked : EntryState::Readable;
  }
  CredentialResult<std::string> read(std::string_view user, Unlock) override {
    std::lock_guard lock(m);
    ++calls;
    if (broken || locked) return std::unexpected(unavailable("roto"));
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return std::unexpected(CredentialError{CredentialFailure::NoEntry, Error("no hay")});
    return it->second;
  }
  CredentialResult<void> write(std::string_view user, std::string_view secret) override {
    std::unique_lock lock(m);
    ++calls;
    // Waiting gives up the mutex, so other calls and release() can get in meanwhile. With the flag
    // already false it does not wait at all.
    cv.wait(lock, [&] { return !hold_writes; });
    // Looked at after the wait, so the flags as they stand on release decide the outcome.
    if (broken || locked) return std::unexpected(unavailable("roto"));
    entries[std::string(user)] = std::string(secret);
    return {};
  }
  CredentialResult<void> remove(std::string_view user) override {
    std::lock_guard lock(m);
    ++calls;
    if (broken || locked) return std::unexpected(unavailable("roto"));
    // erase returns how many entries went; 0 means there was none, and that is reported as NoEntry
    // and not as success.
    if (!entries.erase(std::string(user))) return std::unexpected(CredentialError{CredentialFailure::NoEntry, Error("no hay")});
    return {};
  }
  // The flag changes under the mutex the writer waits with, so the wake-up cannot fall between its
  // check and its sleep.
  void release() {
    std::lock_guard lock(m);
    hold_writes = false;
    cv.notify_all();
  }
};

// Everything a bridge needs, for one test. The temporary folder is declared first and so destroyed
// last, after the fixture has let go of the database in it. Credentials start out null, which
// means tokens go to the settings unless a test puts a store there.
struct Bridge {
  test::TempDir dir;
  rt::Runtime runtime{2};
  std::shared_ptr<LockedDatabase> history;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<MemoryCredentials> credentials;
  std::shared_ptr<TrustTokens> tokens;

  Bridge() {
    auto db = open_database(dir.path);
    EXPECT_TRUE(db.has_value());
    history = std::make_shared<LockedDatabase>(std::move(*db));
  }

  // Runs one bridge over these events (the queue then ends) and waits for it to finish.
  void run(std::string device_id, std::vector<viewer_core::ProgressEvent> events,
           std::chrono::steady_clock::duration started_ago = {}) {
    auto [tx, rx] = viewer_core::event_channel_new();
    // Made at the first run and not in the constructor, so a test can still choose its credential
    // store. Later runs reuse it, along with what it has learned about the store.
    if (!tokens) tokens = std::make_shared<TrustTokens>(credentials);
    auto state = bridge_state(std::move(device_id), std::move(rx), history, channel, tokens);
    // Moving the start back makes the connection look older without sleeping. The wall-clock start
    // is not moved.
    state.start -= started_ago;
    auto task = rt::spawn(runtime, forward_session_events(std::move(state)));
    // The sender is a by-value parameter, so it belongs to the coroutine and goes with it. That
    // ends the queue, without which the join below would wait forever.
    rt::block_on(runtime, [](viewer_core::ProgressSender tx, std::vector<viewer_core::ProgressEvent> events) -> rt::Task<void> {
      for (auto& e : events) co_await tx.send(std::move(e));
    }(std::move(tx), std::move(events)));
    rt::block_on(runtime, task.join());
  }

  std::vector<HistoryEntry> rows() {
    std::lock_guard lock(history->mutex);
    // The list is dereferenced unchecked and limited to 100 rows, far more than a test here
    // writes.
    return *list_history(history->connection, 100);
  }
};

// Only the kind of route matters to the tests that use this; the addresses and the three figures
// are fillers.
ev::Ruta ruta(std::string via) { return ev::Ruta{std::move(via), "l", "r", 1, 2, 3, {}}; }
ev::Lista lista() { return ev::Lista{nlohmann::json::array(), "1", nlohmann::json::object(), "pc", "linux"}; }

}  // namespace

TEST(EventBridge, EveryEventAsThePageReadsIt) {
  struct Case {
    viewer_core::ProgressEvent event;
    const char* json;  // nullptr: not sent to the page
  };
  // The texts are compared byte for byte, so key order counts. The outer keys keep the order
  // written here, whereas JSON carried inside an event comes out sorted by nlohmann:
  // {"b":1,"a":[true]} goes in and "a" comes first. An infinite round-trip time has no JSON form
  // and becomes null, absent optionals leave their key out, and the largest 64-bit count must
  // arrive without rounding.
  const std::vector<Case> cases = {
      {ev::Portapapeles{"hola \"mundo\"\n"}, R"({"tipo":"portapapeles","texto":"hola \"mundo\"\n"})"},
      {ev::Aviso{"VIDEO_STOPPED", "se paró"}, R"({"tipo":"aviso","codigo":"VIDEO_STOPPED","mensaje":"se paró"})"},
      {ev::Metricas{nlohmann::json::parse(R"({"b":1,"a":[true]})")}, R"({"tipo":"metricas","informe":{"a":[true],"b":1}})"},
      {ev::Tunel{"tn_1", 65535, "10.0.0.1:22", true, std::nullopt},
       R"({"tipo":"tunel","tunnel_id":"tn_1","local_port":65535,"destino":"10.0.0.1:22","ok":true})"},
      {ev::Listado{"C:\\", nlohmann::json::array()}, R"({"tipo":"listado","ruta":"C:\\","entradas":[]})"},
      {ev::Transferencia{"t_1", "a.txt", "sube", 5, 10, "error", "sin lugar"},
       R"({"tipo":"transferencia","transfer_id":"t_1","nombre":"a.txt","sentido":"sube","enviados":5,"total":10,"estado":"error","motivo":"sin lugar"})"},
      {ev::Ruta{"relay", "1.1.1.1:1", "2.2.2.2:2", std::numeric_limits<float>::infinity(), 0.5f, 0.1f,
                {{"relay", "3.3.3.3:3", "udp", true}, {"host", "4.4.4.4:4", "tcp", false}}},
       R"({"tipo":"ruta","via":"relay","local":"1.1.1.1:1","remoto":"2.2.2.2:2","rtt_ms":null,"jitter_ms":0.5,"perdida":0.1,"candidatos":[{"tipo":"relay","direccion":"3.3.3.3:3","protocolo":"udp","activo":true},{"tipo":"host","direccion":"4.4.4.4:4","protocolo":"tcp","activo":false}]})"},
      {ev::Ruta{"p2p", "", "", 1.0f, 0, 0, {}},
       R"({"tipo":"ruta","via":"p2p","local":"","remoto":"","rtt_ms":1.0,"jitter_ms":0.0,"perdida":0.0,"candidatos":[]})"},
      {ev::Paso{"e2ee", "ok", std::nullopt}, R"({"tipo":"paso","id":"e2ee","estado":"ok"})"},
      {ev::Paso{"relay", "error", "no hay"}, R"({"tipo":"paso","id":"relay","estado":"error","detalle":"no hay"})"},
      {ev::Verificar{"AA:BB", "123 456", "changed"}, R"({"tipo":"verificar","fingerprint":"AA:BB","sas":"123 456","decision":"changed"})"},
      {lista(), R"({"tipo":"lista","monitors":[],"active_monitor":"1","quality":{},"host_name":"pc","platform":"linux"})"},
      {ev::Video{18446744073709551615ull, 0}, R"({"tipo":"video","paquetes":18446744073709551615,"bytes":0})"},
      {ev::TerminalAbierta{"t1", false, "no"}, R"({"tipo":"terminal_abierta","term_id":"t1","ok":false,"motivo":"no"})"},
      {ev::TerminalAbierta{"t1", true, std::nullopt}, R"({"tipo":"terminal_abierta","term_id":"t1","ok":true})"},
      {ev::TerminalDatos{"t1", "ls\r\n"}, R"({"tipo":"terminal_datos","term_id":"t1","texto":"ls\r\n"})"},
      {ev::TerminalCerrada{"t1"}, R"({"tipo":"terminal_cerrada","term_id":"t1"})"},
      {ev::TokenNuevo{"secreto", 99}, nullptr},
      {ev::VideoNoVuelve{4294967295u}, R"({"tipo":"video_no_vuelve","intento":4294967295})"},
      {ev::Reconectando{1, 5, 4}, R"({"tipo":"reconectando","intento":1,"max_intentos":5,"proximo_en_s":4})"},
      {ev::Formato{"\\\\.\\DISPLAY1", 1920, 1080}, R"({"tipo":"formato","monitor":"\\\\.\\DISPLAY1","width":1920,"height":1080})"},
      {ev::CredencialRechazada{3, std::nullopt}, R"({"tipo":"credencial_rechazada","intentos_restantes":3})"},
      {ev::CredencialRechazada{0, -1}, R"({"tipo":"credencial_rechazada","intentos_restantes":0,"bloqueado_hasta":-1})"},
      {ev::Fin{true, std::nullopt}, R"({"tipo":"fin","ok":true})"},
      {ev::Fin{false, "cancelado"}, R"({"tipo":"fin","ok":false,"motivo":"cancelado"})"},
  };
  Bridge b;
  std::vector<viewer_core::ProgressEvent> events;
  std::vector<std::string> expected;
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    events.push_back(c.event);
    // The variant index identifies the type of event, so several cases of one type count once.
    kinds.insert(c.event.index());
    if (c.json) expected.push_back(c.json);
  }
  // Keeps the table complete: a type added to the variant fails here until it has a case.
  ASSERT_EQ(kinds.size(), std::variant_size_v<viewer_core::ProgressEvent>);
  b.run("123456789", events);
  // Compares order as well as content, and a token event that was forwarded would show up as an
  // extra message.
  EXPECT_EQ(b.channel->messages, expected);
  EXPECT_EQ(b.rows().size(), 1u);  // the second "fin" is forwarded, not recorded again
}

TEST(EventBridge, WhatThePageShowsOnlyTheNewestOfMaySkipItsOlderOnes) {
  Bridge b;
  b.run("123456789", {ev::Portapapeles{"a"}, ev::Metricas{nlohmann::json::object()}, ev::Listado{"/", nlohmann::json::array()},
                      ev::TerminalDatos{"t1", "x"}, ev::Transferencia{"t_1", "a", "sube", 1, 2, "en_curso", std::nullopt},
                      ev::Fin{true, std::nullopt}});
  // A clipboard text may be dropped once 100 newer ones exist, metrics and listings once a single
  // newer one does. Terminal output, transfers and the end carry no such mark: losing one would
  // leave a gap that a later message does not fill.
  EXPECT_EQ(b.channel->kinds, (std::vector<std::string>{"portapapeles/100", "metricas/1", "listado/1", "", "", ""}));
}

TEST(EventBridge, HistoryRowByHowTheConnectionEnded) {
  struct Case {
    const char* name;
    std::vector<viewer_core::ProgressEvent> events;
    const char* route;  // nullptr: no row
  };
  // A connection counts as made only if a "lista" arrived: with a route but no list the row says
  // "failed", and so it does with a list but no route. Otherwise the last route wins, so p2p
  // followed by relay gives "relay", and the route may come before the list. Without a "fin"
  // nothing is recorded, even though the queue has ended.
  const std::vector<Case> cases = {
      {"sin lista", {ruta("p2p"), ev::Fin{false, "x"}}, "failed"},
      {"lista sin ruta", {lista(), ev::Fin{true, std::nullopt}}, "failed"},
      {"ultima ruta relay", {ruta("p2p"), lista(), ruta("relay"), ev::Fin{true, std::nullopt}}, "relay"},
      {"ruta antes de lista", {ruta("p2p"), lista(), ev::Fin{true, std::nullopt}}, "p2p"},
      {"sin fin", {lista(), ruta("p2p")}, nullptr},
  };
  for (const auto& c : cases) {
    // A new database for each case, so the rows found belong to that case alone.
    Bridge b;
    const auto before = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    b.run("555", c.events, std::chrono::milliseconds(2700));
    // Taken around the whole run, so it is an upper bound for the time the bridge itself can have
    // added.
    const auto took = std::chrono::steady_clock::now() - began;
    auto rows = b.rows();
    if (!c.route) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].route, c.route) << c.name;
    EXPECT_EQ(rows[0].device_name, "555") << c.name;  // not a stored device: its id
    // Whole seconds, the fraction dropped: 2.7 s plus however long the run itself took.
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(2700) + took).count();
    // The upper bound follows the machine: if the run took 400 ms, 3.1 s allow a duration of 2 or
    // 3; if it took 100 ms, 2.8 s allow only 2.
    EXPECT_GE(rows[0].duration_secs, 2) << c.name;
    EXPECT_LE(rows[0].duration_secs, longest) << c.name;
    // The start stays near the real time, not 2.7 s before it, because only the steady clock was
    // moved. One second of slack covers a slow run.
    EXPECT_NEAR(static_cast<double>(rows[0].started_at),
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()),
                1000.0);
  }
}

TEST(EventBridge, RowTakesTheNameStoredAtTheEnd) {
  Bridge b;
  {
    std::lock_guard lock(b.history->mutex);
    ASSERT_TRUE(save_device(b.history->connection, Device{"555", "viejo", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false}).has_value());
  }
  auto [tx, rx] = viewer_core::event_channel_new();
  // This run sends no token, so the bridge gets by without a token store.
  auto task = rt::spawn(b.runtime, forward_session_events(bridge_state("555", std::move(rx), b.history, b.channel, nullptr)));
  // Passed by reference, so the queue stays open after this event and the bridge keeps waiting
  // while the device is renamed. The next coroutine takes the sender by value and thereby ends the
  // queue.
  rt::block_on(b.runtime, [](viewer_core::ProgressSender& tx) -> rt::Task<void> { co_await tx.send(lista()); }(tx));
  {
    std::lock_guard lock(b.history->mutex);
    // Saving under the same id replaces the device. It happens before "fin" is sent, so a name
    // looked up when the connection ends has to be the new one, however the threads interleave.
    ASSERT_TRUE(save_device(b.history->connection, Device{"555", "nuevo", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false}).has_value());
  }
  rt::block_on(b.runtime, [](viewer_core::ProgressSender tx) -> rt::Task<void> {
    ev::Fin fin{true, std::nullopt};
    co_await tx.send(std::move(fin));
  }(std::move(tx)));
  rt::block_on(b.runtime, task.join());
  EXPECT_EQ(b.rows().at(0).device_name, "nuevo");
}

TEST(EventBridge, TrustTokensAreKeptAndNeverForwarded) {
  // Credential store working: the token lives there only.
  {
    Bridge b;
    b.credentials = std::make_shared<MemoryCredentials>();
    {
      std::lock_guard lock(b.history->mutex);
      // A leftover settings copy. Reads prefer the setting to the credential store, so if it
      // survived, "viejo" would hide the newer "dos"; storing has to remove it.
      ASSERT_TRUE(write_setting(b.history->connection, "trust_token:777", "viejo").has_value());
    }
    b.run("777", {ev::TokenNuevo{"uno", 1}, ev::TokenNuevo{"dos", 2}});
    EXPECT_TRUE(b.channel->messages.empty());
    // The two places spell the key differently: a hyphen in the credential store, an underscore in
    // the settings.
    EXPECT_EQ(b.credentials->entries.at("trust-token:777"), "dos");
    std::lock_guard lock(b.history->mutex);
    // Two layers: the outer one says whether the query worked, the inner one whether the setting
    // exists. Here the query works and finds nothing.
    EXPECT_EQ(*read_setting(b.history->connection, "trust_token:777"), std::nullopt);
  }
  // Credential store failing or locked: the setting holds the second token; one warning a run.
  for (bool locked : {false, true}) {
    test::LogCapture log;
    Bridge b;
    b.credentials = std::make_shared<MemoryCredentials>();
    (locked ? b.credentials->locked : b.credentials->broken) = true;
    b.run("777", {ev::TokenNuevo{"uno", 1}, ev::TokenNuevo{"dos", 2}});
    // A second bridge with the same token object. Three tokens meet the failing store in all, and
    // still one warning is expected.
    b.run("778", {ev::TokenNuevo{"tres", 1}});
    EXPECT_TRUE(b.channel->messages.empty());
    {
      std::lock_guard lock(b.history->mutex);
      EXPECT_EQ(*read_setting(b.history->connection, "trust_token:777"), "dos");
      EXPECT_EQ(*read_setting(b.history->connection, "trust_token:778"), "tres");
    }
    EXPECT_EQ(log.count("WARN vostel_viewer: el llavero del sistema no está disponible; los tokens de confianza quedan en los ajustes"), 1u);
    EXPECT_EQ(log.count("dos"), 0u);  // never logged
    // Once given up, the store is not asked again this run.
    const int calls = b.credentials->calls;
    // The store works again from here on, so an answer that comes from the settings is a choice
    // and not forced by a failure.
    b.credentials->broken = b.credentials->locked = false;
    EXPECT_EQ(b.tokens->read(*b.history, "777"), "dos");
    // A fresh object remembers nothing of the failure or of the token, as after a restart.
    TrustTokens next_run(b.credentials);
    EXPECT_EQ(next_run.read(*b.history, "777"), "dos");  // only there: the setting
    EXPECT_EQ(b.credentials->calls, calls);  // the setting answered; the store was not needed
    EXPECT_TRUE(next_run.forget(*b.history, "777").has_value());
    EXPECT_EQ(next_run.read(*b.history, "777"), std::nullopt);
    // Another fresh object, to show that the token is gone from storage and not just from the
    // memory of the one that forgot it.
    EXPECT_EQ(TrustTokens(b.credentials).read(*b.history, "777"), std::nullopt);
  }
}

// The keyring may answer slowly (or not at all, for its whole time limit): events, "fin" and the
// history row go on, the token is kept beside them, and the bridge ends once it is kept.
TEST(EventBridge, ASlowCredentialStoreHoldsUpNoEvent) {
  Bridge b;
  b.credentials = std::make_shared<MemoryCredentials>();
  // Set before the bridge starts, so the very first write is caught.
  b.credentials->hold_writes = true;
  // Made here so that the test holds the same object as the bridge and can question it while the
  // write is pending.
  b.tokens = std::make_shared<TrustTokens>(b.credentials);
  auto [tx, rx] = viewer_core::event_channel_new();
  auto task = rt::spawn(b.runtime, forward_session_events(bridge_state("5", std::move(rx), b.history, b.channel, b.tokens)));
  rt::block_on(b.runtime, [](viewer_core::ProgressSender tx) -> rt::Task<void> {
    // Named first: g++ 12 destroys a braced temporary built inside a co_await expression twice.
    std::vector<viewer_core::ProgressEvent> events{ev::TokenNuevo{"nuevo", 1}, lista(), ruta("p2p"),
                                                   ev::Fin{true, std::nullopt}};
    for (auto& e : events) co_await tx.send(std::move(e));
  }(std::move(tx)));
  // Polls for up to 1000 times 10 ms, about ten seconds, and stops as soon as the three messages
  // are there: list, route and end. The token adds none.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(b.channel->m);
      if (b.channel->messages.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(b.channel->m);
    ASSERT_EQ(b.channel->messages.size(), 3u);  // "fin" too, while the write waits
    EXPECT_NE(b.channel->messages.back().find("\"tipo\":\"fin\""), std::string::npos);
  }
  ASSERT_EQ(b.rows().size(), 1u);  // written before "fin" went out
  EXPECT_EQ(b.rows()[0].route, "p2p");
  // The outer optional says whether the answer is known, the inner one whether there is a token.
  // The new token is known in memory before the store has it.
  EXPECT_EQ(b.tokens->known("5"), std::optional<std::optional<std::string>>("nuevo"));  // the next connection offers it
  EXPECT_TRUE(b.credentials->entries.empty());
  // Has to come before the join: the bridge waits for the token to be kept, and the write waits
  // for this.
  b.credentials->release();
  rt::block_on(b.runtime, task.join());
  EXPECT_EQ(b.credentials->entries.at("trust-token:5"), "nuevo");
}

TEST(EventBridge, ReadsTakeTheNewestOfTheTwoStores) {
  Bridge b;
  auto creds = std::make_shared<MemoryCredentials>();
  creds->entries["trust-token:1"] = "del-llavero";
  // The settings copy was written while the keyring could not be used: it is the newer one.
  {
    std::lock_guard lock(b.history->mutex);
    ASSERT_TRUE(write_setting(b.history->connection, "trust_token:1", "de-los-ajustes").has_value());
  }
  TrustTokens tokens(creds);
  // Nothing is loaded yet, so the outer optional is empty: not known, which differs from known to
  // have none.
  EXPECT_EQ(tokens.known("1"), std::nullopt);
  tokens.load(*b.history, {"1", "2"});
  EXPECT_TRUE(tokens.loaded());
  // With a copy in both places, the settings one is taken.
  EXPECT_EQ(tokens.known("1"), std::optional<std::optional<std::string>>("de-los-ajustes"));
  // in_place fills the outer optional with an empty inner one. A plain nullopt would empty the
  // outer one and mean "not known".
  EXPECT_EQ(tokens.known("2"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));  // known to have none
  // A token stored with the keyring working replaces both.
  tokens.store(*b.history, "1", "ultimo");
  // Read through a new object, so the answer comes from storage. "ultimo" can only win if the
  // older settings copy was removed, since that copy has precedence.
  EXPECT_EQ(TrustTokens(creds).read(*b.history, "1"), "ultimo");
  EXPECT_TRUE(tokens.forget(*b.history, "1").has_value());
  EXPECT_TRUE(creds->entries.empty());
  EXPECT_EQ(TrustTokens(creds).read(*b.history, "1"), std::nullopt);
  // With no credential store only the settings can answer, so this shows that no copy was left
  // there either.
  EXPECT_EQ(TrustTokens(nullptr).read(*b.history, "1"), std::nullopt);
}

TEST(EventBridge, APageThatHasGoneLosesEventsButNotTheHistoryRow) {
  test::LogCapture log;
  Bridge b;
  // Each send now fails, as it does when the page has been closed.
  b.channel->refuse = true;
  b.run("9", {lista(), ruta("p2p"), ev::TokenNuevo{"t", 0}, ev::Fin{true, std::nullopt}});
  ASSERT_EQ(b.rows().size(), 1u);
  EXPECT_EQ(b.rows()[0].route, "p2p");
  // The fixture has no credential store here, so the token went to the settings, where an object
  // without a store can find it.
  EXPECT_EQ(TrustTokens(nullptr).read(*b.history, "9"), "t");
  // One error for each event meant for the page: list, route and end. The token is not sent, so it
  // cannot fail.
  EXPECT_EQ(log.count("ERROR vostel_viewer: no se pudo avisarle a la interfaz"), 3u);
}

TEST(EventBridge, AHistoryRowThatCannotBeWrittenIsLoggedAsAnError) {
  test::LogCapture log;
  Bridge b;
  {
    std::lock_guard lock(b.history->mutex);
    // SQLite then rejects writes on this connection but still answers reads. It is switched on
    // after opening, when the tables already exist.
    ASSERT_EQ(sqlite3_exec(b.history->connection.handle(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  b.run("9", {lista(), ruta("p2p"), ev::Fin{true, std::nullopt}});
  EXPECT_EQ(log.count("ERROR vostel_viewer: no se pudo guardar la sesión en el historial equipo=9 error="), 1u);
  EXPECT_EQ(log.count("readonly"), 1u);
  // The failed row does not hold back the end of the session from the page.
  EXPECT_TRUE(b.channel->messages.back().find("\"tipo\":\"fin\"") != std::string::npos);
}
