// Durable subscriber cursors.
//
// With several outbox workers a subscriber finishes messages out of id order,
// so one high-water id cannot say which messages it has handled: a lower
// message that failed after a higher one succeeded would be skipped on its
// redelivery. Each subscriber therefore keeps
//   - `cursor` in its progress table: a low-water mark, every message at or
//     below it is settled (handled, of no interest, or no longer in the
//     outbox); it only moves forward;
//   - the ids above the mark it has handled, in durable_cursor_handled.
// A message is settled once it has left outbox_messages: ids are never
// reused and committed in order, so every id below the lowest one still in
// the outbox can never be delivered again. Each advance raises the mark to
// just below that id and drops the handled ids it covers, so the set stays
// as small as the outbox's backlog.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "pkg/journal/bus_internal.h"
#include "pkg/journal/group_commit.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

constexpr std::string_view kHandledSchema =
    "CREATE TABLE IF NOT EXISTS durable_cursor_handled (\n"
    "    progress_table TEXT NOT NULL,\n"
    "    subscriber TEXT NOT NULL,\n"
    "    message_id INTEGER NOT NULL,\n"
    "    PRIMARY KEY (progress_table, subscriber, message_id)\n"
    ") WITHOUT ROWID";

// Progress table names are the program's own; anything else never reaches
// the statement text.
bool IsTableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Status EnsureHandledTable(sqlite::Connection& conn, std::atomic<bool>& ready) {
  if (ready.load()) return Ok();
  QUIRN_RETURN_IF_ERROR(conn.Exec(kHandledSchema));
  ready.store(true);
  return Ok();
}

}  // namespace

Result<bool> SQLiteJournal::shouldProcessDurableCursor(const base::Context& ctx,
                                                       const std::string& table,
                                                       const std::string& subscriber,
                                                       int64_t message_id) {
  if (message_id <= 0) return true;
  auto fail = [&](const Error& err) { return Fail(Wrapf(err, "query {} cursor", table)); };
  if (!IsTableName(table)) return fail(Error("invalid progress table name"));
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  if (Status st = EnsureHandledTable(**conn, cursor_schema_ready_); !st) return fail(st.error());
  auto stmt = (*conn)->PrepareCached(fmt::format(
      "SELECT (SELECT cursor FROM {} WHERE subscriber = ?1), EXISTS (SELECT 1 FROM "
      "durable_cursor_handled WHERE progress_table = ?2 AND subscriber = ?1 AND message_id = ?3)",
      table));
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(subscriber, table, message_id); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return true;
  bool below_mark = !stmt->IsNull(0) && message_id <= stmt->ColumnInt64(0);
  bool handled = stmt->ColumnInt64(1) != 0;
  (void)stmt->Run();
  return !below_mark && !handled;
}

namespace {

// The lowest id still in the outbox; none when it is empty.
Result<std::optional<int64_t>> LowestInOutbox(sqlite::Connection& conn) {
  auto lowest = conn.PrepareCached("SELECT MIN(id) FROM outbox_messages");
  if (!lowest) return Fail(lowest.error());
  auto row = lowest->Step();
  if (!row) return Fail(row.error());
  std::optional<int64_t> id;
  if (*row && !lowest->IsNull(0)) id = lowest->ColumnInt64(0);
  (void)lowest->Run();
  return id;
}

// The moves of one subscriber's cursor inside an open transaction, to the
// handled messages `message_ids`; every message at or below `settled` can
// never be delivered again.
Status AdvanceInTx(sqlite::Connection& conn, const std::string& table,
                   const std::string& subscriber, const std::vector<int64_t>& message_ids,
                   int64_t settled, int64_t now) {
  auto fail = [&](const Error& err) { return Fail(Wrapf(err, "advance {} cursor", table)); };
  auto stored =
      conn.PrepareCached(fmt::format("SELECT cursor FROM {} WHERE subscriber = ?", table));
  if (!stored) return fail(stored.error());
  if (Status st = stored->Bind(1, subscriber); !st) return fail(st.error());
  auto row = stored->Step();
  if (!row) return fail(row.error());
  int64_t mark = settled;
  if (*row && !stored->IsNull(0)) mark = std::max(mark, stored->ColumnInt64(0));
  (void)stored->Run();

  for (int64_t message_id : message_ids) {
    if (message_id <= mark) continue;
    auto added = internal::ExecuteCached(
        conn,
        "INSERT OR IGNORE INTO durable_cursor_handled (progress_table, subscriber, message_id) "
        "VALUES (?, ?, ?)",
        table, subscriber, message_id);
    if (!added) return fail(added.error());
  }
  auto pruned = internal::ExecuteCached(
      conn,
      "DELETE FROM durable_cursor_handled WHERE progress_table = ? AND subscriber = ? AND "
      "message_id <= ?",
      table, subscriber, mark);
  if (!pruned) return fail(pruned.error());

  auto upsert = [&](std::string_view time_column) {
    return internal::ExecuteCached(
        conn,
        fmt::format("INSERT INTO {0} (subscriber, cursor, {1}) VALUES (?, ?, ?) "
                    "ON CONFLICT(subscriber) DO UPDATE SET "
                    "cursor = CASE WHEN excluded.cursor > {0}.cursor THEN excluded.cursor "
                    "ELSE {0}.cursor END, "
                    "{1} = CASE WHEN excluded.cursor > {0}.cursor THEN excluded.{1} "
                    "ELSE {0}.{1} END",
                    table, time_column),
        subscriber, mark, now);
  };
  auto first = upsert("updated_at");
  if (first) return Ok();
  if (first.error().message().find("updated_at") == std::string::npos) {
    return fail(first.error());
  }
  auto second = upsert("processed_at");
  if (second) return Ok();
  return Failf("advance {} cursor (fallback): {} (original error: {})", table,
               second.error().message(), first.error().message());
}

}  // namespace

