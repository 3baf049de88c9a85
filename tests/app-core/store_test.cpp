/*
 * Runs the SQLite store against real files, each store test in its own TempDir. The usual path is
 * open_ok, some writes, then reads compared with exact values; states that the store's functions
 * would not produce are made with raw SQL or raw file bytes. Several error texts are compared word
 * for word, so a reworded message fails here too. A result is unwrapped with one `*`, and the
 * optional inside a setting with a second. TempDir is declared before the Database, so the
 * connection goes before the folder does. The last test needs no database and checks how JSON
 * becomes a Device.
 */
#include "vostel/app_core/store.hpp"

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace fs = std::filesystem;

namespace {

Database open_ok(const fs::path& folder) {
  auto db = open_database(folder);
  if (!db) ADD_FAILURE() << db.error().to_string();
  return std::move(*db);
}

// A failed ASSERT_EQ returns from this helper only: the calling test goes on, already marked as
// failed, with the SQL in its output.
void exec(Database& db, const char* sql) { ASSERT_EQ(sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the set-id and sticky bits along with the permissions,
  // so an exact 0700 also shows that no special bit is set.
  return st.st_mode & 07777;
}

Device device(std::string id, std::string name) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

std::vector<std::string> names(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

}  // namespace

TEST(Store, FreshDatabaseIsPrivateAndHasTheSchema) {
  test::TempDir dir;
  // None of these three levels exists yet, so opening has to create the parents too. The mode is
  // checked on the last one.
  const fs::path folder = dir.path / "a" / "b" / "data";
  Database db = open_ok(folder);
  ASSERT_TRUE(write_setting(db, "signal_url", "ws://x").has_value());  // touches the WAL files

  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "vostel.db"), 0600u);
  // Looked at while `db` is open, because SQLite normally removes the -wal and -shm files when the
  // last connection closes.
  EXPECT_EQ(mode_of(folder / "vostel.db-wal"), 0600u);
  EXPECT_EQ(mode_of(folder / "vostel.db-shm"), 0600u);

  // Asked through the store's own handle, so the answer is the mode this connection really works
  // in.
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "PRAGMA journal_mode", -1, &raw, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "wal");
  sqlite3_finalize(raw);
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'history_por_fecha'",
                               -1, &raw, nullptr),
            SQLITE_OK);
  // The query names the index, so a row means it exists; without it the step would give
  // SQLITE_DONE.
  EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
  sqlite3_finalize(raw);
}

TEST(Store, ReopeningKeepsDataAndForeignTables) {
  test::TempDir dir;
  {
    Database db = open_ok(dir.path);
    ASSERT_TRUE(save_device(db, device("1", "uno")).has_value());
    ASSERT_TRUE(write_setting(db, "k", "v").has_value());
  }
  // The first connection ended with its block, so what is read from here on comes from the file.
  Database db = open_ok(dir.path);
  EXPECT_EQ(names(*list_devices(db)), std::vector<std::string>{"uno"});
  EXPECT_EQ(**read_setting(db, "k"), "v");
}

TEST(Store, DevicesJsonAndOrder) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  EXPECT_EQ(devices_json_text(*list_devices(db)), "[]");

  // Saved in an order that is not the expected one, so a list in insertion order would fail.
  for (const char* n : {"CHARLIE", "alfa", "Beta", "Ñandú", "zeta"}) ASSERT_TRUE(save_device(db, device(n, n)).has_value());
  // By name alone `yankee` would fall between CHARLIE and zeta; only the favourite flag can bring
  // it to the front.
  Device fav = device("9", "yankee");
  fav.favorite = true;
  fav.group = "casa";
  // A negative time has to come back as it went in, neither clamped to zero nor turned into null.
  fav.last_seen = -5;
  fav.mac = "AA:BB";
  fav.online = true;  // never stored
  ASSERT_TRUE(save_device(db, fav).has_value());

  auto list = *list_devices(db);
  // Favourites first; NOCASE folds A-Z only, so "Ñ" sorts after every ASCII letter.
  EXPECT_EQ(names(list), (std::vector<std::string>{"yankee", "alfa", "Beta", "CHARLIE", "zeta", "Ñandú"}));
  EXPECT_EQ(json::write(device_json(list[0])),
            R"({"id":"9","name":"yankee","group":"casa","favorite":true,"fingerprint":null,"last_seen":-5,"mac":"AA:BB","online":false})");
  // Optionals with no value are written as null and not left out, so each object has the same
  // eight keys in the same order.
  EXPECT_EQ(json::write(device_json(list[1])),
            R"({"id":"alfa","name":"alfa","group":null,"favorite":false,"fingerprint":null,"last_seen":null,"mac":null,"online":false})");
}

