// Timeline entries and a scripted timeline for the tool tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/types/timeline.h"

namespace quirn::ask::testing {

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
inline base::Time At(const std::string& rfc3339) { return *base::ParseRFC3339(rfc3339); }

inline types::TimelineEntry Exchange(std::string id, base::Time at, std::string prompt = "",
                                     std::vector<std::string> files = {}) {
  types::TimelineEntry e;
  e.Type = std::string(types::kDecisionExchange);
  e.ExchangeID = std::move(id);
  e.SessionID = "sess-1";
  e.Timestamp = at;
  e.AgentType = "claude";
  e.UserPrompt = std::move(prompt);
  // Without files FileChanges stays unset instead of holding an empty list; the tools then report
  // "files" as null.
  if (!files.empty()) {
    e.FileChanges.emplace();
    for (std::string& f : files) {
      e.FileChanges->push_back(types::FileChange{.FilePath = std::move(f), .ChangeType = "modify"});
    }
  }
  return e;
}

inline std::shared_ptr<const enrichment::DecisionEnrichment> Card(
    std::string title, std::vector<std::string> tags = {}) {
  auto card = std::make_shared<enrichment::DecisionEnrichment>();
  card->Title = std::move(title);
  card->Tags = std::move(tags);
  return card;
}

// Answers every request with its entries (cut to the request's limit) and
// records the requests.
class FakeTimeline final : public types::Timeline {
 public:
  explicit FakeTimeline(std::vector<types::TimelineEntry> entries = {})
      : entries_(std::move(entries)) {}

  Result<types::TimelineResponse> GetTimeline(const base::Context&,
                                              const types::TimelineRequest& request) override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so a call that fails still shows up in requests().
    requests_.push_back(request);
    if (error_) return quirn::Fail(*error_);
    types::TimelineResponse r;
    r.Entries = entries_;
    r.TotalCount = static_cast<int64_t>(entries_.size());
    // A limit of zero or less means no cut. With 100 entries and a limit of 30 the reply holds 30,
    // TotalCount stays 100 and HasMore is set.
    if (request.Limit > 0 && static_cast<size_t>(request.Limit) < r.Entries->size()) {
      r.Entries->resize(static_cast<size_t>(request.Limit));
      r.HasMore = true;
    }
    return r;
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    error_ = std::move(message);
  }
  // Returns a copy taken under the lock, so the caller can read it while further calls are
  // recorded.
  std::vector<types::TimelineRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<types::TimelineEntry> entries_;
  std::vector<types::TimelineRequest> requests_;
  std::optional<std::string> error_;
};

inline std::shared_ptr<const ToolContext> ContextOver(std::shared_ptr<types::Timeline> timeline) {
  // Only the timeline and the episode are set. The journals, the CRDT manager and both callbacks
  // stay empty, so a tool run over this record has to work from the timeline alone.
  auto ctx = std::make_shared<ToolContext>();
  ctx->Timeline = std::move(timeline);
  ctx->ActiveEpisode = "main";
  return ctx;
}

}  // namespace quirn::ask::testing
