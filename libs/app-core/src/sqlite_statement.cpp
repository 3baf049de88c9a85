/*
 * Wraps SQLite's prepare, bind, step and column calls so that their failures come back as chained
 * errors. A statement is prepared, its parameters are bound by index from 1, then it is stepped
 * row by row or run once; columns are read by index from 0 while a row is current. The bind
 * overloads all end in check_bind, and the optional readers add only the NULL case to the plain
 * ones. The connection is borrowed and must outlive the statement's use.
 */
#include "sqlite_statement.hpp"

#include <fmt/format.h>

namespace vostel::app_core::sqlite {

Error code_error(int rc) { return Error(fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc))); }

Error connection_error(sqlite3* db, int rc) {
  // The extended code says more than rc: SQLITE_BUSY_SNAPSHOT is 517 where the primary code is 5.
  // Read it before another call on the connection replaces it.
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // A connection that recorded no error would give code 0 as the cause, so rc stands in for it.
  return Error(message ? message : sqlite3_errstr(rc), code_error(code != SQLITE_OK ? code : rc));
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; the null tail pointer drops whatever follows it.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(connection_error(db, rc));
  }
  // Text that is empty or only a comment compiles with SQLITE_OK and a null statement.
  if (!stmt) return fail(Error("Query is empty"));
  return Statement(db, stmt);
}

Status Statement::check_bind(int rc) {
  // Binding index 3 on a statement with ?1 and ?2 reports "Got more than 2".
  if (rc == SQLITE_RANGE) return fail(Error(fmt::format("Wrong number of parameters passed to query. Got more than {}",
                                                        sqlite3_bind_parameter_count(stmt_))));
  if (rc != SQLITE_OK) return fail(connection_error(db_, rc));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step.
  return check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return check_bind(sqlite3_bind_null(stmt_, index));
  return bind(index, std::string_view(*text));
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
  return bind(index, *value);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(connection_error(db_, rc));
}

Status Statement::run() {
  auto row = step();
  if (!row) return fail(row.error());
  // The statement has already been stepped once here, so a write that returns rows may have taken
  // effect despite the error.
  if (*row) return fail(Error("Execute returned results - did you mean to call query?"));
  return {};
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

Error Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, column)),
                           column, name ? name : ""));
}

Result<std::string> Statement::text(int column) const {
  // The type is tested before the read, because sqlite3_column_text would quietly convert a number
  // to text.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_type_error(column));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked after the text pointer, once any conversion is done, and keeps embedded
  // NUL bytes.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = integer(column);
  if (!v) return fail(v.error());
  return std::optional<std::int64_t>(*v);
}

}  // namespace vostel::app_core::sqlite
