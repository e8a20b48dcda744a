// Records of the document manager's exchange and file-content methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::crdt {

// One agent exchange as the file documents record it.
struct Exchange {
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  base::Time StartTime = base::kZeroTime;
  base::Time EndTime = base::kZeroTime;
  int64_t FileCount = 0;
};

// A file's content as of an exchange; an empty exchange id asks for the
// current content.
struct FileContentRequest {
  std::string FilePath;
  std::string ExchangeID;
};

struct FileContent {
  std::string FilePath;
  std::string ExchangeID;
  std::string Content;
  bool Found = false;
};

}  // namespace quirn::crdt
