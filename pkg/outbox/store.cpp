#include "pkg/outbox/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/journal/migrations/migrations.h"

namespace quirn::outbox {
namespace {

constexpr std::chrono::milliseconds kDefaultPollInterval{200};
constexpr std::chrono::milliseconds kDefaultRetryBaseDelay{1000};
constexpr std::chrono::milliseconds kDefaultRetryMaxDelay{5 * 60 * 1000};
// The final statement of a delivery (delete, reset, dead-letter move) runs
// under a deadline of its own: the workers' context may already be cancelled,
// and a statement refused then would leave the message claimed.
constexpr std::chrono::seconds kFinalizeTimeout{5};
// Messages one worker claims at once: their claim, cursor moves and deletion
// each take one statement for all of them instead of one per message, while
// the other workers still find work in a backlog.
constexpr size_t kClaimBatch = 32;
// How long a delivered batch's delete waits to join the next claim.
constexpr std::chrono::microseconds kHeldDeleteWait{5000};

// The real clock, shared without ownership.
std::shared_ptr<base::Clock> RealClockPtr() {
  static std::shared_ptr<base::Clock> clock(&base::RealClock(), [](base::Clock*) {});
  return clock;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<sqlite::Value> EncodeMetadata(const Metadata& metadata) {
  if (metadata.empty()) return sqlite::Value{};
  base::json::Json object = base::json::Json::object();
  for (const auto& [key, value] : metadata) object[key] = value;
  try {
    return sqlite::Value{base::json::Encode(object)};
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "outbox: encode metadata"));
  }
}

// NULL, blank or undecodable text, or anything but an object of texts, gives
// no metadata at all.
std::optional<Metadata> DecodeMetadata(const sqlite::Statement& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  std::string text = stmt.ColumnText(column);
  if (Trim(text).empty()) return std::nullopt;
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Metadata out;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

// Binds `args`, runs the statement `sql` kept prepared on `conn` (parsing it
// costs more than running it) and returns the number of changed rows.
template <typename... Args>
Result<int64_t> ExecuteCached(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.PrepareCached(std::string(sql)));
  QUIRN_RETURN_IF_ERROR(stmt.BindAll(args...));
  QUIRN_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

bool IsContextEnd(const Error& err) {
  return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded);
}

Status EnsureRetryColumn(sqlite::Pool& db) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db.Acquire(base::Context::Background()));
  auto has_column = [&]() -> Result<bool> {
    QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                           conn->Prepare("SELECT 1 FROM pragma_table_info('outbox_messages') "
                                         "WHERE name = 'next_attempt_at'"));
    return stmt.Step();
  };
  QUIRN_ASSIGN_OR_RETURN(bool present, has_column());
  if (present) return Ok();
  // When a retried message is due, in Unix microseconds of the store's clock;
  // 0 means at once.
  Status added = conn->Exec(
      "ALTER TABLE outbox_messages ADD COLUMN next_attempt_at INTEGER NOT NULL DEFAULT 0");
  if (!added) {
    // Another opener may have added it in the meantime.
    QUIRN_ASSIGN_OR_RETURN(present, has_column());
    if (!present) return added;
  }
  return Ok();
}

