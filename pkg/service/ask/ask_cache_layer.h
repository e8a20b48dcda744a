// The Ask service's per-episode store of file versions, bounded by a byte
// budget: the oldest stores are evicted first once the total is over it.
// Entries never expire otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/time.h"
#include "pkg/crdt/exchange.h"

namespace quirn::service {

inline constexpr int64_t kAskFileCacheBudget = 64 * 1024 * 1024;

class CacheLayer {
 public:
  explicit CacheLayer(int64_t max_size = kAskFileCacheBudget) : max_size_(max_size) {}

  std::optional<crdt::FileContent> GetFile(const crdt::FileContentRequest& request) const;
  // Stores the content under its path and exchange (replacing an earlier
  // one), then evicts from the oldest store on while over budget. The caller
  // decides what is worth storing.
  void SetFile(const crdt::FileContent& content);

  // For tests: the stored bytes and the number of order items.
  int64_t TotalSize() const;
  size_t OrderLength() const;

 private:
  struct cachedFile {
    crdt::FileContent Content;
    int64_t Size = 0;
    base::Time CachedAt = base::kZeroTime;  // recorded, never read
  };
  // Under the write lock.
  void evictIfNeeded();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, cachedFile> files_;
  const int64_t max_size_;
  // One "f:<key>" per store, oldest first; a key stored twice has two.
  std::deque<std::string> order_;
};

}  // namespace quirn::service
