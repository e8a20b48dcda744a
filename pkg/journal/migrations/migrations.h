// Numbered schema migrations of the journal database, compiled into the
// program from the .sql files of this folder. Each file runs once; the
// versions run are recorded in schema_migrations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/pool.h"

namespace quirn::journal::migrations {

// Runs every migration not yet recorded, in version order. The statements of
// the files are all "IF NOT EXISTS", so a file that runs twice changes nothing.
Status Apply(const base::Context& ctx, sqlite::Pool* db);

namespace internal {

struct Migration {
  std::string Version;
  std::string Name;
  std::string SQL;
};

Result<std::vector<Migration>> LoadMigrations();
Result<bool> IsApplied(sqlite::Connection& conn, const std::string& version);
// "005_outbox_tables.sql" -> "005": the text before the first "_", else before
// the first "-", else before the first ".", else the whole name.
std::string ExtractVersion(std::string_view name);

}  // namespace internal
}  // namespace quirn::journal::migrations
