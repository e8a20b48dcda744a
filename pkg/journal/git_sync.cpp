// Git sync bookkeeping: which file-change entries a commit already covers.
// Each git_sync row holds one commit's entry ids as a JSON array.
#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {

// json_each unpacks every stored array, so an entry counts as covered while at least one commit's
// row lists its id. With no rows in git_sync the subquery is empty, NOT IN holds for every entry,
// and all file changes come back, oldest first.
Result<std::vector<Entry>> SQLiteJournal::GetUnsyncedEntries(const base::Context& ctx) {
  // Every column of the entry, as every other read of events does.
  static const std::string kUnsynced = fmt::format(
      "SELECT {} FROM events e WHERE e.type = 'file_change' AND e.id NOT IN (SELECT "
      "json_each.value FROM git_sync, json_each(git_sync.entry_ids)) ORDER BY e.timestamp ASC",
      internal::kEntryColumns);
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query unsynced entries")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  // Named so that it lives through the stepping below. The statement is declared after the
  // connection, so it is destroyed before the connection handle.
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(kUnsynced);
  if (!stmt) return fail(stmt.error());

  std::vector<Entry> entries;
  while (true) {
    auto row = stmt->Step();
    // Its own prefix tells a failure while reading rows from one while preparing. The entries read
    // so far are dropped, so a caller gets the whole list or an error.
    if (!row) return Fail(Wrap(row.error(), "iterate unsynced entries"));
    if (!*row) break;
    entries.push_back(internal::ScanEntry(*stmt));
  }
  return entries;
}

// The given list replaces the commit's earlier one and is not merged with it: marking X with a and
// b, then X with a alone, leaves b unsynced unless another row lists it. Ids are not checked
// against events.
Status SQLiteJournal::MarkEntriesAsSynced(const base::Context& ctx, const std::string& commit_sha,
                                          const std::vector<std::string>& entry_ids) {
  // Both checks come before a connection is taken, so a refused call writes nothing. With both
  // arguments empty, the SHA is the one reported.
  if (commit_sha.empty()) return Fail(Error("commit SHA is required"));
  if (entry_ids.empty()) return Fail(Error("at least one entry ID is required"));

  std::string ids = "[";
  for (size_t i = 0; i < entry_ids.size(); ++i) {
    if (i > 0) ids += ',';
    base::json::AppendString(ids, entry_ids[i]);
  }
  ids += ']';

  auto fail = [](const Error& err) { return Fail(Wrap(err, "mark entries as synced")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // The conflict branch also renews the timestamp, so marking an old commit again makes it the one
  // GetLastSyncCommit returns.
  auto changed = (*conn)->Execute(
      "INSERT INTO git_sync (commit_sha, timestamp, entry_ids) VALUES (?, ?, ?) "
      "ON CONFLICT(commit_sha) DO UPDATE SET timestamp = excluded.timestamp, "
      "entry_ids = excluded.entry_ids",
      commit_sha, base::UnixMicros(base::Now()), ids);
  if (!changed) return fail(changed.error());
  return Ok();
}

// Last means the row written last, not the newest commit in git's history. With no rows the result
// is a success holding an empty string.
Result<std::string> SQLiteJournal::GetLastSyncCommit(const base::Context& ctx) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "get last sync commit")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt =
      (*conn)->PrepareCached("SELECT commit_sha FROM git_sync ORDER BY timestamp DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  return stmt->ColumnText(0);
}

}  // namespace quirn::journal