// Follows one device through several saves. save_device updates the name, replaces the mac only
// when the device brings one, and leaves the fingerprint to trust_fingerprint. After the second
// save the row holds the new name `otro`, the old mac `11:22` and the trusted `BB:BB`, although
// the caller passed no mac and `CC:CC`.
TEST(Store, SaveDeviceKeepsMacAndNeverWritesAFingerprint) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  Device d = device("7", "siete");
  d.mac = "11:22";
  d.fingerprint = "AA:AA";  // from a page: not verified, not stored
  ASSERT_TRUE(save_device(db, d).has_value());
  EXPECT_EQ(list_devices(db)->at(0).fingerprint, std::nullopt);

  ASSERT_TRUE(trust_fingerprint(db, "7", "BB:BB").has_value());
  // No mac here means "not known", not "erase it": the stored one must survive this save.
  d.mac.reset();
  d.name = "otro";
  d.fingerprint = "CC:CC";
  ASSERT_TRUE(save_device(db, d).has_value());
  Device stored = list_devices(db)->at(0);
  EXPECT_EQ(stored.name, "otro");
  EXPECT_EQ(stored.mac, "11:22");
  EXPECT_EQ(stored.fingerprint, "BB:BB");

  // A mac that is present does replace the stored one.
  d.mac = "33:44";
  ASSERT_TRUE(save_device(db, d).has_value());
  EXPECT_EQ(list_devices(db)->at(0).mac, "33:44");

  EXPECT_TRUE(forget_device(db, "7").has_value());
  // Forgetting an id that has no row is a success, so callers need not look first.
  EXPECT_TRUE(forget_device(db, "nunca").has_value());
  EXPECT_TRUE(list_devices(db)->empty());
}

TEST(Store, TrustDecisions) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  // No device 55 exists yet: trusting its fingerprint creates the row, with the id standing in as
  // the name, as the list below shows.
  ASSERT_TRUE(trust_fingerprint(db, "55", "AB:CD").has_value());
  ASSERT_TRUE(save_device(db, device("66", "sin huella")).has_value());
  EXPECT_EQ(list_devices(db)->at(0), (Device{"55", "55", std::nullopt, false, "AB:CD", std::nullopt, std::nullopt, false}));

  // The comparison is exact, letter case included: `ab:cd` against the stored `AB:CD` is Changed.
  // Unknown covers both a device saved without a fingerprint (66) and an id with no row at all
  // (77).
  struct Case {
    const char* id;
    const char* presented;
    TrustDecision expected;
  } cases[] = {
      {"55", "AB:CD", TrustDecision::Known},
      {"55", "ab:cd", TrustDecision::Changed},
      {"55", "AB:CE", TrustDecision::Changed},
      {"66", "AB:CD", TrustDecision::Unknown},
      {"77", "AB:CD", TrustDecision::Unknown},
  };
  for (const auto& c : cases) {
    auto r = stored_fingerprint(db, c.id, c.presented);
    ASSERT_TRUE(r.has_value());
    // Compared as texts, so a failure prints the decisions in words.
    EXPECT_STREQ(trust_decision_text(*r), trust_decision_text(c.expected)) << c.id << " " << c.presented;
  }
}

