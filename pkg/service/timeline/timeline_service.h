// TimelineService: the decision timeline of one episode. Each call merges
// the agent sessions (from the session enricher), the agent exchanges and
// the groups of manual changes found in the file histories, the snapshots
// and the digests into one list, newest first, and attaches the decision
// cards the journal holds. It keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/records.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/types/timeline.h"

namespace quirn::service {

// Longest gap between the first change of a manual group and a change that
// still joins it.
inline constexpr std::chrono::seconds kManualGroupWindow{300};

class TimelineService final : public types::Timeline {
 public:
  // `session_enricher` may be null: the timeline then has no session entries.
  TimelineService(std::shared_ptr<crdt::Manager> crdt, std::shared_ptr<journal::Journal> journal,
                  std::shared_ptr<enrichment::SessionReader> session_enricher,
                  std::string active_episode);

  // Safe to call from several threads at once.
  Result<types::TimelineResponse> GetTimeline(const base::Context& ctx,
                                              const types::TimelineRequest& request) override;
  // Attaches or replaces the session enricher while calls are being served.
  void SetSessionEnricher(std::shared_ptr<enrichment::SessionReader> enricher);

 private:
  using Entries = std::vector<types::TimelineEntry>;

  Result<types::TimelineResponse> getTimelineSessionFirst(const base::Context& ctx,
                                                          types::TimelineRequest req);
  Result<types::TimelineResponse> getTimelineFlat(const base::Context& ctx,
                                                  types::TimelineRequest req);
  // One file's versions, newest first.
  struct FileVersions {
    std::string Path;
    std::vector<crdt::History> Versions;
  };
  using Histories = std::vector<FileVersions>;
  // Every file history of the episode, in the manager's path order; a
  // history that cannot be read is left out. Read once per call, since the
  // exchange and the manual sources both walk all of them.
  Result<Histories> readHistories();
  Entries fetchExchangeDecisions(types::TimelineRequest req, const Histories& histories);
  Entries fetchManualDecisions(types::TimelineRequest req, const Histories& histories);
  Result<Entries> fetchSessionDecisions(const base::Context& ctx, types::TimelineRequest req);
  Result<Entries> fetchExchangesForSession(const base::Context& ctx, const std::string& session_id);
  Result<Entries> fetchSnapshotEntries(const base::Context& ctx, types::TimelineRequest req);
  Result<Entries> fetchDigestEntries(const base::Context& ctx, types::TimelineRequest req,
                                     std::vector<digest::Digest>& digests);
  Status loadEnrichments(const base::Context& ctx, Entries& entries);

  const std::shared_ptr<crdt::Manager> crdt_;
  const std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<enrichment::SessionReader> sessionEnricher() const;

  // A lock rather than std::atomic<std::shared_ptr>: the standard library's
  // lock bit inside that pointer is invisible to ThreadSanitizer.
  mutable std::mutex enricher_mu_;
  std::shared_ptr<enrichment::SessionReader> session_enricher_;
  const std::string active_episode_;
};

// The timeline the full-text index rebuild reads: a short-lived service
// without a session enricher.
std::function<std::shared_ptr<types::Timeline>(
    std::shared_ptr<crdt::Manager>, std::shared_ptr<journal::SQLiteJournal>, const std::string&)>
NewFTSTimelineFactory();

// The counts and summary text of a list of file changes.
types::ImpactSummary calculateImpact(const std::vector<types::FileChange>& files);
// One line describing a manual group from its change types.
std::string inferIntentFromFiles(const std::vector<types::FileChange>& files);

}  // namespace quirn::service
