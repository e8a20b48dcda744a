// Catch-up records: the snapshot of every project file as last seen, its one
// metadata row, and one row per catch-up run. Times are Unix microseconds;
// empty optional texts are stored as NULL and read back empty.
#include <functional>
#include <optional>

#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"

namespace quirn::journal {
namespace {

// Keyed on path, so a path holds at most one row. If one batch names a path twice, the later entry
// overwrites the six other columns of the earlier one. The placeholders take values in the order
// WriteSnapshotRows lists them.
constexpr std::string_view kSnapshotRowStatement =
    "INSERT INTO catchup_snapshot_files (path, content_hash, size, mtime, mode, last_journal_id, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
    "content_hash = excluded.content_hash, size = excluded.size, mtime = excluded.mtime, "
    "mode = excluded.mode, last_journal_id = excluded.last_journal_id, "
    "updated_at = excluded.updated_at";

// ScanSnapshotFile reads these by position, 0 to 6, so a change of order here must be made there
// too.
constexpr std::string_view kSnapshotColumns =
    "path, content_hash, size, mtime, mode, last_journal_id, updated_at";

// A plain UPDATE, not an upsert: without the row of id 1 it changes zero rows and still succeeds.
// It overwrites all four columns, so a caller that wants an old value kept must read it first and
// bind it again.
constexpr std::string_view kUpdateMeta =
    "UPDATE catchup_snapshot_meta SET version = ?, manifest_hash = ?, updated_at = ?, "
    "initialized_at = ? WHERE id = 1";

// Sixteen columns shared by the insert in SaveCatchupSession and both session queries.
// scanCatchupSession reads them by position, 0 to 15, and the insert binds its values in this same
// order.
constexpr std::string_view kSessionColumns =
    "session_id, started_at, ended_at, reason, hostname, username, status, summary, file_total, "
    "create_count, modify_count, delete_count, rename_count, error, created_at, updated_at";

// The local static is built on the first call, so it derives from whatever log::Default() returns
// at that moment rather than during program start.
const log::Logger& Logger() {
  static const log::Logger logger = log::Default().With("component", "catchup");
  return logger;
}

// An empty text and a missing one become the same NULL, so the difference is lost once a row is
// stored.
sqlite::Value NullableText(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}

sqlite::Value NullableMicros(std::optional<int64_t> micros) {
  if (!micros) return std::monostate{};
  return *micros;
}

// The zero time means "not given". The caller passes `now` in, so that one reading of the clock
// can serve several columns and rows.
int64_t MicrosOrNow(base::Time t, base::Time now) {
  return base::UnixMicros(base::IsZero(t) ? now : t);
}

// Testing for NULL first keeps a missing time from being converted as if it were a number. A row
// read this way and upserted again gets the call time in place of its NULL.
base::Time MicrosColumn(const sqlite::Statement& stmt, int column) {
  return stmt.IsNull(column) ? base::kZeroTime : base::FromUnixMicros(stmt.ColumnInt64(column));
}

// The log form of a stored initialized_at: the time, or empty text for NULL.
log::Value InitializedAtValue(std::optional<int64_t> micros) {
  if (!micros) return log::Value("");
  return log::Value(base::FromUnixMicros(*micros));
}

// Runs `fn` in one transaction of its own; a failure of `fn` rolls it back.
Status WithTx(sqlite::Pool& db, const base::Context& ctx,
              const std::function<Status(sqlite::Connection&)>& fn) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "begin catchup tx"));
  // Declared outside the inner block because the outcome of `fn` is needed after the interrupt
  // guard has ended.
  Status result;
  {
    // Ends before the connection goes back to the pool, so a late cancel
    // never interrupts another holder's statement.
    auto interrupt = tx->conn().InterruptOnCancel(ctx);
    // `fn` must do its work through the connection it is given. Statements run on another one
    // would fall outside this transaction and survive its rollback.
    result = fn(tx->conn());
  }
  if (!result) {
    // When the rollback fails too, its error is the one wrapped and returned. The original remains
    // as message text, so a caller can read it but no longer match it by kind.
    if (Status rb = tx->Rollback(); !rb) {
      return Fail(Wrapf(rb.error(), "rollback catchup tx (original {})", result.error().message()));
    }
    return result;
  }
  if (Status st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit catchup tx"));
  return Ok();
}

