// The named durable cursor wrappers of the journal (the generic operations
// are in cursors.cpp).
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {

// The named cursor wrappers: one fixed progress table each.

Result<bool> SQLiteJournal::ShouldProcessBaselinePopulationCursor(const base::Context& ctx,
                                                                  const std::string& subscriber,
                                                                  int64_t message_id) {
  // The generic check's result is handed back unchanged, so a caller must rule out an error before
  // reading the bool. The table name is a literal here; callers choose only the subscriber and the
  // message id.
  return shouldProcessDurableCursor(ctx, "baseline_population_progress", subscriber, message_id);
}
// Must name the same table as the check above. If the two differed, the check would not see what
// was advanced here.
Status SQLiteJournal::AdvanceBaselinePopulationCursor(const base::Context& ctx,
                                                      const std::string& subscriber,
                                                      int64_t message_id) {
  return advanceDurableCursor(ctx, "baseline_population_progress", subscriber, message_id);
}

// Each pair of wrappers has its own table, so one subscriber name can be used with several pairs
// without their positions mixing.
Result<bool> SQLiteJournal::ShouldProcessCorrelationCursor(const base::Context& ctx,
                                                           const std::string& subscriber,
                                                           int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "correlation_progress", subscriber, message_id);
}
// The Status is the only sign of whether the advance succeeded, so a caller that drops it can't
// tell a stored position from a failed write.
Status SQLiteJournal::AdvanceCorrelationCursor(const base::Context& ctx,
                                               const std::string& subscriber, int64_t message_id) {
  return advanceDurableCursor(ctx, "correlation_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessEnrichmentCursor(const base::Context& ctx,
                                                          const std::string& subscriber,
                                                          int64_t message_id) {
  // This is not the table of the session enrichment pair further down. The names are close, and
  // exchanging them would make two separate cursors share positions.
  return shouldProcessDurableCursor(ctx, "enrichment_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceEnrichmentCursor(const base::Context& ctx,
                                              const std::string& subscriber, int64_t message_id) {
  return advanceDurableCursor(ctx, "enrichment_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessFTSCursor(const base::Context& ctx,
                                                   const std::string& subscriber,
                                                   int64_t message_id) {
  // The table is one of those the journal's migrations create, so they must have run on the
  // database before this cursor is used.
  return shouldProcessDurableCursor(ctx, "fts_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceFTSCursor(const base::Context& ctx, const std::string& subscriber,
                                       int64_t message_id) {
  // The compiler can't check a table name inside a string: a misspelt one would build and show
  // itself only when the cursor is used.
  return advanceDurableCursor(ctx, "fts_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessFileCorrelationUpdateCursor(const base::Context& ctx,
                                                                     const std::string& subscriber,
                                                                     int64_t message_id) {
  // Kept apart from correlation_progress: advancing subscriber "a" to message 7 here leaves the
  // position of "a" in the correlation table as it was.
  return shouldProcessDurableCursor(ctx, "file_correlation_update_progress", subscriber,
                                    message_id);
}
Status SQLiteJournal::AdvanceFileCorrelationUpdateCursor(const base::Context& ctx,
                                                         const std::string& subscriber,
                                                         int64_t message_id) {
  return advanceDurableCursor(ctx, "file_correlation_update_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessRemoteCursor(const base::Context& ctx,
                                                      const std::string& subscriber,
                                                      int64_t message_id) {
  // The table's name is longer than the method's. Databases already in use hold their positions
  // under this name, so changing the literal alone would leave those positions behind.
  return shouldProcessDurableCursor(ctx, "remote_sync_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceRemoteCursor(const base::Context& ctx, const std::string& subscriber,
                                          int64_t message_id) {
  return advanceDurableCursor(ctx, "remote_sync_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessSessionEnrichmentCursor(const base::Context& ctx,
                                                                 const std::string& subscriber,
                                                                 int64_t message_id) {
  // A subscriber's position here is independent of its position in enrichment_progress, so having
  // passed a message there says nothing about this cursor.
  return shouldProcessDurableCursor(ctx, "session_enrichment_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceSessionEnrichmentCursor(const base::Context& ctx,
                                                     const std::string& subscriber,
                                                     int64_t message_id) {
  // The subscriber goes through as given, so the check and the advance must be called with the
  // same spelling to refer to the same cursor.
  return advanceDurableCursor(ctx, "session_enrichment_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessSlackCursor(const base::Context& ctx,
                                                     const std::string& subscriber,
                                                     int64_t message_id) {
  // Reads the position from slack_progress, which is separate from the slack_threads and
  // slack_doc_threads tables that the migrations also create.
  return shouldProcessDurableCursor(ctx, "slack_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceSlackCursor(const base::Context& ctx, const std::string& subscriber,
                                         int64_t message_id) {
  // A new cursor needs a pair like this one and a migration that creates its progress table.
  return advanceDurableCursor(ctx, "slack_progress", subscriber, message_id);
}

}  // namespace quirn::journal
