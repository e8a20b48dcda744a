// The LLM client factory of a service manager: the Anthropic credentials
// from the environment, the project configuration (the factory's own copy)
// or the user-wide file, in that order, and a new API client for each
// request. The environment and the user file are read on every call, so a
// changed key or model counts at the next one.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/service/config.h"
#include "pkg/service/global_config.h"
#include "pkg/service/llm_wiring.h"

namespace quirn::service {

using ClaudeClientBuilder = std::function<Result<std::shared_ptr<ClaudeClient>>(
    const std::string& api_key, const std::string& model, std::chrono::nanoseconds timeout)>;

class ConfiguredLLMClientFactory final : public LLMClientFactory {
 public:
  // A null builder makes every client request fail; a null loader skips
  // the user-wide file.
  ConfiguredLLMClientFactory(Config config, ClaudeClientBuilder builder, GlobalConfigLoader loader);

  ClaudeClientChoice NewClaudeClient(std::chrono::nanoseconds timeout,
                                     const std::string& fallback_model) override;
  void UpdateConfig(const Config* config) override;
  // The first source holding a key gives both key and model: ANTHROPIC_API_KEY
  // (with ANTHROPIC_MODEL, else the project's model), the project file, the
  // user file ("load global config: ..." when it cannot be read).
  Result<AnthropicCredentials> ResolveAnthropicConfig() override;

 private:
  Config currentConfig() const;
  ClaudeClientBuilder currentBuilder() const;
  GlobalConfigLoader currentLoader() const;

  // Guards the three fields; never held while the builder or the loader runs.
  mutable std::shared_mutex mu;
  Config config;
  ClaudeClientBuilder buildClaude;
  GlobalConfigLoader loadGlobal;
};

// A factory over a copy of `config`, building APIClaudeClient values and
// reading ~/.quirn/config.json with LoadGlobalConfig.
std::shared_ptr<ConfiguredLLMClientFactory> NewLLMClientFactory(const Config& config);

}  // namespace quirn::service
