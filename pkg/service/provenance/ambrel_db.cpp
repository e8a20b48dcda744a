/*
 * Stores agent sessions, their exchanges and the line ranges each exchange wrote in one SQLite
 * file, and reads them back. OpenAmbrelDB prepares the folder and the file, applies the schema and
 * hands the pool to a SQLiteAmbrelDB. Reads go through QueryRows, which turns rows into structs
 * with a small reader function, and writes go through ExecOne. Both take the pool's single
 * connection for one statement at a time, so no transaction spans two method calls: a caller that
 * stops halfway through a series of writes leaves the earlier ones stored.
 */
#include "pkg/service/provenance/ambrel_db.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"

namespace quirn::service {
namespace {

// How long a statement waits for a lock held by another connection, such as one in another
// process, before it fails as busy: 15 seconds.
constexpr int kBusyTimeoutMillis = 15000;

// Runs on every open, so each statement has to be harmless on a file that already has the tables.
// IF NOT EXISTS goes by name alone: a column added to a CREATE TABLE here does not reach a
// database made earlier. The key of exchange_file_ranges leaves out line_end, which decides what
// counts as a duplicate range.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  agent_type TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  actor_host TEXT,
  actor_username TEXT,
  created_at INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE IF NOT EXISTS exchanges (
  exchange_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  agent_type TEXT,
  agent_model TEXT,
  actor_host TEXT,
  actor_username TEXT,
  user_prompt TEXT,
  agent_reply TEXT,
  created_at INTEGER DEFAULT (strftime('%s', 'now')),
  FOREIGN KEY (session_id) REFERENCES sessions(session_id)
);
CREATE INDEX IF NOT EXISTS idx_exchanges_session ON exchanges(session_id);
CREATE INDEX IF NOT EXISTS idx_exchanges_timestamp ON exchanges(timestamp);
CREATE TABLE IF NOT EXISTS trace_index_meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS exchange_file_ranges (
  exchange_id TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  file_path TEXT NOT NULL,
  line_start INTEGER NOT NULL,
  line_end INTEGER NOT NULL,
  PRIMARY KEY (exchange_id, commit_sha, file_path, line_start)
);
CREATE INDEX IF NOT EXISTS idx_efr_exchange ON exchange_file_ranges(exchange_id);
)sql";

// Names the one row of trace_index_meta used here. Under a different key, a marker stored earlier
// would no longer be found.
constexpr std::string_view kMarkerKey = "last_indexed_commit";

// ReadExchange takes these columns by position, so a reordered or added column has to be changed
// in both places.
constexpr std::string_view kExchangeColumns =
    "exchange_id, session_id, idx, timestamp, agent_type, agent_model, actor_host, "
    "actor_username, user_prompt, agent_reply";

sqlite::PoolOptions Options() {
  sqlite::PoolOptions options;
  // A single connection makes the callers of one handle take turns, so they do not run into each
  // other's locks; the busy timeout is left for other connections to the same file.
  options.max_open = 1;
  options.max_idle = 1;
  options.busy_timeout_ms = kBusyTimeoutMillis;
  // Every connection the pool opens gets the same settings, so one that is
  // reopened later keeps writing as the first did.
  options.setup = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};
  return options;
}

DBExchange ReadExchange(const sqlite::Statement& stmt) {
  return DBExchange{.ExchangeID = stmt.ColumnText(0),
                    .SessionID = stmt.ColumnText(1),
                    .Index = stmt.ColumnInt64(2),
                    .Timestamp = base::FromUnixSeconds(stmt.ColumnInt64(3)),
                    .AgentType = stmt.ColumnText(4),
                    .AgentModel = stmt.ColumnText(5),
                    .ActorHost = stmt.ColumnText(6),
                    .ActorUsername = stmt.ColumnText(7),
                    .UserPrompt = stmt.ColumnText(8),
                    .AgentReply = stmt.ColumnText(9)};
}

// Serves both range queries, which have to select the same five columns in this order.
ExchangeFileRange ReadRange(const sqlite::Statement& stmt) {
  return ExchangeFileRange{.ExchangeID = stmt.ColumnText(0),
                           .CommitSHA = stmt.ColumnText(1),
                           .FilePath = stmt.ColumnText(2),
                           .LineStart = stmt.ColumnInt64(3),
                           .LineEnd = stmt.ColumnInt64(4)};
}

// Runs a query with `args` bound and reads every row with `read`; a row that
// cannot be read ends the walk with that error and no rows.
template <typename Row, typename Read, typename... Args>
Result<std::vector<Row>> QueryRows(sqlite::Pool& db, std::string_view sql, Read read,
                                   const Args&... args) {
  // Declared before the statement, so the statement is destroyed while the connection is still
  // held. The connection stays taken until the function returns, so `read` must not call back into
  // the same database: it would wait for this very connection.
  QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db.Acquire(base::Context::Background()));
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn->Prepare(sql));
  // Binds by position: the first argument fills the first question mark, and so on.
  QUIRN_RETURN_IF_ERROR(stmt.BindAll(args...));
  std::vector<Row> rows;
  while (true) {
    // A failed step returns from here and drops the rows gathered so far, so a caller never
    // mistakes a partial list for a full one.
    QUIRN_ASSIGN_OR_RETURN(bool more, stmt.Step());
    if (!more) break;
    rows.push_back(read(stmt));
  }
  return rows;
}

