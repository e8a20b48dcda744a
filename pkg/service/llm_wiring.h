// The LLM-facing side of the service manager: the credits client that pays
// for API calls, the usage report after each completion, product analytics
// for the project and the Ask service's LLM client. The account, analytics
// and Ask components are provided by other packages through the small
// interfaces below; each is absent until provided, and an absent one makes
// its operation do nothing (or report "not authenticated").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/credits/usage.h"
#include "pkg/service/config.h"

namespace quirn::service {

inline constexpr std::string_view kDefaultAskModel = "claude-haiku-4-5-20251001";
// What the enrichers ask for, and the merge analysis when nothing is set.
inline constexpr std::string_view kDefaultEnrichmentModel = "claude-sonnet-4-5-20250929";
inline constexpr std::chrono::seconds kAskClientTimeout{45};
inline constexpr std::chrono::seconds kUsageReportDeadline{10};

inline const ErrorKind ErrAnthropicCredentialsNotConfigured{"anthropic credentials not configured"};

// What the user is told, once per start and in the status, when no model can
// be reached for decision cards and summaries.
inline constexpr std::string_view kLLMOffNotice =
    "decision cards and summaries are off: set ANTHROPIC_API_KEY or llm.anthropicApiKey, or "
    "install the claude program";

// Token usage of one API completion.
struct TokenUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;          // prompt + completion; not used for the record
  std::string Model{};              // the client's model, not one the reply names
  std::string Provider{};           // "anthropic"
  std::string HeliconeRequestID{};  // the proxy's id of the request; empty without it
  std::string AnthropicID{};        // the reply's own id
  base::Time StartedAt = base::kZeroTime;
  base::Time CompletedAt = base::kZeroTime;
  // Left at zero: the hosted credits procedure computes the charge.
  double PromptCostUSD = 0;
  double CompletionCostUSD = 0;
  double TotalCostUSD = 0;
  std::string CostSource{};  // "client"
};

// What the credits service records for one completion, and the client
// that records it (package credits).
using UsageRecord = credits::UsageRecord;
using CreditsClient = credits::UsageRecorder;

// "llm_digest_analysis", "llm_session_enrichment", else
// "llm_exchange_enrichment".
std::string ResourceTypeForFlow(std::string_view flow);
// The record of one completion: total = prompt + completion tokens.
UsageRecord BuildUsageRecord(const TokenUsage& usage, const std::string& flow);

// The stored account credentials.
using AuthData = auth::AuthData;

// One completion's text and, when the client measures it, its token usage.
struct CompletionResponse {
  std::string Content{};
  std::optional<TokenUsage> Usage{};
};

class ClaudeClient {
 public:
  virtual ~ClaudeClient() = default;
  virtual Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) = 0;
  // The same request with its usage; a client that measures none gives the
  // text alone.
  virtual Result<CompletionResponse> CompleteWithUsage(const base::Context& ctx,
                                                       const std::string& prompt) {
    QUIRN_ASSIGN_OR_RETURN(std::string content, Complete(ctx, prompt));
    return CompletionResponse{.Content = std::move(content)};
  }
  // What the Ask status names the client: "API", "CLI", or "Custom" for
  // any other.
  virtual std::string Mode() const { return "Custom"; }
};

// A client the factory chose: the client (null when none could be built),
// the model it would use, and why it is missing.
struct ClaudeClientChoice {
  std::shared_ptr<ClaudeClient> Client{};
  std::string Model{};
  std::optional<Error> Err;
};

// The Anthropic key and model, from the first source that holds a key.
struct AnthropicCredentials {
  std::string APIKey{};  // trimmed, never empty
  std::string Model{};   // trimmed, may be empty
  std::string Source{};  // "env", "project-config" or "global-config"
};

// Finds the Anthropic credentials and builds API clients with them; never a
// command-line client (callers fall back to one on
// ErrAnthropicCredentialsNotConfigured).
class LLMClientFactory {
 public:
  virtual ~LLMClientFactory() = default;
  // A new client on every call. The model is the configured one, else the
  // trimmed `fallback_model`, else the default Ask model; without
  // credentials no client, ErrAnthropicCredentialsNotConfigured, and the
  // model a command-line client should use.
  virtual ClaudeClientChoice NewClaudeClient(std::chrono::nanoseconds timeout,
                                             const std::string& fallback_model) = 0;
  // Replaces the factory's copy of the project configuration; null clears
  // it.
  virtual void UpdateConfig(const Config* config) = 0;
  virtual Result<AnthropicCredentials> ResolveAnthropicConfig() = 0;
};

// A question to the Ask agent.
struct AskFilters {
  std::vector<std::string> Tags{};
  std::vector<std::string> Authors{};
  std::vector<std::string> AgentTypes{};
  base::Time Since = base::kZeroTime;  // zero: no bound
  base::Time Until = base::kZeroTime;
  bool IncludeManual = false;
};

struct AskRequest {
  std::string SessionID{};  // empty: a new conversation
  std::string Query{};
  int64_t Limit = 0;  // below 1: the service's default
  AskFilters Filters{};
  std::string Episode{};  // must be the service's own episode
};

// A file change of one result, written with its member names as keys.
struct AskFileChange {
  std::string FilePath{};
  std::string ChangeType{};
  int64_t Version = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
};

struct AskCodeMatch {
  std::string FilePath{};
  int64_t LineNumber = 0;
  std::string Snippet{};
  std::vector<std::string> ContextLines{};
};

