// The session summaries and digest analyses of an episode: the session
// enricher over an enricher of its own with the decision cards' completion
// functions, published as the daemon's session reader and as the enricher
// its outbox subscriber queues a session for on every completed card, and
// given to the timeline; the digest analyzer over the same enricher.
#include <memory>
#include <string>
#include <utility>

#include "pkg/digest/analyzer.h"
#include "pkg/enrichment/card_queue.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

constexpr auto kSessionEnricherTimeout = std::chrono::seconds(30);
// One summary run at most.
constexpr auto kSessionEnrichmentLimit = std::chrono::seconds(60);
// A session is summarised once no card of it has completed for this long,
// so a burst of cards makes one summary.
constexpr auto kSessionQuietInterval = std::chrono::seconds(5);
constexpr size_t kSessionWorkers = 2;
constexpr size_t kSessionQueueCapacity = 1000;
// Beside the episode's journal: the sessions still waiting for a summary.
constexpr std::string_view kSessionQueueFile = "session-queue.json";

// The digest analyzer's completer: the session enricher's own enricher. The
// analysis context carries its flow ("digest-analysis"), which the
// completion functions keep.
class claudeEnricherAdapter final : public digest::LLMCompleter {
 public:
  explicit claudeEnricherAdapter(std::shared_ptr<enrichment::ClaudeEnricher> enricher)
      : enricher_(std::move(enricher)) {}
  Result<std::optional<digest::CompletionResult>> RawCompletion(const base::Context& ctx,
                                                                const std::string& prompt,
                                                                bool* used_fallback) override {
    auto result = enricher_->RawCompletion(ctx, prompt, used_fallback);
    if (!result) return Fail(result.error());
    if (!*result) return std::optional<digest::CompletionResult>{};
    return digest::CompletionResult{
        .Text = (*result)->Text, .Model = (*result)->Model, .Provider = (*result)->Provider};
  }

 private:
  std::shared_ptr<enrichment::ClaudeEnricher> enricher_;
};

// Summaries wait for their session to be quiet and then run on the queue's
// threads, never on an outbox worker; a session asked for again while its
// summary is written is summarised once more afterwards.
class SessionSummaries final : public SessionEnricher {
 public:
  SessionSummaries(std::shared_ptr<enrichment::SessionEnricher> sessions,
                   enrichment::CardQueueOptions options)
      : sessions_(std::move(sessions)),
        queue_(enrichment::CardQueue::Start(
            [sessions = sessions_](const base::Context& ctx, const std::string& session_id) {
              auto [limited, cancel] = base::WithTimeout(ctx, kSessionEnrichmentLimit);
              if (Status st = sessions->EnrichSession(limited, session_id); !st) {
                log::Default()
                    .With("component", "session_enrichment")
                    .Error("Failed to enrich session",
                           {{"sessionId", session_id}, {"error", st.error()}});
              }
              cancel();
            },
            std::move(options))) {}
  ~SessionSummaries() override { queue_->Stop(); }
  Status EnrichSession(const base::Context& ctx, const std::string& session_id) override {
    return sessions_->EnrichSession(ctx, session_id);
  }
  Status ScheduleSession(const std::string& session_id) override {
    return queue_->Schedule(session_id);
  }
  void Stop() override { queue_->Stop(); }
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    sessions_->SetOutboxStore(std::move(store));
  }

 private:
  std::shared_ptr<enrichment::SessionEnricher> sessions_;
  std::shared_ptr<enrichment::CardQueue> queue_;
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
  std::string state = journalPathFor(RunningEpisode());
  state = state.substr(0, state.rfind('/') + 1) + std::string(kSessionQueueFile);
  enrichment::CardQueueOptions queue{.Clock = options_.Clock,
                                     .QuietInterval = kSessionQuietInterval,
                                     .Workers = kSessionWorkers,
                                     .Capacity = kSessionQueueCapacity,
                                     .StatePath = std::move(state),
                                     .Name = "session summary",
                                     .StateKey = "sessions",
                                     .RerunIfScheduledWhileRunning = true};
  if (auto previous = session_enricher_.Exchange(
          std::make_shared<SessionSummaries>(sessions, std::move(queue)))) {
    previous->Stop();
  }
  log::Default().With("component", "enrichment").Info("Session enrichment service initialized");

  SetDigestAnalyzer(digest::NewAnalyzer(std::make_shared<claudeEnricherAdapter>(enricher),
                                        digest::AnalyzerConfig{.Timeout = std::chrono::seconds(60),
                                                               .MaxDiffTokens = 8000,
                                                               .MaxLinesPerFile = 150,
                                                               .MaxFilesWithDiff = 10}));
  log::Default().With("component", "enrichment").Info("Digest analyzer initialized");

  if (std::shared_ptr<TimelineService> timeline = timeline_.Get()) {
    timeline->SetSessionEnricher(sessions);
    log::Default().With("component", "timeline").Info("Timeline service wired to session enricher");
  }
}

}  // namespace quirn::service
