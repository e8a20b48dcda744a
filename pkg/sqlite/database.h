// A thin RAII layer over the SQLite C API: one connection, its statements and
// their bindings. Errors come back as values carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::sqlite {

// Use of a pool or connection after Close.
inline const ErrorKind ErrClosed{"sqlite: database is closed"};
// SQLITE_BUSY or SQLITE_LOCKED after the busy timeout.
inline const ErrorKind ErrBusy{"database is locked"};
// A UNIQUE, PRIMARY KEY, NOT NULL, CHECK or foreign-key violation.
inline const ErrorKind ErrConstraint{"constraint failed"};
// The statement was interrupted, for example by a cancelled context.
inline const ErrorKind ErrInterrupted{"interrupted"};

// An error for result code `code` with SQLite's message; busy, constraint and
// interrupt failures carry the kinds above so callers can test for them.
Error ErrorFromCode(int code, std::string_view message);

// A blob value, kept apart from text so it binds as SQLITE_BLOB.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One value to bind: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

class Connection;

// What a writer that waited out its turn gets (ErrBusy).
Error GateTimeout();

// One writer at a time among the connections that share the gate (those of
// one pool), and no checkpoint of the log while any of them writes: a
// connection enters before its first statement that may write and leaves
// when it has no write transaction any more, so the checkpoint that SQLite
// runs inside a commit happens with the gate still held. SQLite up to
// 3.51.2 can lose committed pages when one connection checkpoints while
// another commits a transaction that starts the log over.
class WriteGate {
 public:
  // Waits until the gate is free, at most `timeout` (and, when given, while
  // `give_up` returns false; a waiter is woken by Wake to look again).
  // Waiters enter in the order they came, so that a writer that commits in
  // a loop cannot keep the others out.
  bool Enter(std::chrono::milliseconds timeout, const std::function<bool()>& give_up = nullptr);
  void Leave();
  // Makes every waiter look at its `give_up` again.
  void Wake();
  // Connections waiting to enter (tests).
  int waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    std::atomic<bool> granted{false};
    bool sleeping = false;  // guarded by mu_
  };
  static constexpr std::chrono::microseconds kSpin{50};
  mutable std::mutex mu_;
  bool held_ = false;
  std::list<Waiter*> queue_;  // guarded by mu_; the front one enters next
};

// A prepared statement. Owned statements are finalized on destruction;
// statements borrowed from a connection's cache are reset and cleared instead.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bindings use 1-based indexes, as SQLite does.
  Status BindNull(int index);
  Status Bind(int index, int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const Blob& blob);
  Status Bind(int index, const Value& value);
  Status Bind(int index, std::monostate) { return BindNull(index); }

  // Binds every argument in order from index 1.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status status;
    ((status ? (status = Bind(++index, args), 0) : 0), ...);
    return status;
  }
  Status BindValues(std::span<const Value> values);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done, ignoring any rows.
  Status Run();
  // Rewinds for another execution; bindings stay.
  void Reset();
  void ClearBindings();

  int ColumnCount() const;
  bool IsNull(int column) const;
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  // Text of the column; empty for NULL.
  std::string ColumnText(int column) const;
  // Bytes of the column; empty for NULL.
  std::string ColumnBlob(int column) const;
  std::string_view ColumnName(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool owned, bool* in_use, Connection* conn)
      : stmt_(stmt), owned_(owned), in_use_(in_use), conn_(conn) {}
  Error LastError(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  bool* in_use_ = nullptr;      // cache slot flag of a borrowed statement
  Connection* conn_ = nullptr;  // for the write gate
};

// One open database connection. Not safe for concurrent use: a connection is
// used by one thread at a time (the pool hands each to one holder).
class Connection {
 public:
  static constexpr int kDefaultFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

  // Opens the file at `path` (a plain file name, never a URI).
  static Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                  int flags = kDefaultFlags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons; rows are ignored.
  Status Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  // A statement kept prepared for the life of the connection; when the cached
  // one is in use (nested use of the same text), a fresh owned one is made.
  Result<Statement> PrepareCached(const std::string& sql);

  // Prepares, binds `args` and runs `sql`; returns the number of changed rows.
  template <typename... Args>
  Result<int64_t> Execute(std::string_view sql, const Args&... args) {
    QUIRN_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
    QUIRN_RETURN_IF_ERROR(stmt.BindAll(args...));
    QUIRN_RETURN_IF_ERROR(stmt.Run());
    return Changes();
  }
  Result<int64_t> ExecuteValues(std::string_view sql, std::span<const Value> values);

  int64_t Changes() const;
  int64_t LastInsertRowId() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;
  Status SetBusyTimeout(int milliseconds);

  // Interrupts the running statement of this connection when `ctx` ends,
  // and a statement of it waiting at the write gate then gives up
  // (ErrInterrupted); the registration undoes it when destroyed. An ended
  // context keeps later waits from starting until the connection goes back
  // to its pool or is registered anew.
  [[nodiscard]] base::CancelRegistration InterruptOnCancel(const base::Context& ctx);

  sqlite3* handle() const { return db_; }
  Error LastError(int code) const;

  // From now on, statements that may write enter `gate` first, waiting at
  // most `timeout_ms` (then they fail with ErrBusy).
  void SetWriteGate(std::shared_ptr<WriteGate> gate, int timeout_ms);
  // Enters the gate now, for a write transaction about to begin; waits at
  // most the gate's timeout, and no longer than `ctx` lasts. Without a gate
  // or when already inside, returns at once.
  Status EnterWriteGate(const base::Context& ctx);
  // For the pool, as the connection comes back: leaves the gate unless a
  // write transaction is open, and forgets the holder's interrupt context.
  void ResetForReuse();
  bool holds_write_gate() const { return holds_gate_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}

  // Before a statement starts: enters the gate when the statement may write
  // (or is a pragma, which may write behind its own back, or checkpoint).
  Status BeforeStart(sqlite3_stmt* stmt);
  // After a step, reset or exec: leaves the gate once no write transaction
  // is open.
  void AfterRun();

  static constexpr size_t kMaxCached = 64;
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>> cache_;
  std::shared_ptr<WriteGate> gate_;
  int gate_timeout_ms_ = 0;
  bool holds_gate_ = false;
  // Set when the context of the latest InterruptOnCancel ends.
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace quirn::sqlite
