// Operations of the journal that are not written yet. Each answers with
// ErrNotImplemented so a caller sees a clear error, never a crash.
#include <fmt/format.h>

#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

std::unexpected<Error> NotImplemented(std::string_view operation) {
  return Fail(Error(ErrNotImplemented, fmt::format("journal: {} not implemented", operation)));
}

}  // namespace

Status SQLiteJournal::Compact(const base::Context&, base::Time) {
  return NotImplemented("Compact");
}

Status SQLiteJournal::MarkMatched(const base::Context&, const std::string&, const std::string&) {
  return NotImplemented("MarkMatched");
}

Status SQLiteJournal::MarkProcessed(const base::Context&, const std::string&) {
  return NotImplemented("MarkProcessed");
}

Status SQLiteJournal::MarkProcessedWithPayload(const base::Context&, const std::string&,
                                               const std::string&) {
  return NotImplemented("MarkProcessedWithPayload");
}

Status SQLiteJournal::MarkSuppressed(const base::Context&, const std::string&, const std::string&,
                                     const std::string&) {
  return NotImplemented("MarkSuppressed");
}

Result<EntryFeed> SQLiteJournal::Stream(const base::Context&, const std::string&, const Filter&) {
  return NotImplemented("Stream");
}

Result<EntryFeed> SQLiteJournal::Watch(const base::Context&, const Filter&) {
  return NotImplemented("Watch");
}

Result<bool> SQLiteJournal::shouldProcessDurableCursor(const base::Context&, const std::string&,
                                                       const std::string&, int64_t) {
  return NotImplemented("shouldProcessDurableCursor");
}

Status SQLiteJournal::advanceDurableCursor(const base::Context&, const std::string&,
                                           const std::string&, int64_t) {
  return NotImplemented("advanceDurableCursor");
}

Result<int64_t> SQLiteJournal::GetRemoteCursor(const base::Context&, const std::string&) {
  return NotImplemented("GetRemoteCursor");
}

// The named cursor wrappers: one fixed progress table each.

Result<bool> SQLiteJournal::ShouldProcessBaselinePopulationCursor(const base::Context& ctx,
                                                                  const std::string& subscriber,
                                                                  int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "baseline_population_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceBaselinePopulationCursor(const base::Context& ctx,
                                                      const std::string& subscriber,
                                                      int64_t message_id) {
  return advanceDurableCursor(ctx, "baseline_population_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessCorrelationCursor(const base::Context& ctx,
                                                           const std::string& subscriber,
                                                           int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "correlation_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceCorrelationCursor(const base::Context& ctx,
                                               const std::string& subscriber, int64_t message_id) {
  return advanceDurableCursor(ctx, "correlation_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessEnrichmentCursor(const base::Context& ctx,
                                                          const std::string& subscriber,
                                                          int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "enrichment_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceEnrichmentCursor(const base::Context& ctx,
                                              const std::string& subscriber, int64_t message_id) {
  return advanceDurableCursor(ctx, "enrichment_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessFTSCursor(const base::Context& ctx,
                                                   const std::string& subscriber,
                                                   int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "fts_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceFTSCursor(const base::Context& ctx, const std::string& subscriber,
                                       int64_t message_id) {
  return advanceDurableCursor(ctx, "fts_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessFileCorrelationUpdateCursor(const base::Context& ctx,
                                                                     const std::string& subscriber,
                                                                     int64_t message_id) {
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
  return shouldProcessDurableCursor(ctx, "remote_sync_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceRemoteCursor(const base::Context& ctx, const std::string& subscriber,
                                          int64_t message_id) {
  return advanceDurableCursor(ctx, "remote_sync_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessSessionEnrichmentCursor(const base::Context& ctx,
                                                                 const std::string& subscriber,
                                                                 int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "session_enrichment_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceSessionEnrichmentCursor(const base::Context& ctx,
                                                     const std::string& subscriber,
                                                     int64_t message_id) {
  return advanceDurableCursor(ctx, "session_enrichment_progress", subscriber, message_id);
}

Result<bool> SQLiteJournal::ShouldProcessSlackCursor(const base::Context& ctx,
                                                     const std::string& subscriber,
                                                     int64_t message_id) {
  return shouldProcessDurableCursor(ctx, "slack_progress", subscriber, message_id);
}
Status SQLiteJournal::AdvanceSlackCursor(const base::Context& ctx, const std::string& subscriber,
                                         int64_t message_id) {
  return advanceDurableCursor(ctx, "slack_progress", subscriber, message_id);
}

}  // namespace quirn::journal
