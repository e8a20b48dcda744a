// The journal's base schema and the columns added to it over time. Changes
// are additive only: tables and indexes "IF NOT EXISTS", missing columns added
// when a database is opened.
#include <fmt/format.h>
#include <strings.h>

#include "pkg/journal/internal.h"

namespace quirn::journal::internal {
namespace {

// Brings a journal database to the table layout the program expects, whether the file is new or
// was made with fewer columns. EnsureSchema first runs this SQL text, then adds absent columns
// through EnsureColumn, which asks ColumnExists before altering a table. Creating a table "IF NOT
// EXISTS" leaves an existing one untouched, so a column listed here may still be absent from an
// older file. Indexes on columns added later therefore have to come after the step that adds them.
// The first error ends the sequence, and a later call can repeat the steps already done.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    source TEXT NOT NULL,
    type TEXT NOT NULL,
    file_path TEXT,
    content_hash TEXT,
    change_type TEXT,
    exchange_id TEXT,
    session_id TEXT,
    agent_type TEXT,
    agent_model TEXT,
    actor_host TEXT,
    actor_username TEXT,
    operation TEXT,
    parent_id TEXT,
    restore_id TEXT,
    restore_version INTEGER,
    payload BLOB,
    correlation_id TEXT,
    matched INTEGER DEFAULT 0,
    processed_at INTEGER,
    source_episode TEXT,
    source_exchange_id TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_source ON events(source);
CREATE INDEX IF NOT EXISTS idx_events_matched ON events(matched);
CREATE INDEX IF NOT EXISTS idx_events_exchange ON events(exchange_id);
CREATE INDEX IF NOT EXISTS idx_events_type ON events(type);
CREATE INDEX IF NOT EXISTS idx_events_processed ON events(processed_at);
CREATE INDEX IF NOT EXISTS idx_events_file_time ON events(file_path, timestamp, type, matched);

CREATE TABLE IF NOT EXISTS catchup_snapshot_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL DEFAULT 1,
    manifest_hash TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS catchup_snapshot_files (
    path TEXT PRIMARY KEY,
    content_hash TEXT,
    size INTEGER,
    mtime INTEGER,
    mode INTEGER,
    last_journal_id TEXT,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_snapshot_files_hash ON catchup_snapshot_files(content_hash);
CREATE INDEX IF NOT EXISTS idx_snapshot_files_updated ON catchup_snapshot_files(updated_at);

CREATE TABLE IF NOT EXISTS catchup_sessions (
    session_id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    reason TEXT,
    hostname TEXT,
    username TEXT,
    status TEXT NOT NULL,
    summary TEXT,
    file_total INTEGER DEFAULT 0,
    create_count INTEGER DEFAULT 0,
    modify_count INTEGER DEFAULT 0,
    delete_count INTEGER DEFAULT 0,
    rename_count INTEGER DEFAULT 0,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_catchup_sessions_status ON catchup_sessions(status);
CREATE INDEX IF NOT EXISTS idx_catchup_sessions_started ON catchup_sessions(started_at);

CREATE TABLE IF NOT EXISTS git_sync (
    commit_sha TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    entry_ids TEXT NOT NULL,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_git_sync_timestamp ON git_sync(timestamp);
)sql";

// The failure text is put around the database error, so a caller can tell which schema step
// stopped.
Status Run(sqlite::Connection& conn, std::string_view sql, std::string_view failure) {
  if (Status st = conn.Exec(sql); !st) return Fail(Wrap(st.error(), failure));
  return Ok();
}

}  // namespace

Result<bool> ColumnExists(sqlite::Connection& conn, std::string_view table,
                          std::string_view column) {
  // Table names are fixed by the program, never outside input.
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                         conn.Prepare(fmt::format("PRAGMA table_info({})", table)));
  while (true) {
    QUIRN_ASSIGN_OR_RETURN(bool row, stmt.Step());
    // The rows have run out without a match. A table that doesn't exist yields no rows at all, so
    // it also gives false rather than an error.
    if (!row) return false;
    // In table_info rows, field 0 is the column's position and field 1 its name.
    std::string name = stmt.ColumnText(1);
    // SQLite ignores ASCII case in column names, so the comparison does too. The sizes must agree
    // first: strncasecmp looks at only column.size() characters, and "actor" would otherwise match
    // "actor_host".
    if (name.size() == column.size() &&
        strncasecmp(name.data(), column.data(), column.size()) == 0) {
      return true;
    }
  }
}

// SQLite's ADD COLUMN has no "IF NOT EXISTS" form, hence the check first. The statement must add
// the same column that is named by table and column, because success isn't checked again.
Status EnsureColumn(sqlite::Connection& conn, std::string_view table, std::string_view column,
                    std::string_view statement) {
  auto exists = ColumnExists(conn, table, column);
  if (!exists) return Fail(Wrapf(exists.error(), "check column {}.{}", table, column));
  if (*exists) return Ok();
  if (Status st = conn.Exec(statement); !st) {
    // Another process opening the same file may have added it since the
    // check: what counts is that the column is there.
    if (auto now = ColumnExists(conn, table, column); now && *now) return Ok();
    // Reports the error from the ALTER, even when the second check itself failed.
    return Fail(Wrapf(st.error(), "add column {}.{}", table, column));
  }
  return Ok();
}

// Opens no transaction of its own; each step tolerates having been done before.
Status EnsureSchema(sqlite::Connection& conn) {
  QUIRN_RETURN_IF_ERROR(Run(conn, kBaseSchema, "init journal schema"));
  QUIRN_RETURN_IF_ERROR(Run(conn,
                            "CREATE INDEX IF NOT EXISTS idx_events_operation ON events(operation)",
                            "create operation index"));

  // For "actor_host" this runs "ALTER TABLE events ADD COLUMN actor_host TEXT" if the column is
  // absent. Rows already stored read NULL there.
  for (std::string_view column : {"agent_model", "actor_host", "actor_username"}) {
    QUIRN_RETURN_IF_ERROR(EnsureColumn(
        conn, "events", column, fmt::format("ALTER TABLE events ADD COLUMN {} TEXT", column)));
  }
  // Must follow the loop above: in an older file, indexing agent_model before it is added would
  // fail.
  QUIRN_RETURN_IF_ERROR(
      Run(conn, "CREATE INDEX IF NOT EXISTS idx_events_agent_model ON events(agent_model)",
          "create agent_model index"));
  QUIRN_RETURN_IF_ERROR(
      Run(conn, "CREATE INDEX IF NOT EXISTS idx_events_actor_host ON events(actor_host)",
          "create actor_host index"));
  QUIRN_RETURN_IF_ERROR(
      Run(conn, "CREATE INDEX IF NOT EXISTS idx_events_actor_username ON events(actor_username)",
          "create actor_username index"));

  for (std::string_view column : {"source_episode", "source_exchange_id"}) {
    QUIRN_RETURN_IF_ERROR(EnsureColumn(
        conn, "events", column, fmt::format("ALTER TABLE events ADD COLUMN {} TEXT", column)));
  }
  // No statement looks entries up by source episode or exchange, so these
  // columns have no index (older files lose theirs in a migration).
  QUIRN_RETURN_IF_ERROR(
      Run(conn, "CREATE INDEX IF NOT EXISTS idx_events_restore_id ON events(restore_id)",
          "create restore_id index"));

  // The single snapshot metadata row, in Unix microseconds like every other
  // write of updated_at; an existing row is left as it is.
  if (auto seeded = conn.Execute(
          "INSERT OR IGNORE INTO catchup_snapshot_meta (id, version, updated_at) VALUES (1, 1, ?)",
          base::UnixMicros(base::Now()));
      !seeded) {
    // A row with id 1 already present is ignored and doesn't lead here; other failures of the
    // insert do.
    return Fail(Wrap(seeded.error(), "init catchup snapshot meta"));
  }

  // Not part of the base schema, so a new file also gets this column here. It has no default, so
  // the row seeded above holds NULL in it until something writes a value.
  QUIRN_RETURN_IF_ERROR(
      EnsureColumn(conn, "catchup_snapshot_meta", "initialized_at",
                   "ALTER TABLE catchup_snapshot_meta ADD COLUMN initialized_at INTEGER"));
  // Like initialized_at, message_id comes only from this step, in new and older files alike.
  QUIRN_RETURN_IF_ERROR(
      EnsureColumn(conn, "events", "message_id", "ALTER TABLE events ADD COLUMN message_id TEXT"));
  return Ok();
}

}  // namespace quirn::journal::internal
