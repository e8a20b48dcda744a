// SessionEnricher: the versioned, LLM-written summary of each agent session.
// A run gathers the session's exchanges from the episode's file histories
// and, when one of them is new to the current summary, lets the model write
// the next version, stores it as a "session_enrichment" journal entry and in
// the session's document ("session-<id>", created with its first exchanges),
// and announces it on the outbox ("crdt.session"). The read side answers the
// current summary, its stored versions and the episode's sessions: from the
// session documents first, from the journal second.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/session_enrichment.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/records.h"
#include "pkg/enrichment/session_prompt.h"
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

  // ---- the pipeline
  // One run; nothing to do is no error. Runs of one session take turns for
  // their whole length, each waiting as long as its context allows, so a
  // later run builds on the version an earlier one wrote.
  Status EnrichSession(const base::Context& ctx, const std::string& session_id);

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
  // The session document keeps no impact, generation or update times of a
  // summary: fills them, for each summary read from a document, from the
  // journal's entry of the same session and version. A journal that cannot
  // be read leaves them empty; `session_id` empty reads every session's.
  void withStoredVersionFields(const base::Context& ctx, const std::string& session_id,
                               std::vector<SessionEnrichment>& summaries);
  // The newest stored version; ErrSessionNotFound when there is none.
  Result<SessionEnrichment> getSessionEnrichmentFromJournal(const base::Context& ctx,
                                                            const std::string& session_id);
  // The newest version of each session among the stored ones that pass the
  // filter, newest start first, then cut to the limit.
  Result<std::vector<SessionEnrichment>> listSessionsFromJournal(const base::Context& ctx,
                                                                 const SessionFilter& filter);

  // The session's exchanges from the file histories, oldest first, each
  // with its stored card.
  Result<std::vector<ExchangeWithEnrichment>> getExchangesForSession(const base::Context& ctx,
                                                                     const std::string& session_id);
  // The exchange's first stored card; none when there is none or it cannot
  // be queried.
  Result<std::optional<DecisionEnrichment>> loadExchangeEnrichment(const base::Context& ctx,
                                                                   const std::string& exchange_id);
  Result<SessionEnrichment> generateEnrichment(const base::Context& ctx,
                                               const std::string& session_id,
                                               const std::string& episode_id,
                                               const std::optional<SessionEnrichment>& previous,
                                               const std::vector<ExchangeWithEnrichment>& all,
                                               const std::vector<ExchangeWithEnrichment>& fresh);
  // The model's eight fields, with the time and the model that made them.
  Result<SessionEnrichment> callSessionEnrichmentLLM(const base::Context& ctx,
                                                     const std::string& prompt);
  // The reply itself when it begins with "{"; otherwise the lines inside
  // ``` fences and, outside them, everything from the first line that
  // begins with "{" (empty when none).
  static std::string extractJSONFromText(std::string_view reply);

  // Who ran an exchange, and its agent model, from the newest entry of the
  // exchange in the file's history; empty when none is found.
  struct Actor {
    std::string Host{};
    std::string Username{};
    std::string AgentModel{};
  };
  Actor getActorFromCRDT(const base::Context& ctx, const std::string& exchange_id,
                         const std::string& file_path);
  // The actor of the session's earliest provenance hint.
  Actor getActorFromProvenanceHints(const base::Context& ctx, const std::string& session_id);

  // Appends the version's journal entry (its failure ends the store and
  // leaves everything else untouched), then writes the exchanges and the
  // summary into the session document and announces the version.
  Status storeSessionEnrichment(const base::Context& ctx, const SessionEnrichment& summary,
                                const std::vector<ExchangeWithEnrichment>& exchanges);
  // Saves the exchanges the session document does not hold yet, adds the
  // files a held exchange lacks and copies the cards it lacks, then
  // announces the whole list.
  Status writeExchangesToSessionCRDT(const base::Context& ctx, const std::string& session_id,
                                     const std::vector<ExchangeWithEnrichment>& exchanges);
  void emitExchangeAddedEvent(const base::Context& ctx, const std::string& session_id,
                              const std::vector<ExchangeWithEnrichment>& exchanges);
  void emitSessionEnrichmentEvent(const base::Context& ctx, const SessionEnrichment* summary);

 private:
  Status run(const base::Context& ctx, const std::string& session_id);
  // The summary a run builds on: the current one, or the journal's newest
  // version when that is newer (a document that missed a summary update);
  // none for a first version.
  std::optional<SessionEnrichment> previousSummary(const base::Context& ctx,
                                                   const std::string& session_id);

  // What the session document holds.
  struct DocumentState {
    bool Exists = false;
    std::map<std::string, std::set<std::string>> Files;  // exchange -> paths
    std::set<std::string> Cards;                         // exchanges with a card
    int64_t SummaryVersion = -1;                         // -1: no summary
  };
  Result<DocumentState> readDocument(const base::Context& ctx, const std::string& session_id);
  // Saves what the document lacks of the exchanges and their cards; the
  // number of exchanges saved.
  Result<size_t> completeDocument(const base::Context& ctx, const std::string& session_id,
                                  const std::vector<ExchangeWithEnrichment>& exchanges,
                                  const DocumentState& held);
  // A run with nothing new still gives the document what an earlier run
  // could not write (a card stored before the document existed, a summary
  // update that failed).
  void repairDocument(const base::Context& ctx, const std::string& session_id,
                      const std::vector<ExchangeWithEnrichment>& exchanges,
                      const SessionEnrichment& current);
  void writeSummaryToDocument(const base::Context& ctx, const SessionEnrichment& summary);
  void enqueue(const base::Context& ctx, std::string_view type, std::string payload,
               std::string_view failure);
  std::shared_ptr<outbox::Store> outboxStore();

  // Waits for the session's turn; the token gives it back when destroyed.
  class Turn;
  Result<std::unique_ptr<Turn>> takeTurn(const base::Context& ctx, const std::string& session_id);

  const std::shared_ptr<ClaudeEnricher> enricher;
  const SessionPromptBuilder promptBuilder{};
  const std::shared_ptr<journal::Journal> journal;
  const std::shared_ptr<journal::OutboxWriter> writer;
  const std::shared_ptr<crdt::Manager> crdt;
  const std::string episodeID;

  std::mutex outbox_mu_;
  std::shared_ptr<outbox::Store> outbox;

  // A token per session with a run under way or waiting for its turn.
  struct SessionTurns {
    std::shared_ptr<base::Channel<bool>> Token;
    int Users = 0;
  };
  std::mutex turns_mu_;
  std::map<std::string, SessionTurns> turns_;
};

}  // namespace quirn::enrichment
