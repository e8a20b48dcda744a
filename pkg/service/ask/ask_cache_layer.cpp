/*
 * Keeps file versions in a map and their store order in a queue, under one shared mutex: reads
 * share the lock, a store takes it alone. SetFile adds to both and then evicts from the queue's
 * front. A read does not touch the queue, so eviction follows the age of the store, not the last
 * use.
 */
#include "pkg/service/ask/ask_cache_layer.h"

#include <mutex>

#include "pkg/service/ask/tool.h"

namespace quirn::service {

std::optional<crdt::FileContent> CacheLayer::GetFile(
    const crdt::FileContentRequest& request) const {
  const std::string key = ask::FileContentKey(request.FilePath, request.ExchangeID);
  std::shared_lock lock(mu_);
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return it->second.Content;
}

void CacheLayer::SetFile(const crdt::FileContent& content) {
  std::string key = ask::FileContentKey(content.FilePath, content.ExchangeID);
  std::unique_lock lock(mu_);
  files_.insert_or_assign(key, cachedFile{.Content = content,
                                          .Size = static_cast<int64_t>(content.Content.size()),
                                          .CachedAt = base::Now()});
  order_.push_back("f:" + key);
  evictIfNeeded();
}

void CacheLayer::evictIfNeeded() {
  int64_t total = 0;
  for (const auto& [key, file] : files_) total += file.Size;
  if (total <= max_size_) return;
  int64_t excess = total - max_size_;
  while (!order_.empty() && excess > 0) {
    std::string item = std::move(order_.front());
    order_.pop_front();
    if (item.size() < 2 || !item.starts_with("f:")) continue;
    auto it = files_.find(item.substr(2));
    // With a budget of 10, storing a, b, a, c at 4 bytes each totals 12: the first item removes a,
    // and the excess goes from 2 to -2. The second item for a stays queued and is skipped here
    // later unless a was stored again.
    if (it == files_.end()) continue;
    excess -= it->second.Size;
    files_.erase(it);
  }
}

int64_t CacheLayer::TotalSize() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& [key, file] : files_) total += file.Size;
  return total;
}

size_t CacheLayer::OrderLength() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace quirn::service