// Writes every file through the row statement; `now` stands in for zero times.
Status WriteSnapshotRows(sqlite::Connection& conn, const std::vector<CatchupSnapshotFile>& files,
                         base::Time now, std::string_view prepare_failure,
                         std::string_view row_failure) {
  // Prepared once and reused for each file. The caller supplies both failure texts, so upsert and
  // replace share this loop yet name their own operation in errors.
  auto stmt = conn.Prepare(kSnapshotRowStatement);
  if (!stmt) return Fail(Wrap(stmt.error(), prepare_failure));
  for (const CatchupSnapshotFile& file : files) {
    // Must match the placeholder order of kSnapshotRowStatement. Mode is unsigned 32-bit and is
    // widened to 64 bits, so a set top bit does not turn it negative: 0x80000000 is stored as
    // 2147483648.
    const sqlite::Value values[] = {
        file.Path,
        NullableText(file.ContentHash),
        file.Size,
        MicrosOrNow(file.MTime, now),
        static_cast<int64_t>(file.Mode),
        NullableText(file.LastJournalID),
        MicrosOrNow(file.UpdatedAt, now),
    };
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the bind on each pass.
    stmt->Reset();
    Status st = stmt->BindValues(values);
    if (st) st = stmt->Run();
    // Stops at the first failing row and leaves the earlier ones written, so this must run inside
    // WithTx, whose rollback removes them.
    if (!st) return Fail(Wrapf(st.error(), "{} ({})", row_failure, file.Path));
  }
  return Ok();
}

// The stored value of a column of the metadata row: nullopt when the row is
// missing or the value is NULL.
Result<std::optional<int64_t>> ReadMetaColumn(sqlite::Connection& conn, std::string_view column) {
  // The column name is joined into the text because SQL placeholders can stand for values but not
  // for names. Callers pass literals, "version" or "initialized_at".
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                         conn.Prepare(std::string("SELECT ") + std::string(column) +
                                      " FROM catchup_snapshot_meta WHERE id = 1"));
  QUIRN_ASSIGN_OR_RETURN(bool row, stmt.Step());
  // The row test comes first since there is no column to look at without a row. A failed prepare
  // or step has already returned as an error, so nullopt does not hide a failure.
  if (!row || stmt.IsNull(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.ColumnInt64(0));
}

// initialized_at to write: the given time, else the stored one when there is one.
Result<std::optional<int64_t>> InitializedAtToWrite(sqlite::Connection& conn, base::Time given) {
  // kUpdateMeta overwrites initialized_at, so without this lookup a caller that gives no time
  // would erase the stored one. A given time wins and skips the read.
  if (!base::IsZero(given)) return std::optional<int64_t>(base::UnixMicros(given));
  QUIRN_ASSIGN_OR_RETURN(std::optional<int64_t> stored, ReadMetaColumn(conn, "initialized_at"));
  if (stored) {
    Logger().Info("Preserving existing initialized_at",
                  {{"initializedAt", InitializedAtValue(stored)}});
  }
  // May still be nullopt, which is written as NULL. Unlike updated_at, a missing initialized_at is
  // not filled with the current time.
  return stored;
}

// The statement must already stand on a row. Positions follow kSnapshotColumns.
CatchupSnapshotFile ScanSnapshotFile(const sqlite::Statement& stmt) {
  CatchupSnapshotFile file;
  file.Path = stmt.ColumnText(0);
  file.ContentHash = stmt.ColumnText(1);
  file.Size = stmt.ColumnInt64(2);
  file.MTime = MicrosColumn(stmt, 3);
  // Narrowing back to 32 bits undoes the widening in WriteSnapshotRows, so 2147483648 becomes
  // 0x80000000 again.
  file.Mode = static_cast<uint32_t>(stmt.ColumnInt64(4));
  file.LastJournalID = stmt.ColumnText(5);
  file.UpdatedAt = MicrosColumn(stmt, 6);
  return file;
}

