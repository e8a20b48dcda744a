/*
 * Wraps a SQLite connection and its prepared statements as owning objects and turns result codes
 * into error values. OpenReadOnly yields a connection, Prepare makes a statement from it, and the
 * caller then binds, steps and reads columns; QueryInt runs that whole path for one integer. A
 * statement keeps a plain copy of the connection pointer for its error texts, so it must be gone
 * before the connection is closed.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/store_db.h"

#include <fmt/format.h>

namespace tarnwick::cursorcli {
namespace {

// With a handle, the text is that of the connection's latest failure, so call this before any
// other call on `db`.
quirn::Error SqliteError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return quirn::Errorf("{} ({})", text != nullptr ? text : "unknown error", rc);
}

}  // namespace

quirn::Result<StoreDB> StoreDB::OpenReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails. Its message lives in that handle, so
    // it is copied before the close.
    quirn::Error err = SqliteError(db, rc);
    sqlite3_close(db);
    return quirn::Fail(std::move(err));
  }
  // The agent may hold a write lock for a moment; wait briefly instead of
  // failing the read at once.
  sqlite3_busy_timeout(db, 1000);
  return StoreDB(db);
}

StoreDB& StoreDB::operator=(StoreDB&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

StoreDB::~StoreDB() { (void)Close(); }

quirn::Status StoreDB::Close() {
  if (db_ == nullptr) return quirn::Ok();
  sqlite3* db = db_;
  // Cleared before the close, so a second Close or the destructor finds nothing left to do.
  db_ = nullptr;
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    quirn::Error err = SqliteError(db, rc);
    // Statements still open keep the handle alive; close_v2 frees it once
    // they are finalized.
    sqlite3_close_v2(db);
    return quirn::Fail(std::move(err));
  }
  return quirn::Ok();
}

quirn::Result<StoreStatement> StoreDB::Prepare(std::string_view sql) {
  if (db_ == nullptr) return quirn::Fail("database is closed");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return quirn::Fail(SqliteError(db_, rc));
  }
  // SQL that is blank or only a comment compiles without error but yields no statement.
  if (stmt == nullptr) return quirn::Fail("empty statement");
  return StoreStatement(db_, stmt);
}

quirn::Result<int64_t> StoreDB::QueryInt(std::string_view sql,
                                         std::optional<std::string_view> text_param) {
  QUIRN_ASSIGN_OR_RETURN(StoreStatement stmt, Prepare(sql));
  if (text_param) QUIRN_RETURN_IF_ERROR(stmt.BindText(1, *text_param));
  QUIRN_ASSIGN_OR_RETURN(const bool has_row, stmt.Step());
  if (!has_row) return quirn::Fail("no rows in result set");
  return stmt.Int(0);
}

StoreStatement::~StoreStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

quirn::Status StoreStatement::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return quirn::Fail(SqliteError(db_, rc));
  return quirn::Ok();
}

quirn::Result<bool> StoreStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return quirn::Fail(SqliteError(db_, rc));
}

bool StoreStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t StoreStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view StoreStatement::Bytes(int column) const {
  // blob first, then bytes: the documented order for a stable pointer.
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

}  // namespace tarnwick::cursorcli
