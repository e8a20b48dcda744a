#include "pkg/service/ask/ask_cache_layer.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::service {
namespace {

crdt::FileContent File(const std::string& path, size_t size, char fill = 'x',
                       const std::string& exchange = "ex") {
  return {
      .FilePath = path, .ExchangeID = exchange, .Content = std::string(size, fill), .Found = true};
}

TEST(CacheLayerTest, EvictsTheOldestStoresOnceOverBudget) {
  constexpr int64_t kMiB = 1024 * 1024;
  CacheLayer cache;
  for (int i = 0; i < 64; ++i) cache.SetFile(File("f" + std::to_string(i), kMiB));
  // Exactly the budget: everything stays.
  EXPECT_EQ(cache.TotalSize(), kAskFileCacheBudget);
  EXPECT_TRUE(cache.GetFile({.FilePath = "f0", .ExchangeID = "ex"}));

  // One byte more: the oldest store goes, and only it.
  cache.SetFile(File("tiny", 1));
  EXPECT_FALSE(cache.GetFile({.FilePath = "f0", .ExchangeID = "ex"}));
  EXPECT_TRUE(cache.GetFile({.FilePath = "f1", .ExchangeID = "ex"}));
  EXPECT_TRUE(cache.GetFile({.FilePath = "tiny", .ExchangeID = "ex"}));
  EXPECT_EQ(cache.TotalSize(), kAskFileCacheBudget - kMiB + 1);

  // A large store evicts from the oldest on until the total fits.
  cache.SetFile(File("big", 3 * kMiB));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(cache.GetFile({.FilePath = "f" + std::to_string(i), .ExchangeID = "ex"})) << i;
  }
  EXPECT_TRUE(cache.GetFile({.FilePath = "f4", .ExchangeID = "ex"}));
  EXPECT_LE(cache.TotalSize(), kAskFileCacheBudget);
}

TEST(CacheLayerTest, AKeyStoredTwiceKeepsTheNewerContentAndTwoOrderItems) {
  CacheLayer cache(10);
  cache.SetFile(File("a.go", 4, 'o'));
  cache.SetFile(File("b.go", 4, 'b'));
  cache.SetFile(File("a.go", 4, 'n'));
  EXPECT_EQ(cache.GetFile({.FilePath = "a.go", .ExchangeID = "ex"})->Content, "nnnn");
  EXPECT_EQ(cache.OrderLength(), 3u);
  EXPECT_EQ(cache.TotalSize(), 8);
  // Over budget: the first order item names a.go, so its newest version goes.
  cache.SetFile(File("c.go", 4, 'c'));
  EXPECT_FALSE(cache.GetFile({.FilePath = "a.go", .ExchangeID = "ex"}));
  EXPECT_TRUE(cache.GetFile({.FilePath = "b.go", .ExchangeID = "ex"}));
  EXPECT_TRUE(cache.GetFile({.FilePath = "c.go", .ExchangeID = "ex"}));
  // Path and exchange together make the key.
  EXPECT_FALSE(cache.GetFile({.FilePath = "b.go", .ExchangeID = ""}));
}

}  // namespace
}  // namespace quirn::service
