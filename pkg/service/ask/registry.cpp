/*
 * Keeps the Ask tools by name and runs them, and also implements a cache of file contents that
 * travels inside a context. NewRegistry builds a registry whose tools share one ToolContext;
 * Execute then finds a tool by name and passes it the raw arguments. Registry and cache each guard
 * their map with a lock that readers share and a writer holds alone.
 */
#include <mutex>
#include <utility>

#include "pkg/service/ask/search_code.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {

base::json::Json ToJson(const ToolSchema& schema) {
  base::json::Json j = base::json::Json::object();
  j["name"] = schema.Name;
  j["description"] = schema.Description;
  j["arguments"] = schema.Arguments;
  return j;
}

// A null tool is ignored, and a name already taken gets the new tool. Name() is called before
// locking, so it never runs under the lock.
void Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

std::shared_ptr<Tool> Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

// Get releases the lock before the tool runs, so a slow tool does not hold up Register, and the
// shared pointer keeps a tool alive if it is replaced meanwhile.
Result<std::optional<ToolResult>> Registry::Execute(const base::Context& ctx,
                                                    const std::string& name,
                                                    std::string_view arguments) const {
  std::shared_ptr<Tool> tool = Get(name);
  if (!tool) return Failf("unsupported tool: {}", name);
  auto result = tool->Execute(ctx, arguments);
  if (!result) return Fail(Wrapf(result.error(), "tool {} failed", name));
  return result;
}

// Each Schema() runs with the lock held, so it must not call Register on the same registry.
std::vector<ToolSchema> Registry::Schemas() const {
  std::vector<ToolSchema> schemas;
  std::shared_lock lock(mu_);
  schemas.reserve(tools_.size());
  // The map keeps names in ascending byte order.
  for (const auto& [name, tool] : tools_) schemas.push_back(tool->Schema());
  return schemas;
}

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<const ToolContext> context) {
  auto registry = std::make_shared<Registry>(context);
  registry->Register(std::make_shared<SearchDecisionsTool>(context));
  registry->Register(std::make_shared<FetchDecisionTool>(context));
  registry->Register(std::make_shared<GetStatsTool>(context));
  registry->Register(std::make_shared<ListFilesTool>(context));
  registry->Register(std::make_shared<SearchCodeTool>(context));
  return registry;
}

// "a.go" and "ex1" give "a.go:ex1"; an empty exchange ID still leaves the colon, as in "a.go:".
std::string FileContentKey(std::string_view file_path, std::string_view exchange_id) {
  std::string key;
  key.reserve(file_path.size() + 1 + exchange_id.size());
  key.append(file_path).append(":").append(exchange_id);
  return key;
}

// nullopt means nothing was stored under the key; a stored content with Found false is still a
// hit.
std::optional<crdt::FileContent> FileContentCache::Get(
    const crdt::FileContentRequest& request) const {
  const std::string key = FileContentKey(request.FilePath, request.ExchangeID);
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FileContentCache::Put(const crdt::FileContent& content) {
  std::string key = FileContentKey(content.FilePath, content.ExchangeID);
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(key), content);
}

namespace {
const base::ContextKey<std::shared_ptr<FileContentCache>> kFileCacheContextKey{
    "ask.file-content-cache"};
}  // namespace

base::Context WithFileContentCache(const base::Context& ctx,
                                   std::shared_ptr<FileContentCache> cache) {
  return base::WithValue(ctx, kFileCacheContextKey, std::move(cache));
}

// Null both when the context carries no cache and when it carries a null one.
std::shared_ptr<FileContentCache> FileContentCacheFromContext(const base::Context& ctx) {
  const std::shared_ptr<FileContentCache>* cache = ctx.Value(kFileCacheContextKey);
  return cache != nullptr ? *cache : nullptr;
}

}  // namespace quirn::ask
