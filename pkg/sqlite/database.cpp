#include "pkg/sqlite/database.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace quirn::sqlite {

Error ErrorFromCode(int code, std::string_view message) {
  std::string text(message.empty() ? sqlite3_errstr(code) : message);
  // The low byte holds the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff = 5,
  // SQLITE_BUSY. Without the mask the extended codes that Open switches on would fall through to
  // the plain error.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(ErrBusy, std::move(text));
    case SQLITE_CONSTRAINT:
      return Error(ErrConstraint, std::move(text));
    case SQLITE_INTERRUPT:
      return Error(ErrInterrupted, std::move(text));
    default:
      return Error(std::move(text));
  }
}

Error GateTimeout() { return Error(ErrBusy, "database is locked (waiting for the writer)"); }

// --- WriteGate ---

namespace {

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// Returns true when the caller holds the gate and must later call Leave, false on timeout or when
// give_up says so. The spin comes on top of the timeout, whose clock starts afterwards. give_up is
// called with the mutex held, so it must not call back into the gate.
bool WriteGate::Enter(std::chrono::milliseconds timeout, const std::function<bool()>& give_up) {
  std::unique_lock lock(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return true;
  }
  Waiter me;
  auto place = queue_.insert(queue_.end(), &me);
  // Most writes hold the gate for well under a millisecond: look for the
  // hand-over a short while before sleeping, since waking a sleeping thread
  // costs its waker about as much as a short write.
  lock.unlock();
  // The clock is read every few pauses only: on some virtual machines a
  // read costs more than the pauses between.
  const auto spin_end = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; !me.granted.load(std::memory_order_acquire); ++i) {
    Relax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
  }
  // Taken even when the spin saw the grant: Leave still reads this Waiter after setting granted,
  // and the lock holds off the return, which destroys it, until Leave is done.
  lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  me.sleeping = true;
  while (!me.granted.load(std::memory_order_relaxed)) {
    // Checked under the lock before each sleep. A cancel that comes after the check has its Wake
    // wait for the mutex, which wait_until frees, so the wake-up is not lost.
    if (give_up && give_up()) break;
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        !me.granted.load(std::memory_order_relaxed)) {
      break;
    }
  }
  // A grant wins over a timeout or give-up that comes at the same moment; returning false then
  // would leave the gate held with no one to leave it.
  if (me.granted.load(std::memory_order_relaxed)) return true;  // handed over by Leave
  queue_.erase(place);
  return false;
}

void WriteGate::Leave() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed straight to the first waiter; the gate stays held. A waiter still
  // looking for it needs no wake-up.
  Waiter* next = queue_.front();
  // With B and C waiting, B is granted and C moves to the front; held_ stays true, so a newcomer
  // queues behind C instead of slipping in.
  queue_.pop_front();
  next->granted.store(true, std::memory_order_release);
  if (next->sleeping) next->cv.notify_one();
}

void WriteGate::Wake() {
  std::lock_guard lock(mu_);
  for (Waiter* waiter : queue_) waiter->cv.notify_one();
}

int WriteGate::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

// --- Statement ---

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owned_ = other.owned_;
    in_use_ = std::exchange(other.in_use_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (in_use_ != nullptr) *in_use_ = false;
  }
  // Ending a write statement early ends its transaction too.
  if (conn_ != nullptr) conn_->AfterRun();
  stmt_ = nullptr;
  in_use_ = nullptr;
  conn_ = nullptr;
}

Error Statement::LastError(int code) const {
  sqlite3* db = stmt_ != nullptr ? sqlite3_db_handle(stmt_) : nullptr;
  return ErrorFromCode(code, db != nullptr ? sqlite3_errmsg(db) : "");
}

Status Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::Bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::Bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::Bind(int index, const Blob& blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  int rc =
      sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::Bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return BindNull(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Bind(index, std::string_view(v));
        } else {
          return Bind(index, v);
        }
      },
      value);
}

Status Statement::BindValues(std::span<const Value> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. More values than
    // parameters fail with a range error.
    QUIRN_RETURN_IF_ERROR(Bind(static_cast<int>(i + 1), values[i]));
  }
  return Ok();
}

Result<bool> Statement::Step() {
  if (stmt_ == nullptr) return Fail(Error("sqlite: step of an empty statement"));
  // Only the first step of a run asks for the gate; a statement that has returned a row and is not
  // finished is busy and goes on as it started.
  if (conn_ != nullptr && !sqlite3_stmt_busy(stmt_)) {
    QUIRN_RETURN_IF_ERROR(conn_->BeforeStart(stmt_));
  }
  int rc = sqlite3_step(stmt_);
  if (conn_ != nullptr) conn_->AfterRun();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(LastError(rc));
}

Status Statement::Run() {
  while (true) {
    QUIRN_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  if (conn_ != nullptr) conn_->AfterRun();
}
void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The length is asked after the text, since fetching the text may convert the value; using it
  // keeps NUL bytes inside the text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::ColumnBlob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// --- Connection ---

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error err = ErrorFromCode(rc, db != nullptr ? sqlite3_errmsg(db) : "");
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached->stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
  // Closing rolls back an open transaction, so the gate is left after it and the next writer does
  // not meet the old lock.
  if (holds_gate_) gate_->Leave();
}