// Reads the first row of a session query (columns as kSessionColumns).
Result<CatchupSession> scanCatchupSession(sqlite::Statement& stmt) {
  auto row = stmt.Step();
  if (!row) return Fail(Wrap(row.error(), "scan catchup session"));
  // Returned without the "scan catchup session" prefix, which keeps an absent session distinct
  // from a failed read.
  if (!*row) return Fail(ErrEntryNotFound);
  CatchupSession s;
  s.SessionID = stmt.ColumnText(0);
  s.StartedAt = MicrosColumn(stmt, 1);
  // The end time is optional rather than zero: NULL leaves EndedAt unset, while the other time
  // columns fall back to the zero time.
  if (!stmt.IsNull(2)) s.EndedAt = base::FromUnixMicros(stmt.ColumnInt64(2));
  s.Reason = stmt.ColumnText(3);
  s.Hostname = stmt.ColumnText(4);
  s.Username = stmt.ColumnText(5);
  s.Status = stmt.ColumnText(6);
  s.Summary = stmt.ColumnText(7);
  s.FileTotal = stmt.ColumnInt64(8);
  s.CreateCount = stmt.ColumnInt64(9);
  s.ModifyCount = stmt.ColumnInt64(10);
  s.DeleteCount = stmt.ColumnInt64(11);
  s.RenameCount = stmt.ColumnInt64(12);
  s.Error = stmt.ColumnText(13);
  s.CreatedAt = MicrosColumn(stmt, 14);
  s.UpdatedAt = MicrosColumn(stmt, 15);
  return s;
}

// Runs a session query that binds `args`, reading its first row.
template <typename... Args>
Result<CatchupSession> QuerySession(sqlite::Pool& db, const base::Context& ctx,
                                    const std::string& sql, const Args&... args) {
  // Uses the same text as scanCatchupSession, so a failure to acquire, prepare, bind or step reads
  // alike to the caller.
  auto fail = [](const Error& err) { return Fail(Wrap(err, "scan catchup session")); };
  auto conn = db.Acquire(ctx);
  if (!conn) return fail(conn.error());
  // Declared after `conn` and therefore destroyed before it, which ends the interrupt while the
  // connection is still held. The other methods that acquire a connection rely on the same order.
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(sql);
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(args...); !st) return fail(st.error());
  return scanCatchupSession(*stmt);
}

}  // namespace

Status SQLiteJournal::UpsertCatchupSnapshotFiles(const base::Context& ctx,
                                                 const std::vector<CatchupSnapshotFile>& files) {
  // An empty list returns before the database is touched, so no transaction is opened.
  if (files.empty()) return Ok();
  // Read once before the transaction, so all rows of the call that lack a time get the same one.
  base::Time now = base::Now();
  return WithTx(*db_, ctx, [&](sqlite::Connection& conn) {
    return WriteSnapshotRows(conn, files, now, "prepare snapshot upsert", "upsert snapshot row");
  });
}

Status SQLiteJournal::RemoveCatchupSnapshotFiles(const base::Context& ctx,
                                                 const std::vector<std::string>& paths) {
  if (paths.empty()) return Ok();
  return WithTx(*db_, ctx, [&](sqlite::Connection& conn) -> Status {
    auto stmt = conn.Prepare("DELETE FROM catchup_snapshot_files WHERE path = ?");
    if (!stmt) return Fail(Wrap(stmt.error(), "prepare snapshot delete"));
    for (const std::string& path : paths) {
      stmt->Reset();
      // A path with no row deletes nothing and is not an error, so callers need not check first.
      Status st = stmt->BindAll(path);
      if (st) st = stmt->Run();
      if (!st) return Fail(Wrapf(st.error(), "delete snapshot row ({})", path));
    }
    return Ok();
  });
}