Result<int64_t> EnqueueWith(const base::Context& ctx, sqlite::Connection& conn,
                            const EnqueueParams& params) {
  std::string topic = Trim(params.Topic);
  if (topic.empty()) return Fail(Error("outbox: topic is required"));
  std::string type = Trim(params.Type);
  if (type.empty()) return Fail(Error("outbox: type is required"));
  QUIRN_ASSIGN_OR_RETURN(sqlite::Value metadata, EncodeMetadata(params.Metadata));

  auto interrupt = conn.InterruptOnCancel(ctx);
  auto fail = [](const Error& err) { return Fail(Wrap(err, "outbox: enqueue message")); };
  auto stmt = conn.PrepareCached(
      "INSERT INTO outbox_messages (topic, type, payload, metadata, created_at, published, "
      "attempts) VALUES (?, ?, ?, ?, strftime('%s', 'now'), 0, 0)");
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(topic, type, params.Payload, metadata); !st) {
    return fail(st.error());
  }
  if (Status st = stmt->Run(); !st) return fail(st.error());
  int64_t id = conn.LastInsertRowId();
  if (id <= 0) {
    return Fail(Wrap(Error("no row inserted"), "outbox: retrieve last insert id"));
  }
  return id;
}

}  // namespace

Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<sqlite::Pool> db,
                                        std::shared_ptr<Dispatcher> dispatcher, Config cfg) {
  if (!db) return Fail(Error("outbox: db is nil"));
  if (Status st = journal::migrations::Apply(base::Context::Background(), db.get()); !st) {
    return Fail(Wrap(st.error(), "outbox: apply migrations"));
  }
  if (Status st = EnsureRetryColumn(*db); !st) {
    return Fail(Wrap(st.error(), "outbox: apply migrations"));
  }
  if (!dispatcher) dispatcher = NoopDispatcher();
  if (cfg.WorkerCount <= 0) cfg.WorkerCount = 1;
  if (cfg.PollInterval.count() <= 0) cfg.PollInterval = kDefaultPollInterval;
  if (cfg.IdlePollInterval.count() <= 0) cfg.IdlePollInterval = cfg.PollInterval;
  if (cfg.MaxRetries < 0) cfg.MaxRetries = 0;
  if (cfg.RetryBaseDelay.count() <= 0) cfg.RetryBaseDelay = kDefaultRetryBaseDelay;
  if (cfg.RetryMaxDelay.count() <= 0) cfg.RetryMaxDelay = kDefaultRetryMaxDelay;
  cfg.RetryMaxDelay = std::max(cfg.RetryMaxDelay, cfg.RetryBaseDelay);
  if (!cfg.Clock) cfg.Clock = RealClockPtr();
  return std::shared_ptr<Store>(new Store(std::move(db), std::move(dispatcher), std::move(cfg)));
}

Store::Store(std::shared_ptr<sqlite::Pool> db, std::shared_ptr<Dispatcher> dispatcher, Config cfg)
    : db_(std::move(db)), dispatcher_(std::move(dispatcher)), cfg_(std::move(cfg)) {}

Store::~Store() {
  // Workers hold the store, so none is left by now; this only releases the
  // context of a store that was never shut down.
  if (cancel_) cancel_();
}

void Store::Start(const base::Context& ctx) {
  base::Context runtime = base::Context::Background();
  {
    std::lock_guard lock(state_mu_);
    if (started_) return;
    auto [child, cancel] = base::WithCancel(ctx);
    runtime = child;
    runtime_ctx_ = child;
    cancel_ = cancel;
    started_ = true;
  }
  // A claimed message belongs to a delivery that never finished: a crash, or
  // a stop whose final statement did not run. Offer it again, unless workers
  // of an earlier run of this store are still finishing theirs.
  bool earlier_running;
  {
    std::lock_guard lock(workers_->mu);
    earlier_running = workers_->running > 0;
  }
  if (!earlier_running) {
    if (Status st = resetClaimed(runtime); !st) {
      recordError(st.error());
      logf(fmt::format("[outbox] reset claimed messages error: {}", st.error().message()));
    }
  }
  for (int worker = 0; worker < cfg_.WorkerCount; ++worker) {
    workers_->Add();
    std::thread([self = shared_from_this(), wg = workers_, runtime, worker]() mutable {
      self->runWorker(runtime, worker);
      self.reset();
      wg->Done();
    }).detach();
  }
}

void Store::Shutdown(const base::Context& ctx) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(state_mu_);
    if (!started_) return;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    runtime_ctx_.reset();
    started_ = false;
  }
  if (cancel) cancel();
  std::shared_ptr<WaitGroup> wg = workers_;
  auto wake = ctx.OnCancel([wg] {
    { std::lock_guard lock(wg->mu); }
    wg->cv.notify_all();
  });
  std::unique_lock lock(wg->mu);
  wg->cv.wait(lock, [&] { return wg->running == 0 || ctx.Done(); });
}

Result<int64_t> Store::Enqueue(const base::Context& ctx, const EnqueueParams& params) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "outbox: enqueue message"));
  auto id = EnqueueWith(ctx, **conn, params);
  conn->Release();
  // Outside a transaction the insert has committed already.
  if (id) Notify();
  return id;
}