struct AskResult {
  std::string Type{};
  std::string ExchangeID{};
  std::string SessionID{};
  base::Time Timestamp = base::kZeroTime;
  std::string Title{};
  std::string Summary{};
  std::string AgentReply{};
  std::string UserPrompt{};
  std::vector<AskFileChange> Files{};
  double Score = 0;
  std::vector<AskCodeMatch> CodeMatches{};
};

// One tool call the agent made while answering.
struct ToolTrace {
  int64_t Step = 0;
  std::string Tool{};
  std::string Arguments{};
  std::string ResultSummary{};
};

struct AskResponse {
  std::string SessionID{};
  std::string Answer{};
  std::vector<AskResult> Results{};
  std::vector<ToolTrace> Traces{};
  bool HasMore = false;
  std::string Episode{};
  std::string Mode{};
};

struct AskStatus {
  std::string Episode{};
  std::string Mode{};  // the mode of the Ask service's LLM client
};

// The records' wire forms: their own keys, the optional ones left out when
// empty (or 0).
base::json::OrderedJson ToJson(const AskFileChange& change);
base::json::OrderedJson ToJson(const AskCodeMatch& match);
base::json::OrderedJson ToJson(const AskResult& result);
base::json::OrderedJson ToJson(const ToolTrace& trace);
base::json::OrderedJson ToJson(const AskResponse& response);
base::json::OrderedJson ToJson(const AskStatus& status);

// What the manager and the RPC methods use of the Ask service.
class AskService {
 public:
  virtual ~AskService() = default;
  virtual void SetCreditsClient(std::shared_ptr<CreditsClient> client) = 0;
  virtual std::shared_ptr<CreditsClient> GetCreditsClient() const = 0;
  // An empty model means the default Ask model.
  virtual void SetClaudeClient(std::shared_ptr<ClaudeClient> client, const std::string& model) = 0;

  // Answers one question; runs as many LLM rounds as it takes. Fails when
  // the query is empty or the request's episode is not the service's own.
  virtual Result<AskResponse> Query(const base::Context& ctx, const AskRequest& request) = 0;
  // Copies of the tool traces of one conversation from position `offset`
  // on (negative counts as 0); none at or beyond the end.
  virtual std::vector<ToolTrace> tracesSince(const std::string& episode,
                                             const std::string& ask_session_id,
                                             int64_t offset) = 0;
  // The service's own active episode and its client's mode; during an
  // episode switch the episode can differ from the daemon's.
  virtual AskStatus Status() = 0;
};

struct AnalyticsSettings {
  std::string APIKey{};  // empty: the built-in key
  std::string Host{};    // empty: the built-in host
  std::string CLICommand{};
  std::string Version{};
  std::chrono::nanoseconds Timeout{0};  // below 1: the default
};

using AnalyticsProperties = std::map<std::string, base::json::Json>;

class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual Status Init(const AnalyticsSettings& settings) = 0;
  // What the last Init was given; empty before one.
  virtual std::string CLICommand() const = 0;
  virtual std::string Version() const = 0;
  virtual void SetWorkspacePath(const std::string& path) = 0;
  // Sends in the background; nothing when disabled or `event` is empty.
  virtual void Track(const base::Context& ctx, const std::string& event,
                     const AnalyticsProperties& properties) = 0;
};

// The account side: stored credentials and the credits service.
struct AccountServices {
  // Absent, without error, when no credentials are stored.
  std::function<Result<std::optional<AuthData>>()> LoadAuth{};
  // A current access token, refreshed and saved when about to expire; empty
  // when none can be had.
  std::function<std::string()> GetAccessToken{};
  std::function<Result<std::shared_ptr<CreditsClient>>(
      const std::string& url, const std::string& anon_key, const AuthData& auth)>
      NewClientWithAuth{};
};

// The whole LLM side as the manager is given it; every member may be absent.
struct LLMServices {
  AccountServices Account{};
  std::shared_ptr<Analytics> ProductAnalytics{};
  // The manager's factory; when absent, the manager builds one from its
  // configuration with NewClientFactory.
  std::shared_ptr<LLMClientFactory> ClientFactory{};
  std::function<std::shared_ptr<LLMClientFactory>(const Config& config)> NewClientFactory{};
  // The command-line client (program, model, time-out); null when the
  // program cannot be found.
  std::function<std::shared_ptr<ClaudeClient>(const std::string& program, const std::string& model,
                                              std::chrono::nanoseconds timeout)>
      NewCLIClaudeClient{};
};

// The process-wide product analytics (package analytics) as the manager
// uses it.
std::shared_ptr<Analytics> NewProductAnalytics();

// What a manager gets unless its options say otherwise: the packages that
// provide each side, where they are built (the stored sign-in of package
// auth, product analytics, the LLM client factory and the `claude` tool's
// client).
LLMServices DefaultLLMServices();

// The steps of the manager's operations, over explicit collaborators.
namespace llm {

// Sets up the credits client and hands it to `ask` (dropped without one).
Status InitializeCreditsClient(const AccountServices& account, AskService* ask);

// Re-initialises analytics for the project, unless QUIRN_ANALYTICS_DISABLED
// is "1".
void RefreshAnalytics(Analytics* analytics, const std::string& project_root);

// Builds the Ask client (API, else the command-line one) and hands it over.
void RefreshAskClaudeClient(const LLMServices& services, AskService& ask);

// Reports one completion's usage to the credits service; `credits` is read
// only after a token was found, as the client may go away meanwhile.
void RecordEnrichmentUsage(const TokenUsage& usage, const std::string& flow,
                           const AccountServices& account,
                           const std::function<std::shared_ptr<CreditsClient>()>& credits,
                           Analytics* analytics);

}  // namespace llm
}  // namespace quirn::service
