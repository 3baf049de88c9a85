/*
 * Keeps devices, session history and settings in one SQLite file and turns device and history rows
 * into structs and JSON. open_database readies a connection in a fixed order: integrity check,
 * schema, then WAL; the other functions work on a Database readied that way. They prepare a
 * statement, bind, step, and hand the first SQLite failure back. The list reads pass over a row
 * whose column types do not fit, and skipped_rows gathers such rows from the three tables. No lock
 * is taken here, and the connection is opened without SQLite's own mutex, so callers must not use
 * one Database from two threads at once.
 */
#include "vostel/app_core/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "sqlite_statement.hpp"

namespace vostel::app_core {

using sqlite::Statement;

Database& Database::operator=(Database&& other) noexcept {
  // Without this test a self-assignment would close the handle and then keep it.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// A moved-from Database holds null, which sqlite3_close_v2 ignores. With a statement still open,
// the v2 call puts the real close off until that statement is finalized.
Database::~Database() { sqlite3_close_v2(db_); }

namespace {

// These are the four objects that schema_objects counts. One added here must also go into its name
// list and into the count in create_schema, or a file that already has the four would never
// receive it. The column types are only affinities in SQLite: an INTEGER column can still hold
// text, which is why the row readers check each value's type.
constexpr const char* schema_sql =
    "CREATE TABLE IF NOT EXISTS devices ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " grupo TEXT,"
    " favorite INTEGER NOT NULL DEFAULT 0,"
    " fingerprint TEXT,"
    " last_seen INTEGER,"
    " mac TEXT);"
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device_id TEXT NOT NULL,"
    " device_name TEXT NOT NULL,"
    " started_at INTEGER NOT NULL,"
    " duration_secs INTEGER NOT NULL DEFAULT 0,"
    " route TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_por_fecha ON history(started_at DESC);"
    "CREATE TABLE IF NOT EXISTS settings ("
    " clave TEXT PRIMARY KEY,"
    " valor TEXT NOT NULL);";

// The folder and the database files are for the current user alone. The mask is process-wide,
// which is acceptable here: connections are opened at start-up, before other work writes files.
class ScopedUmask {
public:
  // umask returns the mask it replaces, which the destructor puts back on every way out of the
  // scope.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t old_;
};

// A pragma may answer with a row; that row is ignored.
Status run_pragma(sqlite3* db, std::string_view sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

constexpr auto busy_timeout = std::chrono::milliseconds(5000);

// Two connections switching a fresh file to WAL at once each hold a read lock and want the
// exclusive one: SQLite then reports one of them busy at once, without waiting. Tried again (the
// read lock let go in between) for as long as the busy timeout would have waited.
Status switch_to_wal(sqlite3* db) {
  // The deadline is tested after each attempt, so at least one is made and the last failure is the
  // one returned. With 5 ms between tries that fail at once, 5000 ms allows about a thousand.
  const auto until = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    auto st = run_pragma(db, "PRAGMA journal_mode='WAL'");
    // The connection reports extended codes, so the low byte is compared: SQLITE_BUSY_RECOVERY is
    // 261, and 261 & 0xff is 5, SQLITE_BUSY. Another kind of failure is returned without a retry.
    if (st || (sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status exec_batch(sqlite3* db, const char* sql) {
  // sqlite3_exec runs every statement in the text and stops at the first failure, where
  // Statement::prepare would compile only the first.
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite::connection_error(db, rc));
  return {};
}

// The last failure on the connection says the file itself is damaged.
bool damaged_file(sqlite3* db) {
  // Extended codes are cut to their primary code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is
  // 11, SQLITE_CORRUPT.
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// A damaged file is refused before anything is written to it, with the check's first finding.
Status check_integrity(sqlite3* db, const std::filesystem::path& file) {
  // Only real damage gets the advice to set the file aside or delete it. A busy or I/O failure
  // during the check goes out as it is, so the user is not told to delete a good file.
  const auto refused = [&](Error why, bool damaged) -> Status {
    if (!damaged) return fail(std::move(why));
    return fail(Error(file.string() + " está dañado (guardalo aparte o borralo, y el visor empieza con uno vacío)",
                      std::move(why)));
  };
  auto st = Statement::prepare(db, "PRAGMA integrity_check");
  if (!st) return refused(st.error(), damaged_file(db));
  auto row = st->step();
  if (!row) return refused(row.error(), damaged_file(db));
  if (!*row) return {};
  auto finding = st->text(0);
  if (!finding) return refused(finding.error(), true);
  if (*finding == "ok") return {};
  // A finding can span several lines; joined by spaces, it stays on one line in the error text.
  std::replace(finding->begin(), finding->end(), '\n', ' ');
  return refused(Error(*finding), true);
}

// A plain read of the catalogue, which needs no write lock. An aggregate without GROUP BY yields
// exactly one row, so only a failed step has to be handled before the count is read.
Result<std::int64_t> schema_objects(sqlite3* db) {
  auto st = Statement::prepare(db,
                               "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('devices', "
                               "'history', 'settings')) OR (type = 'index' AND name = 'history_por_fecha')");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->integer(0);
}

// Nothing is written when every table and the index are there, so a file that can only be read
// still opens; otherwise the schema goes in as one transaction, all of it or none, taken at its
// start so that it waits under the busy timeout for another connection creating the same schema
// (a read turned write would be refused at once instead).
Status create_schema(sqlite3* db) {
  auto present = schema_objects(db);
  if (!present) return fail(present.error());
  // Three tables and one index. If only the index is missing the count is 3, and the schema script
  // runs: IF NOT EXISTS leaves the tables as they are and adds the index.
  if (*present == 4) return {};
  if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
  Status made = exec_batch(db, schema_sql);
  if (made) made = exec_batch(db, "COMMIT");
  // This also ends a transaction whose COMMIT failed. Its own result is dropped so that the caller
  // sees the first error, which was copied into made before ROLLBACK could replace the
  // connection's message.
  if (!made) (void)exec_batch(db, "ROLLBACK");
  return made;
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& data_folder) {
  // Under 077 a file asked for with mode 0644 is created as 0600, and a folder asked for with 0777
  // as 0700; those that already exist keep their mode. The guard lasts until the function returns,
  // since later steps can create journal and WAL files too.
  ScopedUmask mask(077);
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec) return fail(Error("creando " + data_folder.string(), Error(ec.message())));

  const std::filesystem::path file = data_folder / database_file_name;
  // NOMUTEX leaves out SQLite's per-connection lock. LockedDatabase pairs the connection with a
  // mutex, which its users hold around each call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#if SQLITE_VERSION_NUMBER >= 3037000
  // With this flag even the open call reports extended codes; older libraries get them turned on
  // just after opening.
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that handle must be closed
  // too. Owned from here on, it is closed by every early return below.
  Database db(raw);
  if (rc != SQLITE_OK) {
    Error e = sqlite::connection_error(raw, rc);
    // SQLite's message for this failure does not name the file, so the path is added. The cause is
    // always there to copy, because connection_error sets one.
    if ((rc & 0xff) == SQLITE_CANTOPEN) e = Error(e.message() + ": " + file.string(), *e.cause());
    return fail(std::move(e).context("abriendo la base"));
  }
#if SQLITE_VERSION_NUMBER < 3037000
  sqlite3_extended_result_codes(raw, 1);
#endif
  // Set before the first read of the file: without it, a lock held by another connection would
  // make the steps below fail at once instead of waiting up to 5 seconds.
  if (const int brc = sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())); brc != SQLITE_OK)
    return fail(sqlite::connection_error(raw, brc).context("abriendo la base"));

  // Checked and given its schema before the switch to WAL: a file refused here is left unchanged.
  if (auto st = check_integrity(raw, file); !st) return fail(st.error().context("abriendo la base"));
  // This setting belongs to the connection, not to the file, and SQLite ignores it inside a
  // transaction, so it comes before create_schema begins one.
  if (auto st = run_pragma(raw, "PRAGMA foreign_keys='ON'"); !st) return fail(st.error());
  if (auto st = create_schema(raw); !st) return fail(st.error().context("creando el esquema"));
  // The journal mode cannot change to WAL inside a transaction, so this follows the schema's
  // COMMIT. The mode is stored in the file, and later connections find it already set.
  if (auto st = switch_to_wal(raw); !st) return fail(st.error());
  return db;
}

// These words are what cmd_decidir_confianza answers with. A value outside the three cases also
// falls to the last return, so it reads as "unknown" and never as "known".
const char* trust_decision_text(TrustDecision decision) {
  switch (decision) {
    case TrustDecision::Known: return "known";
    case TrustDecision::Changed: return "changed";
    case TrustDecision::Unknown: break;
  }
  return "unknown";
}

namespace {

// The row's rowid, read after its fields: the first field that does not fit names the reason.
void skip_row(std::vector<SkippedRow>* skipped, std::string_view table, const Statement& st, int rowid_column,
              const Error& why) {
  // A caller that passes no vector still has the row skipped, only without a report.
  if (!skipped) return;
  // If the rowid cannot be read as an integer, the report carries 0 in its place.
  auto row = st.integer(rowid_column);
  skipped->push_back(SkippedRow{std::string(table), row ? *row : 0, why.to_string()});
}

// Column numbers follow the SELECT in list_devices, so the two must change together. The first
// field of the wrong type rejects the whole row; NULL is accepted only for group, fingerprint,
// last_seen and mac.
Result<Device> read_device(const Statement& st) {
  auto id = st.text(0);
  if (!id) return fail(id.error());
  auto name = st.text(1);
  if (!name) return fail(name.error());
  auto group = st.optional_text(2);
  if (!group) return fail(group.error());
  auto favorite = st.integer(3);
  if (!favorite) return fail(favorite.error());
  auto fingerprint = st.optional_text(4);
  if (!fingerprint) return fail(fingerprint.error());
  auto last_seen = st.optional_integer(5);
  if (!last_seen) return fail(last_seen.error());
  auto mac = st.optional_text(6);
  if (!mac) return fail(mac.error());
  // Any nonzero favorite counts as true. The final false has no column behind it: the table does
  // not store that state.
  return Device{std::move(*id), std::move(*name), std::move(*group), *favorite != 0, std::move(*fingerprint),
                *last_seen, std::move(*mac), false};
}

// Columns 0 to 5 follow the SELECT in list_history. None may be NULL here.
Result<HistoryEntry> read_history_entry(const Statement& st) {
  auto id = st.integer(0);
  if (!id) return fail(id.error());
  auto device_id = st.text(1);
  if (!device_id) return fail(device_id.error());
  auto device_name = st.text(2);
  if (!device_name) return fail(device_name.error());
  auto started_at = st.integer(3);
  if (!started_at) return fail(started_at.error());
  auto duration = st.integer(4);
  if (!duration) return fail(duration.error());
  auto route = st.text(5);
  if (!route) return fail(route.error());
  return HistoryEntry{*id, std::move(*device_id), std::move(*device_name), *started_at, *duration, std::move(*route)};
}

}  // namespace

// Favorites come first, then names without regard to ASCII case: a favorite "Zoe" precedes "ana",
// which precedes "Beto".
Result<std::vector<Device>> list_devices(Database& db, std::vector<SkippedRow>* skipped) {
  auto st = Statement::prepare(db.handle(),
                               "SELECT id, name, grupo, favorite, fingerprint, last_seen, mac, rowid FROM devices "
                               "ORDER BY favorite DESC, name COLLATE NOCASE");
  if (!st) return fail(st.error());
  std::vector<Device> out;
  for (;;) {
    auto row = st->step();
    // A failed step gives up the rows read so far, unlike a row with a bad field, which is skipped
    // while the list goes on.
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto device = read_device(*st);
    if (device)
      out.push_back(std::move(*device));
    else
      skip_row(skipped, "devices", *st, 7, device.error());
  }
}

// Inserts the device or updates the row with the same id. An empty group or last_seen clears the
// stored one, but an empty mac keeps it through COALESCE, so a caller that does not know the
// address cannot erase it. A new row has a NULL fingerprint and is therefore Unknown to
// stored_fingerprint.
Status save_device(Database& db, const Device& device) {
  // The fingerprint column is left out: a page must not pin a fingerprint the user never verified.
  auto st = Statement::prepare(db.handle(),
                               "INSERT INTO devices (id, name, grupo, favorite, last_seen, mac) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                               "ON CONFLICT(id) DO UPDATE SET name = excluded.name, grupo = excluded.grupo, "
                               "favorite = excluded.favorite, last_seen = excluded.last_seen, "
                               "mac = COALESCE(excluded.mac, devices.mac)");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, device.id); !r) return r;
  if (auto r = st->bind(2, device.name); !r) return r;
  if (auto r = st->bind(3, device.group); !r) return r;
  // The explicit 64-bit integer selects the integer overload and stores 0 or 1.
  if (auto r = st->bind(4, std::int64_t{device.favorite ? 1 : 0}); !r) return r;
  if (auto r = st->bind(5, device.last_seen); !r) return r;
  if (auto r = st->bind(6, device.mac); !r) return r;
  return st->run();
}

// An id that is not there is no error. The stored fingerprint goes with the row, so the device is
// Unknown afterwards; its history rows stay.
Status forget_device(Database& db, std::string_view device_id) {
  auto st = Statement::prepare(db.handle(), "DELETE FROM devices WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, device_id); !r) return r;
  return st->run();
}

// A device not yet stored gets its id as its name too, since name may not be NULL. For one already
// stored only the fingerprint changes: if "AA" was stored and "BB" is trusted now, "BB" goes from
// Changed to Known.
Status trust_fingerprint(Database& db, std::string_view device_id, std::string_view fingerprint) {
  auto st = Statement::prepare(db.handle(),
                               "INSERT INTO devices (id, name, fingerprint) VALUES (?1, ?1, ?2) "
                               "ON CONFLICT(id) DO UPDATE SET fingerprint = excluded.fingerprint");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, device_id); !r) return r;
  if (auto r = st->bind(2, fingerprint); !r) return r;
  return st->run();
}

// With "AA" stored, presenting "AA" gives Known and "BB" gives Changed. No row, or a row with a
// NULL fingerprint, gives Unknown.
Result<TrustDecision> stored_fingerprint(Database& db, std::string_view device_id, std::string_view presented) {
  auto st = Statement::prepare(db.handle(), "SELECT fingerprint FROM devices WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, device_id); !r) return fail(r.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return TrustDecision::Unknown;
  auto stored = st->optional_text(0);
  // A fingerprint of the wrong type is an error and not Unknown, so a damaged record does not look
  // like a first meeting.
  if (!stored) return fail(stored.error());
  if (!*stored) return TrustDecision::Unknown;
  return **stored == presented ? TrustDecision::Known : TrustDecision::Changed;
}

// SQLite applies the limit before damaged rows are skipped: a limit of 10 that meets 2 of them
// returns 8 entries. Limit 0 returns none.
Result<std::vector<HistoryEntry>> list_history(Database& db, std::uint32_t limit, std::vector<SkippedRow>* skipped) {
  auto st = Statement::prepare(db.handle(),
                               "SELECT id, device_id, device_name, started_at, duration_secs, route, rowid FROM history "
                               "ORDER BY started_at DESC LIMIT ?1");
  if (!st) return fail(st.error());
  // Widening from unsigned 32 bits keeps the value from going negative, which SQLite would take as
  // no limit.
  if (auto r = st->bind(1, static_cast<std::int64_t>(limit)); !r) return fail(r.error());
  std::vector<HistoryEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto entry = read_history_entry(*st);
    if (entry)
      out.push_back(std::move(*entry));
    else
      skip_row(skipped, "history", *st, 6, entry.error());
  }
}

// The row id is left to AUTOINCREMENT, which does not reuse the ids of deleted rows. The device's
// name is copied into the row, so the entry stays readable after the device is renamed or
// forgotten.
Status record_session(Database& db, std::string_view device_id, std::string_view device_name, std::int64_t started_at,
                      std::int64_t duration_secs, std::string_view route) {
  auto st = Statement::prepare(db.handle(),
                               "INSERT INTO history (device_id, device_name, started_at, duration_secs, route) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, device_id); !r) return r;
  if (auto r = st->bind(2, device_name); !r) return r;
  if (auto r = st->bind(3, started_at); !r) return r;
  if (auto r = st->bind(4, duration_secs); !r) return r;
  if (auto r = st->bind(5, route); !r) return r;
  return st->run();
}

// An empty optional means the key is absent, while a stored empty string comes back as a value.
// Only a failure of the query itself is an error.
Result<std::optional<std::string>> read_setting(Database& db, std::string_view key) {
  auto st = Statement::prepare(db.handle(), "SELECT valor FROM settings WHERE clave = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, key); !r) return fail(r.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  // A value of another type is a damaged row, reported by skipped_rows: read as never written.
  auto value = st->text(0);
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

// The prefix is compared with substr and not LIKE, because LIKE takes "_" as a wildcard and
// ignores ASCII case. An empty prefix matches every text key.
Result<std::vector<std::string>> list_setting_keys(Database& db, std::string_view prefix) {
  auto st = Statement::prepare(db.handle(), "SELECT clave FROM settings WHERE substr(clave, 1, length(?1)) = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, prefix); !r) return fail(r.error());
  std::vector<std::string> keys;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return keys;
    if (auto key = st->text(0)) keys.push_back(std::move(*key));
  }
}

// The two list functions run only for what they put in the vector, and their good rows are
// discarded. Reports therefore come in the order devices, history, settings.
Result<std::vector<SkippedRow>> skipped_rows(Database& db) {
  std::vector<SkippedRow> skipped;
  if (auto devices = list_devices(db, &skipped); !devices) return fail(devices.error());
  // list_history needs a limit; the largest 32-bit value, 4294967295, lets the check reach past
  // the newest entries.
  const auto every = std::numeric_limits<std::uint32_t>::max();
  if (auto history = list_history(db, every, &skipped); !history) return fail(history.error());
  auto st = Statement::prepare(db.handle(), "SELECT clave, valor, rowid FROM settings ORDER BY rowid");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return skipped;
    for (int column : {0, 1})
      if (auto text = st->text(column); !text) {
        skip_row(&skipped, "settings", *st, 2, text.error());
        // Leaves the column loop only, so a row with both columns damaged is reported once, for
        // its key.
        break;
      }
  }
}

// A key already present has its value replaced, so a repeated write leaves one row.
Status write_setting(Database& db, std::string_view key, std::string_view value) {
  auto st = Statement::prepare(db.handle(),
                               "INSERT INTO settings (clave, valor) VALUES (?1, ?2) "
                               "ON CONFLICT(clave) DO UPDATE SET valor = excluded.valor");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, key); !r) return r;
  if (auto r = st->bind(2, value); !r) return r;
  return st->run();
}

// Deleting an absent key succeeds; cmd_olvidar_device relies on this for devices without a stored
// token.
Status delete_setting(Database& db, std::string_view key) {
  auto st = Statement::prepare(db.handle(), "DELETE FROM settings WHERE clave = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, key); !r) return r;
  return st->run();
}

// Every key is always written, with null for an empty optional, so a reader need not test for
// missing keys. The key is "group" although the column is named grupo.
nlohmann::ordered_json device_json(const Device& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j["id"] = d.id;
  j["name"] = d.name;
  j["group"] = opt(d.group);
  j["favorite"] = d.favorite;
  j["fingerprint"] = opt(d.fingerprint);
  j["last_seen"] = opt(d.last_seen);
  j["mac"] = opt(d.mac);
  j["online"] = d.online;
  return j;
}

nlohmann::ordered_json history_entry_json(const HistoryEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["device_id"] = e.device_id;
  j["device_name"] = e.device_name;
  j["started_at"] = e.started_at;
  j["duration_secs"] = e.duration_secs;
  j["route"] = e.route;
  return j;
}

std::string devices_json_text(const std::vector<Device>& devices) {
  // Made an array explicitly, so that no devices gives [] and not null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& d : devices) arr.push_back(device_json(d));
  return json::write(arr);
}

std::string history_json_text(const std::vector<HistoryEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(history_entry_json(e));
  return json::write(arr);
}

}  // namespace vostel::app_core
