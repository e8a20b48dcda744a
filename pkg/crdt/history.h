// Records of the document manager's history, version and diff methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::crdt {

// One version in a file's history.
struct History {
  std::string ExchangeID;
  base::Time Timestamp;
  std::string ChangeType;
  std::string Message;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
};

struct FileHistoryResult {
  std::vector<crdt::History> History;  // newest first
  int64_t TotalCount = 0;        // all versions, whatever the limit
};

}  // namespace quirn::crdt