TEST(Store, HistoryNewestFirstAndIdsNeverReused) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  ASSERT_TRUE(record_session(db, "1", "uno", 1000, 5, "p2p").has_value());
  // The start times go 1000, 3000, 2000, so neither insertion order nor its reverse passes for
  // newest first.
  ASSERT_TRUE(record_session(db, "2", "dos", 3000, 0, "failed").has_value());
  ASSERT_TRUE(record_session(db, "3", "tres", 2000, 7, "relay").has_value());
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(list_history(db, 0)->empty());
  // With a limit of 2 the sessions of 3000 and 2000 stay and the one of 1000 is cut: the sort
  // comes before the limit.
  EXPECT_EQ(history_json_text(*list_history(db, 2)),
            R"([{"id":2,"device_id":"2","device_name":"dos","started_at":3000,"duration_secs":0,"route":"failed"},)"
            R"({"id":3,"device_id":"3","device_name":"tres","started_at":2000,"duration_secs":7,"route":"relay"}])");
  // In an emptied table a plain rowid would start again at 1. The next session must get 4, so an
  // id from a deleted row never points to another session.
  exec(db, "DELETE FROM history");
  ASSERT_TRUE(record_session(db, "4", "cuatro", 1, 1, "p2p").has_value());
  EXPECT_EQ(list_history(db, 100)->at(0).id, 4);
  EXPECT_EQ(history_json_text({}), "[]");
}

TEST(Store, Settings) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  // A key that was never written is a successful read with no value, not an error.
  EXPECT_EQ(*read_setting(db, "nunca"), std::nullopt);
  ASSERT_TRUE(write_setting(db, "k", "uno").has_value());
  ASSERT_TRUE(write_setting(db, "k", "").has_value());
  EXPECT_EQ(**read_setting(db, "k"), "");
  ASSERT_TRUE(delete_setting(db, "k").has_value());
  // Deleting a key that is already gone succeeds as well.
  EXPECT_TRUE(delete_setting(db, "k").has_value());
  EXPECT_EQ(*read_setting(db, "k"), std::nullopt);
  // Text with SQL in it is only ever a value.
  ASSERT_TRUE(write_setting(db, "x'); DROP TABLE settings; --", "v").has_value());
  // Reading it back also shows that the settings table is still there.
  EXPECT_EQ(**read_setting(db, "x'); DROP TABLE settings; --"), "v");
}

TEST(Store, OpenErrorsCarrySqliteTexts) {
  test::TempDir dir;
  // A plain file where a parent folder is needed: creating `data` under it fails before SQLite is
  // called, hence the `creando` prefix.
  dir.write("file", "x");
  auto r = open_database(dir.path / "file" / "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "creando " + (dir.path / "file" / "data").string() + ": Not a directory");

  // Here the folder is fine but `vostel.db` is itself a directory, so the failure comes from
  // SQLite's open and carries its code 14.
  fs::create_directories(dir.path / "dirdb" / "vostel.db");
  r = open_database(dir.path / "dirdb");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "abriendo la base: unable to open database file: " + (dir.path / "dirdb" / "vostel.db").string() +
                                       ": Error code 14: unable to open database file");

}

// A damaged file is refused at start with what the check found, and not touched: no journal mode
// switched, no table created, no -wal or -shm left beside it.
TEST(Store, DamagedFilesAreRefusedAndLeftAsTheyWere) {
  test::TempDir dir;
  // Builds the fixed start of the message; what the check found comes after it and differs between
  // cases.
  const auto damaged = [](const fs::path& folder) {
    return "abriendo la base: " + (folder / "vostel.db").string() +
           " está dañado (guardalo aparte o borralo, y el visor empieza con uno vacío): ";
  };
  // Not a database at all.
  fs::create_directories(dir.path / "junk");
  // Long enough to hold a database header, but the bytes are not one.
  dir.write("junk/vostel.db", std::string(4096, 'j'));
  // A zeroed page: the devices table's, written by an earlier run.
  const fs::path zeroed = dir.path / "zeroed";
  {
    Database db = open_ok(zeroed);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(record_session(db, "1", "uno", i, 0, "p2p").has_value());
    ASSERT_TRUE(save_device(db, device("1", "uno")).has_value());
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((zeroed / "vostel.db").c_str(), &raw), SQLITE_OK);
    Database db(raw);
    sqlite3_stmt* st = nullptr;
    // The page is looked up and not written as a number, because it depends on the order in which
    // the schema was created.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name = 'devices'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int page = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    // The connection is let go before the file is read and rewritten as plain bytes.
    db = Database(nullptr);
    std::string bytes = dir.read("zeroed/vostel.db");
    // SQLite counts pages from 1, so with 4096-byte pages page N covers bytes (N - 1) * 4096 up to
    // N * 4096; page 3 would be 8192 to 12287. A file larger than N * 4096 keeps the fill inside
    // the buffer.
    ASSERT_GT(bytes.size(), std::size_t(page) * 4096);
    std::fill_n(bytes.begin() + (page - 1) * 4096, 4096, '\0');
    dir.write("zeroed/vostel.db", bytes);
  }
  struct Case {
    fs::path folder;
    std::string cause;
  } cases[] = {
      {dir.path / "junk", "file is not a database: Error code 26: file is not a database"},
      {zeroed, ""},  // SQLite's own words for what it found
  };
  for (const auto& c : cases) {
    const std::string before = test::TempDir::read_from(c.folder / "vostel.db");
    auto r = open_database(c.folder);
    ASSERT_FALSE(r.has_value()) << c.folder;
    EXPECT_EQ(r.error().to_string().substr(0, damaged(c.folder).size()), damaged(c.folder));
    EXPECT_NE(r.error().to_string().find(c.cause), std::string::npos) << r.error().to_string();
    // Something must follow the fixed part, or the user would not learn what was found.
    EXPECT_GT(r.error().to_string().size(), damaged(c.folder).size());
    // Compared byte by byte with the copy taken before the open, so even a changed header field
    // would show.
    EXPECT_EQ(test::TempDir::read_from(c.folder / "vostel.db"), before) << c.folder;
    for (const char* extra : {"vostel.db-wal", "vostel.db-shm", "vostel.db-journal"})
      EXPECT_FALSE(fs::exists(c.folder / extra)) << c.folder << " " << extra;
  }
}

