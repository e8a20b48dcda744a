// Payloads of the "ambrel.session"/"updated" message, written by the agent
// observer and read by the side-database subscriber.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::outbox {

struct ExchangePayload {
  std::string ExchangeID;                  // "exchangeId"
  int64_t Index = 0;                       // "index"
  base::Time Timestamp = base::kZeroTime;  // "timestamp", RFC 3339
  std::string AgentType;                   // "agentType"
  std::string AgentModel;                  // "agentModel"
  std::string ActorHost;                   // "actorHost"
  std::string ActorUsername;               // "actorUsername"
  std::string UserPrompt;                  // "userPrompt"
  std::string AgentReply;                  // "agentReply"

  bool operator==(const ExchangePayload&) const = default;
};

struct SessionUpdatedPayload {
  std::string SessionID;                   // "sessionId"
  std::string AgentType;                   // "agentType"
  base::Time StartedAt = base::kZeroTime;  // "startedAt", RFC 3339
  std::string ActorHost;                   // "actorHost"
  std::string ActorUsername;               // "actorUsername"
  std::vector<ExchangePayload> Exchanges;  // "exchanges"

  bool operator==(const SessionUpdatedPayload&) const = default;
};

// JSON with the keys in the order above.
std::string EncodeSessionUpdatedPayload(const SessionUpdatedPayload& payload);
// Ignores unknown keys and the letter case of keys.
Result<SessionUpdatedPayload> DecodeSessionUpdatedPayload(std::string_view json);

}  // namespace quirn::outbox