Result<std::vector<int64_t>> Store::EnqueueBatch(const base::Context& ctx,
                                                 std::span<const EnqueueParams> batch) {
  std::vector<int64_t> ids;
  if (batch.empty()) return ids;
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "outbox: enqueue message"));
  ids.reserve(batch.size());
  for (const EnqueueParams& params : batch) {
    QUIRN_ASSIGN_OR_RETURN(int64_t id, EnqueueWith(ctx, tx->conn(), params));
    ids.push_back(id);
  }
  if (Status st = tx->Commit(); !st) return Fail(Wrap(st.error(), "outbox: enqueue message"));
  Notify();
  return ids;
}

Result<int64_t> Store::EnqueueTx(const base::Context& ctx, sqlite::Transaction* tx,
                                 const EnqueueParams& params) {
  if (tx == nullptr || !tx->active()) return Fail(Error("outbox: transaction required"));
  auto id = EnqueueWith(ctx, tx->conn(), params);
  if (id) {
    // The worker that claims it may only look once the caller committed.
    std::weak_ptr<Store> self = weak_from_this();
    tx->AfterCommit(this, [self] {
      if (auto store = self.lock()) store->Notify();
    });
  }
  return id;
}

void Store::Notify() {
  std::lock_guard lock(wake_mu_);
  ++wake_gen_;
  // Busy workers claim again when their batch is done, and a woken one's
  // claim is still to come: either picks this message up, so a burst of
  // appends fills a few batches instead of waking a worker per message.
  if (pending_wakes_ > 0) return;
  wakeLocked();
}

void Store::wakeOne() {
  std::lock_guard lock(wake_mu_);
  wakeLocked();
}

void Store::wakeLocked() {
  if (waiters_.empty()) return;
  waiters_.back().second();
  waiters_.pop_back();
  ++pending_wakes_;
}

Result<int64_t> Store::nextDue(const base::Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(
      "SELECT MIN(next_attempt_at) FROM outbox_messages WHERE published = 0");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  int64_t due = (*row && !stmt->IsNull(0)) ? stmt->ColumnInt64(0) : 0;
  (void)stmt->Run();
  return due;
}

bool Store::idleWait(const base::Context& ctx, uint64_t seen,
                     std::optional<std::chrono::microseconds> limit) {
  std::chrono::microseconds wait = limit.value_or(cfg_.IdlePollInterval);
  // A short wait given a limit: a retry coming due meanwhile waits for the
  // next look.
  if (auto due = limit ? Result<int64_t>(0) : nextDue(ctx); due && *due > 0) {
    int64_t left = *due - nowMicros();
    // A due time in the past is claimable already (or beyond the horizon,
    // which claims it too): look again after the shortest poll.
    if (left <= 0)
      left = std::chrono::duration_cast<std::chrono::microseconds>(cfg_.PollInterval).count();
    wait = std::min(wait, std::chrono::microseconds(left));
  }
  auto [waiting, cancel] = base::WithCancel(ctx);
  uint64_t id = 0;
  {
    std::lock_guard lock(wake_mu_);
    if (wake_gen_ != seen) {  // work came meanwhile
      cancel();
      return !ctx.Done();
    }
    id = next_waiter_++;
    waiters_.emplace_back(id, cancel);
  }
  // The short wait of a delete held back is a matter of batching writes, not
  // of the store's schedule: it runs on real time whatever clock it was given.
  base::Clock& clock = limit ? base::RealClock() : *cfg_.Clock;
  (void)clock.SleepFor(waiting, std::chrono::duration_cast<base::Clock::Duration>(wait));
  {
    // Still listed when the time ran out or the workers stopped; taken off
    // the list by a wake-up otherwise, whose claim now follows.
    std::lock_guard lock(wake_mu_);
    if (std::erase_if(waiters_, [id](const auto& w) { return w.first == id; }) == 0) {
      --pending_wakes_;
    }
  }
  cancel();
  return !ctx.Done();
}

Result<StoreStatus> Store::GetStatus(const base::Context& ctx) {
  auto pending = pendingCount(ctx);
  if (!pending) return Fail(pending.error());
  StoreStatus status;
  status.Enabled = isStarted();
  status.WorkerCount = cfg_.WorkerCount;
  status.ActiveWorkers = active_.load();
  status.Pending = *pending;
  std::shared_lock lock(last_err_mu_);
  if (last_err_) {
    status.LastError = last_err_->message();
    status.LastErrorAt = last_err_at_;
  }
  return status;
}