TEST(Store, TablesOfAnotherShapeAreLeftAlone) {
  test::TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "vostel.db").c_str(), &raw), SQLITE_OK);
    Database db(raw);
    // `nombre` where the store expects `name`. Opening still succeeds, and the mismatch shows up
    // only when list_devices asks for the column.
    exec(db, "CREATE TABLE devices (id TEXT PRIMARY KEY, nombre TEXT)");
  }
  Database db = open_ok(dir.path);
  auto list = list_devices(db);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().to_string(), "no such column: name: Error code 1: SQL logic error");

  // A history table the index cannot go on: the start is refused and the file is as it was, in its
  // own journal mode, without the tables that came before the index, with nothing left beside it.
  test::TempDir other;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((other.path / "vostel.db").c_str(), &raw), SQLITE_OK);
    Database h(raw);
    // `cuando` takes the place of `started_at`, the column that the index needs, so creating the
    // schema fails partway and has to be undone.
    exec(h, "CREATE TABLE history (id INTEGER PRIMARY KEY, cuando INTEGER)");
  }
  const std::string before = other.read("vostel.db");
  auto r = open_database(other.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "creando el esquema: no such column: started_at: Error code 1: SQL logic error");
  EXPECT_EQ(other.read("vostel.db"), before);
  for (const char* extra : {"vostel.db-wal", "vostel.db-shm", "vostel.db-journal"}) EXPECT_FALSE(fs::exists(other.path / extra)) << extra;
}

