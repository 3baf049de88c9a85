// The commands answered from the store and the identity, through the dispatcher.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "harness.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::app_core::testing {
namespace {

// Sends commands as JSON and checks the answers, mostly as exact text, so the order of keys counts
// too. The tests expect a store that is empty at the start, and the steps of the first one build
// on each other: a step added in the middle can change later answers. Where no command can produce
// the state needed, such as BLOB values or a table of the wrong shape, a test writes to the
// database directly and then asks through the commands again.
TEST(StoreCommands, SettingsDevicesTrustAndHistoryAnswerTheirJson) {
  Harness h;
  struct Step {
    std::string command, args;
    bool ok;
    std::string payload;
  };
  // A setting never stored answers null, one stored empty answers "". A device may be an object or
  // an array read by position, but its fingerprint and online state are not taken from it: "AA:BB"
  // comes back as null. Saving 111 again clears its group, favorite mark and last_seen. confiar on
  // an unknown id creates the device with the id as its name, and fingerprints compare by exact
  // case, so "ab:cd" counts as changed.
  const std::vector<Step> steps{
      {"ajuste", R"({"clave":"signal_url"})", true, "null"},
      {"set_ajuste", R"({"clave":"signal_url","valor":""})", true, "null"},
      {"ajuste", R"({"clave":"signal_url"})", true, R"("")"},
      {"set_ajuste", R"({"clave":"turn_url","valor":"uno"})", true, "null"},
      {"set_ajuste", R"({"clave":"turn_url","valor":"dos \"ñ\""})", true, "null"},
      {"ajuste", R"({"clave":"turn_url"})", true, R"("dos \"ñ\"")"},
      // Trust tokens are not settings the page can see or change.
      {"set_ajuste", R"({"clave":"trust_token:123456789","valor":"robado"})", false, "los tokens de confianza no son ajustes"},
      {"ajuste", R"({"clave":"trust_token:123456789"})", false, "los tokens de confianza no son ajustes"},
      {"devices", "{}", true, "[]"},
      {"guardar_device", R"({"device":{"id":"222","name":"beta"}})", true, "null"},
      {"guardar_device", R"({"device":["111","Alfa","casa",true,"AA:BB",5,"aa:bb:cc:dd:ee:ff"]})", true, "null"},
      {"devices", "{}", true,
       R"([{"id":"111","name":"Alfa","group":"casa","favorite":true,"fingerprint":null,"last_seen":5,"mac":"aa:bb:cc:dd:ee:ff","online":false},)"
       R"({"id":"222","name":"beta","group":null,"favorite":false,"fingerprint":null,"last_seen":null,"mac":null,"online":false}])"},
      // A stored MAC survives a null one.
      {"guardar_device", R"({"device":{"id":"111","name":"Alfa","mac":null,"online":true}})", true, "null"},
      {"decidir_confianza", R"({"deviceId":"999","fingerprint":"AA"})", true, R"("unknown")"},
      {"decidir_confianza", R"({"deviceId":"222","fingerprint":"AA"})", true, R"("unknown")"},
      {"confiar", R"({"deviceId":"333","fingerprint":"AB:CD"})", true, "null"},
      {"decidir_confianza", R"({"deviceId":"333","fingerprint":"AB:CD"})", true, R"("known")"},
      {"decidir_confianza", R"({"deviceId":"333","fingerprint":"ab:cd"})", true, R"("changed")"},
      {"devices", "{}", true,
       R"([{"id":"333","name":"333","group":null,"favorite":false,"fingerprint":"AB:CD","last_seen":null,"mac":null,"online":false},)"
       R"({"id":"111","name":"Alfa","group":null,"favorite":false,"fingerprint":null,"last_seen":null,"mac":"aa:bb:cc:dd:ee:ff","online":false},)"
       R"({"id":"222","name":"beta","group":null,"favorite":false,"fingerprint":null,"last_seen":null,"mac":null,"online":false}])"},
      {"olvidar_device", R"({"id":"333"})", true, "null"},
      {"olvidar_device", R"({"id":"nadie"})", true, "null"},
      {"history", "{}", true, "[]"},
      {"history", R"({"limite":null})", true, "[]"},
      {"history", R"({"limite":0})", true, "[]"},
  };
  for (const auto& s : steps) {
    auto o = h.call(s.command, s.args);
    // These commands must answer within the call itself; a delayed answer fails here even if its
    // text is right.
    ASSERT_TRUE(o.inline_answer) << s.command;
    EXPECT_EQ(o.ok, s.ok) << s.command << " " << s.args;
    EXPECT_EQ(o.payload, s.payload) << s.command << " " << s.args;
  }
  auto history = json::parse(h.call("history", R"({"limite":3})").payload);
  EXPECT_TRUE(history.is_array());

