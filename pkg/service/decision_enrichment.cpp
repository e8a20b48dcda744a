// The decision cards of an episode: the two completion functions that every
// enricher of the episode shares, and the enrichment service, built once the
// daemon's own RPC client is connected.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/enrichment/card_queue.h"
#include "pkg/enrichment/enricher.h"
#include "pkg/enrichment/service.h"
#include "pkg/llmproxy/llmproxy.h"
#include "pkg/log/log.h"
#include "pkg/service/llm/api_claude_client.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

constexpr auto kEnrichmentTimeout = std::chrono::seconds(30);
// A card is written once no change of its exchange has matched for this
// long, so it sees the whole exchange.
constexpr auto kCardQuietInterval = std::chrono::seconds(10);
constexpr size_t kCardWorkers = 2;
constexpr size_t kCardQueueCapacity = 1000;
// Beside the episode's journal: the exchanges still waiting for a card.
constexpr std::string_view kCardQueueFile = "card-queue.json";
constexpr std::string_view kEnrichmentFlow = "exchange-enrichment";

log::Logger EnrichmentLog() { return log::Default().With("component", "enrichment"); }

// The flow of a card run unless the caller named its own.
base::Context WithEnrichmentFlow(const base::Context& ctx) {
  return llmproxy::HasFlow(ctx) ? ctx : llmproxy::WithFlow(ctx, std::string(kEnrichmentFlow));
}

// Cards wait for their exchange to be quiet and then run on the queue's
// threads, never on an outbox worker, so a slow model delays no other
// subscriber's work.
class DecisionEnrichmentService final : public DecisionEnricher {
 public:
  DecisionEnrichmentService(std::shared_ptr<enrichment::Service> service,
                            enrichment::CardQueueOptions options, std::function<bool()> configured)
      : service_(std::move(service)),
        configured_(std::move(configured)),
        queue_(enrichment::CardQueue::Start(
            [service = service_](const base::Context& ctx, const std::string& exchange_id) {
              service->EnrichDecision(ctx, exchange_id);
            },
            std::move(options))) {}
  ~DecisionEnrichmentService() override { queue_->Stop(); }
  void EnrichDecision(const base::Context& ctx, const std::string& exchange_id) override {
    service_->EnrichDecision(ctx, exchange_id);
  }
  Status ScheduleDecision(const std::string& exchange_id) override {
    // Without a model every card would fail; the start said so once.
    if (configured_ && !configured_()) return {};
    return queue_->Schedule(exchange_id);
  }
  void Stop() override { queue_->Stop(); }
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    service_->SetOutboxStore(std::move(store));
  }

 private:
  std::shared_ptr<enrichment::Service> service_;
  std::function<bool()> configured_;
  std::shared_ptr<enrichment::CardQueue> queue_;
};

}  // namespace

