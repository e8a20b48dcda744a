#include "pkg/sqlite/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quirn::sqlite {

// --- Conn ---

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Conn::Release() {
  if (conn_ == nullptr) return;
  std::shared_ptr<Pool> pool = std::move(pool_);
  if (pool != nullptr) {
    pool->Return(std::move(conn_));
  } else {
    conn_.reset();
  }
}

// --- Pool ---

namespace {

// Runs one setup statement, retried while the file is busy for as long as
// the busy timeout allows. SQLite answers BUSY without calling its busy
// handler where waiting could deadlock, as when connections of several
// processes switch a new file to WAL at once; by then the one that won has
// done the switch, so trying again succeeds.
Status ExecSetup(Connection& conn, const std::string& statement, int busy_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Status st = conn.Exec(statement);
    if (st || !st.error().Is(ErrBusy) || std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::shared_ptr<Pool> Pool::Create(std::string path, PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), std::move(options)));
}

Pool::Pool(std::string path, PoolOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      max_open_(options_.max_open),
      max_idle_(options_.max_idle) {}

Pool::~Pool() { (void)Close(); }

Result<std::unique_ptr<Connection>> Pool::OpenConnection() {
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, Connection::Open(path_, options_.flags));
  QUIRN_RETURN_IF_ERROR(conn->SetBusyTimeout(options_.busy_timeout_ms));
  for (const std::string& statement : options_.setup) {
    QUIRN_RETURN_IF_ERROR(ExecSetup(*conn, statement, options_.busy_timeout_ms));
  }
  if (options_.wal_checkpoint_pages > 0) {
    sqlite3_wal_autocheckpoint(conn->handle(), options_.wal_checkpoint_pages);
  }
  // After the setup: a pragma there that switches to WAL on a connection
  // opened while another holds the gate must not wait for it.
  conn->SetWriteGate(write_gate_, options_.busy_timeout_ms);
  return conn;
}

Result<Conn> Pool::Acquire(const base::Context& ctx) {
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, Take(ctx));
  return Conn(shared_from_this(), std::move(conn));
}

Result<std::unique_ptr<Connection>> Pool::Take(const base::Context& ctx) {
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  // Wakes the wait below when the context ends. Declared before the lock so
  // that it is undone after the lock is released.
  base::CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail(ErrClosed);
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Connection>> conn = OpenConnection();
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return Fail(conn.error());
      }
      return std::move(*conn);
    }
    cv_.wait(lock);
  }
}

void Pool::Return(std::unique_ptr<Connection> conn) {
  bool writer = false;
  {
    std::lock_guard lock(mu_);
    writer = writer_id_ != nullptr && conn.get() == writer_id_;
  }
  // A connection must never come back with a transaction open: the next
  // holder would run inside it, and the pool's writers would wait on it.
  if (conn->InTransaction() && !conn->Exec("ROLLBACK")) {
    if (writer) {
      // Forgotten before it is freed: a reader opened at its address must
      // not be taken for it.
      std::lock_guard lock(mu_);
      writer_id_ = nullptr;
    }
    conn.reset();
  }
  if (conn != nullptr) conn->ResetForReuse();
  std::unique_ptr<Connection> to_close;
  if (writer) {
    {
      std::lock_guard lock(mu_);
      if (conn != nullptr && !closed_) {
        writer_ = std::move(conn);
      } else {
        to_close = std::move(conn);
        writer_id_ = nullptr;  // the next Begin opens another
      }
    }
    writer_turn_.Leave();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (conn != nullptr && !closed_ && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      to_close = std::move(conn);
      --open_;
    }
  }
  cv_.notify_one();
  // Closed outside the lock: closing a file may take a while (checkpoint).
}

