// search_code: the content of the project's files as the recorded exchanges
// left them, searched line by line. Candidates come from the journal's
// full-text index, else from the newest timeline entries; contents come
// through the Ask service's cached fetch, else the document manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/exchange.h"
#include "pkg/service/ask/tool.h"

namespace quirn::ask {

class SearchCodeTool final : public Tool {
 public:
  explicit SearchCodeTool(std::shared_ptr<const ToolContext> ctx) : ctx_(std::move(ctx)) {}
  std::string Description() const override;
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                            std::string_view arguments) override;
  std::string Name() const override { return "search_code"; }
  ToolSchema Schema() const override;

 private:
  std::shared_ptr<const ToolContext> ctx_;
};

// The result's Data as the LLM is shown it: at most six matches (fewer once
// their compact JSON reaches 4096 bytes), snippets cut to 320 bytes, at most
// six context lines of 160 bytes; every other key (the full "stats") kept.
base::json::OrderedJson summarizeSearchCodePayload(const base::json::OrderedJson& data);
// Up to six text lines, each cut to 160 bytes; empty for anything but a
// non-empty list.
std::vector<std::string> compactSearchCodeContext(const base::json::OrderedJson& value);

namespace search_code_internal {

// "<filePath>:<exchangeId>" to the time of the timeline entry the pair came
// from; only the time of a match is read from it.
using EntryMap = std::unordered_map<std::string, base::Time>;

struct Candidates {
  std::vector<crdt::FileContentRequest> Requests;
  EntryMap Entries;
};
// With a pattern, a path passes when the pattern matches it whole or its
// base name.
bool PassesPattern(std::string_view pattern, std::string_view path);
Result<Candidates> buildRequestsFromFTS(const ToolContext& tools, const base::Context& ctx,
                                        std::string_view query, std::string_view pattern,
                                        int64_t count);
EntryMap buildEntryMap(const ToolContext& tools, const base::Context& ctx,
                       const std::vector<crdt::FileContentRequest>& candidates);
Result<Candidates> buildRequestsFromTimeline(const ToolContext& tools, const base::Context& ctx,
                                             std::string_view pattern);

struct Match {
  std::string ExchangeID;
  std::string FilePath;
  int64_t LineNumber = 0;
  std::string Snippet;
  std::vector<std::string> ContextLines;
  std::string Timestamp;
};
base::json::OrderedJson ToJson(const Match& match);

std::vector<Match> searchFileContent(const std::string& path, const std::string& exchange_id,
                                     std::string_view content, std::string_view needle,
                                     int64_t context_lines, const EntryMap& entries);

}  // namespace search_code_internal
}  // namespace quirn::ask
