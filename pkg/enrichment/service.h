// Service: the decision card of each attributed agent exchange. It gathers
// the exchange and its surroundings from the daemon's own decision timeline,
// lets the model write the card, stores it as a journal entry
// ("enrich_<exchange id>"), writes it into the session's CRDT document and
// announces it on the outbox ("enrichment"/"completed"). Every outcome is
// logged (component "enrichment") and sent to product analytics; nothing
// reaches the caller.
//
// An exchange is enriched once: a run for an exchange already under way is
// skipped, and an exchange whose card the journal already holds gets that
// card again (session document and announcement) without a model call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/client/records.h"
#include "pkg/crdt/session_enrichment.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/records.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/outbox/store.h"

namespace quirn::client {
class RPCClient;
}
namespace quirn::crdt {
class Manager;
}

namespace quirn::enrichment {

// Where the service reads the daemon's decision timeline: the daemon's own
// RPC client in the daemon, a fed timeline in tests.
class TimelineSource {
 public:
  virtual ~TimelineSource() = default;
  virtual Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context& ctx, const client::TimelineRequest& request) = 0;
  // The exchange as the daemon knows it now. The timeline's prompt and reply
  // are those of the exchange's first attributed change, often written
  // before the agent's closing answer; a source that cannot tell answers
  // nullopt.
  virtual Result<std::optional<client::Exchange>> GetExchange(const base::Context&,
                                                              const std::string&) {
    return std::optional<client::Exchange>();
  }
};

std::shared_ptr<TimelineSource> TimelineFromRPCClient(std::shared_ptr<client::RPCClient> client);

// The session documents' side of a card.
class CRDTManager {
 public:
  virtual ~CRDTManager() = default;
  virtual Status UpdateExchangeEnrichmentMetadata(const base::Context& ctx,
                                                  const std::string& episode,
                                                  const std::string& session_id,
                                                  const std::string& exchange_id,
                                                  const crdt::ExchangeEnrichment& enrichment) = 0;
};

std::shared_ptr<CRDTManager> CRDTFromManager(std::shared_ptr<crdt::Manager> manager);

// Who made an exchange, from its own journal entries.
struct ExchangeMetadata {
  std::string ActorHost{};
  std::string ActorUsername{};
  std::string SessionID{};
  std::string AgentType{};
};

using AnalyticsProps = base::json::OrderedJson;

inline constexpr int kTimelineLimit = 50;
inline constexpr std::chrono::milliseconds kEnqueueLimit{500};

class Service {
 public:
  // `writer` and `crdt` may be null (plain journal appends; no session
  // documents).
  Service(std::shared_ptr<ClaudeEnricher> enricher, std::shared_ptr<journal::Journal> journal,
          std::shared_ptr<journal::OutboxWriter> writer, std::shared_ptr<TimelineSource> client,
          std::shared_ptr<CRDTManager> crdt, std::string active_episode);

  // The whole run for one exchange; every failure, a thrown one included,
  // is logged and ends the run.
  void EnrichDecision(const base::Context& ctx, const std::string& exchange_id);

  void SetCRDT(std::shared_ptr<CRDTManager> crdt, std::string episode);
  // Null stops the completion messages.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);

  Result<EnrichmentRequest> buildEnrichmentRequest(const base::Context& ctx,
                                                   const std::string& exchange_id);
  // Appends the card's entry (an id already stored is kept as it is), then
  // the session document and the completion message, whose failures are
  // only logged.
  Status storeEnrichment(const base::Context& ctx, const DecisionEnrichment& card);
  ExchangeMetadata getExchangeMetadata(const base::Context& ctx, const std::string& exchange_id);
  void emitEnrichmentEvent(const base::Context& ctx, const DecisionEnrichment* card);

  // "Go", "JavaScript/TypeScript", "Python", "Java", "Rust", in that order,
  // for the extensions among the entries' file paths.
  static std::vector<std::string> detectTechStack(
      const std::vector<client::TimelineEntry>& entries);
  static AnalyticsProps buildEnrichmentAnalyticsProps(const EnrichmentRequest& request);
  // What an analytics event says of a failure: the kind of the error (or of
  // the first error it wraps that has one), else "unclassified"; never its
  // text, which can quote a tool's output (prompt text, file names, paths).
  static std::string enrichmentErrorKind(const Error& err);
  // The card payload of the journal entry, keys in alphabetical order.
  static Result<std::string> cardPayload(const DecisionEnrichment& card);

 private:
  void run(const base::Context& ctx, const std::string& exchange_id, std::string& session_id);
  // The card the journal already holds for the exchange, if any.
  std::optional<DecisionEnrichment> storedCard(const base::Context& ctx,
                                               const std::string& exchange_id);
  bool claim(const std::string& exchange_id);
  void release(const std::string& exchange_id);
  std::shared_ptr<outbox::Store> outboxStore();

  const std::shared_ptr<ClaudeEnricher> enricher;
  const std::shared_ptr<journal::Journal> journal;
  const std::shared_ptr<journal::OutboxWriter> writer;
  const std::shared_ptr<TimelineSource> client;

  // The daemon replaces these while runs go on.
  std::mutex mu_;
  std::shared_ptr<outbox::Store> outbox;
  std::shared_ptr<CRDTManager> crdt;
  std::string activeEpisode{};
  std::set<std::string> in_flight_;
};

}  // namespace quirn::enrichment
