// Slack thread records: the thread of each agent session and of each watched
// document, so the Slack integration finds them again after a restart. Times
// are whole Unix seconds.
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

// A NULL time (possible only in rows written by hand) reads as the zero time.
base::Time SecondsColumn(const sqlite::Statement& stmt, int column) {
  // The NULL test comes first because a NULL integer column reads as 0, which FromUnixSeconds
  // would turn into a moment in 1970.
  return stmt.IsNull(column) ? base::kZeroTime : base::FromUnixSeconds(stmt.ColumnInt64(column));
}

}  // namespace

// Ends in one of three ways: the record, ErrEntryNotFound itself when no row matches, or a
// database error wrapped with the operation's name. Callers can therefore tell a session without a
// thread from a journal that could not be read.
Result<SlackThread> SQLiteJournal::GetSlackThread(const base::Context& ctx,
                                                  const std::string& session_id) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query slack thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  // Locals are destroyed in reverse order: the statement first, then this cancel hook, then the
  // connection. Declaring the hook below the connection ends it while the connection is still held
  // here.
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // The reads below go by position, 0 for session_id up to 7 for created_at, so a change to this
  // list has to be made there too.
  auto stmt = (*conn)->PrepareCached(
      "SELECT session_id, thread_ts, header_message_ts, channel_id, last_version, "
      "first_posted_at, last_updated_at, created_at FROM slack_threads WHERE session_id = ?");
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(session_id); !st) return fail(st.error());
  // Step answers on two levels: no value means the query failed, a value of false means it ran and
  // found nothing.
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return Fail(ErrEntryNotFound);
  SlackThread thread;
  thread.SessionID = stmt->ColumnText(0);
  thread.ThreadTS = stmt->ColumnText(1);
  thread.HeaderMessageTS = stmt->ColumnText(2);
  thread.ChannelID = stmt->ColumnText(3);
  thread.LastVersion = stmt->ColumnInt64(4);
  thread.FirstPostedAt = SecondsColumn(*stmt, 5);
  thread.LastUpdatedAt = SecondsColumn(*stmt, 6);
  thread.CreatedAt = SecondsColumn(*stmt, 7);
  return thread;
}

// A plain INSERT, so a second create for the same session fails with a constraint error and leaves
// the stored thread as it was. The argument's CreatedAt is ignored, and the two other times lose
// their fractions: 1700000060.999 is stored as 1700000060.
Status SQLiteJournal::CreateSlackThread(const base::Context& ctx, const SlackThread& thread) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "create slack thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->Execute(
      "INSERT INTO slack_threads (session_id, thread_ts, header_message_ts, channel_id, "
      "last_version, first_posted_at, last_updated_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      thread.SessionID, thread.ThreadTS, thread.HeaderMessageTS, thread.ChannelID,
      thread.LastVersion, base::UnixSeconds(thread.FirstPostedAt),
      base::UnixSeconds(thread.LastUpdatedAt), base::UnixSeconds(base::Now()));
  if (!changed) return fail(changed.error());
  return Ok();
}

// Overwrites the version and header of an existing thread and stamps the time; the other columns
// stay. The version is not compared with the stored one, so 1 replaces 2, and keeping versions in
// order is up to the caller.
Status SQLiteJournal::UpdateSlackThread(const base::Context& ctx, const std::string& session_id,
                                        int64_t version, const std::string& header_message_ts) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "update slack thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->Execute(
      "UPDATE slack_threads SET last_version = ?, header_message_ts = ?, last_updated_at = ? "
      "WHERE session_id = ?",
      version, header_message_ts, base::UnixSeconds(base::Now()), session_id);
  if (!changed) return fail(changed.error());
  // SQLite counts the rows the WHERE matched, even when the new values equal the old ones, so zero
  // means there is no such session.
  if (*changed == 0) return Fail(ErrEntryNotFound);
  return Ok();
}

// The path is bound as given, with no normalising, so the caller has to spell it as it was at the
// create.
Result<SlackDocThread> SQLiteJournal::GetSlackDocThread(const base::Context& ctx,
                                                        const std::string& file_path) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "query slack doc thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(
      "SELECT file_path, thread_ts, channel_id, current_content_hash, update_count, "
      "last_session_id, first_posted_at, last_updated_at, created_at FROM slack_doc_threads "
      "WHERE file_path = ?");
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(file_path); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return Fail(ErrEntryNotFound);
  // The hash and session columns allow NULL; NULL reads as empty text rather
  // than making the row unreadable.
  SlackDocThread thread;
  thread.FilePath = stmt->ColumnText(0);
  thread.ThreadTS = stmt->ColumnText(1);
  thread.ChannelID = stmt->ColumnText(2);
  thread.CurrentContentHash = stmt->ColumnText(3);
  thread.UpdateCount = stmt->ColumnInt64(4);
  thread.LastSessionID = stmt->ColumnText(5);
  thread.FirstPostedAt = SecondsColumn(*stmt, 6);
  thread.LastUpdatedAt = SecondsColumn(*stmt, 7);
  thread.CreatedAt = SecondsColumn(*stmt, 8);
  return thread;
}

// Both the path and thread_ts have to be new: repeating either fails with a constraint error.
// UpdateCount is stored as given and is the base that later updates add to.
Status SQLiteJournal::CreateSlackDocThread(const base::Context& ctx, const SlackDocThread& thread) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "create slack doc thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // Empty texts are stored as empty text, not NULL.
  auto changed = (*conn)->Execute(
      "INSERT INTO slack_doc_threads (file_path, thread_ts, channel_id, current_content_hash, "
      "update_count, last_session_id, first_posted_at, last_updated_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      thread.FilePath, thread.ThreadTS, thread.ChannelID, thread.CurrentContentHash,
      thread.UpdateCount, thread.LastSessionID, base::UnixSeconds(thread.FirstPostedAt),
      base::UnixSeconds(thread.LastUpdatedAt), base::UnixSeconds(base::Now()));
  if (!changed) return fail(changed.error());
  return Ok();
}

// The count is raised inside the UPDATE, not read and written back, so two updates at the same
// time both count: a row created with 1 stands at 3 after them.
Status SQLiteJournal::UpdateSlackDocThread(const base::Context& ctx, const std::string& file_path,
                                           const std::string& content_hash,
                                           const std::string& session_id) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "update slack doc thread")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto changed = (*conn)->Execute(
      "UPDATE slack_doc_threads SET current_content_hash = ?, last_session_id = ?, "
      "last_updated_at = ?, update_count = update_count + 1 WHERE file_path = ?",
      content_hash, session_id, base::UnixSeconds(base::Now()), file_path);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return Fail(ErrEntryNotFound);
  return Ok();
}

}  // namespace quirn::journal
