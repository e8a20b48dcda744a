// A minimal RAII layer over the SQLite C API for reading the agent's stores.
// The stores belong to Cursor CLI, which may be writing them while we read,
// so they are only ever opened read-only (never immutable, never written).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::cursorcli {

class StoreStatement;

// One read-only connection; closed when it goes away.
class StoreDB {
 public:
  // Opens `path` with SQLITE_OPEN_READONLY; a missing file is an error (no
  // store is ever created).
  static quirn::Result<StoreDB> OpenReadOnly(const std::string& path);

  StoreDB(StoreDB&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  StoreDB& operator=(StoreDB&& other) noexcept;
  StoreDB(const StoreDB&) = delete;
  StoreDB& operator=(const StoreDB&) = delete;
  ~StoreDB();

  // Closes now; the error of sqlite3_close, if any. Later calls do nothing.
  quirn::Status Close();

  quirn::Result<StoreStatement> Prepare(std::string_view sql);

  // The single integer of a one-row query, with `text_param` bound to the
  // first parameter when given.
  quirn::Result<int64_t> QueryInt(std::string_view sql,
                                  std::optional<std::string_view> text_param = std::nullopt);

  sqlite3* raw() const { return db_; }

 private:
  explicit StoreDB(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when it goes away.
class StoreStatement {
 public:
  StoreStatement(StoreStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  StoreStatement& operator=(StoreStatement&&) = delete;
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;
  ~StoreStatement();

  quirn::Status BindText(int index, std::string_view text);
  // True with a row, false at the end.
  quirn::Result<bool> Step();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  // Text or bytes of the column (empty for NULL); valid until the next Step.
  std::string_view Bytes(int column) const;

 private:
  friend class StoreDB;
  StoreStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace tarnwick::cursorcli
