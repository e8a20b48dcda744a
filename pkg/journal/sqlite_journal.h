// SQLiteJournal: the journal of one episode in its own SQLite database file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/journal/fts.h"
#include "pkg/journal/journal.h"
#include "pkg/outbox/message.h"
#include "pkg/sqlite/pool.h"

namespace quirn::outbox {
class Store;
}
namespace quirn::journal::internal {
class GroupCommit;
}

namespace quirn::journal {

class SQLiteJournal final : public Journal, public std::enable_shared_from_this<SQLiteJournal> {
 public:
  ~SQLiteJournal() override;
  SQLiteJournal(const SQLiteJournal&) = delete;
  SQLiteJournal& operator=(const SQLiteJournal&) = delete;

  // --- Journal ---
  Status Append(const base::Context& ctx, const Entry& entry) override;
  Status Close(const base::Context& ctx) override;
  Status Compact(const base::Context& ctx, base::Time before) override;
  Result<int64_t> Count(const base::Context& ctx, const Filter& filter) override;
  Status CreateSlackDocThread(const base::Context& ctx, const SlackDocThread& thread) override;
  Status CreateSlackThread(const base::Context& ctx, const SlackThread& thread) override;
  Result<CatchupSession> GetCatchupSession(const base::Context& ctx,
                                           const std::string& session_id) override;
  Result<CatchupSnapshotMeta> GetCatchupSnapshotMeta(const base::Context& ctx) override;
  Result<Entry> GetLatest(const base::Context& ctx) override;
  Result<CatchupSession> GetLatestCatchupSession(const base::Context& ctx) override;
  Result<SlackDocThread> GetSlackDocThread(const base::Context& ctx,
                                           const std::string& file_path) override;
  Result<SlackThread> GetSlackThread(const base::Context& ctx,
                                     const std::string& session_id) override;
  Status IterateCatchupSnapshot(
      const base::Context& ctx,
      const std::function<Status(const CatchupSnapshotFile&)>& fn) override;
  Result<std::vector<CatchupSnapshotFile>> ListCatchupSnapshotFiles(
      const base::Context& ctx) override;
  Status MarkMatched(const base::Context& ctx, const std::string& id,
                     const std::string& exchange_id) override;
  Status MarkProcessed(const base::Context& ctx, const std::string& id) override;
  Status MarkProcessedWithPayload(const base::Context& ctx, const std::string& id,
                                  const std::string& payload) override;
  Status MarkSuppressed(const base::Context& ctx, const std::string& id,
                        const std::string& suppressed_by, const std::string& reason) override;
  // MarkProcessedWithPayload whose transaction also enqueues `announce`,
  // after the entry's own "processed" message, when `store` is the outbox
  // store attached to the journal: one commit for the mark and the caller's
  // news of it. Answers whether `announce` was written; when it was not
  // (another store or none is attached, or the store refused a message) the
  // mark still holds and the caller publishes the messages itself.
  Result<bool> MarkProcessedAnnouncing(const base::Context& ctx, const std::string& id,
                                       const std::string& payload, const outbox::Store* store,
                                       std::span<const outbox::EnqueueParams> announce);
  Result<std::vector<Entry>> Query(const base::Context& ctx, const Filter& filter) override;
  Status RemoveCatchupSnapshotFiles(const base::Context& ctx,
                                    const std::vector<std::string>& paths) override;
  Status ReplaceCatchupSnapshot(const base::Context& ctx,
                                const std::vector<CatchupSnapshotFile>& files,
                                const CatchupSnapshotMeta& meta) override;
  Status SaveCatchupSession(const base::Context& ctx, const CatchupSession& session) override;
  Result<EntryFeed> Stream(const base::Context& ctx, const std::string& cursor,
                           const Filter& filter) override;
  Status UpdateCatchupSnapshotMeta(const base::Context& ctx,
                                   const CatchupSnapshotMeta& meta) override;
  Status UpdateSlackDocThread(const base::Context& ctx, const std::string& file_path,
                              const std::string& content_hash,
                              const std::string& session_id) override;
  Status UpdateSlackThread(const base::Context& ctx, const std::string& session_id, int64_t version,
                           const std::string& header_message_ts) override;
  Status UpsertCatchupSnapshotFiles(const base::Context& ctx,
                                    const std::vector<CatchupSnapshotFile>& files) override;
  Result<EntryFeed> Watch(const base::Context& ctx, const Filter& filter) override;

  // --- Beyond the interface ---

  // The connection pool, shared with the outbox store and the full-text index.
  const std::shared_ptr<sqlite::Pool>& DB() const { return db_; }
  // The group commit every write of the journal goes through (appends with
  // the outbox, entry marks, cursor moves).
  internal::GroupCommit& WriteGroup() const { return *write_group_; }
  // Attaches the outbox store the entry marks publish through; null detaches.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  // The clock of the entry marks' times, the cursors' update times and the
  // live feeds' windows and waits (tests). Set before use; null restores the
  // real clock.
  void SetClock(std::shared_ptr<base::Clock> clock);

  // ErrEntryNotFound when there is no entry with that id.
  Result<Entry> GetEntryByID(const base::Context& ctx, const std::string& id);

