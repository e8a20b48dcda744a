#include "pkg/journal/sqlite_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/journal/fts.h"
#include "pkg/journal/group_commit.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/migrations/migrations.h"

namespace quirn::journal {
namespace {

constexpr std::chrono::hours kUpkeepInterval{24};

// Run on every new connection, in this order. The page size takes effect
// only on a new file (before its switch to WAL); existing files keep theirs.
// 4 KiB pages: an append dirties about twenty b-tree pages, and each goes to
// the log whole, so 8 KiB pages cost a third of the append rate.
// No memory map (mmap_size 0): every read transaction that finds the
// database changed by another connection unmaps and maps the file again, so
// with a pool of connections and a commit per change a map costs two system
// calls and a page-table rebuild per statement, whatever its size. Reads go
// through the page cache instead.
sqlite::PoolOptions JournalPoolOptions() {
  sqlite::PoolOptions options;
  options.max_open = 4;
  options.max_idle = 4;
  options.busy_timeout_ms = 15000;
  options.setup = {
      "PRAGMA busy_timeout = 15000", "PRAGMA page_size = 4096",    "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -16000", "PRAGMA temp_store = MEMORY",
      "PRAGMA mmap_size = 0",
  };
  // SQLite's automatic checkpoint, inside the commit that fills the log to
  // this many pages; the pool's write gate keeps every other writer out
  // while it runs.
  options.wal_checkpoint_pages = 1000;
  options.dedicated_writer = true;
  return options;
}

const std::string& LatestStatement() {
  static const std::string kLatest =
      fmt::format("SELECT {} FROM events ORDER BY timestamp DESC LIMIT 1", internal::kEntryColumns);
  return kLatest;
}

Status CreateCoveringIndexes(sqlite::Connection& conn) {
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_events_enrichment_covering ON events(type, "
           "exchange_id) WHERE type = 'decision_enrichment'",
           "CREATE INDEX IF NOT EXISTS idx_events_file_changes_covering ON events(exchange_id, "
           "file_path) WHERE type = 'file_change'",
       }) {
    if (Status st = conn.Exec(sql); !st) return Fail(Wrap(st.error(), "create covering index"));
  }
  return Ok();
}

// Brings the database on `conn` up to the current schema (opening steps 4 to 11).
Status Configure(sqlite::Pool& db, sqlite::Conn& conn) {
  {
    auto stmt = conn->Prepare("PRAGMA journal_mode");
    std::string mode;
    std::string read_error = "<nil>";
    if (!stmt) {
      read_error = stmt.error().message();
    } else if (auto row = stmt->Step(); !row) {
      read_error = row.error().message();
    } else if (*row) {
      mode = stmt->ColumnText(0);
    } else {
      read_error = "no rows in result set";
    }
    if (mode != "wal" || read_error != "<nil>") {
      return Failf("configure sqlite journal: journal_mode={}, err={}", base::Quote(mode),
                   read_error);
    }
  }
  if (Status st = conn->Exec("PRAGMA optimize"); !st) {
    return Fail(Wrap(st.error(), "configure sqlite journal"));
  }
  QUIRN_RETURN_IF_ERROR(internal::EnsureSchema(*conn));
  if (Status st = internal::CreateFTS5Tables(*conn); !st) return st;
  // Migrations take their own connection from the pool; give this one back
  // first so a pool of one would do.
  conn.Release();
  if (Status st = migrations::Apply(base::Context::Background(), &db); !st) {
    return Fail(Wrap(st.error(), "apply journal migrations"));
  }
  QUIRN_ASSIGN_OR_RETURN(conn, db.Acquire(base::Context::Background()));
  QUIRN_RETURN_IF_ERROR(CreateCoveringIndexes(*conn));
  // Kept prepared on this connection; every other connection prepares it on
  // first use and keeps it too.
  if (auto latest = conn->PrepareCached(LatestStatement()); !latest) {
    return Fail(Wrap(latest.error(), "prepare latest entry statement"));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournal(const std::string& path) {
  return NewSQLiteJournalWithUpkeep(path, kUpkeepInterval);
}

Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournalWithUpkeep(
    const std::string& path, std::chrono::milliseconds interval) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Status st = base::MakeDirs(dir, 0755); !st) {
      return Fail(Wrap(st.error(), "create journal directory"));
    }
  }
  // The file holds payloads and full-text copies of project files: only its
  // owner may read it. SQLite gives the log and its index the mode of the
  // database file, so making that one first covers all three.
  if (path != ":memory:" && !path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Fail(Wrap(Error(std::strerror(errno)), "open sqlite journal"));
    }
  }
  std::shared_ptr<sqlite::Pool> db = sqlite::Pool::Create(path, JournalPoolOptions());
  auto conn = db->Acquire(base::Context::Background());
  if (!conn) {
    (void)db->Close();
    return Fail(Wrap(conn.error(), "open sqlite journal"));
  }
  if (Status st = Configure(*db, *conn); !st) {
    conn->Release();
    (void)db->Close();
    return Fail(st.error());
  }
  conn->Release();
  std::shared_ptr<SQLiteJournal> journal(new SQLiteJournal(std::move(db)));
  journal->startPeriodicOptimize(interval);
  return journal;
}

