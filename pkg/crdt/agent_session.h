// Records and helpers of the document manager's agent session methods.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::crdt {

// One agent session of an episode and the document holding its transcript.
struct AgentSessionInfo {
  std::string SessionID;
  std::string DocumentID;
  bool operator==(const AgentSessionInfo&) const = default;
};

}  // namespace quirn::crdt