// Runs one writing statement with `args` bound in order. The count of changed rows is dropped, so
// an insert ignored as a duplicate returns Ok just like one that stored a row.
template <typename... Args>
Status ExecOne(sqlite::Pool& db, std::string_view sql, const Args&... args) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db.Acquire(base::Context::Background()));
  QUIRN_ASSIGN_OR_RETURN(int64_t changed, conn->Execute(sql, args...));
  (void)changed;
  return Ok();
}

}  // namespace

// Opening an existing database runs the same steps and keeps its rows. Once the pool exists, a
// failing step closes it and drops the result of that close, so the caller sees the error that
// came first.
Result<std::shared_ptr<SQLiteAmbrelDB>> OpenAmbrelDB(const std::string& directory) {
  const std::string path = base::path::Join(directory, "ambrel.db");
  if (Status st = base::MakeDirs(directory, 0755); !st) {
    return Fail(Wrap(st.error(), "create ambrel db directory"));
  }
  // Every prompt and reply of the project: for the owner only.
  if (Status st = base::EnsurePrivateFile(path); !st) {
    return Fail(Wrap(st.error(), "create ambrel db"));
  }
  // The file has to exist with its private mode before SQLite opens the path; otherwise SQLite
  // would create it with its own default permissions.
  std::shared_ptr<sqlite::Pool> db = sqlite::Pool::Create(path, Options());
  // The first statement opens the file and applies the connection settings.
  if (Status st = db->Exec(base::Context::Background(), "PRAGMA synchronous=NORMAL"); !st) {
    (void)db->Close();
    return Fail(Wrap(st.error(), "configure ambrel db"));
  }
  if (Status st = db->Exec(base::Context::Background(), kSchema); !st) {
    (void)db->Close();
    return Fail(Wrap(st.error(), "create ambrel db schema"));
  }
  return std::make_shared<SQLiteAmbrelDB>(std::move(db), path);
}

// The closed pool stays in db_, so later calls still have an object to reach instead of a null
// pointer. Without a pool there is nothing to close, and the result is Ok.
Status SQLiteAmbrelDB::Close() {
  if (!db_) return Ok();
  return db_->Close();
}

// Updates a known session in place instead of replacing its row, so created_at keeps the time of
// the first insert while the other columns take the new values.
Status SQLiteAmbrelDB::UpsertSession(const DBSession& s) {
  return ExecOne(*db_,
                 "INSERT INTO sessions (session_id, agent_type, started_at, actor_host, "
                 "actor_username) VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT(session_id) DO UPDATE SET agent_type = excluded.agent_type, "
                 "started_at = excluded.started_at, actor_host = excluded.actor_host, "
                 "actor_username = excluded.actor_username",
                 s.SessionID, s.AgentType, base::UnixSeconds(s.StartedAt), s.ActorHost,
                 s.ActorUsername);
}

// Only exchange_id decides whether a row exists. Writing a known id again overwrites session_id
// and idx too, so an exchange can move to another session or position; created_at stays.
Status SQLiteAmbrelDB::UpsertExchange(const DBExchange& e) {
  return ExecOne(*db_,
                 "INSERT INTO exchanges (exchange_id, session_id, idx, timestamp, agent_type, "
                 "agent_model, actor_host, actor_username, user_prompt, agent_reply) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                 "ON CONFLICT(exchange_id) DO UPDATE SET session_id = excluded.session_id, "
                 "idx = excluded.idx, timestamp = excluded.timestamp, "
                 "agent_type = excluded.agent_type, agent_model = excluded.agent_model, "
                 "actor_host = excluded.actor_host, actor_username = excluded.actor_username, "
                 "user_prompt = excluded.user_prompt, agent_reply = excluded.agent_reply",
                 e.ExchangeID, e.SessionID, e.Index, base::UnixSeconds(e.Timestamp), e.AgentType,
                 e.AgentModel, e.ActorHost, e.ActorUsername, e.UserPrompt, e.AgentReply);
}

// The id is the primary key, so there is one row at most. An unknown id is an empty optional, not
// an error; errors are left for failed statements.
Result<std::optional<DBSession>> SQLiteAmbrelDB::GetSession(const std::string& session_id) {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<DBSession> rows,
      (QueryRows<DBSession>(
          *db_,
          "SELECT session_id, agent_type, started_at, actor_host, actor_username "
          "FROM sessions WHERE session_id = ?",
          [](const sqlite::Statement& stmt) {
            return DBSession{.SessionID = stmt.ColumnText(0),
                             .AgentType = stmt.ColumnText(1),
                             .StartedAt = base::FromUnixSeconds(stmt.ColumnInt64(2)),
                             .ActorHost = stmt.ColumnText(3),
                             .ActorUsername = stmt.ColumnText(4)};
          },
          session_id)));
  if (rows.empty()) return std::optional<DBSession>();
  return std::optional<DBSession>(std::move(rows.front()));
}

