// The Ask service: answers questions about the project's decision history
// with an LLM agent that calls the tools of pkg/service/ask. It keeps, in
// memory only, a short history per conversation, the traces of each
// question's tool steps, a five-minute timeline cache and a bounded cache of
// file versions, per episode.
//
// Locks: the client lock (client, model, mode, credits client), the episode
// lock (active episode and the state map), each episode state's lock
// (sessions and trace logs), its timeline cache lock, and each session's
// lock (its history). No operation holds two of them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/journal.h"
#include "pkg/service/ask/ask_cache_layer.h"
#include "pkg/service/ask/ask_results.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/types/timeline.h"

namespace quirn::service {

inline constexpr std::string_view kAskDefaultEpisode = "main";
inline constexpr int64_t kAskDefaultLimit = 10;
inline constexpr size_t kAskHistoryBound = 12;
inline constexpr std::string_view kAskDefaultAnswer =
    "No direct summary returned; see matching decisions below.";
inline constexpr std::chrono::minutes kAskTimelineCacheLifetime{5};
inline constexpr size_t kAskCachedFileLimit = 1024 * 1024;
inline constexpr int kAskMaxIterations = 10;
// Tool calls of one reply run on at most this many threads.
inline constexpr size_t kAskMaxParallelCalls = 8;

struct askMessage {
  std::string role;     // "user" or "assistant"
  std::string content;  // trimmed
};

class askSession {
 public:
  explicit askSession(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Trimmed; blank content is ignored; the newest 12 messages are kept.
  void addMessage(std::string_view role, std::string_view content);
  std::vector<askMessage> snapshot() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::vector<askMessage> history_;
};

struct askEpisodeState {
  std::mutex mu;  // the two maps below and the trace lists
  std::map<std::string, std::shared_ptr<askSession>> sessions;
  std::map<std::string, std::vector<ToolTrace>> trace_logs;

  std::shared_mutex timeline_mu;
  std::optional<types::TimelineResponse> timeline;
  base::Clock::SteadyTime filled_at{};

