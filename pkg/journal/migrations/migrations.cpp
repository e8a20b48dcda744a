/*
 * Brings a database up to date by running the embedded SQL files that schema_migrations does not
 * list yet. Apply creates that table, loads the files in version order and, for each one still
 * missing, opens a transaction that checks again, runs the SQL and records the version. Migrations
 * commit one by one, so after a failure the earlier ones stand and the next call resumes at the
 * one that failed.
 */
#include "pkg/journal/migrations/migrations.h"

#include <algorithm>

#include "pkg/base/time.h"
#include "pkg/journal/migrations/embedded.h"

namespace quirn::journal::migrations {
namespace internal {

// Takes the text before the first underscore, else before the first hyphen, else before the first
// dot, else the whole name. "0001_init.sql" gives "0001", and "2024-01_x.sql" gives "2024-01"
// because the underscore is tried first. A separator at position 0 is passed over, so the version
// is not cut to nothing.
std::string ExtractVersion(std::string_view name) {
  for (char separator : {'_', '-'}) {
    size_t pos = name.find(separator);
    if (pos != std::string_view::npos && pos > 0) return std::string(name.substr(0, pos));
  }
  size_t dot = name.find('.');
  if (dot != std::string_view::npos && dot > 0) return std::string(name.substr(0, dot));
  return std::string(name);
}

Result<std::vector<Migration>> LoadMigrations() {
  std::vector<Migration> out;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    out.push_back(
        Migration{ExtractVersion(file.name), std::string(file.name), std::string(file.text)});
  }
  // Versions compare as text, so "10" sorts before "9"; numbers need equal width to run in numeric
  // order. The version alone identifies a migration: of two files sharing one, the second is
  // skipped once the first is recorded.
  std::stable_sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) {
    if (a.Version != b.Version) return a.Version < b.Version;
    return a.Name < b.Name;
  });
  return out;
}

Result<bool> IsApplied(sqlite::Connection& conn, const std::string& version) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                         conn.Prepare("SELECT 1 FROM schema_migrations WHERE version = ?"));
  QUIRN_RETURN_IF_ERROR(stmt.Bind(1, version));
  return stmt.Step();
}

}  // namespace internal

Status Apply(const base::Context& ctx, sqlite::Pool* db) {
  if (db == nullptr) return Fail(Error("apply migrations: db is nil"));
  {
    // The block gives this connection up before the loop below acquires its own.
    QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db->Acquire(ctx));
    auto interrupt = conn->InterruptOnCancel(ctx);
    if (Status st = conn->Exec("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                               "    version TEXT PRIMARY KEY,\n"
                               "    name TEXT NOT NULL,\n"
                               "    applied_at INTEGER NOT NULL\n"
                               ")");
        !st) {
      return Fail(Wrap(st.error(), "ensure schema_migrations table"));
    }
  }
  auto migrations = internal::LoadMigrations();
  if (!migrations) return Fail(Wrap(migrations.error(), "load migrations"));

  for (const internal::Migration& m : *migrations) {
    {
      // Most opens find everything applied: a read, no write lock.
      QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db->Acquire(ctx));
      auto interrupt = conn->InterruptOnCancel(ctx);
      auto applied = internal::IsApplied(*conn, m.Version);
      if (!applied) return Fail(Wrapf(applied.error(), "check migration {}", m.Name));
      if (*applied) continue;
    }
    // The daemon and a command may open a new file at the same moment: a
    // migration, its record and the check that it is still missing commit
    // together, so the second to come waits and then finds it applied.
    auto tx = db->Begin(ctx);
    if (!tx) return Fail(Wrapf(tx.error(), "begin migration {}", m.Name));
    auto interrupt = (*tx)->InterruptOnCancel(ctx);
    auto applied = internal::IsApplied(tx->conn(), m.Version);
    if (!applied) return Fail(Wrapf(applied.error(), "check migration {}", m.Name));
    // Leaves the transaction uncommitted, which loses nothing as it has only read so far.
    if (*applied) continue;
    if (Status st = (*tx)->Exec(m.SQL); !st) {
      return Fail(Wrapf(st.error(), "apply migration {}", m.Name));
    }
    auto recorded =
        (*tx)->Execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                       m.Version, m.Name, base::UnixSeconds(base::Now()));
    if (!recorded) return Fail(Wrapf(recorded.error(), "record migration {}", m.Name));
    if (Status st = tx->Commit(); !st) {
      return Fail(Wrapf(st.error(), "commit migration {}", m.Name));
    }
  }
  return Ok();
}

}  // namespace quirn::journal::migrations