SQLiteJournal::SQLiteJournal(std::shared_ptr<sqlite::Pool> db)
    : db_(std::move(db)), write_group_(std::make_unique<internal::GroupCommit>(db_)) {}

SQLiteJournal::~SQLiteJournal() { (void)Close(base::Context::Background()); }

void SQLiteJournal::startPeriodicOptimize(std::chrono::milliseconds interval) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  optimize_stop_ = cancel;
  // The task holds the pool, not the journal; Close joins it before closing
  // the pool, so it never runs a statement on a closed handle.
  optimize_thread_ = std::thread([ctx = ctx, db = db_, interval] {
    while (!ctx.WaitFor(interval)) {
      const std::pair<const char*, const char*> steps[] = {
          {"ANALYZE", "ANALYZE"},
          {"PRAGMA optimize", "PRAGMA optimize"},
          {"PRAGMA wal_checkpoint(TRUNCATE)", "WAL checkpoint"},
      };
      for (const auto& [sql, label] : steps) {
        if (Status st = db->Exec(base::Context::Background(), sql); !st) {
          fmt::print("[journal] {} error: {}\n", label, st.error().message());
          std::fflush(stdout);
        }
      }
    }
  });
}

Status SQLiteJournal::Close(const base::Context&) {
  {
    std::lock_guard lock(watchers_mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  if (optimize_stop_) optimize_stop_();
  if (optimize_thread_.joinable()) optimize_thread_.join();
  return db_->Close();
}

void SQLiteJournal::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::unique_lock lock(outbox_mu_);
  outbox_store_ = std::move(store);
}

std::shared_ptr<outbox::Store> SQLiteJournal::currentOutboxStore() const {
  std::shared_lock lock(outbox_mu_);
  return outbox_store_;
}

Status SQLiteJournal::Append(const base::Context& ctx, const Entry& entry) {
  if (entry.ID.empty()) return Fail(Error("journal entry missing ID"));
  auto conn = db_->Acquire(ctx);
  if (!conn) return Fail(Wrap(conn.error(), "append journal entry"));
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto appended = internal::AppendWithExec(**conn, entry);
  if (!appended) return Fail(appended.error());
  return Ok();
}

Result<std::vector<Entry>> SQLiteJournal::Query(const base::Context& ctx, const Filter& filter) {
  internal::WhereClause where = internal::BuildWhereClause(filter);
  // The ordering is checked before anything touches the database.
  QUIRN_ASSIGN_OR_RETURN(std::string order, internal::NormalizeOrderBy(filter.OrderBy));
  std::string sql = fmt::format("SELECT {} FROM events{} ORDER BY {}", internal::kEntryColumns,
                                where.text, order);
  if (filter.Limit > 0) {
    sql += " LIMIT ?";
    where.values.emplace_back(filter.Limit);
  }
  if (filter.Offset > 0) {
    // SQLite takes an offset only after a limit; -1 means no limit.
    if (filter.Limit <= 0) sql += " LIMIT -1";
    sql += " OFFSET ?";
    where.values.emplace_back(filter.Offset);
  }

  auto fail = [](const Error& err) { return Fail(Wrap(err, "query journal")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(sql);
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindValues(where.values); !st) return fail(st.error());

  std::vector<Entry> entries;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Wrap(row.error(), "iterate journal rows"));
    if (!*row) break;
    entries.push_back(internal::ScanEntry(*stmt));
  }
  return entries;
}

Result<int64_t> SQLiteJournal::Count(const base::Context& ctx, const Filter& filter) {
  internal::WhereClause where = internal::BuildWhereClause(filter);
  auto fail = [](const Error& err) { return Fail(Wrap(err, "count journal entries")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached("SELECT COUNT(*) FROM events" + where.text);
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindValues(where.values); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error("no rows in result set"));
  return stmt->ColumnInt64(0);
}

Result<Entry> SQLiteJournal::GetEntryByID(const base::Context& ctx, const std::string& id) {
  Filter filter;
  filter.IDs = {id};
  filter.OrderBy = "timestamp ASC";
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<Entry> entries, Query(ctx, filter));
  if (entries.empty()) return Fail(ErrEntryNotFound);
  return std::move(entries.front());
}

Result<Entry> SQLiteJournal::GetLatest(const base::Context& ctx) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "get latest entry")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // Every column, like every other read of an entry.
  auto stmt = (*conn)->PrepareCached(LatestStatement());
  if (!stmt) return fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return Fail(ErrEntryNotFound);
  return internal::ScanEntry(*stmt);
}

}  // namespace quirn::journal
