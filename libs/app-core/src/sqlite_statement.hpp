#pragma once
// A prepared statement over one connection, with SQLite's failures as chained errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "vostel/runtime/error.hpp"

namespace vostel::app_core::sqlite {

// SQLite's message for the connection's last failure, with "Error code N: description" as cause.
Error connection_error(sqlite3* db, int rc);
// For a result code without a connection message.
Error code_error(int rc);

class Statement {
public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, const std::optional<std::int64_t>& value);

  // True with a row, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();

  // Typed column reads: a NULL or a value of another type is an error.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error column_type_error(int column) const;
  Status check_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace vostel::app_core::sqlite
