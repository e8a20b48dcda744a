// The session-summary prompts: what a run gathered about one agent session
// turned into the text the model writes a summary from. The initial prompt
// lists every exchange; the incremental one shows the previous summary, the
// new exchanges and updated figures, and asks for a revision. No state, no
// failure: every request gives a prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/enrichment/prompt_builder.h"
#include "pkg/enrichment/records.h"
#include "pkg/enrichment/session_records.h"

namespace quirn::enrichment {

struct SessionEnrichmentRequest {
  std::string SessionID{};
  std::string EpisodeID{};
  std::optional<SessionEnrichment> PreviousEnrichment{};  // none for the first version
  std::vector<ExchangeWithEnrichment> AllExchanges{};     // oldest first
  std::vector<ExchangeWithEnrichment> NewExchanges{};     // not covered by the previous one
};

class SessionPromptBuilder {
 public:
  // The incremental prompt when there is a previous summary, else the
  // initial one.
  std::string BuildSessionPrompt(const SessionEnrichmentRequest& request) const;
  std::string buildInitialPrompt(const SessionEnrichmentRequest& request) const;
  std::string buildIncrementalPrompt(const SessionEnrichmentRequest& request) const;

  // The previous summary's model fields as a fenced, JSON-like block
  // (values inserted as they are).
  static std::string formatPreviousEnrichment(const SessionEnrichment& summary);
  // "path (type), ..." for at most `maximum` files, then ", ... and N more";
  // "(no files)" for none.
  static std::string formatFileList(const std::vector<FileChange>& files, size_t maximum);
  // ["a", "b"], or [] for none.
  static std::string formatJSONArray(const std::vector<std::string>& items);
  // "Xm" or "Xh Ym" from the first exchange to the last; "0m" for fewer
  // than two.
  static std::string calculateDuration(const std::vector<ExchangeWithEnrichment>& exchanges);
};

}  // namespace quirn::enrichment