void Store::runWorker(const base::Context& ctx, int worker) {
  active_.fetch_add(1);
  auto generation = [&] {
    std::lock_guard lock(wake_mu_);
    return wake_gen_;
  };
  static const Error kNotReached("delivery cut off by the stop");
  // The last batch's delivered messages: deleted in the transaction of the
  // next claim, which follows at once, rather than in one of their own.
  std::vector<int64_t> delivered;
  while (!ctx.Done()) {
    const uint64_t seen = generation();
    auto claimed = settleAndClaim(ctx, worker, delivered);
    delivered.clear();
    if (!claimed) {
      if (ctx.Done() || IsContextEnd(claimed.error())) break;
      recordError(claimed.error());
      logf(fmt::format("[outbox] worker {} claim error: {}", worker, claimed.error().message()));
      if (!cfg_.Clock->SleepFor(ctx, cfg_.PollInterval)) break;
      continue;
    }
    if (claimed->empty()) {
      if (!idleWait(ctx, seen)) break;
      continue;
    }
    // A full batch may have more behind it: let another idle worker look
    // too. A shorter one took everything there was.
    if (claimed->size() >= kClaimBatch) wakeOne();
    const std::vector<Message>& messages = *claimed;
    std::vector<Status> results = dispatcher_->DispatchBatch(ctx, messages);
    const bool stopped = ctx.Done();
    auto [final_ctx, final_cancel] =
        base::WithTimeout(base::Context::Background(), kFinalizeTimeout);
    for (size_t i = 0; i < messages.size(); ++i) {
      const Message& message = messages[i];
      if (i < results.size() && results[i]) {
        delivered.push_back(message.ID);
        continue;
      }
      // Only the last delivery begun can have been cut off by the stop; the
      // ones never begun go back as cut off too.
      const bool reached = i < results.size();
      const bool cut_off = stopped && i + 1 >= results.size();
      const Error& cause = reached ? results[i].error() : kNotReached;
      if (reached) {
        recordError(cause);
        logf(fmt::format("[outbox] worker {} dispatch error: {}", worker, cause.message()));
      }
      if (Status st = handleFailure(final_ctx, &message, &cause, cut_off || !reached); !st) {
        recordError(st.error());
        logf(fmt::format("[outbox] worker {} failure handling error: {}", worker,
                         st.error().message()));
      }
    }
    final_cancel();
    // A batch shorter than a claim took all there was. Its delete then waits
    // a moment for the claim that follows the next Notify, so a trickle of
    // messages costs one write per batch rather than two; with no message
    // by then it goes on its own.
    if (!delivered.empty() && messages.size() < kClaimBatch && !ctx.Done()) {
      if (!idleWait(ctx, seen, kHeldDeleteWait)) break;
      if (generation() == seen) {
        settle(worker, delivered);
        delivered.clear();
      }
    }
  }
  // Stopped: no claim follows, the delete goes on its own.
  if (!delivered.empty()) settle(worker, delivered);
  active_.fetch_sub(1);
}

Result<std::vector<Message>> Store::claimBatch(const base::Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "outbox: claim next message"));
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  return claimWith(**conn);
}

Result<std::vector<Message>> Store::settleAndClaim(const base::Context& ctx, int worker,
                                                   const std::vector<int64_t>& delivered) {
  if (cfg_.WriteTx) {
    std::vector<Message> claimed;
    Status written = cfg_.WriteTx(ctx, [&](sqlite::Transaction& tx) -> Status {
      // Run again alone when a shared transaction failed: claim afresh.
      claimed.clear();
      if (!delivered.empty()) QUIRN_RETURN_IF_ERROR(deleteDelivered(tx.conn(), delivered));
      QUIRN_ASSIGN_OR_RETURN(claimed, claimWith(tx.conn()));
      return Ok();
    });
    // Not written (a stop among the causes): the store's own way below,
    // which still deletes what was delivered.
    if (written) return claimed;
  }
  if (delivered.empty()) return claimBatch(ctx);
  {
    auto tx = db_->Begin(ctx);
    if (tx) {
      auto interrupt = tx->conn().InterruptOnCancel(ctx);
      if (deleteDelivered(tx->conn(), delivered)) {
        auto claimed = claimWith(tx->conn());
        if (claimed && tx->Commit()) return claimed;
      }
    }
  }
  // The shared transaction did not go through (a stop, a busy database):
  // the delete on its own, under the final statements' deadline, then the
  // claim on its own.
  settle(worker, delivered);
  return claimBatch(ctx);
}

