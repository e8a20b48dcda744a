// Records and helpers of the document manager's session enrichment methods.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::crdt {

struct SessionFileChange {
  std::string FilePath;
  std::string ChangeType;
  bool operator==(const SessionFileChange&) const = default;
};

struct SessionExchange {
  std::string ExchangeID;
  base::Time Timestamp = base::kZeroTime;
  std::string UserPrompt;
  std::string AgentReply;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::vector<SessionFileChange> Files;
  bool operator==(const SessionExchange&) const = default;
};

// The summary of a whole session.
struct SessionEnrichment {
  int64_t Version = 0;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Scope;
  std::vector<std::string> Technologies;
  std::vector<std::string> KeyDecisions;
  std::vector<std::string> Challenges;
  std::string Status;
  std::string EnrichedAt;
  bool operator==(const SessionEnrichment&) const = default;
};

// The decision card of one exchange.
struct ExchangeEnrichment {
  std::string ExchangeID;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  std::vector<std::string> Tags;
  std::string Phase;
  std::string Complexity;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
  bool operator==(const ExchangeEnrichment&) const = default;
};

// One session document read back. StartedAt and LastExchangeAt are RFC 3339
// texts (empty when the session has no timed exchange).
struct Session {
  std::string SessionID;
  std::string EpisodeID;
  std::string StartedAt;
  std::string LastExchangeAt;
  std::vector<SessionExchange> Exchanges;
  std::optional<SessionEnrichment> Enrichment;
  std::map<std::string, ExchangeEnrichment> ExchangeEnrichments;
  bool operator==(const Session&) const = default;
};

// One page of ListSessionEnrichments.
struct SessionPage {
  std::vector<Session> Sessions;
  bool HasMore = false;
};

}  // namespace quirn::crdt
