// The records of the LLM summaries that the timeline, the digests and the
// RPC methods carry: the decision card of one exchange and the versioned
// summary of one agent session, with their JSON form, and the read side of
// the session summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::enrichment {

// A list that may be absent: written as null when absent, [] when empty.
using OptionalStrings = std::optional<std::vector<std::string>>;

// The decision card of one exchange.
struct DecisionEnrichment {
  std::string ExchangeID;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  OptionalStrings Tags;
  std::string Phase;
  std::string Complexity;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
  bool operator==(const DecisionEnrichment&) const = default;
};

// The versioned LLM summary of one agent session. Every key is always written.
struct SessionEnrichment {
  std::string SessionID;
  std::string EpisodeID;
  int64_t Version = 0;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  std::string Scope;
  OptionalStrings Technologies;
  OptionalStrings KeyDecisions;
  OptionalStrings Challenges;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  OptionalStrings ExchangeIDs;
  int64_t ExchangeCount = 0;
  base::Time StartedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
  base::Time LastExchangeAt = base::kZeroTime;
  base::Time LastEnrichedAt = base::kZeroTime;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
  bool operator==(const SessionEnrichment&) const = default;
};

// Which session summaries ListSessions returns.
struct SessionFilter {
  base::Time Since = base::kZeroTime;  // zero: no bound
  std::string AgentType;               // empty: all
  std::string EpisodeID;               // empty: the reader's own episode
  int64_t Limit = 0;                   // 0 or less: all
};

// Keys in field order ("exchangeId", "title", ...); times as RFC 3339 text,
// the zero time as year 1.
base::json::OrderedJson ToJson(const DecisionEnrichment& card);
base::json::OrderedJson ToJson(const SessionEnrichment& summary);
// Keys match without regard to letter case; unknown keys are ignored; a
// missing or null member leaves the field empty. A member of the wrong kind
// or a time that is not RFC 3339 is an error.
Result<DecisionEnrichment> DecodeDecisionEnrichment(const base::json::Json& value);
Result<SessionEnrichment> DecodeSessionEnrichment(const base::json::Json& value);
// The card of a "decision_enrichment" journal payload ({"enrichment": {...},
// "exchangeId": ...}), read leniently: members of the wrong kind and tags
// that are not texts are passed over. nullopt when the payload names no
// exchange or holds no card object.
std::optional<DecisionEnrichment> CardFromJournalPayload(std::string_view payload);

// A session that has no summary yet: neither its session document nor the
// journal holds one. Not a failure; callers tell the two apart with Is.
inline const ErrorKind ErrSessionNotFound{"session enrichment not found"};

// The read side of the session summaries, as the timeline, the digests and
// the session RPC methods use it. The session enricher implements it.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  // The session's newest summary; ErrSessionNotFound when it has none, any
  // other error when it could not be read.
  virtual Result<SessionEnrichment> GetSessionEnrichment(const base::Context& ctx,
                                                         const std::string& session_id) = 0;
  // One summary per session of the episode that passes the filter, in no
  // promised order: callers sort them themselves.
  virtual Result<std::vector<SessionEnrichment>> ListSessions(const base::Context& ctx,
                                                              const SessionFilter& filter) = 0;
};

// What the session RPC methods read besides: every stored version of one
// session's summary. The session enricher implements it too.
class SessionHistoryReader : public SessionReader {
 public:
  // Every stored version, newest first; empty when the session was never
  // summarised.
  virtual Result<std::vector<SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context& ctx, const std::string& session_id) = 0;
};

}  // namespace quirn::enrichment