Result<std::optional<DBExchange>> SQLiteAmbrelDB::GetExchange(const std::string& exchange_id) {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<DBExchange> rows,
      QueryRows<DBExchange>(
          *db_, fmt::format("SELECT {} FROM exchanges WHERE exchange_id = ?", kExchangeColumns),
          ReadExchange, exchange_id));
  if (rows.empty()) return std::optional<DBExchange>();
  return std::optional<DBExchange>(std::move(rows.front()));
}

// An unknown session gives an empty list. Nothing in the schema makes idx unique within a session,
// so exchanges with equal idx come in no fixed order.
Result<std::vector<DBExchange>> SQLiteAmbrelDB::GetExchangesForSession(
    const std::string& session_id) {
  return QueryRows<DBExchange>(
      *db_,
      fmt::format("SELECT {} FROM exchanges WHERE session_id = ? ORDER BY idx ASC",
                  kExchangeColumns),
      ReadExchange, session_id);
}

Result<int64_t> SQLiteAmbrelDB::ExchangeCount() {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<int64_t> rows,
      QueryRows<int64_t>(*db_, "SELECT COUNT(*) FROM exchanges",
                         [](const sqlite::Statement& s) { return s.ColumnInt64(0); }));
  // COUNT(*) yields one row even for an empty table, so the fallback only keeps front() from being
  // called on an empty vector.
  return rows.empty() ? 0 : rows.front();
}

Result<int64_t> SQLiteAmbrelDB::SessionCount() {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<int64_t> rows,
      QueryRows<int64_t>(*db_, "SELECT COUNT(*) FROM sessions",
                         [](const sqlite::Statement& s) { return s.ColumnInt64(0); }));
  return rows.empty() ? 0 : rows.front();
}

// A missing row and a stored empty value both come back as an empty string, so a caller cannot
// tell them apart.
Result<std::string> SQLiteAmbrelDB::GetLastIndexedCommit() {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<std::string> rows,
      QueryRows<std::string>(
          *db_, "SELECT value FROM trace_index_meta WHERE key = ?",
          [](const sqlite::Statement& s) { return s.ColumnText(0); }, kMarkerKey));
  return rows.empty() ? std::string() : std::move(rows.front());
}

// Replaces the marker without looking at the range table. The two are written by separate
// statements, so a caller that wants the marker to vouch for a commit's ranges has to store those
// first.
Status SQLiteAmbrelDB::SetLastIndexedCommit(const std::string& commit_sha) {
  return ExecOne(*db_,
                 "INSERT INTO trace_index_meta (key, value) VALUES (?, ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 kMarkerKey, commit_sha);
}

Status SQLiteAmbrelDB::InsertExchangeFileRange(const std::string& exchange_id,
                                               const std::string& commit_sha,
                                               const std::string& file_path, int64_t line_start,
                                               int64_t line_end) {
  return ExecOne(*db_,
                 "INSERT OR IGNORE INTO exchange_file_ranges (exchange_id, commit_sha, file_path, "
                 "line_start, line_end) VALUES (?, ?, ?, ?, ?)",
                 exchange_id, commit_sha, file_path, line_start, line_end);
}

Result<std::vector<ExchangeFileRange>> SQLiteAmbrelDB::GetFileRangesForExchange(
    const std::string& exchange_id) {
  return QueryRows<ExchangeFileRange>(
      *db_,
      "SELECT exchange_id, commit_sha, file_path, line_start, line_end FROM exchange_file_ranges "
      "WHERE exchange_id = ? ORDER BY file_path ASC, line_start ASC",
      ReadRange, exchange_id);
}

// The concatenation binds tighter than LIKE, so the prefix "ab" becomes the pattern "ab%". An
// empty prefix becomes "%" and returns every range. Sorting ignores the exchange id, so ranges of
// different exchanges can alternate; tell them apart by ExchangeID.
Result<std::vector<ExchangeFileRange>> SQLiteAmbrelDB::GetFileRangesForExchangePrefix(
    const std::string& prefix) {
  return QueryRows<ExchangeFileRange>(
      *db_,
      "SELECT exchange_id, commit_sha, file_path, line_start, line_end FROM exchange_file_ranges "
      "WHERE exchange_id LIKE ? || '%' ORDER BY file_path ASC, line_start ASC",
      ReadRange, prefix);
}

// Built from the range rows alone, so a commit that was processed but produced no range is absent,
// even if the marker names it.
Result<std::set<std::string>> SQLiteAmbrelDB::GetIndexedCommits() {
  QUIRN_ASSIGN_OR_RETURN(
      std::vector<std::string> rows,
      QueryRows<std::string>(*db_, "SELECT DISTINCT commit_sha FROM exchange_file_ranges",
                             [](const sqlite::Statement& s) { return s.ColumnText(0); }));
  // The strings are moved out of `rows`, which is not used again.
  return std::set<std::string>(std::make_move_iterator(rows.begin()),
                               std::make_move_iterator(rows.end()));
}

}  // namespace quirn::service