Status SQLiteJournal::ReplaceCatchupSnapshot(const base::Context& ctx,
                                             const std::vector<CatchupSnapshotFile>& files,
                                             const CatchupSnapshotMeta& meta) {
  base::Time now = base::Now();
  return WithTx(*db_, ctx, [&](sqlite::Connection& conn) -> Status {
    // Clearing and refilling share one transaction, so a failure in any later step brings the old
    // rows back.
    if (Status st = conn.Exec("DELETE FROM catchup_snapshot_files"); !st) {
      return Fail(Wrap(st.error(), "clear snapshot table"));
    }
    // An empty list leaves the table empty, but the metadata below is still written.
    if (!files.empty()) {
      QUIRN_RETURN_IF_ERROR(
          WriteSnapshotRows(conn, files, now, "prepare snapshot insert", "insert snapshot row"));
    }
    int64_t updated_at = MicrosOrNow(meta.UpdatedAt, now);
    auto initialized_at = InitializedAtToWrite(conn, meta.InitializedAt);
    if (!initialized_at) return Fail(Wrap(initialized_at.error(), "update snapshot meta"));
    // Version 0 becomes 1 here, whereas UpdateCatchupSnapshotMeta keeps the stored one. With 7
    // stored and 0 given, this writes 1 and the update writes 7.
    int64_t version = meta.Version == 0 ? 1 : meta.Version;
    Logger().Info("Setting snapshot version",
                  {{"version", version}, {"initializedAt", InitializedAtValue(*initialized_at)}});
    auto changed = conn.Execute(kUpdateMeta, version, NullableText(meta.ManifestHash), updated_at,
                                NullableMicros(*initialized_at));
    if (!changed) return Fail(Wrap(changed.error(), "update snapshot meta"));
    // The row count is logged but not checked: with no metadata row it is 0, and the new files are
    // committed all the same.
    Logger().Debug("ReplaceCatchupSnapshot UPDATE", {{"rowsAffected", *changed}});
    return Ok();
  });
}

Status SQLiteJournal::IterateCatchupSnapshot(
    const base::Context& ctx, const std::function<Status(const CatchupSnapshotFile&)>& fn) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query snapshot rows")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // An owned statement: the callback may run other journal reads, and this
  // one stays open on the connection until the walk ends.
  auto stmt = (*conn)->Prepare(std::string("SELECT ") + std::string(kSnapshotColumns) +
                               " FROM catchup_snapshot_files");
  if (!stmt) return fail(stmt.error());
  // The query has no ORDER BY, so callers must not rely on the order of the files.
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Wrap(row.error(), "iterate snapshot rows"));
    if (!*row) break;
    // The file passed to `fn` is a temporary that ends with this call, so a callback that wants to
    // keep it must copy it.
    if (Status st = fn(ScanSnapshotFile(*stmt)); !st) {
      // Is() also matches a wrapped sentinel, so a callback may add context and still end the walk
      // as a success. Other errors go back as they came, without a prefix.
      if (st.error().Is(ErrCatchupIterationStop)) return Ok();
      return st;
    }
  }
  return Ok();
}

Result<std::vector<CatchupSnapshotFile>> SQLiteJournal::ListCatchupSnapshotFiles(
    const base::Context& ctx) {
  std::vector<CatchupSnapshotFile> files;
  // The callback cannot fail, so an error here comes from the walk itself, and the files gathered
  // so far are dropped.
  QUIRN_RETURN_IF_ERROR(IterateCatchupSnapshot(ctx, [&](const CatchupSnapshotFile& file) {
    files.push_back(file);
    return Ok();
  }));
  return files;
}

Result<CatchupSnapshotMeta> SQLiteJournal::GetCatchupSnapshotMeta(const base::Context& ctx) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "load snapshot meta")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(
      "SELECT version, manifest_hash, updated_at, initialized_at FROM catchup_snapshot_meta "
      "WHERE id = 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  // A missing row is reported as not found, without the "load snapshot meta" prefix that real
  // failures carry.
  if (!*row) return Fail(ErrEntryNotFound);
  CatchupSnapshotMeta meta;
  meta.Version = stmt->ColumnInt64(0);
  meta.ManifestHash = stmt->ColumnText(1);
  meta.UpdatedAt = MicrosColumn(*stmt, 2);
  meta.InitializedAt = MicrosColumn(*stmt, 3);
  return meta;
}