void Connection::SetWriteGate(std::shared_ptr<WriteGate> gate, int timeout_ms) {
  // The old gate is left before the pointer changes; otherwise its waiters would stay stuck and
  // this connection would later leave a gate it never entered.
  if (holds_gate_) {
    gate_->Leave();
    holds_gate_ = false;
  }
  gate_ = std::move(gate);
  gate_timeout_ms_ = timeout_ms;
}

namespace {

// True for a pragma: some write (optimize runs ANALYZE on its own), some
// checkpoint the log, and SQLite reports several of them as read-only.
bool IsPragma(const char* sql) {
  if (sql == nullptr) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
  return sqlite3_strnicmp(sql, "PRAGMA", 6) == 0;
}

}  // namespace

Status Connection::BeforeStart(sqlite3_stmt* stmt) {
  if (gate_ == nullptr || holds_gate_) return Ok();
  // SQLite calls a plain BEGIN read-only but not BEGIN IMMEDIATE, so the first passes without the
  // gate and the second waits for it.
  if (sqlite3_stmt_readonly(stmt) && !IsPragma(sqlite3_sql(stmt))) return Ok();
  // A holder whose context ends stops waiting, as it would stop running.
  std::shared_ptr<std::atomic<bool>> cancelled = cancelled_;
  auto give_up = [&cancelled] { return cancelled != nullptr && cancelled->load(); };
  if (!gate_->Enter(std::chrono::milliseconds(gate_timeout_ms_), give_up)) {
    if (give_up()) return Fail(ErrorFromCode(SQLITE_INTERRUPT, "interrupted"));
    return Fail(GateTimeout());
  }
  holds_gate_ = true;
  return Ok();
}

// Gives up a gate that EnterWriteGate took but no transaction used, and drops the previous user's
// cancel flag so it cannot stop the next one's wait.
void Connection::ResetForReuse() {
  AfterRun();
  cancelled_.reset();
}

void Connection::AfterRun() {
  // After an INSERT inside BEGIN IMMEDIATE the state is still a write and the gate stays held;
  // after COMMIT it is not, and the gate goes to the next writer.
  if (!holds_gate_ || sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE) return;
  holds_gate_ = false;
  gate_->Leave();
}

// Takes the gate ahead of any statement, so that the wait follows ctx. The first statement
// afterwards must open a write transaction, such as BEGIN IMMEDIATE: AfterRun gives the gate back
// when a step ends without one.
Status Connection::EnterWriteGate(const base::Context& ctx) {
  if (gate_ == nullptr || holds_gate_) return Ok();
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  WriteGate* gate = gate_.get();
  base::CancelRegistration wake = ctx.OnCancel([gate] { gate->Wake(); });
  if (!gate_->Enter(std::chrono::milliseconds(gate_timeout_ms_), [&] { return ctx.Done(); })) {
    QUIRN_RETURN_IF_ERROR(ctx.Err());
    return Fail(GateTimeout());
  }
  holds_gate_ = true;
  return Ok();
}

Error Connection::LastError(int code) const { return ErrorFromCode(code, sqlite3_errmsg(db_)); }

Status Connection::Exec(std::string_view sql) {
  // Statement by statement rather than through sqlite3_exec, so that each
  // one passes the write gate on its own terms.
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    next = tail;
    if (raw == nullptr) continue;  // only blanks or a comment
    Statement stmt(raw, true, nullptr, this);
    QUIRN_RETURN_IF_ERROR(stmt.Run());
  }
  return Ok();
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  if (stmt == nullptr) return Fail(Error("sqlite: empty statement"));
  return Statement(stmt, true, nullptr, this);
}

Result<Statement> Connection::PrepareCached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Statement texts built from filters vary; past this many the rest are
    // prepared afresh each time rather than kept forever.
    if (cache_.size() >= kMaxCached) return Prepare(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    if (stmt == nullptr) return Fail(Error("sqlite: empty statement"));
    auto cached = std::make_unique<CachedStatement>();
    cached->stmt = stmt;
    it = cache_.emplace(sql, std::move(cached)).first;
  }
  CachedStatement& cached = *it->second;
  // The same text is already in use, for instance in a loop over its own rows; sharing the handle
  // would disturb that run, so this caller gets its own.
  if (cached.in_use) return Prepare(sql);
  cached.in_use = true;
  return Statement(cached.stmt, false, &cached.in_use, this);
}

Result<int64_t> Connection::ExecuteValues(std::string_view sql, std::span<const Value> values) {
  QUIRN_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
  QUIRN_RETURN_IF_ERROR(stmt.BindValues(values));
  QUIRN_RETURN_IF_ERROR(stmt.Run());
  // SQLite keeps the count from the last INSERT, UPDATE or DELETE, so after another kind of
  // statement, such as CREATE TABLE, this is the earlier count.
  return Changes();
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }
int64_t Connection::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Status Connection::SetBusyTimeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

base::CancelRegistration Connection::InterruptOnCancel(const base::Context& ctx) {
  sqlite3* db = db_;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  cancelled_ = cancelled;
  std::shared_ptr<WriteGate> gate = gate_;
  return ctx.OnCancel([db, cancelled, gate] {
    // The flag is set before the wake-up, so a waiter in BeforeStart finds it. It is needed beside
    // sqlite3_interrupt, which stops running statements but not a thread waiting at the gate. The
    // callback holds db as a bare pointer, so it must not fire after the connection is closed.
    cancelled->store(true);
    sqlite3_interrupt(db);
    if (gate != nullptr) gate->Wake();
  });
}

}  // namespace quirn::sqlite
