/*
 * Builds the decisions listed in an Ask answer in one of two ways. mapToolResults follows the
 * model's items, joins them to timeline entries and prefers the model's own texts; fallbackResults
 * lists entries directly, without any items. Both copy the common fields through FromEntry and
 * share the derived title and summary. The entries map passed to mapToolResults is both input and
 * cache: a successful lookup is added to it, so the caller sees it grow.
 */
#include "pkg/service/ask/ask_results.h"

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/service/ask/conventions.h"

namespace quirn::service {
namespace {

// The chosen text is returned trimmed, the second one included; two blank texts give an empty
// string.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string_view t = base::TrimSpace(a);
  if (!t.empty()) return std::string(t);
  return std::string(base::TrimSpace(b));
}

std::vector<AskFileChange> FilesOf(const types::TimelineEntry& entry) {
  std::vector<AskFileChange> files;
  if (!entry.FileChanges) return files;
  for (const types::FileChange& c : *entry.FileChanges) {
    files.push_back(AskFileChange{.FilePath = c.FilePath,
                                  .ChangeType = c.ChangeType,
                                  .Version = c.Version,
                                  .LinesAdded = c.LinesAdded,
                                  .LinesRemoved = c.LinesRemoved});
  }
  return files;
}

// Leaves Title, Summary, AgentReply, Score and CodeMatches unset, since what goes there depends on
// the caller.
AskResult FromEntry(const types::TimelineEntry& e) {
  AskResult r;
  r.Type = e.Type;
  r.ExchangeID = e.ExchangeID;
  r.SessionID = e.SessionID;
  r.Timestamp = e.Timestamp;
  r.UserPrompt = e.UserPrompt;
  r.Files = FilesOf(e);
  return r;
}

}  // namespace

std::string truncate(std::string_view text, int64_t n) { return ask::Truncate(text, n); }

double scoreFromConfidence(std::string_view confidence) {
  // The whole word must match: "very high" scores 0.
  const std::string c = ask::ToLowerSimple(base::TrimSpace(confidence));
  if (c == "high") return 0.9;
  if (c == "medium") return 0.6;
  if (c == "low") return 0.3;
  return 0;
}

// Falls through to the next source whenever a field is empty, so an exchange with no prompt and no
// reply goes on to the enrichment, then the impact. Only the reply is cut, to 120 bytes before the
// ellipsis; the other texts keep their full length.
std::string deriveAskTitle(const types::TimelineEntry& e) {
  if (e.Type == types::kDecisionManual && !e.InferredIntent.empty()) return e.InferredIntent;
  if (e.Type == types::kDecisionExchange) {
    if (!e.UserPrompt.empty()) return e.UserPrompt;
    if (!e.AgentReply.empty()) return truncate(e.AgentReply, 120);
  }
  if (e.Enrichment) {
    if (!e.Enrichment->Title.empty()) return e.Enrichment->Title;
    if (!e.Enrichment->Intent.empty()) return e.Enrichment->Intent;
  }
  if (!e.Impact.Summary.empty()) return e.Impact.Summary;
  // An unset time is left out of the title, which is then the bare type.
  if (!base::IsZero(e.Timestamp)) {
    return fmt::format("{} decision @ {}", e.Type, ask::FormatSeconds(e.Timestamp));
  }
  return e.Type;
}

// Unlike the title, this order ignores the entry's type, and the result may be empty.
std::string deriveAskSummary(const types::TimelineEntry& e) {
  if (!e.AgentReply.empty()) return truncate(e.AgentReply, 240);
  if (!e.InferredIntent.empty()) return e.InferredIntent;
  if (e.Enrichment) {
    if (!e.Enrichment->Intent.empty()) return e.Enrichment->Intent;
    if (!e.Enrichment->Impact.empty()) return e.Enrichment->Impact;
  }
  return e.Impact.Summary;
}

std::pair<std::vector<AskResult>, bool> mapToolResults(const base::Context& ctx,
                                                       const ask::Registry& registry,
                                                       const std::vector<askClaudeResult>& items,
                                                       DecisionsSeen& entries,
                                                       const CodeMatchesSeen& code_matches,
                                                       int64_t limit) {
  std::vector<AskResult> results;
  if (items.empty()) return {results, false};
  for (const askClaudeResult& item : items) {
    // Counts results, not items, so a dropped item uses up no place; stopping before the lookup
    // avoids a fetch whose result would not fit. A negative limit means no cap.
    if (limit >= 0 && results.size() >= static_cast<uint64_t>(limit)) break;
    auto it = entries.find(item.ExchangeID);
    if (it == entries.end()) {
      const std::string args =
          base::json::Encode(base::json::Json{{"exchangeId", item.ExchangeID}});
      auto fetched = registry.Execute(ctx, "fetch_decision", args);
      // A failed lookup stores nothing, so a later item with the same id is looked up again.
      if (!fetched || !fetched->has_value() || (*fetched)->Entries.empty()) continue;
      it = entries.insert_or_assign(item.ExchangeID, (*fetched)->Entries.front()).first;
    }
    const types::TimelineEntry& entry = it->second;
    AskResult r = FromEntry(entry);
    r.Title = FirstNonBlank(item.Title, deriveAskTitle(entry));
    r.Summary = FirstNonBlank(item.Summary, deriveAskSummary(entry));
    r.AgentReply = FirstNonBlank(item.Answer, entry.AgentReply);
    r.Score = scoreFromConfidence(item.Confidence);
    // Uses the entry's own id, while `entries` is searched by the id the model gave.
    if (auto m = code_matches.find(entry.ExchangeID); m != code_matches.end()) {
      r.CodeMatches = m->second;
    }
    results.push_back(std::move(r));
  }
  // Three items with a limit of 3 give false even if one was dropped and only two results remain.
  const bool has_more = limit >= 0 && items.size() > static_cast<uint64_t>(limit);
  return {std::move(results), has_more};
}

AskResponse fallbackResults(const std::vector<types::TimelineEntry>& entries, int64_t limit,
                            const std::optional<Error>& error, std::vector<ToolTrace> traces,
                            std::string episode, std::string mode) {
  AskResponse out;
  out.Answer = error ? fmt::format(
                           "Claude assistance unavailable ({}). Showing recent decisions "
                           "instead.",
                           error->message())
                     : "Showing recent decisions due to limited AI assistance.";
  for (const types::TimelineEntry& e : entries) {
    if (limit >= 0 && out.Results.size() >= static_cast<uint64_t>(limit)) break;
    AskResult r = FromEntry(e);
    // Copied untrimmed, whereas mapToolResults trims it through FirstNonBlank.
    r.AgentReply = e.AgentReply;
    r.Title = deriveAskTitle(e);
    r.Summary = deriveAskSummary(e);
    out.Results.push_back(std::move(r));
  }
  out.Traces = std::move(traces);
  out.HasMore = limit >= 0 && entries.size() > static_cast<uint64_t>(limit);
  out.Episode = std::move(episode);
  out.Mode = std::move(mode);
  return out;
}

}  // namespace quirn::service
