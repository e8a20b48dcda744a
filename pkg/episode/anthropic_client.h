// AnthropicClient: the merge-analysis LLM client. One call sends one prompt
// to the Anthropic Messages API and reads the model's JSON answer; through
// the LLM proxy when it is on, under the flow "integrate".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/episode/integrator.h"
#include "pkg/httpclient/client.h"

namespace quirn::episode {

// Where the Messages API lives unless QUIRN_ANTHROPIC_BASE_URL says
// otherwise.
inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com";

class AnthropicClient final : public LLMClient {
 public:
  // `timeout` is the HTTP client's limit of each whole request, besides the
  // caller's context.
  AnthropicClient(std::chrono::milliseconds timeout, std::string api_key, std::string model);

  Result<LLMAnalysis> AnalyzeMerge(const base::Context& ctx,
                                   const LLMMergeRequest& request) override;

  Result<std::string> buildMergePrompt(const LLMMergeRequest& request) const;
  static Result<LLMAnalysis> parseAnalysis(std::string_view text);
  // The request body for one prompt: keys sorted, no white space.
  std::string requestBody(const std::string& prompt) const;
  // The Messages endpoint: the base URL (trailing slashes dropped) and
  // "/v1/messages".
  static std::string messagesURL();

 private:
  httpclient::Client http_;
  std::string apiKey;
  std::string model;
};

}  // namespace quirn::episode
