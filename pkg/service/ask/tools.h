// The five tools of the Ask agent. Each holds the shared tool context and
// nothing else; their error texts are part of the agent loop's contract
// ("requires", "invalid" and "missing" earn the model a correction turn).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/service/ask/tool.h"

namespace quirn::ask {

// The newest decisions of the timeline, narrowed by agent, card tags and a
// time window, each with a short title and summary.
class SearchDecisionsTool final : public Tool {
 public:
  explicit SearchDecisionsTool(std::shared_ptr<const ToolContext> ctx) : ctx_(std::move(ctx)) {}
  std::string Description() const override;
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                            std::string_view arguments) override;
  std::string Name() const override { return "search_decisions"; }
  ToolSchema Schema() const override;

 private:
  std::shared_ptr<const ToolContext> ctx_;
};

// One decision in full, found by its exchange id among the newest 300
// entries of the timeline's default view.
class FetchDecisionTool final : public Tool {
 public:
  explicit FetchDecisionTool(std::shared_ptr<const ToolContext> ctx) : ctx_(std::move(ctx)) {}
  std::string Description() const override;
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                            std::string_view arguments) override;
  std::string Name() const override { return "fetch_decision"; }
  ToolSchema Schema() const override;

 private:
  std::shared_ptr<const ToolContext> ctx_;
};

// Figures over the newest 1000 timeline entries: an overview, a per-day
// histogram, or the languages and frameworks the changed files suggest.
class GetStatsTool final : public Tool {
 public:
  explicit GetStatsTool(std::shared_ptr<const ToolContext> ctx) : ctx_(std::move(ctx)) {}
  std::string Description() const override;
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                            std::string_view arguments) override;
  std::string Name() const override { return "get_stats"; }
  ToolSchema Schema() const override;

 private:
  std::shared_ptr<const ToolContext> ctx_;
};

// The files the decisions changed, most recently changed first.
class ListFilesTool final : public Tool {
 public:
  explicit ListFilesTool(std::shared_ptr<const ToolContext> ctx) : ctx_(std::move(ctx)) {}
  std::string Description() const override;
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                            std::string_view arguments) override;
  std::string Name() const override { return "list_files"; }
  ToolSchema Schema() const override;

 private:
  std::shared_ptr<const ToolContext> ctx_;
};

// The selection steps of the tools, for their tests.
namespace tools_internal {

// Entries with a card carrying one of `tags` (compared under Unicode case
// folding); all entries when `tags` is empty.
std::vector<types::TimelineEntry> applyTagFilters(const std::vector<types::TimelineEntry>& entries,
                                                  const std::vector<std::string>& tags);
// Tag filter, newest first, at most `limit`.
std::vector<types::TimelineEntry> searchAndScore(const std::vector<types::TimelineEntry>& entries,
                                                 const std::vector<std::string>& tags,
                                                 int64_t limit);
// The first non-empty of the reply (cut to 240 bytes), the inferred intent,
// the card's intent and impact, the impact summary.
std::string decisionSummary(const types::TimelineEntry& entry);

struct LanguageStat {
  std::string Name;
  int64_t FileCount = 0;
  double Percentage = 0;
};
// "high" above 30, "medium" above 10, else "low".
std::string confidenceFor(double percentage);
base::json::OrderedJson inferLanguages(const std::map<std::string, int64_t>& extension_counts);
base::json::OrderedJson detectFrameworks(const std::set<std::string>& base_names);
// The extension of a path: from its last "." after the last "/" to the
// end, dot included; empty when there is none.
std::string statsExtension(std::string_view path);

struct FileStats {
  std::string Path;
  int64_t ModificationCount = 0;
  std::vector<std::string> ChangeTypes;
  base::Time LastModified = base::kZeroTime;
  std::string LastExchangeID;
};
std::vector<FileStats> buildFileStats(const std::vector<types::TimelineEntry>& entries);
std::vector<FileStats> applyGlobFilter(std::vector<FileStats> stats, std::string_view pattern);
void sortByRecency(std::vector<FileStats>& stats);

}  // namespace tools_internal
}  // namespace quirn::ask
