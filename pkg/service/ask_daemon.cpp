// The Ask service at an episode start (after the timeline): its LLM client
// (the Messages API when credentials are configured, else the `claude`
// tool) and the service itself, published for the RPC methods.
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "pkg/service/ask/ask_service.h"
#include "pkg/service/llm/cli_claude_client.h"
#include "pkg/service/manager.h"

namespace quirn::service {

// Picks the client that answers Ask questions, builds the service around it and the episode's
// document manager, journal and timeline, and puts it in ask_. The factory's client comes first.
// The CLI client steps in when that gives none, and a failure is logged without ending the start.
void Manager::startAskService(const std::string& episode) {
  log::Logger logger = log::Default().With("component", "ask");
  std::shared_ptr<LLMClientFactory> factory = LLMFactory();
  ClaudeClientChoice choice;
  if (factory) {
    factory->UpdateConfig(&config_);
    choice = factory->NewClaudeClient(kAskClientTimeout, std::string(kDefaultAskModel));
  }
  // Missing credentials are told apart from other failures: they get a warning, the rest an error.
  // Both then reach the fallback if no client came back.
  const bool no_credentials = choice.Err && choice.Err->Is(ErrAnthropicCredentialsNotConfigured);
  if (choice.Err && !no_credentials) {
    logger.Error("Failed to create API Claude client", {{"error", *choice.Err}});
  }
  std::string model(base::TrimSpace(choice.Model));
  // A model of nothing but spaces trims to empty and also takes the default.
  if (model.empty()) model = kDefaultAskModel;
  std::shared_ptr<ClaudeClient> client = choice.Client;
  if (!client) {
    if (no_credentials)
      logger.Warn("Anthropic credentials not configured, falling back to CLI client");
    if (options_.LLM.NewCLIClaudeClient) {
      client = options_.LLM.NewCLIClaudeClient("claude", model, kAskClientTimeout);
    }
  }
  AskServiceOptions ask_options;
  ask_options.NewCLIClaudeClient = options_.LLM.NewCLIClaudeClient;
  if (!ask_options.NewCLIClaudeClient) {
    ask_options.NewCLIClaudeClient = [](const std::string& program, const std::string& model,
                                        std::chrono::nanoseconds timeout) {
      return std::shared_ptr<ClaudeClient>(NewCLIClaudeClient(program, model, timeout));
    };
  }
  ask_options.GetAccessToken = options_.LLM.Account.GetAccessToken;
  ask_options.ProductAnalytics = options_.LLM.ProductAnalytics;
  auto ask = NewAskService(crdt_manager_.Get(), journal_.Get(), timeline_.Get(), std::move(client),
                           model, episode, std::move(ask_options));
  // Reset comes before Set, so whoever reads ask_ gets a service already on this episode.
  ask->ResetForEpisode(episode);
  ask_.Set(std::move(ask));
}

}  // namespace quirn::service
