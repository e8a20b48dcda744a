// The Ask agent's tools: what a tool is, the one context record every tool
// reads, the registry that names and runs them, and the per-question cache
// of file versions that travels in the request context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/exchange.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/types/timeline.h"

namespace quirn::ask {

// A tool as the LLM sees it. `Arguments` maps each argument name to its
// property object ("type", "description", and where the tool says so
// "optional": true, "enum", "items", "properties"); written with sorted keys.
struct ToolSchema {
  std::string Name{};
  std::string Description{};
  base::json::Json Arguments = base::json::Json::object();
};

// {"arguments", "description", "name"}.
base::json::Json ToJson(const ToolSchema& schema);

// What one tool call gives back: the decisions it looked at (the loop keeps
// those with an exchange id, so the answer can cite them), a one-line
// summary for the trace, and the data shown to the LLM.
struct ToolResult {
  std::vector<types::TimelineEntry> Entries{};
  std::string Summary{};
  base::json::OrderedJson Data{};
};

using CachedTimelineFunc = std::function<Result<types::TimelineResponse>(
    const base::Context&, const types::TimelineRequest&)>;
using FileContentsFunc = std::function<Result<std::vector<crdt::FileContent>>(
    const base::Context&, const std::vector<crdt::FileContentRequest>&)>;

// The one record all tools read; filled once by the Ask service and never
// written afterwards.
struct ToolContext {
  std::shared_ptr<types::Timeline> Timeline{};
  std::shared_ptr<journal::Journal> Journal{};
  // The same journal when it is the SQLite one: search_code then uses its
  // full-text index.
  std::shared_ptr<journal::SQLiteJournal> SQLiteJournal{};
  std::shared_ptr<crdt::Manager> CRDT{};
  std::string ActiveEpisode{};
  CachedTimelineFunc GetCachedTimeline{};  // may be empty
  FileContentsFunc GetFileContents{};      // may be empty
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // `arguments` is the raw JSON text the LLM wrote; it may be empty. A tool
  // may give no result and no error.
  virtual Result<std::optional<ToolResult>> Execute(const base::Context& ctx,
                                                    std::string_view arguments) = 0;
  virtual std::string Name() const = 0;
  virtual ToolSchema Schema() const = 0;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<const ToolContext> context = nullptr)
      : context_(std::move(context)) {}

  // Stores the tool under its name, replacing any tool of that name.
  void Register(std::shared_ptr<Tool> tool);
  // Null when no tool has that name.
  std::shared_ptr<Tool> Get(const std::string& name) const;
  // "unsupported tool: %s" for an unknown name; a tool's error e becomes
  // "tool %s failed: %w".
  Result<std::optional<ToolResult>> Execute(const base::Context& ctx, const std::string& name,
                                            std::string_view arguments) const;
  // Every tool's schema, by name in ascending byte order.
  std::vector<ToolSchema> Schemas() const;
  const std::shared_ptr<const ToolContext>& Context() const { return context_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  std::shared_ptr<const ToolContext> context_;
};

// The registry with the five tools over `context`.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<const ToolContext> context);

// File versions fetched during one question, keyed "<filePath>:<exchangeId>"
// (the exchange id may be empty). Safe for concurrent tool calls.
class FileContentCache {
 public:
  std::optional<crdt::FileContent> Get(const crdt::FileContentRequest& request) const;
  // Replaces an earlier entry of the same path and exchange.
  void Put(const crdt::FileContent& content);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, crdt::FileContent> entries_;
};

// "<filePath>:<exchangeId>", the key of both file caches.
std::string FileContentKey(std::string_view file_path, std::string_view exchange_id);

// A context that carries `cache` for the tool calls of one question.
base::Context WithFileContentCache(const base::Context& ctx,
                                   std::shared_ptr<FileContentCache> cache);
// The cache the context carries; null when it carries none.
std::shared_ptr<FileContentCache> FileContentCacheFromContext(const base::Context& ctx);

}  // namespace quirn::ask
