// The session summaries of an episode: the session enricher over an enricher
// of its own with the decision cards' completion functions, published as the
// daemon's session reader and as the enricher its outbox subscriber runs for
// every completed card, and given to the timeline.
#include <memory>
#include <string>
#include <utility>

#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

constexpr auto kSessionEnricherTimeout = std::chrono::seconds(30);

class SessionSummaries final : public SessionEnricher {
 public:
  explicit SessionSummaries(std::shared_ptr<enrichment::SessionEnricher> sessions)
      : sessions_(std::move(sessions)) {}
  Status EnrichSession(const base::Context& ctx, const std::string& session_id) override {
    return sessions_->EnrichSession(ctx, session_id);
  }
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    sessions_->SetOutboxStore(std::move(store));
  }

 private:
  std::shared_ptr<enrichment::SessionEnricher> sessions_;
};

}  // namespace

void Manager::startSessionEnrichment(const EnrichmentCompletions& completions) {
  auto enricher = std::make_shared<enrichment::ClaudeEnricher>(
      kSessionEnricherTimeout, completions.Primary, completions.Fallback);
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  // The episode being started: the documents were pointed at it first.
  std::string episode = crdt ? crdt->GetActiveEpisode() : RunningEpisode();
  auto sessions = std::make_shared<enrichment::SessionEnricher>(
      enricher, journal_.Get(), journal_writer_.Get(), std::move(crdt), std::move(episode),
      outbox_store_.Get());
  session_reader_.Set(sessions);
  session_enricher_.Set(std::make_shared<SessionSummaries>(sessions));
  log::Default().With("component", "enrichment").Info("Session enrichment service initialized");

  if (std::shared_ptr<TimelineService> timeline = timeline_.Get()) {
    timeline->SetSessionEnricher(sessions);
    log::Default().With("component", "timeline").Info("Timeline service wired to session enricher");
  }
}

}  // namespace quirn::service
