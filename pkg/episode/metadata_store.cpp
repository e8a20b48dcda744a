/*
 * Keeps the episode records in one SQLite table, reached through a connection pool.
 * NewMetadataStore prepares the folder, the file and the schema before a store exists, so the
 * query methods can take the table for granted. Each of them borrows a connection, ties it to the
 * caller's context so that a cancel interrupts the running SQL, and wraps errors with a text
 * naming the operation. The two reads share one column list and one row decoder, which must change
 * together.
 */
#include "pkg/episode/metadata_store.h"

#include <fmt/format.h>

#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/time.h"

namespace quirn::episode {
namespace {

constexpr int kBusyTimeoutMillis = 5000;

// Run at every opening, so each statement must do nothing when its table or index is there. An
// existing table is left as it is: a column added here would not reach it. UNIQUE on name is what
// refuses a second episode of one name, even from another process.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS episodes (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  parent_episode TEXT,
  description TEXT,
  status TEXT NOT NULL CHECK (status IN ('active', 'archived')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_episodes_name ON episodes(name);
CREATE INDEX IF NOT EXISTS idx_episodes_status ON episodes(status);
CREATE INDEX IF NOT EXISTS idx_episodes_parent ON episodes(parent_episode);
)sql";

sqlite::PoolOptions StoreOptions() {
  sqlite::PoolOptions options;
  options.busy_timeout_ms = kBusyTimeoutMillis;
  // The daemon and command-line processes of the project share the file.
  options.setup = {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"};
  // No shared cache: its table locks answer a reader beside a writer of the
  // same process with "database table is locked" at once, which the busy
  // timeout does not wait out, so creates and lists running together failed.
  // Each connection keeps its own cache; WAL lets them read while one writes.
  return options;
}

}  // namespace

Result<std::unique_ptr<MetadataStore>> NewMetadataStore(const std::string& path) {
  if (path.empty()) return Fail("metadata path cannot be empty");
  if (Status st = base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755); !st) {
    return Fail(Wrap(st.error(), "ensure metadata directory"));
  }
  // The episodes' names and descriptions: for the owner only.
  if (path != ":memory:") {
    // Must come before the pool opens the path, or SQLite would create the file itself with the
    // process's default permissions. ":memory:" names no file on disk.
    if (Status st = base::EnsurePrivateFile(path); !st) {
      return Fail(Wrap(st.error(), "create metadata database"));
    }
  }
  std::shared_ptr<sqlite::Pool> db = sqlite::Pool::Create(path, StoreOptions());
  // One connection is taken right away, so a database that cannot be opened fails here and not at
  // the first query. With the background context no caller's cancel can cut the setup short.
  auto conn = db->Acquire(base::Context::Background());
  if (!conn) {
    (void)db->Close();
    return Fail(Wrap(conn.error(), "open episodes database"));
  }
  Status schema = (*conn)->Exec(kSchema);
  // Given back whatever Exec returned, and before the pool is closed or handed on, so the setup
  // connection is not still out at that point.
  conn->Release();
  if (!schema) {
    (void)db->Close();
    return Fail(Wrap(schema.error(), "init episode schema"));
  }
  return std::make_unique<MetadataStore>(std::move(db));
}

// Checks only that ID and name are filled. The name rules and the parent's existence are left to
// the caller, and a status outside the two known ones is refused by the table's CHECK. The
// record's own CreatedAt and UpdatedAt are ignored.
Status MetadataStore::Create(const base::Context& ctx, const Metadata& metadata) {
  if (metadata.ID.empty()) return Fail("episode metadata missing ID");
  if (metadata.Name.empty()) return Fail("episode metadata missing name");
  const std::string status = metadata.Status.empty() ? std::string(kStatusActive) : metadata.Status;
  const int64_t now = base::UnixSeconds(base::Now());
  // Starts as the value without content, so an episode with no parent gets NULL in the column and
  // not an empty string.
  sqlite::Value parent = std::monostate{};
  if (!metadata.ParentEpisode.empty()) parent = metadata.ParentEpisode;

  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "create episode metadata"));
  // Declared after conn and so destroyed before it: the hook on ctx ends while this call still
  // holds the connection, and a late cancel does not hit its next borrower.
  base::CancelRegistration interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->Execute(
      "INSERT INTO episodes (id, name, parent_episode, description, status, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      metadata.ID, metadata.Name, parent, metadata.Description, status, now, now);
  if (!changed) return Fail(Wrap(changed.error(), "create episode metadata"));
  return Ok();
}