Status SQLiteJournal::UpdateCatchupSnapshotMeta(const base::Context& ctx,
                                                const CatchupSnapshotMeta& meta) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "update snapshot meta")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  int64_t updated_at = MicrosOrNow(meta.UpdatedAt, base::Now());
  int64_t version = meta.Version;
  if (version == 0) {
    // A missing row (or a NULL there) falls back to 1; a failed read is an
    // error rather than a silent reset of the stored version.
    auto stored = ReadMetaColumn(**conn, "version");
    if (!stored) return fail(stored.error());
    version = stored->value_or(1);
  }
  auto initialized_at = InitializedAtToWrite(**conn, meta.InitializedAt);
  if (!initialized_at) return fail(initialized_at.error());
  auto changed = (*conn)->Execute(kUpdateMeta, version, NullableText(meta.ManifestHash), updated_at,
                                  NullableMicros(*initialized_at));
  // Only a failed statement counts as an error. The row count is ignored, so updating a missing
  // row succeeds and changes nothing.
  if (!changed) return fail(changed.error());
  return Ok();
}

Status SQLiteJournal::SaveCatchupSession(const base::Context& ctx, const CatchupSession& session) {
  base::Time now = base::Now();
  // Follows the order of kSessionColumns. SessionID and Status are bound as they are, so an empty
  // status is stored as empty text, not NULL. StartedAt has no fallback to `now`, unlike CreatedAt
  // and UpdatedAt.
  const sqlite::Value values[] = {
      session.SessionID,
      base::UnixMicros(session.StartedAt),
      NullableMicros(session.EndedAt ? std::optional<int64_t>(base::UnixMicros(*session.EndedAt))
                                     : std::nullopt),
      NullableText(session.Reason),
      NullableText(session.Hostname),
      NullableText(session.Username),
      session.Status,
      NullableText(session.Summary),
      session.FileTotal,
      session.CreateCount,
      session.ModifyCount,
      session.DeleteCount,
      session.RenameCount,
      NullableText(session.Error),
      MicrosOrNow(session.CreatedAt, now),
      MicrosOrNow(session.UpdatedAt, now),
  };
  // started_at and created_at are absent from the update list, so the first save of a session
  // fixes them. The rest are overwritten even by NULL: saving without an end time clears one
  // stored earlier.
  static const std::string kSave =
      std::string("INSERT INTO catchup_sessions (") + std::string(kSessionColumns) +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_id) DO UPDATE SET ended_at = excluded.ended_at, "
      "reason = excluded.reason, hostname = excluded.hostname, username = excluded.username, "
      "status = excluded.status, summary = excluded.summary, file_total = excluded.file_total, "
      "create_count = excluded.create_count, modify_count = excluded.modify_count, "
      "delete_count = excluded.delete_count, rename_count = excluded.rename_count, "
      "error = excluded.error, updated_at = excluded.updated_at";
  auto fail = [](const Error& err) { return Fail(Wrap(err, "save catchup session")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->ExecuteValues(kSave, values);
  if (!changed) return fail(changed.error());
  return Ok();
}

Result<CatchupSession> SQLiteJournal::GetCatchupSession(const base::Context& ctx,
                                                        const std::string& session_id) {
  static const std::string kGet = std::string("SELECT ") + std::string(kSessionColumns) +
                                  " FROM catchup_sessions WHERE session_id = ?";
  return QuerySession(*db_, ctx, kGet, session_id);
}

// "Latest" goes by updated_at, not by start, so saving an old run again with a newer time makes it
// the latest. With equal times the choice between them is open.
Result<CatchupSession> SQLiteJournal::GetLatestCatchupSession(const base::Context& ctx) {
  static const std::string kLatest = std::string("SELECT ") + std::string(kSessionColumns) +
                                     " FROM catchup_sessions ORDER BY updated_at DESC LIMIT 1";
  return QuerySession(*db_, ctx, kLatest);
}

}  // namespace quirn::journal
