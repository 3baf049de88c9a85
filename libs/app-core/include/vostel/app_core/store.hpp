#pragma once
// The local store: one SQLite file "vostel.db" in the data folder holding the known devices, the
// session history and the settings. Every operation is one statement on a connection whose lock
// the caller holds for the whole call; errors come back unchanged (SQLite's own message, with the
// result code and its description as the cause).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/json.hpp"

struct sqlite3;

namespace vostel::app_core {

// One open connection (closed when destroyed). Not thread-safe: use it under its lock.
class Database {
public:
  explicit Database(sqlite3* handle) : db_(handle) {}
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }

private:
  sqlite3* db_ = nullptr;
};

// A connection under a blocking lock: hold `mutex` for exactly one store operation.
struct LockedDatabase {
  explicit LockedDatabase(Database db) : connection(std::move(db)) {}
  std::mutex mutex;
  Database connection;
};

inline constexpr std::string_view database_file_name = "vostel.db";

// Creates the folder (0700) if needed, opens or creates "vostel.db" (0600, WAL, foreign keys,
// 5000 ms busy timeout, extended result codes) and creates the missing tables. A damaged file, or
// one whose tables cannot take the schema, is refused and left as it was: the checks and the
// schema come before the switch to WAL, and the schema is written in one transaction.
Result<Database> open_database(const std::filesystem::path& data_folder);

struct Device {
  std::string id;
  std::string name;
  std::optional<std::string> group;
  bool favorite = false;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> mac;
  bool online = false;  // never stored
  friend bool operator==(const Device&, const Device&) = default;
};

struct HistoryEntry {
  std::int64_t id = 0;
  std::string device_id;
  std::string device_name;
  std::int64_t started_at = 0;
  std::int64_t duration_secs = 0;
  std::string route;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

enum class TrustDecision { Known, Unknown, Changed };
// "known", "unknown", "changed".
const char* trust_decision_text(TrustDecision decision);

// A row that a list leaves out because a value does not fit its field: the table, the row's
// rowid and the typed reader's error.
struct SkippedRow {
  std::string table;
  std::int64_t row = 0;
  std::string reason;
  friend bool operator==(const SkippedRow&, const SkippedRow&) = default;
};

// Favourites first, then by name (ASCII letters without case). A row that does not fit is left
// out (and added to `skipped` when given), so one damaged row does not hide the others.
Result<std::vector<Device>> list_devices(Database& db, std::vector<SkippedRow>* skipped = nullptr);
// Inserts or updates; an existing row keeps its fingerprint, and its MAC when `mac` is absent.
// A new row never takes the device's fingerprint: only trust_fingerprint stores one.
Status save_device(Database& db, const Device& device);
Status forget_device(Database& db, std::string_view device_id);
// Creates the device (named by its id) or replaces only its fingerprint.
Status trust_fingerprint(Database& db, std::string_view device_id, std::string_view fingerprint);
Result<TrustDecision> stored_fingerprint(Database& db, std::string_view device_id, std::string_view presented);
// Newest first; a row that does not fit is left out, as in list_devices.
Result<std::vector<HistoryEntry>> list_history(Database& db, std::uint32_t limit,
                                               std::vector<SkippedRow>* skipped = nullptr);
Status record_session(Database& db, std::string_view device_id, std::string_view device_name, std::int64_t started_at,
                      std::int64_t duration_secs, std::string_view route);
// A value that is not text reads as absent.
Result<std::optional<std::string>> read_setting(Database& db, std::string_view key);
Status write_setting(Database& db, std::string_view key, std::string_view value);
// The keys that begin with `prefix` (compared byte for byte); a key that is not text is left out.
Result<std::vector<std::string>> list_setting_keys(Database& db, std::string_view prefix);
// Every row of the three tables that the reads above leave out, devices first, then history
// (newest first), then settings.
Result<std::vector<SkippedRow>> skipped_rows(Database& db);
// Removes a setting; a key never written is no error.
Status delete_setting(Database& db, std::string_view key);

// JSON forms: objects with their keys in the record's order, absent values as null.
nlohmann::ordered_json device_json(const Device& device);
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);
// Compact array texts ("[]" when empty).
std::string devices_json_text(const std::vector<Device>& devices);
std::string history_json_text(const std::vector<HistoryEntry>& entries);

}  // namespace vostel::app_core

// A device object as the page sends it: "id" and "name" required, "favorite"/"online" booleans
// defaulting to false, the other keys null or absent for none; also the array form of the values.
template <>
struct vostel::json::Record<vostel::app_core::Device> {
  using D = vostel::app_core::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto fields =
      json::fields(json::field("id", &D::id), json::field("name", &D::name), json::field("group", &D::group, json::defaulted),
                   json::field("favorite", &D::favorite, json::defaulted),
                   json::field("fingerprint", &D::fingerprint, json::defaulted),
                   json::field("last_seen", &D::last_seen, json::defaulted), json::field("mac", &D::mac, json::defaulted),
                   json::field("online", &D::online, json::defaulted));
};