void Store::settle(int worker, const std::vector<int64_t>& delivered) {
  auto [final_ctx, final_cancel] = base::WithTimeout(base::Context::Background(), kFinalizeTimeout);
  if (Status st = handleSuccess(final_ctx, delivered); !st) {
    recordError(st.error());
    logf(
        fmt::format("[outbox] worker {} success handling error: {}", worker, st.error().message()));
  }
  final_cancel();
}

Result<std::vector<Message>> Store::claimWith(sqlite::Connection& conn) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "outbox: claim next message")); };
  // The lowest pending ids that are due. A due time further ahead than the
  // longest retry delay can only come from a wall clock set back; such a
  // message is due at once rather than held for the size of the jump.
  auto stmt = conn.PrepareCached(
      "UPDATE outbox_messages SET published = 2, attempts = attempts + 1 "
      "WHERE id IN (SELECT id FROM outbox_messages WHERE published = 0 "
      "AND (next_attempt_at <= ?1 OR next_attempt_at > ?2) ORDER BY id LIMIT ?3) "
      "RETURNING id, topic, type, payload, metadata, attempts, created_at");
  if (!stmt) return fail(stmt.error());
  int64_t now = nowMicros();
  int64_t horizon =
      now + std::chrono::duration_cast<std::chrono::microseconds>(cfg_.RetryMaxDelay).count();
  if (Status st = stmt->BindAll(now, horizon, static_cast<int64_t>(kClaimBatch)); !st) {
    return fail(st.error());
  }
  std::vector<Message> messages;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Message message;
    message.ID = stmt->ColumnInt64(0);
    message.Topic = stmt->ColumnText(1);
    message.Type = stmt->ColumnText(2);
    message.Payload = stmt->ColumnText(3);
    message.Metadata = DecodeMetadata(*stmt, 4);
    message.Attempts = stmt->ColumnInt64(5);
    message.CreatedAt = base::FromUnixSeconds(stmt->ColumnInt64(6));
    messages.push_back(std::move(message));
  }
  // RETURNING gives the rows in no promised order; delivery goes by id.
  std::sort(messages.begin(), messages.end(),
            [](const Message& a, const Message& b) { return a.ID < b.ID; });
  return messages;
}

Status Store::handleSuccess(const base::Context& ctx, const std::vector<int64_t>& ids) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "outbox: delete delivered message")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  if (Status st = deleteDelivered(**conn, ids); !st) return fail(st.error());
  return Ok();
}

Status Store::deleteDelivered(sqlite::Connection& conn, const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  auto done = ExecuteCached(
      conn, "DELETE FROM outbox_messages WHERE id IN (SELECT value FROM json_each(?))", list);
  if (!done) return Fail(done.error());
  return Ok();
}

