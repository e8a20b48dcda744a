// Pieces of the SQLite journal shared between its source files and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"
#include "pkg/sqlite/database.h"

namespace quirn::journal::internal {

// The columns of events in the order every entry read uses.
inline constexpr std::string_view kEntryColumns =
    "id, timestamp, source, type, file_path, content_hash, change_type, exchange_id, "
    "session_id, agent_type, agent_model, actor_host, actor_username, operation, parent_id, "
    "restore_id, restore_version, payload, correlation_id, matched, processed_at, "
    "source_episode, source_exchange_id, message_id";

// Reads the current row (columns as kEntryColumns) into an entry.
Entry ScanEntry(const sqlite::Statement& stmt);

// Inserts `entry` through `conn` (a plain connection or the one of an open
// transaction); returns the timestamp written, with its full precision.
Result<base::Time> AppendWithExec(sqlite::Connection& conn, const Entry& entry);

struct WhereClause {
  std::string text;  // empty, or " WHERE ..."
  std::vector<sqlite::Value> values;
};
WhereClause BuildWhereClause(const Filter& filter);

// The ORDER BY text for `order_by`: "timestamp ASC" when blank; otherwise the
// terms rebuilt from known column names and directions only. Anything else
// is refused, so outside text never reaches the statement.
Result<std::string> NormalizeOrderBy(std::string_view order_by);

// Schema of the journal: base tables, added columns and their indexes.
Status EnsureSchema(sqlite::Connection& conn);
Result<bool> ColumnExists(sqlite::Connection& conn, std::string_view table,
                          std::string_view column);
Status EnsureColumn(sqlite::Connection& conn, std::string_view table, std::string_view column,
                    std::string_view statement);

}  // namespace quirn::journal::internal
