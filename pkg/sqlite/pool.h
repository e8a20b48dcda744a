// A small pool of connections to one database file. Every new connection gets
// the busy timeout and the pool's setup statements before its first use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/database.h"

namespace quirn::sqlite {

struct PoolOptions {
  int max_open = 4;
  int max_idle = 4;
  int busy_timeout_ms = 15000;
  // Run in order on every new connection (pragmas, for example).
  std::vector<std::string> setup;
  int flags = Connection::kDefaultFlags;
  // For a database in WAL mode: a commit that leaves at least this many
  // pages in the log checkpoints it (SQLite's automatic checkpoint; <= 0
  // keeps SQLite's default of 1000). It runs on the committing connection
  // inside its commit, while that connection still holds the pool's write
  // gate, so no other connection of the pool writes meanwhile; pages are
  // copied back as far as readers allow, and a later commit copies the rest.
  int wal_checkpoint_pages = 0;
  // Write transactions (Begin) all run on one connection of their own, kept
  // apart from the ones Acquire hands out: a connection's page cache is
  // dropped whenever another connection has written, so with every write on
  // the same connection the pages it writes stay cached between commits.
  // Begins then wait for that connection in the order they came, at most
  // the busy timeout. It is not counted in max_open.
  bool dedicated_writer = false;
};

class Pool;
class Transaction;

// A connection taken from a pool; gives it back when destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept = default;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Release(); }

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  Connection& get() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Gives the connection back now.
  void Release();

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool; connections open on first use.
  static std::shared_ptr<Pool> Create(std::string path, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection, opens a new one while fewer than max_open are
  // open, or waits for one to come back (until `ctx` ends).
  Result<Conn> Acquire(const base::Context& ctx);
  // BEGIN IMMEDIATE on a connection of its own; the transaction hands that
  // connection out, so no second one is needed while it is open.
  Result<Transaction> Begin(const base::Context& ctx);
  // Runs `sql` (one or more statements) on a connection of the pool.
  Status Exec(const base::Context& ctx, std::string_view sql);

  void SetMaxOpen(int n);
  void SetMaxIdle(int n);

  // Closes the idle connections; the ones in use close when they come back.
  // Later acquires fail with ErrClosed. Closing twice is harmless.
  Status Close();
  bool closed() const;

  const std::string& path() const { return path_; }
  int open_count() const;
  int idle_count() const;
  // Connections waiting for the write gate (tests).
  int waiting_writers() const { return write_gate_->waiting() + writer_turn_.waiting(); }

 private:
  friend class Conn;
  Pool(std::string path, PoolOptions options);
  Result<std::unique_ptr<Connection>> OpenConnection();
  Result<std::unique_ptr<Connection>> Take(const base::Context& ctx);
  void Return(std::unique_ptr<Connection> conn);

  const std::string path_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int max_open_;
  int max_idle_;
  bool closed_ = false;

  // Shared by every connection of the pool: one writer at a time, and
  // checkpoints only inside the commits of that writer.
  const std::shared_ptr<WriteGate> write_gate_ = std::make_shared<WriteGate>();

  // The dedicated writer (see PoolOptions): held by one Begin at a time, in
  // turn; `writer_` is null while it is out or not yet opened.
  Result<Conn> takeWriter(const base::Context& ctx);
  WriteGate writer_turn_;
  std::unique_ptr<Connection> writer_;     // guarded by mu_
  const Connection* writer_id_ = nullptr;  // guarded by mu_
  std::atomic<bool> closing_{false};       // closed_, for the writer's waiters
};

// A write transaction started with BEGIN IMMEDIATE. Rolled back when destroyed
// without Commit. Run every statement of the transaction on conn().
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  static Result<Transaction> Begin(Conn conn, Mode mode = Mode::kImmediate);
  Transaction(Transaction&& other) noexcept
      : conn_(std::move(other.conn_)),
        active_(std::exchange(other.active_, false)),
        after_commit_(std::move(other.after_commit_)) {}
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_.operator->(); }

  // Commit or roll back; either ends the transaction and gives the
  // connection back. A failed commit leaves the transaction to roll back.
  Status Commit();
  Status Rollback();
  bool active() const { return active_; }
  // Runs `fn` once the transaction has committed, after the connection went
  // back to the pool (a wake-up of whoever waits for what it wrote); never
  // on a rollback. Repeated registrations of the same key run once.
  void AfterCommit(const void* key, std::function<void()> fn);

 private:
  explicit Transaction(Conn conn) : conn_(std::move(conn)), active_(true) {}

  Conn conn_;
  bool active_ = false;
  std::vector<std::pair<const void*, std::function<void()>>> after_commit_;
};

}  // namespace quirn::sqlite