// One damaged row hides only itself: the lists go on without it and skipped_rows names it.
TEST(Store, RowsThatDoNotFitAreLeftOutAndReported) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  ASSERT_TRUE(save_device(db, device("1", "bien")).has_value());
  // SQLite's column types are preferences and not limits, so these inserts succeed and the wrong
  // type is met only on reading.
  exec(db, "INSERT INTO devices (id, name) VALUES (x'01', 'id en blob')");  // rowid 2
  exec(db, "INSERT INTO devices (id, name, last_seen) VALUES ('3', 'real', 1.5)");
  exec(db, "INSERT INTO devices (id, name, last_seen) VALUES ('4', 'texto', 'ayer')");
  ASSERT_TRUE(save_device(db, device("5", "también")).has_value());
  ASSERT_TRUE(record_session(db, "1", "bien", 2000, 3, "p2p").has_value());
  exec(db, "INSERT INTO history (device_id, device_name, started_at, duration_secs, route) VALUES ('1', 'x', 'hoy', 0, 'p2p')");
  ASSERT_TRUE(record_session(db, "5", "también", 1000, 1, "relay").has_value());
  ASSERT_TRUE(write_setting(db, "signal_url", "ws://a").has_value());
  // The row keeps its key and gets a blob as its value; the next insert does the opposite, with a
  // blob as the key.
  exec(db, "UPDATE settings SET valor = x'00' WHERE clave = 'signal_url'");
  exec(db, "INSERT INTO settings (clave, valor) VALUES (x'74', 'v')");
  ASSERT_TRUE(write_setting(db, "turn_url", "turn:b").has_value());

  // Passed to both lists below: each call adds to it, and the history's report does not wipe the
  // devices' one.
  std::vector<SkippedRow> skipped;
  auto devices = list_devices(db, &skipped);
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  EXPECT_EQ(names(*devices), (std::vector<std::string>{"bien", "también"}));
  auto history = list_history(db, 10, &skipped);
  ASSERT_TRUE(history.has_value()) << history.error().to_string();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->at(0).started_at, 2000);
  EXPECT_EQ(history->at(1).started_at, 1000);
  EXPECT_EQ(list_devices(db)->size(), 2u);  // without a place to report to, as well
  // A setting whose value has the wrong type reads as absent, not as an error.
  EXPECT_EQ(*read_setting(db, "signal_url"), std::nullopt);
  EXPECT_EQ(**read_setting(db, "turn_url"), "turn:b");
  // Listing keys does not need the values, so signal_url is still here although its value cannot
  // be read; the row with the blob key is left out.
  EXPECT_EQ(*list_setting_keys(db, ""), (std::vector<std::string>{"signal_url", "turn_url"}));

  // The numbers are rowids, in order of insertion: devices 1 and 5 are good, 2 to 4 are not.
  // Column indexes count from 0, so last_seen at 5 is the sixth column read.
  const std::vector<SkippedRow> devices_and_history{
      {"devices", 2, "Invalid column type Blob at index: 0, name: id"},
      {"devices", 3, "Invalid column type Real at index: 5, name: last_seen"},
      {"devices", 4, "Invalid column type Text at index: 5, name: last_seen"},
      {"history", 2, "Invalid column type Text at index: 3, name: started_at"},
  };
  // Orders by table and then by row, so the test does not depend on the order of the reports.
  auto sorted = [](std::vector<SkippedRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.table < b.table || (a.table == b.table && a.row < b.row); });
    return rows;
  };
  EXPECT_EQ(sorted(skipped), devices_and_history);
  // skipped_rows goes over the settings too, which the two lists never read, so it must find the
  // same four rows and these two more.
  std::vector<SkippedRow> every = devices_and_history;
  every.push_back({"settings", 1, "Invalid column type Blob at index: 1, name: valor"});
  every.push_back({"settings", 2, "Invalid column type Blob at index: 0, name: clave"});
  EXPECT_EQ(sorted(*skipped_rows(db)), every);
}

TEST(Store, TwoConnectionsWorkAtOnce) {
  test::TempDir dir;
  Database a = open_ok(dir.path);
  Database b = open_ok(dir.path);
  // Each thread has its own connection and its own id prefix. Every round writes and then reads,
  // so the two keep meeting on the same file.
  auto writer = [](Database& db, const std::string& prefix) {
    for (int i = 0; i < 100; ++i) {
      auto id = prefix + std::to_string(i);
      if (!record_session(db, id, id, i, 0, "p2p")) ADD_FAILURE() << "record_session";
      if (!list_devices(db)) ADD_FAILURE() << "list_devices";
    }
  };
  std::thread t1([&] { writer(a, "a"); });
  std::thread t2([&] { writer(b, "b"); });
  t1.join();
  t2.join();
  // Two writers of 100 sessions each: both connections must see all 200, not just their own.
  EXPECT_EQ(list_history(a, 1000)->size(), 200u);
  EXPECT_EQ(list_history(b, 1000)->size(), 200u);
}