  auto me = json::parse(h.call("identidad", "{}").payload);
  EXPECT_EQ(me["fingerprint"].get<std::string>().size(), 47u);
  EXPECT_TRUE(me["device_id"].is_null());
  // The raw text is searched because the place of the first key cannot be checked on the parsed
  // value.
  EXPECT_EQ(h.call("identidad", "{}").payload.find(R"({"fingerprint":)"), 0u);
}

// The id is the live registration's: none before the first, the server's while it lives, none
// once the connection is gone.
TEST(StoreCommands, IdentidadAnswersTheIdOfTheLiveRegistration) {
  Harness h;
  // Asks again on each use, so every check below sees the state at that moment.
  auto id = [&] { return json::parse(h.call("identidad", "{}").payload)["device_id"]; };
  EXPECT_TRUE(id().is_null());
  vostel::test::SignalingServer server;
  // Getting the central for an address does not register yet, so the id is still null on the next
  // line. It appears after central_connect.
  auto central = viewer_core::central_for_url(h.state()->core, server.url());
  EXPECT_TRUE(id().is_null());
  auto link = rt::block_on(h.runtime(), viewer_core::central_connect(central));
  ASSERT_TRUE(link) << link.error().to_string();
  // With exactly one registration, the first id on the server has to be this one.
  ASSERT_EQ(server.registered_ids().size(), 1u);
  EXPECT_EQ(id(), server.registered_ids()[0]);
  server.drop(*server.connection_of(server.registered_ids()[0]));
  // The drop happens on the server's side and the client may notice it later, so the id is polled
  // every 25 ms, 200 times at most.
  for (int i = 0; i < 200 && !id().is_null(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(id().is_null());
}

TEST(StoreCommands, HistoryAnswersTheNewestFirstAHundredUnlessToldOtherwise) {
  Harness h;
  // 150 sessions, written in an order other than their start: 7919 is prime to 150.
  {
    // Direct writes take the store's mutex. The block ends before the first call, so the lock is
    // free when the commands read the same store.
    std::lock_guard lock(h.state()->db->mutex);
    for (int i = 0; i < 150; ++i) {
      // The starts run 0, 119000, 88000 and so on, and each multiple of 1000 from 0 to 149000
      // comes up once. Insertion order therefore differs from start order, and an answer sorted by
      // row would fail.
      const std::int64_t started = (i * 7919) % 150 * 1000;
      ASSERT_EQ(record_session(h.state()->db->connection, "111", "Alfa", started, i, "p2p"), Status());
    }
  }
  auto starts = [&](const std::string& args) {
    std::vector<std::int64_t> out;
    for (auto& row : json::parse(h.call("history", args).payload)) out.push_back(row["started_at"]);
    return out;
  };
  // Builds the expected answer: newest(3) is 149000, 148000, 147000.
  auto newest = [](int n) {
    std::vector<std::int64_t> out;
    for (int s = 149; s > 149 - n; --s) out.push_back(s * 1000);
    return out;
  };
  // Missing and null limits both mean 100. The last one is the largest 32-bit unsigned value; it
  // must be accepted and gives the 150 rows there are.
  const std::vector<std::pair<std::string, int>> cases{
      {"{}", 100}, {R"({"limite":null})", 100}, {R"({"limite":101})", 101}, {R"({"limite":4294967295})", 150}};
  for (const auto& [args, rows] : cases) EXPECT_EQ(starts(args), newest(rows)) << args;
}

// A damaged row (a device id stored as a BLOB, a setting's value as a BLOB) hides only itself:
// the lists and the other settings answer, and filas_saltadas names each such row.
TEST(StoreCommands, DamagedRowsAreLeftOutAndNamedByFilasSaltadas) {
  Harness h;
  EXPECT_EQ(h.call("filas_saltadas", "{}").payload, "[]");
  ASSERT_EQ(h.call("guardar_device", R"({"device":{"id":"111","name":"Alfa"}})").payload, "null");
  ASSERT_EQ(h.call("set_ajuste", R"({"clave":"signal_url","valor":"ws://a/ws"})").payload, "null");
  ASSERT_EQ(h.call("set_ajuste", R"({"clave":"turn_url","valor":"turn:b"})").payload, "null");
  // The commands take text, so the BLOBs have to go in through the raw handle. SQLite stores them
  // even in a column declared as text.
  auto* db = h.state()->db->connection.handle();
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO devices (id, name) VALUES (x'0102', 'blob');"
                         "UPDATE settings SET valor = x'00' WHERE clave = 'turn_url';"
                         "INSERT INTO history (device_id, device_name, started_at, route) VALUES ('111', 'Alfa', 5, 'p2p')",
                         nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(h.call("devices", "{}").payload,
            R"([{"id":"111","name":"Alfa","group":null,"favorite":false,"fingerprint":null,"last_seen":null,"mac":null,"online":false}])");
  EXPECT_EQ(h.call("history", "{}").payload,
            R"([{"id":1,"device_id":"111","device_name":"Alfa","started_at":5,"duration_secs":0,"route":"p2p"}])");
  EXPECT_EQ(h.call("ajuste", R"({"clave":"signal_url"})").payload, R"("ws://a/ws")");
  // The damaged setting answers null, the same as one never stored, and not an error.
  EXPECT_EQ(h.call("ajuste", R"({"clave":"turn_url"})").payload, "null");
  auto o = h.call("filas_saltadas", "{}");
  EXPECT_TRUE(o.ok && o.inline_answer);
  // Both damaged rows were the second added to their table, hence fila 2. The index in the text is
  // the column's place in the query: 0 for id, 1 for valor.
  EXPECT_EQ(o.payload, R"([{"tabla":"devices","fila":2,"motivo":"Invalid column type Blob at index: 0, name: id"},)"
                       R"({"tabla":"settings","fila":2,"motivo":"Invalid column type Blob at index: 1, name: valor"}])");
}

TEST(StoreCommands, AStoreFailureAnswersSQLitesChainedText) {
  Harness h;
  // A table of the wrong shape under the settings' name makes every statement on it fail.
  {
    // The setting is stored while the table is still good. A key that was never there would answer
    // null with success, so the failure below has to come from the table.
    std::lock_guard lock(h.state()->db->mutex);
    ASSERT_EQ(write_setting(h.state()->db->connection, "x", "y"), Status());
  }
  auto* db = h.state()->db->connection.handle();
  // The new table has neither clave nor valor, so reading a setting fails as an SQL error.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE settings; CREATE TABLE settings (other TEXT)", nullptr, nullptr, nullptr), 0);
  auto o = h.call("ajuste", R"({"clave":"x"})");
  EXPECT_FALSE(o.ok);
  // Only this part of the text is checked, as what SQLite says before it about the statement is
  // not fixed here.
  EXPECT_NE(o.payload.find(": Error code 1: SQL logic error"), std::string::npos) << o.payload;
}

}  // namespace
}  // namespace vostel::app_core::testing