Status Store::handleFailure(const base::Context& ctx, const Message* message, const Error* cause,
                            bool cut_off) {
  if (message == nullptr) return Fail(Error("outbox: handleFailure missing message"));
  if (cause == nullptr) return Fail(Error("outbox: handleFailure missing cause"));
  bool exhausted = !cut_off && !IsSoftError(*cause) && cfg_.MaxRetries > 0 &&
                   message->Attempts >= cfg_.MaxRetries;
  if (exhausted) {
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(Wrap(tx.error(), "outbox: begin dead-letter tx"));
    auto tx_interrupt = tx->conn().InterruptOnCancel(ctx);
    sqlite::Value metadata;
    if (message->Metadata) {
      auto encoded = EncodeMetadata(*message->Metadata);
      if (!encoded) return Fail(encoded.error());  // the transaction rolls back
      metadata = *encoded;
    }
    auto inserted = ExecuteCached(
        tx->conn(),
        "INSERT INTO outbox_dead_letter (original_id, topic, type, payload, metadata, error, "
        "attempts) VALUES (?, ?, ?, ?, ?, ?, ?)",
        message->ID, message->Topic, message->Type, message->Payload, metadata, cause->message(),
        message->Attempts);
    if (!inserted) return Fail(Wrap(inserted.error(), "outbox: insert dead-letter"));
    auto deleted =
        ExecuteCached(tx->conn(), "DELETE FROM outbox_messages WHERE id = ?", message->ID);
    if (!deleted) return Fail(Wrap(deleted.error(), "outbox: delete dead-lettered message"));
    tx_interrupt.Reset();  // the commit gives the connection back to the pool
    if (Status st = tx->Commit(); !st) {
      return Fail(Wrap(st.error(), "outbox: commit dead-letter tx"));
    }
    return Ok();
  }

  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "outbox: reset pending message"));
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  int64_t now = nowMicros();

  if (cut_off) {
    // The stop ended this delivery, not the message: give the attempt back
    // and offer it again at once on the next run.
    auto reset = ExecuteCached(**conn,
                               "UPDATE outbox_messages SET published = 0, next_attempt_at = 0, "
                               "attempts = MAX(attempts - 1, 0) WHERE id = ?",
                               message->ID);
    if (!reset) return Fail(Wrap(reset.error(), "outbox: reset pending message"));
    return Ok();
  }

  if (IsSoftError(*cause)) {
    if (message->Attempts > 0) {
      // A failure to give the attempt back still resets the message.
      (void)ExecuteCached(
          **conn,
          "UPDATE outbox_messages SET attempts = attempts - 1 WHERE id = ? AND attempts > 0",
          message->ID);
    }
    // Due again after one poll interval, so that a message waiting for
    // another delivery to finish does not keep a worker claiming it in a loop.
    int64_t due =
        now + std::chrono::duration_cast<std::chrono::microseconds>(cfg_.PollInterval).count();
    auto reset = ExecuteCached(
        **conn, "UPDATE outbox_messages SET published = 0, next_attempt_at = ? WHERE id = ?", due,
        message->ID);
    if (!reset) return Fail(Wrap(reset.error(), "outbox: reset pending message (soft error)"));
    return Ok();
  }

  int64_t due =
      now +
      std::chrono::duration_cast<std::chrono::microseconds>(retryDelay(message->Attempts)).count();
  auto reset = ExecuteCached(
      **conn, "UPDATE outbox_messages SET published = 0, next_attempt_at = ? WHERE id = ?", due,
      message->ID);
  if (!reset) return Fail(Wrap(reset.error(), "outbox: reset pending message"));
  return Ok();
}

Status Store::resetClaimed(const base::Context& ctx) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "outbox: reset claimed messages")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto reset = ExecuteCached(
      **conn, "UPDATE outbox_messages SET published = 0, next_attempt_at = 0 WHERE published = 2");
  if (!reset) return fail(reset.error());
  return Ok();
}

Result<int64_t> Store::pendingCount(const base::Context& ctx) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "outbox: count pending messages")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached("SELECT COUNT(*) FROM outbox_messages WHERE published = 0");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error("no rows in result set"));
  return stmt->ColumnInt64(0);
}

void Store::recordError(const Error& err) {
  std::unique_lock lock(last_err_mu_);
  last_err_ = err;
  last_err_at_ = cfg_.Clock->Now();
}

bool Store::isStarted() const {
  std::lock_guard lock(state_mu_);
  return started_;
}

void Store::logf(const std::string& text) const {
  if (cfg_.Logger) {
    cfg_.Logger->Info(text);
  } else {
    log::Info(text, {{"component", "outbox_store"}});
  }
}

std::chrono::milliseconds Store::retryDelay(int64_t attempts) const {
  std::chrono::milliseconds delay = cfg_.RetryBaseDelay;
  for (int64_t i = 1; i < attempts && delay < cfg_.RetryMaxDelay; ++i) delay *= 2;
  return std::min(delay, cfg_.RetryMaxDelay);
}

int64_t Store::nowMicros() const { return base::UnixMicros(cfg_.Clock->Now()); }

}  // namespace quirn::outbox