  // Durable subscriber cursors, one pair per progress table.
  Result<bool> ShouldProcessBaselinePopulationCursor(const base::Context& ctx,
                                                     const std::string& subscriber,
                                                     int64_t message_id);
  Status AdvanceBaselinePopulationCursor(const base::Context& ctx, const std::string& subscriber,
                                         int64_t message_id);
  Result<bool> ShouldProcessCorrelationCursor(const base::Context& ctx,
                                              const std::string& subscriber, int64_t message_id);
  Status AdvanceCorrelationCursor(const base::Context& ctx, const std::string& subscriber,
                                  int64_t message_id);
  Result<bool> ShouldProcessEnrichmentCursor(const base::Context& ctx,
                                             const std::string& subscriber, int64_t message_id);
  Status AdvanceEnrichmentCursor(const base::Context& ctx, const std::string& subscriber,
                                 int64_t message_id);
  Result<bool> ShouldProcessFTSCursor(const base::Context& ctx, const std::string& subscriber,
                                      int64_t message_id);
  Status AdvanceFTSCursor(const base::Context& ctx, const std::string& subscriber,
                          int64_t message_id);
  Result<bool> ShouldProcessFileCorrelationUpdateCursor(const base::Context& ctx,
                                                        const std::string& subscriber,
                                                        int64_t message_id);
  Status AdvanceFileCorrelationUpdateCursor(const base::Context& ctx, const std::string& subscriber,
                                            int64_t message_id);
  Result<bool> ShouldProcessRemoteCursor(const base::Context& ctx, const std::string& subscriber,
                                         int64_t message_id);
  Status AdvanceRemoteCursor(const base::Context& ctx, const std::string& subscriber,
                             int64_t message_id);
  Result<bool> ShouldProcessSessionEnrichmentCursor(const base::Context& ctx,
                                                    const std::string& subscriber,
                                                    int64_t message_id);
  Status AdvanceSessionEnrichmentCursor(const base::Context& ctx, const std::string& subscriber,
                                        int64_t message_id);
  Result<bool> ShouldProcessSlackCursor(const base::Context& ctx, const std::string& subscriber,
                                        int64_t message_id);
  Status AdvanceSlackCursor(const base::Context& ctx, const std::string& subscriber,
                            int64_t message_id);
  Result<int64_t> GetRemoteCursor(const base::Context& ctx, const std::string& subscriber);

  // One cursor move: `subscriber` of progress table `table` is done with
  // `message_id`.
  struct CursorAdvance {
    std::string table;
    std::string subscriber;
    int64_t message_id = 0;
  };
  // The moves of Advance*Cursor, every one in a single transaction: all of
  // them are stored, or none. `writes`, when given, are made first in the
  // same transaction (the full-text work of the messages moved past).
  Status AdvanceCursors(const base::Context& ctx, const std::vector<CursorAdvance>& advances,
                        const FTSWrites* writes = nullptr);

  // Git sync bookkeeping.
  Result<std::vector<Entry>> GetUnsyncedEntries(const base::Context& ctx);
  Status MarkEntriesAsSynced(const base::Context& ctx, const std::string& commit_sha,
                             const std::vector<std::string>& entry_ids);
  Result<std::string> GetLastSyncCommit(const base::Context& ctx);

 private:
  friend Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournal(const std::string& path);
  friend Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournalWithUpkeep(
      const std::string& path, std::chrono::milliseconds interval);

  explicit SQLiteJournal(std::shared_ptr<sqlite::Pool> db);

  std::shared_ptr<outbox::Store> currentOutboxStore() const;
  // MarkProcessedWithPayload, with `announce` enqueued in its transaction
  // when `caller_store` is the attached store; `announced` (if given) tells
  // whether it was.
  Status markProcessedWithPayload(const base::Context& ctx, const std::string& id,
                                  const std::string& payload, const outbox::Store* caller_store,
                                  std::span<const outbox::EnqueueParams> announce, bool* announced);
  void startPeriodicOptimize(std::chrono::milliseconds interval);
  Result<bool> shouldProcessDurableCursor(const base::Context& ctx, const std::string& table,
                                          const std::string& subscriber, int64_t message_id);
  Status advanceDurableCursor(const base::Context& ctx, const std::string& table,
                              const std::string& subscriber, int64_t message_id);

  std::shared_ptr<sqlite::Pool> db_;
  std::unique_ptr<internal::GroupCommit> write_group_;

  std::mutex watchers_mu_;  // guards closed_
  bool closed_ = false;

  mutable std::shared_mutex outbox_mu_;  // guards outbox_store_
  std::shared_ptr<outbox::Store> outbox_store_;

  std::shared_ptr<base::Clock> clock_;  // null: the real clock
  std::shared_ptr<base::Clock> clock() const;
  // Set once the table of handled message ids (durable cursors) exists.
  std::atomic<bool> cursor_schema_ready_{false};

  // Maintenance task: cancelled by Close, which then joins it.
  base::CancelFunc optimize_stop_;
  std::thread optimize_thread_;
};

// Opens (creating when needed) the journal database at `path` and brings it
// up to the current schema.
Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournal(const std::string& path);
// As NewSQLiteJournal with another upkeep interval (tests).
Result<std::shared_ptr<SQLiteJournal>> NewSQLiteJournalWithUpkeep(
    const std::string& path, std::chrono::milliseconds interval);

}  // namespace quirn::journal
