// The commit message of a sync: which files changed, over what span, and
// why, grouped by exchange and session, then the changes made by hand.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/git/exchange_note.h"
#include "pkg/journal/entry.h"

namespace quirn::git {

// What the notes builder knows of an exchange beyond its journal entries.
struct ExchangeMetadata {
  std::string ExchangeID;
  std::string UserPrompt;
  std::string AgentReply;
  std::string AgentType;
  std::string SessionID;
};

struct ExchangeGroup {
  std::string ExchangeID;
  std::string SessionID;
  std::string UserPrompt;
  std::string AgentType;
  std::string AgentReply;
  std::vector<journal::Entry> FileChanges;  // in input order
  std::optional<DecisionEnrichment> Enrichment;
  base::Time FirstTimestamp = base::kZeroTime;
};

struct SessionGroup {
  std::string SessionID;  // the exchange id when the exchange has no session
  std::vector<ExchangeGroup> Exchanges;
  base::Time StartTime = base::kZeroTime;
  base::Time EndTime = base::kZeroTime;
  std::chrono::nanoseconds Duration{0};
};

using EnrichmentMap = std::map<std::string, DecisionEnrichment, std::less<>>;
using ExchangeMetadataMap = std::map<std::string, ExchangeMetadata, std::less<>>;

// `entries` oldest first, as the journal returns them. `now` is the time
// written in the closing line.
std::string GenerateCommitMessage(const std::vector<journal::Entry>& entries,
                                  const EnrichmentMap& cards, const ExchangeMetadataMap& metadata,
                                  base::Time now);
std::string GenerateCommitMessage(const std::vector<journal::Entry>& entries,
                                  const EnrichmentMap& cards, const ExchangeMetadataMap& metadata);

// At most `n` bytes, cut back to a blank in the second half when there is
// one, never inside a UTF-8 sequence, trimmed.
std::string TruncateText(std::string_view text, size_t n);
// "45s", "1m", "2h", "3h 5m": whole units, cut off.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quirn::git