Status SQLiteJournal::advanceDurableCursor(const base::Context& ctx, const std::string& table,
                                           const std::string& subscriber, int64_t message_id) {
  if (message_id <= 0) return Ok();
  return AdvanceCursors(ctx, {CursorAdvance{table, subscriber, message_id}});
}

Status SQLiteJournal::AdvanceCursors(const base::Context& ctx,
                                     const std::vector<CursorAdvance>& advances,
                                     const FTSWrites* writes) {
  bool any = false;
  for (const CursorAdvance& a : advances) {
    if (a.message_id <= 0) continue;
    if (!IsTableName(a.table)) {
      return Fail(Wrapf(Error("invalid progress table name"), "advance {} cursor", a.table));
    }
    any = true;
  }
  const bool write = writes != nullptr && !writes->empty();
  if (!any && !write) return Ok();
  int64_t now = base::UnixMicros(clock()->Now());
  return write_group_->Run(ctx, [&](sqlite::Transaction& tx) -> Status {
    sqlite::Connection& conn = tx.conn();
    if (write) QUIRN_RETURN_IF_ERROR(writes->Apply(conn));
    if (!any) return Ok();
    if (Status st = EnsureHandledTable(conn, cursor_schema_ready_); !st) {
      return Fail(Wrap(st.error(), "advance cursors"));
    }
    // Everything below the lowest id still in the outbox is settled; with
    // nothing in it, everything up to the message moved past is. One read
    // serves the whole batch.
    auto lowest = LowestInOutbox(conn);
    if (!lowest) return Fail(Wrap(lowest.error(), "advance cursors"));
    // The moves of one cursor (a batch holds several messages) read and
    // write its row once.
    std::vector<std::pair<const CursorAdvance*, std::vector<int64_t>>> cursors;
    for (const CursorAdvance& a : advances) {
      if (a.message_id <= 0) continue;
      auto same = std::find_if(cursors.begin(), cursors.end(), [&](const auto& c) {
        return c.first->table == a.table && c.first->subscriber == a.subscriber;
      });
      if (same == cursors.end()) {
        cursors.emplace_back(&a, std::vector<int64_t>{a.message_id});
      } else {
        same->second.push_back(a.message_id);
      }
    }
    for (const auto& [cursor, ids] : cursors) {
      const int64_t settled = *lowest ? **lowest - 1 : *std::max_element(ids.begin(), ids.end());
      QUIRN_RETURN_IF_ERROR(
          AdvanceInTx(conn, cursor->table, cursor->subscriber, ids, settled, now));
    }
    return Ok();
  });
}

Result<int64_t> SQLiteJournal::GetRemoteCursor(const base::Context& ctx,
                                               const std::string& subscriber) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query remote cursor")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt =
      (*conn)->PrepareCached("SELECT cursor FROM remote_sync_progress WHERE subscriber = ?");
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->Bind(1, subscriber); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row || stmt->IsNull(0)) return int64_t{0};
  int64_t cursor = stmt->ColumnInt64(0);
  (void)stmt->Run();
  return cursor;
}

}  // namespace quirn::journal
