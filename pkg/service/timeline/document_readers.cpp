/*
 * Reads the documents of an episode through the manager passed in and keeps no state of its own.
 * The session search walks file histories until an entry names the exchange. The title search
 * tries the session's enrichment first, then the exchange's own prompt, which truncatePrompt
 * shortens. Only the session search returns an error; the title search ends in an empty string
 * instead.
 */
#include "pkg/service/timeline/document_readers.h"

#include "pkg/base/strings.h"

namespace quirn::service {
namespace {

constexpr size_t kTitlePromptBytes = 60;

}  // namespace

Result<ExchangeSession> FindExchangeSession(crdt::Manager& crdt, const std::string& episode,
                                            const std::string& exchange_id) {
  auto paths = crdt.ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "failed to list documents"));
  for (const std::string& path : *paths) {
    auto history = crdt.GetFileHistoryPaginated(episode, path, 0);
    // A file whose history cannot be read is passed over, so that one document does not end the
    // search.
    if (!history) continue;
    for (const crdt::History& entry : history->History) {  // newest first
      if (entry.ExchangeID == exchange_id) return ExchangeSession{entry.SessionID, entry.AgentType};
    }
  }
  return Failf("exchange {} not found in CRDT", exchange_id);
}

std::string ExchangeTitle(const base::Context& ctx, crdt::Manager& crdt, const std::string& episode,
                          const std::string& exchange_id, const std::string& session_id) {
  if (!session_id.empty()) {
    auto session = crdt.GetSessionEnrichment(ctx, episode, session_id);
    // The lookup may fail or find no record; both lead on to the prompt.
    if (session && *session) {
      auto it = (*session)->ExchangeEnrichments.find(exchange_id);
      if (it != (*session)->ExchangeEnrichments.end() && !it->second.Title.empty()) {
        return it->second.Title;
      }
    }
  }
  auto exchange = crdt.GetExchange(episode, exchange_id);
  if (exchange && *exchange && !(*exchange)->UserPrompt.empty()) {
    return truncatePrompt((*exchange)->UserPrompt, kTitlePromptBytes);
  }
  return "";
}

// The dots come on top of the cut, so a shortened result can reach `max` + 3 bytes.
std::string truncatePrompt(std::string_view text, size_t max) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() <= max) return std::string(trimmed);
  const std::string_view head = trimmed.substr(0, max);
  const size_t space = head.rfind(' ');
  if (space != std::string_view::npos && space > max / 2) {
    return std::string(head.substr(0, space)) + "...";
  }
  // A byte cut may fall inside a character; the title must stay text.
  return std::string(base::CutAtCharBoundary(trimmed, max)) + "...";
}

}  // namespace quirn::service