  std::shared_ptr<CacheLayer> files = std::make_shared<CacheLayer>(kAskFileCacheBudget);
};

// One call the model asked for; `Arguments` is the raw JSON text it wrote.
struct askToolCall {
  std::string Tool;
  std::string Arguments;
};

// A parsed reply: calls (an item written as null is nullopt), or the final
// answer and its cited items.
struct askClaudePayload {
  std::string Preamble;
  std::vector<std::optional<askToolCall>> Calls;
  std::string Answer;
  std::vector<askClaudeResult> Results;
};

struct askClaudeResponse {
  std::string Answer;  // untrimmed
  std::vector<askClaudeResult> Results;
};

struct askConversation {
  std::optional<askClaudeResponse> Response;  // absent on error
  std::vector<ToolTrace> Traces;              // also on error
  DecisionsSeen Decisions;
  CodeMatchesSeen CodeMatches;
  std::optional<Error> Err;
};

// What the service is given besides its collaborators; every member may be
// left empty.
struct AskServiceOptions {
  // The `claude` tool's client (program, model, time-out); null when it is
  // not found. The daemon hands in the real one; empty: none, and every
  // call says the client is not initialised.
  std::function<std::shared_ptr<ClaudeClient>(const std::string&, const std::string&,
                                              std::chrono::nanoseconds)>
      NewCLIClaudeClient{};
  // The user's access token for usage reports; may give "".
  std::function<std::string()> GetAccessToken{};
  std::shared_ptr<Analytics> ProductAnalytics{};
  // The timeline cache's clock. Null: the real one.
  std::shared_ptr<base::Clock> Clock{};
  // Where the loop's two warnings go. Empty: standard output.
  std::function<void(const std::string&)> Warn{};
};

class AskServiceImpl final : public AskService,
                             public std::enable_shared_from_this<AskServiceImpl> {
 public:
  // Use NewAskService.
  AskServiceImpl(std::shared_ptr<crdt::Manager> crdt, std::shared_ptr<journal::Journal> journal,
                 std::shared_ptr<types::Timeline> timeline, AskServiceOptions options);

  // ---- AskService
  void SetCreditsClient(std::shared_ptr<CreditsClient> client) override;
  std::shared_ptr<CreditsClient> GetCreditsClient() const override;
  // Mode "API" for the Messages API client, "CLI" for the `claude` tool's
  // (also one whose program is missing), "Custom" for any other, "" for none.
  void SetClaudeClient(std::shared_ptr<ClaudeClient> client, const std::string& model) override;
  Result<AskResponse> Query(const base::Context& ctx, const AskRequest& request) override;
  std::vector<ToolTrace> tracesSince(const std::string& episode, const std::string& session_id,
                                     int64_t offset) override;
  AskStatus Status() override;

  // Drops every episode's state and makes `episode` ("main" when blank)
  // active with a fresh one.
  void ResetForEpisode(const std::string& episode);
  std::string ActiveEpisode() const;

  // ---- the steps of a question; public for their tests
  std::shared_ptr<askSession> ensureSession(const std::string& id);
  std::shared_ptr<askEpisodeState> currentEpisodeState();
  std::shared_ptr<askEpisodeState> stateForEpisode(const std::string& name);
  std::shared_ptr<ClaudeClient> getClaudeClient() const;
  std::string currentClaudeModel() const;
  std::string currentClientMode() const;

  // The five-minute cache of one broad timeline, filtered per request.
  Result<types::TimelineResponse> getTimelineWithCache(const base::Context& ctx,
                                                       const types::TimelineRequest& request);
  // File versions in request order: the episode cache first, one batched
  // document read for the rest.
  Result<std::vector<crdt::FileContent>> fetchFileContents(
      const base::Context& ctx, const std::vector<crdt::FileContentRequest>& requests);
  void resetTraceLog(const std::string& session_id);
  void recordTrace(const std::string& session_id, const ToolTrace& trace);
  // Reports one API call's tokens to the credits client in a task of its
  // own (10 s); touches no Ask state.
  void recordUsageAsync(const TokenUsage& usage, const std::string& access_token);

  askConversation runToolConversation(const base::Context& ctx, const std::string& session_id,
                                      const std::vector<askMessage>& history,
                                      const AskRequest& request);
  std::string buildInitialContext(const base::Context& ctx);
  Result<std::string> callClaude(const base::Context& ctx, const std::string& prompt);

  const std::shared_ptr<ask::Registry>& registry() const { return registry_; }

 private:
  friend std::shared_ptr<AskServiceImpl> NewAskService(std::shared_ptr<crdt::Manager>,
                                                       std::shared_ptr<journal::Journal>,
                                                       std::shared_ptr<types::Timeline>,
                                                       std::shared_ptr<ClaudeClient>,
                                                       const std::string&, const std::string&,
                                                       AskServiceOptions);

  std::shared_ptr<ClaudeClient> newCLIClient(const std::string& model) const;
  void warn(const std::string& text) const;
  void track(const base::Context& ctx, const std::string& event,
             const AnalyticsProperties& properties) const;
  AnalyticsProperties buildAskAnalyticsProps(const AskRequest& request, const std::string& episode,
                                             const std::string& mode, int64_t limit) const;

  const std::shared_ptr<crdt::Manager> crdt_;
  const std::shared_ptr<journal::Journal> journal_;
  const std::shared_ptr<types::Timeline> timeline_;
  const AskServiceOptions options_;
  const std::chrono::nanoseconds llm_timeout_ = kAskClientTimeout;
  const std::chrono::minutes cache_lifetime_ = kAskTimelineCacheLifetime;
  std::shared_ptr<ask::Registry> registry_;

  mutable std::shared_mutex client_mu_;
  std::shared_ptr<ClaudeClient> client_;
  std::string model_;
  std::string mode_;
  std::shared_ptr<CreditsClient> credits_;

  mutable std::shared_mutex episode_mu_;
  std::string active_episode_;
  std::map<std::string, std::shared_ptr<askEpisodeState>> states_;
};

// The service over the episode's documents, journal and timeline. Without a
// client it makes the `claude` tool's client itself.
std::shared_ptr<AskServiceImpl> NewAskService(std::shared_ptr<crdt::Manager> crdt,
                                              std::shared_ptr<journal::Journal> journal,
                                              std::shared_ptr<types::Timeline> timeline,
                                              std::shared_ptr<ClaudeClient> client,
                                              const std::string& model, const std::string& episode,
                                              AskServiceOptions options = {});

// The reply parsing of the loop.
Result<askClaudePayload> parseClaudePayload(std::string_view reply);
// The JSON part of a reply: itself when it starts with "{" or "[", else the
// lines inside its first fenced block.
std::string extractResultJSON(std::string_view text);
// Valid JSON without white space between tokens (nothing else changed);
// anything else as it is.
std::string compactArguments(std::string_view raw);
// {"tool_call":{"tool":…,"arguments":…}} with "<", ">" and "&" escaped.
std::string compactJSON(const askToolCall& call);
// Trimmed, at most 256 characters.
std::string truncateForAnalytics(std::string_view text);
// The filter of one request over the cached timeline.
types::TimelineResponse filterCachedTimeline(const types::TimelineResponse& cached,
                                             const types::TimelineRequest& request);

}  // namespace quirn::service
