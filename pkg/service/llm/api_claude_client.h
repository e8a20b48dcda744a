// The Anthropic Messages API client: one prompt as one user message, the
// reply's text back. Requests go through the LLM proxy when it is on
// (pkg/llmproxy); the endpoint is the one the merge analysis uses too
// (episode::AnthropicClient::messagesURL, QUIRN_ANTHROPIC_BASE_URL).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/service/llm_wiring.h"

namespace quirn::service {

inline constexpr int kAnthropicMaxTokens = 4096;

class APIClaudeClient final : public ClaudeClient {
 public:
  // Use NewAPIClaudeClient, which checks the key and the model.
  APIClaudeClient(std::string api_key, std::string model, std::chrono::nanoseconds timeout);

  Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override;
  // The same request; the usage names the client's model, provider
  // "anthropic", the proxy's request id and the reply's id.
  Result<CompletionResponse> CompleteWithUsage(const base::Context& ctx,
                                               const std::string& prompt) override;
  std::string Mode() const override { return "API"; }

  const std::string& Model() const { return model; }
  const std::string& APIKey() const { return apiKey; }
  // Zero or negative: no limit.
  std::chrono::nanoseconds Timeout() const { return timeout; }

 private:
  Result<std::string> call(const base::Context& ctx, const std::string& prompt, TokenUsage* usage);

  httpclient::Client httpClient;
  std::string apiKey;
  std::string model;
  std::chrono::nanoseconds timeout;
};

// Trims both; a blank key is "anthropic api key not configured", a blank
// model becomes the default Ask model. The HTTP client's limit is
// `timeout` (none when zero or negative).
Result<std::shared_ptr<APIClaudeClient>> NewAPIClaudeClient(const std::string& api_key,
                                                            const std::string& model,
                                                            std::chrono::nanoseconds timeout);

}  // namespace quirn::service