// Two starts at once on a fresh folder: both connections get the schema, neither sees the
// database as busy (creating it waits under the busy timeout like any other write).
TEST(Store, FreshDatabaseOpenedFromSeveralConnectionsAtOnce) {
  // Whether the starts really collide depends on the scheduler, so the race is run twenty times,
  // each on a new folder.
  for (int trial = 0; trial < 20; ++trial) {
    test::TempDir dir;
    constexpr int n = 4;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> errors(n);
    // A starting gate: each thread takes one off and spins until the count is 0, so the four opens
    // begin as close together as possible.
    std::atomic<int> waiting{n};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        auto db = open_database(dir.path);
        if (!db) errors[i] = db.error().to_string();
        else if (!record_session(*db, "x", "x", i, 0, "p2p")) errors[i] = "record_session";
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) EXPECT_EQ(errors[i], "") << "trial " << trial << ", connection " << i;
    Database db = open_ok(dir.path);
    // One session from each of the four connections; fewer would mean that a write was lost while
    // the schema was being created.
    EXPECT_EQ(list_history(db, 100)->size(), static_cast<std::size_t>(n));
  }
}

TEST(Store, LockedByAnotherProcessPastTheBusyTimeout) {
  test::TempDir dir;
  Database db = open_ok(dir.path);
  // Lets the child say when it holds the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens a connection of its own, because a SQLite connection must not be used across
    // a fork.
    sqlite3* raw = nullptr;
    sqlite3_open((dir.path / "vostel.db").c_str(), &raw);
    // Keeps other writers out until the transaction ends; the child sleeps on it for 8 seconds,
    // longer than the write below is expected to wait.
    sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    (void)!::write(ready[1], "x", 1);
    ::sleep(8);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has run its BEGIN, so the timed write cannot get in first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = write_setting(db, "k", "v");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked after the child has been killed and reaped: a failed ASSERT leaves the test at once
  // and would skip that.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "database is locked: Error code 5: database is locked");
  // The error must come after a real wait, not at the first refusal.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // The lock went with the child, so this read also shows that the refused write left nothing
  // behind.
  EXPECT_EQ(*read_setting(db, "k"), std::nullopt);
}

TEST(Store, FullDiskGivesAnErrorAndKeepsWhatWasWritten) {
  test::TempDir dir;
  const fs::path mnt = dir.path / "small";
  fs::create_directories(mnt);
  // Mounting needs privileges that a normal run may not have, so the test is skipped then and does
  // not fail.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after `dir`, so the unmount runs before the folder is removed. The inner block has
  // closed the database by then.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  {
    Database db = open_ok(mnt);
    ASSERT_TRUE(write_setting(db, "antes", "1").has_value());
    // A default Status is a success, which is what lets the loop start.
    Status last;
    const std::string big(16 * 1024, 'x');
    // Sixteen values of 16 KiB already make the 256 KiB of the mount, so the disk fills long
    // before the hundred tries run out.
    for (int i = 0; i < 100 && last; ++i) {
      const std::string n = std::to_string(i);
      last = write_setting(db, "k" + n, big);
    }
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().to_string(), "database or disk is full: Error code 13: database or disk is full");
    // Reading must still work on the full disk.
    EXPECT_EQ(**read_setting(db, "antes"), "1");
  }
}

TEST(DeviceJson, ReadingRules) {
  // A field that is not known is ignored, but a repeated one is an error. An array is read by
  // position and may stop after the name, so `["1","a"]` reads and `["1"]` does not. Null is fine
  // for an optional but not for the boolean `favorite`. 9223372036854775808 is one more than an
  // i64 can hold, so it is refused and not wrapped.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"id":"1","name":"a"})", nullptr},
      {R"({"id":"1","name":"a","group":null,"favorite":true,"fingerprint":null,"last_seen":null,"mac":null,"online":true,"x":1})",
       nullptr},
      {R"(["1","a"])", nullptr},
      {R"({"id":"1"})", "missing field `name`"},
      {R"({"id":1,"name":"a"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","name":"a","favorite":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"1","name":"a","last_seen":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"1","name":"a","last_seen":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"1","name":"a","name":"b"})", "duplicate field `name`"},
      {R"(["1"])", "invalid length 1, expected struct Device with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Device>(std::string_view(c.text));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the start is compared, so the message may go on after it.
      EXPECT_EQ(r.error().to_string().substr(0, std::string_view(c.error).size()), c.error) << r.error().to_string();
    }
  }
  // With `favorite` and `group` left out, the device gets false and no group.
  auto d = *json::read<Device>(std::string_view(R"({"id":"1","name":"a","online":true})"));
  EXPECT_FALSE(d.favorite);
  EXPECT_EQ(d.group, std::nullopt);
}
