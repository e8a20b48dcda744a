/*
 * Finds the Anthropic key and model and builds an API client from them. NewClaudeClient takes the
 * credentials from ResolveAnthropicConfig, settles the model and calls the builder; a failure
 * travels inside the returned choice. When no key is configured, the choice also names a model for
 * the caller's command-line client. Configuration, builder and loader may be used by several
 * threads, so each is copied under the lock and used after the lock is released.
 */
#include "pkg/service/llm_client_factory.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/service/llm/api_claude_client.h"

namespace quirn::service {
namespace {

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Unset, empty and blank all come back empty, so a key of spaces counts as no key.
std::string EnvTrimmed(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? Trimmed(value) : std::string();
}

}  // namespace

ConfiguredLLMClientFactory::ConfiguredLLMClientFactory(Config initial, ClaudeClientBuilder builder,
                                                       GlobalConfigLoader loader)
    : config(std::move(initial)), buildClaude(std::move(builder)), loadGlobal(std::move(loader)) {}

std::shared_ptr<ConfiguredLLMClientFactory> NewLLMClientFactory(const Config& config) {
  ClaudeClientBuilder builder =
      [](const std::string& key, const std::string& model,
         std::chrono::nanoseconds timeout) -> Result<std::shared_ptr<ClaudeClient>> {
    QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<APIClaudeClient> client,
                           NewAPIClaudeClient(key, model, timeout));
    // Passed on as its base type, because the builder's Result holds a pointer to ClaudeClient.
    return std::shared_ptr<ClaudeClient>(std::move(client));
  };
  return std::make_shared<ConfiguredLLMClientFactory>(config, std::move(builder), LoadGlobalConfig);
}

void ConfiguredLLMClientFactory::UpdateConfig(const Config* updated) {
  std::unique_lock lock(mu);
  // The factory keeps its own copy. Null resets it to an empty configuration, which also drops the
  // project's key.
  config = updated != nullptr ? *updated : Config{};
}

Config ConfiguredLLMClientFactory::currentConfig() const {
  std::shared_lock lock(mu);
  return config;
}

ClaudeClientBuilder ConfiguredLLMClientFactory::currentBuilder() const {
  std::shared_lock lock(mu);
  return buildClaude;
}

GlobalConfigLoader ConfiguredLLMClientFactory::currentLoader() const {
  std::shared_lock lock(mu);
  return loadGlobal;
}

Result<AnthropicCredentials> ConfiguredLLMClientFactory::ResolveAnthropicConfig() {
  // Key and model come from one copy: with two reads, an update in between could pair the old key
  // with the new model.
  const Config project = currentConfig();
  const std::string project_key = Trimmed(project.LLM.AnthropicAPIKey);
  const std::string project_model = Trimmed(project.LLM.AnthropicModel);

  if (std::string key = EnvTrimmed("ANTHROPIC_API_KEY"); !key.empty()) {
    std::string model = EnvTrimmed("ANTHROPIC_MODEL");
    // May stay empty; the user file's model is not used with a key from the environment.
    if (model.empty()) model = project_model;
    return AnthropicCredentials{
        .APIKey = std::move(key), .Model = std::move(model), .Source = "env"};
  }
  if (!project_key.empty()) {
    return AnthropicCredentials{
        .APIKey = project_key, .Model = project_model, .Source = "project-config"};
  }
  if (GlobalConfigLoader loader = currentLoader()) {
    auto global = loader();
    // A user file that cannot be loaded keeps its own error, so callers do not mistake it for a
    // missing key.
    if (!global) return Fail(Wrap(global.error(), "load global config"));
    if (global->has_value()) {
      if (std::string key = Trimmed((*global)->LLM.AnthropicAPIKey); !key.empty()) {
        return AnthropicCredentials{.APIKey = std::move(key),
                                    .Model = Trimmed((*global)->LLM.AnthropicModel),
                                    .Source = "global-config"};
      }
    }
  }
  return Fail(ErrAnthropicCredentialsNotConfigured);
}

ClaudeClientChoice ConfiguredLLMClientFactory::NewClaudeClient(std::chrono::nanoseconds timeout,
                                                               const std::string& fallback_model) {
  const std::string requested = Trimmed(fallback_model);
  auto credentials = ResolveAnthropicConfig();
  if (!credentials) {
    // Only the missing key leads to a fallback model; any other error leaves the model empty.
    if (!credentials.error().Is(ErrAnthropicCredentialsNotConfigured)) {
      return ClaudeClientChoice{.Client = nullptr, .Model = "", .Err = credentials.error()};
    }
    // The model a command-line fallback should use.
    std::string model = requested;
    if (model.empty()) model = Trimmed(currentConfig().LLM.AnthropicModel);
    // Reached when nothing but blanks was asked for, and passes them on untrimmed: "  " stays "
    // ", and the caller must supply a default.
    if (model.empty()) model = fallback_model;
    return ClaudeClientChoice{
        .Client = nullptr, .Model = std::move(model), .Err = credentials.error()};
  }
  // Here the configured model comes before the requested one, the reverse of the order without
  // credentials above.
  std::string model = credentials->Model;
  if (model.empty()) model = requested;
  if (model.empty()) model = kDefaultAskModel;
  ClaudeClientBuilder builder = currentBuilder();
  // Calling an empty std::function would throw, so this case becomes an error in the choice.
  if (!builder) {
    return ClaudeClientChoice{
        .Client = nullptr, .Model = "", .Err = Error("claude client builder not configured")};
  }
  auto client = builder(credentials->APIKey, model, timeout);
  if (!client) return ClaudeClientChoice{.Client = nullptr, .Model = "", .Err = client.error()};
  return ClaudeClientChoice{.Client = std::move(*client), .Model = std::move(model), .Err = {}};
}

}  // namespace quirn::service