namespace {

// The column order is a contract with ScanRow, which reads by position. The text ends at the table
// name, so clauses added to it need a leading space.
constexpr std::string_view kColumns =
    "SELECT id, name, parent_episode, description, status, created_at, updated_at FROM episodes";

// Needs a statement whose last Step reported a row. Columns count from 0 here, while the
// parameters given to Bind count from 1.
Metadata ScanRow(const sqlite::Statement& stmt) {
  Metadata m;
  m.ID = stmt.ColumnText(0);
  m.Name = stmt.ColumnText(1);
  m.ParentEpisode = stmt.ColumnText(2);
  m.Description = stmt.ColumnText(3);
  m.Status = stmt.ColumnText(4);
  m.CreatedAt = base::FromUnixSeconds(stmt.ColumnInt64(5));
  m.UpdatedAt = base::FromUnixSeconds(stmt.ColumnInt64(6));
  return m;
}

}  // namespace

// The same condition adds the placeholder and binds its value, so the two cannot get out of step.
// An optional holding an empty string is still a filter; it matches nothing, since the CHECK
// admits no such status.
Result<std::vector<Metadata>> MetadataStore::List(const base::Context& ctx,
                                                  const std::optional<EpisodeStatus>& status) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "list episodes"));
  base::CancelRegistration interrupt = (*conn)->InterruptOnCancel(ctx);
  std::string sql(kColumns);
  if (status) sql += " WHERE status = ?";
  sql += " ORDER BY created_at DESC";
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Wrap(stmt.error(), "list episodes"));
  if (status) {
    if (Status st = stmt->Bind(1, *status); !st) return Fail(Wrap(st.error(), "list episodes"));
  }
  std::vector<Metadata> rows;
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    // The first step runs the query; later ones read on.
    if (!row) return Fail(Wrap(row.error(), first ? "list episodes" : "iterate episode metadata"));
    if (!*row) break;
    rows.push_back(ScanRow(*stmt));
  }
  return rows;
}

// One Step is enough because names are unique. SQLite compares text byte by byte by default, so
// "Main" does not find "main".
Result<Metadata> MetadataStore::Get(const base::Context& ctx, const std::string& name) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "get episode metadata"));
  base::CancelRegistration interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->Prepare(std::string(kColumns) + " WHERE name = ?");
  if (!stmt) return Fail(Wrap(stmt.error(), "get episode metadata"));
  if (Status st = stmt->Bind(1, name); !st) return Fail(Wrap(st.error(), "get episode metadata"));
  auto row = stmt->Step();
  if (!row) return Fail(Wrap(row.error(), "get episode metadata"));
  if (!*row)
    return Fail(
        Error(ErrEpisodeNotFound, fmt::format("{}: {}", ErrEpisodeNotFound.message(), name)));
  return ScanRow(*stmt);
}

// A single UPDATE judged by its row count, with no read beforehand, so no other process can slip
// in between. created_at stays as it was, which keeps the episode's place in List.
Status MetadataStore::UpdateStatus(const base::Context& ctx, const std::string& name,
                                   const EpisodeStatus& status) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "update episode status"));
  base::CancelRegistration interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->Execute("UPDATE episodes SET status = ?, updated_at = ? WHERE name = ?",
                                  status, base::UnixSeconds(base::Now()), name);
  if (!changed) return Fail(Wrap(changed.error(), "update episode status"));
  // SQLite counts the rows matched, even when the new value equals the old one. Archiving an
  // archived episode therefore counts 1, and 0 means the name is unknown.
  if (*changed == 0) {
    return Fail(
        Error(ErrEpisodeNotFound, fmt::format("{}: {}", ErrEpisodeNotFound.message(), name)));
  }
  return Ok();
}

Status MetadataStore::Close() { return db_->Close(); }

}  // namespace quirn::episode