Result<Conn> Pool::takeWriter(const base::Context& ctx) {
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  if (closing_.load()) return Fail(ErrClosed);
  {
    base::CancelRegistration wake = ctx.OnCancel([this] { writer_turn_.Wake(); });
    // A close ends the wait too (Close wakes the waiters).
    if (!writer_turn_.Enter(std::chrono::milliseconds(options_.busy_timeout_ms),
                            [&] { return ctx.Done() || closing_.load(); })) {
      QUIRN_RETURN_IF_ERROR(ctx.Err());
      if (closing_.load()) return Fail(ErrClosed);
      return Fail(GateTimeout());
    }
  }
  std::unique_ptr<Connection> conn;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) conn = std::move(writer_);
  }
  if (closed) {
    writer_turn_.Leave();
    return Fail(ErrClosed);
  }
  if (conn == nullptr) {
    Result<std::unique_ptr<Connection>> opened = OpenConnection();
    if (!opened) {
      writer_turn_.Leave();
      return Fail(opened.error());
    }
    conn = std::move(*opened);
    std::lock_guard lock(mu_);
    writer_id_ = conn.get();
  }
  return Conn(shared_from_this(), std::move(conn));
}

Result<Transaction> Pool::Begin(const base::Context& ctx) {
  QUIRN_ASSIGN_OR_RETURN(Conn conn, options_.dedicated_writer ? takeWriter(ctx) : Acquire(ctx));
  // The gate first, waiting in turn with the other writers (and no longer
  // than `ctx`), then SQLite's own write lock.
  QUIRN_RETURN_IF_ERROR(conn->EnterWriteGate(ctx));
  return Transaction::Begin(std::move(conn), Transaction::Mode::kImmediate);
}

Status Pool::Exec(const base::Context& ctx, std::string_view sql) {
  QUIRN_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  auto interrupt = conn->InterruptOnCancel(ctx);
  return conn->Exec(sql);
}

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  cv_.notify_all();
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      to_close.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    to_close.swap(idle_);
    open_ -= static_cast<int>(to_close.size());
    if (writer_ != nullptr) {
      to_close.push_back(std::move(writer_));
      writer_id_ = nullptr;
    }
  }
  closing_.store(true);
  writer_turn_.Wake();
  cv_.notify_all();
  to_close.clear();
  return Ok();
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// --- Transaction ---

namespace {

// Transaction control runs on every append; kept prepared per connection
// rather than parsed each time.
Status RunCached(Connection& conn, const std::string& sql) {
  QUIRN_ASSIGN_OR_RETURN(Statement stmt, conn.PrepareCached(sql));
  return stmt.Run();
}

}  // namespace

Result<Transaction> Transaction::Begin(Conn conn, Mode mode) {
  if (!conn) return Fail(ErrClosed);
  QUIRN_RETURN_IF_ERROR(RunCached(*conn, mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(std::move(conn));
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (active_) (void)Rollback();
    conn_ = std::move(other.conn_);
    active_ = std::exchange(other.active_, false);
    after_commit_ = std::move(other.after_commit_);
  }
  return *this;
}

Transaction::~Transaction() {
  if (active_) (void)Rollback();
}

Status Transaction::Commit() {
  if (!active_) return Fail(Error("sqlite: transaction already finished"));
  Status status = RunCached(*conn_, "COMMIT");
  if (!status) return status;  // still active: the caller rolls back
  active_ = false;
  conn_.Release();
  auto hooks = std::move(after_commit_);
  after_commit_.clear();
  for (auto& [key, fn] : hooks) {
    if (fn) fn();
  }
  return Ok();
}

void Transaction::AfterCommit(const void* key, std::function<void()> fn) {
  for (const auto& [k, f] : after_commit_) {
    if (key != nullptr && k == key) return;
  }
  after_commit_.emplace_back(key, std::move(fn));
}

Status Transaction::Rollback() {
  if (!active_) return Fail(Error("sqlite: transaction already finished"));
  active_ = false;
  after_commit_.clear();
  Status status = Ok();
  if (conn_->InTransaction()) status = conn_->Exec("ROLLBACK");
  conn_.Release();
  return status;
}

}  // namespace quirn::sqlite