Manager::EnrichmentCompletions Manager::enrichmentCompletions() {
  log::Logger logger = EnrichmentLog();
  std::shared_ptr<LLMClientFactory> factory = LLMFactory();

  // A new API client for every completion, so a changed key or model
  // counts at once; its usage goes to the credits service when the Ask
  // service holds a credits client.
  enrichment::CompletionFunc primary;
  if (factory) {
    std::weak_ptr<Manager> weak = weak_from_this();
    primary = [factory, weak](const base::Context& parent, const std::string& prompt)
        -> Result<std::optional<enrichment::CompletionResult>> {
      const base::Context ctx = WithEnrichmentFlow(parent);
      log::Logger log = EnrichmentLog();
      ClaudeClientChoice choice =
          factory->NewClaudeClient(kEnrichmentTimeout, std::string(kDefaultEnrichmentModel));
      if (choice.Err) {
        log.Debug("API client creation failed", {{"error", *choice.Err}});
        return Fail(*choice.Err);
      }
      if (!choice.Client) {
        log.Debug("API client is nil, credentials not configured");
        return Fail(ErrAnthropicCredentialsNotConfigured);
      }
      std::string text;
      if (auto api = std::dynamic_pointer_cast<APIClaudeClient>(choice.Client)) {
        QUIRN_ASSIGN_OR_RETURN(CompletionResponse response, api->CompleteWithUsage(ctx, prompt));
        text = std::move(response.Content);
        if (auto m = weak.lock(); m && response.Usage) {
          std::shared_ptr<AskService> ask = m->Ask();
          if (ask && ask->GetCreditsClient()) {
            m->recordEnrichmentUsageAsync(*response.Usage, llmproxy::GetFlow(ctx));
          }
        }
      } else {
        QUIRN_ASSIGN_OR_RETURN(text, choice.Client->Complete(ctx, prompt));
      }
      std::string model(base::TrimSpace(choice.Model));
      if (model.empty()) model = kDefaultEnrichmentModel;
      return enrichment::CompletionResult{
          .Text = std::move(text), .Model = std::move(model), .Provider = "anthropic-api"};
    };
  }

  enrichment::CompletionFunc fallback;
  std::shared_ptr<ClaudeClient> cli =
      options_.LLM.NewCLIClaudeClient
          ? options_.LLM.NewCLIClaudeClient("claude", std::string(kDefaultEnrichmentModel),
                                            kEnrichmentTimeout)
          : nullptr;
  if (cli) {
    fallback =
        [cli](const base::Context& parent,
              const std::string& prompt) -> Result<std::optional<enrichment::CompletionResult>> {
      QUIRN_ASSIGN_OR_RETURN(std::string text, cli->Complete(WithEnrichmentFlow(parent), prompt));
      return enrichment::CompletionResult{.Text = std::move(text),
                                          .Model = std::string(kDefaultEnrichmentModel),
                                          .Provider = "claude-cli"};
    };
    logger.Info("Claude CLI fallback available");
    claude_cli_found_ = true;
  } else {
    claude_cli_found_ = false;
    logger.Info("Claude CLI not found, API-only mode");
  }
  if (primary && fallback) {
    logger.Info("Enrichment providers: API (primary) + CLI (fallback)");
  } else if (primary) {
    logger.Info("Enrichment providers: API only");
  } else if (fallback) {
    logger.Info("Enrichment providers: CLI only");
  } else {
    logger.Warn("No enrichment providers available - enrichment will be disabled");
  }
  if (!llmConfigured()) logger.Info(std::string(kLLMOffNotice));
  return EnrichmentCompletions{.Primary = std::move(primary), .Fallback = std::move(fallback)};
}

bool Manager::llmConfigured() {
  if (claude_cli_found_) return true;
  std::shared_ptr<LLMClientFactory> factory = LLMFactory();
  return factory && factory->ResolveAnthropicConfig().has_value();
}

void Manager::startDecisionEnrichment(const SelfRPCClient& self,
                                      const EnrichmentCompletions& completions) {
  log::Logger logger = EnrichmentLog();
  std::shared_ptr<client::RPCClient> rpc = self.Client();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  // The episode being started: the documents were pointed at it first.
  std::string episode = crdt ? crdt->GetActiveEpisode() : RunningEpisode();
  auto service = std::make_shared<enrichment::Service>(
      std::make_shared<enrichment::ClaudeEnricher>(kEnrichmentTimeout, completions.Primary,
                                                   completions.Fallback),
      journal_.Get(), journal_writer_.Get(),
      rpc ? enrichment::TimelineFromRPCClient(std::move(rpc)) : nullptr,
      crdt ? enrichment::CRDTFromManager(std::move(crdt)) : nullptr, std::move(episode));
  service->SetOutboxStore(outbox_store_.Get());
  std::string state = journalPathFor(RunningEpisode());
  state = state.substr(0, state.rfind('/') + 1) + std::string(kCardQueueFile);
  enrichment::CardQueueOptions queue{.Clock = options_.Clock,
                                     .QuietInterval = kCardQuietInterval,
                                     .Workers = kCardWorkers,
                                     .Capacity = kCardQueueCapacity,
                                     .StatePath = std::move(state)};
  std::weak_ptr<Manager> weak = weak_from_this();
  auto configured = [weak] {
    auto m = weak.lock();
    return m && m->llmConfigured();
  };
  if (auto previous = enricher_.Exchange(std::make_shared<DecisionEnrichmentService>(
          std::move(service), std::move(queue), std::move(configured)))) {
    previous->Stop();
  }
  logger.Info("Enrichment service initialized");
}

}  // namespace quirn::service
