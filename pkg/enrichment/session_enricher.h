// SessionEnricher: the versioned, LLM-written summary of each agent session.
// The read side answers the current summary, its stored versions and the
// episode's sessions: from the session documents ("session-<id>") first,
// from the journal's "session_enrichment" entries (one per version) second.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/session_enrichment.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/records.h"
#include "pkg/enrichment/session_records.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/outbox/store.h"

namespace quirn::crdt {
class Manager;
}

namespace quirn::enrichment {

class SessionEnricher final : public SessionHistoryReader {
 public:
  // `writer` and `outbox` may be null (plain journal appends; no events).
  SessionEnricher(std::shared_ptr<ClaudeEnricher> enricher,
                  std::shared_ptr<journal::Journal> journal,
                  std::shared_ptr<journal::OutboxWriter> writer,
                  std::shared_ptr<crdt::Manager> crdt, std::string episode_id,
                  std::shared_ptr<outbox::Store> outbox);

  // Null stops the two events.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  const std::string& EpisodeID() const { return episodeID; }

  // ---- the read side
  // ErrSessionNotFound when neither the session document nor the journal
  // holds a summary.
  Result<SessionEnrichment> GetSessionEnrichment(const base::Context& ctx,
                                                 const std::string& session_id) override;
  // Every stored version, newest first; versions that do not decode are
  // passed over.
  Result<std::vector<SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context& ctx, const std::string& session_id) override;
  // One summary per session, newest start first, cut to the filter's limit.
  Result<std::vector<SessionEnrichment>> ListSessions(const base::Context& ctx,
                                                      const SessionFilter& filter) override;

  // ---- the parts, public for their tests
  // A session document as a summary: version 0 and empty model fields while
  // it holds none.
  static SessionEnrichment convertSessionToEnrichment(const crdt::Session& session);
  // Its start, else its first exchange's time, else its last exchange's,
  // else its summary's time; zero when it has none.
  static base::Time sessionStartTime(const crdt::Session& session);
  static std::vector<SessionEnrichment> convertCRDTSessions(
      const std::vector<crdt::Session>& sessions, const SessionFilter& filter);
  // The newest stored version; ErrSessionNotFound when there is none.
  Result<SessionEnrichment> getSessionEnrichmentFromJournal(const base::Context& ctx,
                                                            const std::string& session_id);
  // The newest version of each session among the stored ones that pass the
  // filter, newest start first, then cut to the limit.
  Result<std::vector<SessionEnrichment>> listSessionsFromJournal(const base::Context& ctx,
                                                                 const SessionFilter& filter);

 private:
  std::shared_ptr<outbox::Store> outboxStore();

  const std::shared_ptr<ClaudeEnricher> enricher;
  const std::shared_ptr<journal::Journal> journal;
  const std::shared_ptr<journal::OutboxWriter> writer;
  const std::shared_ptr<crdt::Manager> crdt;
  const std::string episodeID;

  std::mutex outbox_mu_;
  std::shared_ptr<outbox::Store> outbox;
};

}  // namespace quirn::enrichment
