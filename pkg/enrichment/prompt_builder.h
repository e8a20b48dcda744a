// The decision-card prompt: everything gathered about one agent exchange
// turned into the single text the model writes a card from. No state, no
// failure: every request gives a prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::enrichment {

// A file the exchange changed (not the CRDT or digest record of that name).
struct FileChange {
  std::string FilePath{};
  std::string ChangeType{};
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::string TopDiff{};  // the first lines of the file's diff; may be empty
};

// A nearby earlier decision.
struct RecentDecision {
  base::Time Timestamp = base::kZeroTime;
  std::string Description{};
  std::string TimeSince{};  // "59m ago", "23h ago", "2d ago"
};

struct ProjectContext {
  std::vector<std::string> TechStack{};
  int64_t TotalFiles = 0;
  int64_t RelatedFiles = 0;
};

struct EnrichmentRequest {
  std::string ExchangeID{};
  std::string SessionID{};
  std::string UserPrompt{};
  std::string AgentReply{};
  std::string AgentType{};
  std::vector<FileChange> FileChanges{};
  std::vector<RecentDecision> RecentDecisions{};  // newest first
  enrichment::ProjectContext ProjectContext{};
};

class PromptBuilder {
 public:
  // The prompt, section by section: exchange, code changes (at most five
  // files), recent context, project context, the task. The prompt, reply
  // and descriptions are cut at a character boundary (300, 500 and 100
  // bytes at most) and marked with "...".
  std::string BuildEnrichmentPrompt(const EnrichmentRequest& request) const;
};

}  // namespace quirn::enrichment
