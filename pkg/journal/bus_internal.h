// Pieces of the journal's outbox side shared between its files and tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"
#include "pkg/sqlite/pool.h"

namespace quirn::journal::internal {

// Begins a write transaction, runs `fn` on it and commits; rolls back when
// `fn` fails (returning its error unchanged) or the commit fails.
Status WithTransaction(const base::Context& ctx, sqlite::Pool& db,
                       const std::function<Status(sqlite::Transaction&)>& fn);

// Binds `args`, runs the statement `sql` kept prepared on `conn` (parsing it
// costs more than running it) and returns the number of changed rows.
template <typename... Args>
Result<int64_t> ExecuteCached(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.PrepareCached(std::string(sql)));
  QUIRN_RETURN_IF_ERROR(stmt.BindAll(args...));
  QUIRN_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

// The "appended" message's payload for an entry whose timestamp is final.
std::string MarshalAppendedPayload(const Entry& entry);
// The "processed" message's payload; `payload` only when not empty.
std::string MarshalProcessedPayload(const std::string& id, const std::string& payload,
                                    base::Time processed_at);

// "<unix micros>|<id>"; blank gives a zero time and an empty id.
struct JournalCursor {
  base::Time Time = base::kZeroTime;
  std::string ID;
};
Result<JournalCursor> ParseJournalCursor(std::string_view text);

}  // namespace quirn::journal::internal
