// An Ask answer's decisions: the model's cited items mapped onto the
// timeline entries the tools returned (or fetched by id), the plain listing
// used when the agent was of no help, and the text rules they share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/types/timeline.h"

namespace quirn::service {

// One item of the model's final "results"; every field may be empty.
struct askClaudeResult {
  std::string ExchangeID{};
  std::string Key{};
  std::string Title{};
  std::string Summary{};
  std::string Answer{};
  std::string Confidence{};
};

using DecisionsSeen = std::map<std::string, types::TimelineEntry>;
using CodeMatchesSeen = std::map<std::string, std::vector<AskCodeMatch>>;

// At most `limit` results, in the model's order; an item whose exchange no
// tool returned is looked up with fetch_decision (and kept in `entries` for
// later items), and dropped when that fails. Has-more: more items than
// `limit`, unresolvable ones included.
std::pair<std::vector<AskResult>, bool> mapToolResults(const base::Context& ctx,
                                                       const ask::Registry& registry,
                                                       const std::vector<askClaudeResult>& items,
                                                       DecisionsSeen& entries,
                                                       const CodeMatchesSeen& code_matches,
                                                       int64_t limit);

// The answer built from timeline entries alone; `error` is the
// conversation's failure, if any. The caller adds the session id.
AskResponse fallbackResults(const std::vector<types::TimelineEntry>& entries, int64_t limit,
                            const std::optional<Error>& error, std::vector<ToolTrace> traces,
                            std::string episode, std::string mode);

// "high" 0.9, "medium" 0.6, "low" 0.3 (trimmed, any case), else 0.
double scoreFromConfidence(std::string_view confidence);
std::string deriveAskTitle(const types::TimelineEntry& entry);
std::string deriveAskSummary(const types::TimelineEntry& entry);
// Trimmed; longer than n bytes: its whole characters within n bytes,
// trimmed again, and "…".
std::string truncate(std::string_view text, int64_t n);

}  // namespace quirn::service
