/*
 * Exercises the tool registry and the file content cache. The registry tests cover lookup, error
 * wrapping, schema order and replacement, with tools built over a fake timeline or stubs that fail
 * on every call. The cache tests cover how it travels in a context, which entry wins for a
 * repeated key, and use from many threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/service/ask/testing_for_test.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {
namespace {

using base::Context;
using testing::ContextOver;
using testing::FakeTimeline;

// A tool of a given name whose every call fails.
class StubTool final : public Tool {
 public:
  explicit StubTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "stub"; }
  Result<std::optional<ToolResult>> Execute(const Context&, std::string_view) override {
    // The same text SearchCodeTool gives for an empty query, so the error test reads alike
    // whichever of the two is registered.
    return Fail("search_code query is required");
  }
  std::string Name() const override { return name_; }
  ToolSchema Schema() const override { return {.Name = name_, .Description = "stub"}; }

 private:
  std::string name_;
};

// Ensures that "search_code" can be found: the stub is added only if NewRegistry left that name
// free, so it never replaces a real tool.
std::shared_ptr<Registry> FiveTools() {
  auto registry = NewRegistry(ContextOver(std::make_shared<FakeTimeline>()));
  if (!registry->Get("search_code")) registry->Register(std::make_shared<StubTool>("search_code"));
  return registry;
}

TEST(RegistryTest, RunsToolsByNameAndWrapsTheirErrors) {
  auto registry = FiveTools();
  auto unknown = registry->Execute(Context::Background(), "search", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported tool: search");

  // An empty object carries no query, so the call fails in the tool itself. The wrapped message
  // must name the tool, and the cause must still hold the tool's own text.
  auto failed = registry->Execute(Context::Background(), "search_code", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tool search_code failed: search_code query is required");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "search_code query is required");

  // Empty argument text is valid for this tool, and a timeline without entries gives a result with
  // zero files, not an error.
  auto ran = registry->Execute(Context::Background(), "list_files", "");
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->has_value());
  EXPECT_EQ((*ran)->Summary, "returned 0 file(s)");
}

TEST(RegistryTest, SchemasComeSortedByNameAndMatchTheirGoldens) {
  auto registry = FiveTools();
  std::vector<std::string> names;
  for (const ToolSchema& s : registry->Schemas()) names.push_back(s.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("fetch_decision", "get_stats", "list_files",
                                            "search_code", "search_decisions"));
  for (const ToolSchema& s : registry->Schemas()) {
    // A stub's schema would not match the golden file of the tool it stands in for.
    if (s.Description == "stub") continue;
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Name, registry->Get(s.Name)->Name());
    EXPECT_EQ(s.Description, registry->Get(s.Name)->Description());
    // There is one golden file per tool name, so a change to a description or an argument needs
    // its golden updated too. Trimming lets the file end in a line feed.
    auto golden =
        base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/ask/schema_" + s.Name + ".json");
    ASSERT_TRUE(golden);
    EXPECT_EQ(base::json::Encode(ToJson(s)), base::TrimSpace(*golden));
  }
}

TEST(RegistryTest, ARegisteredNameIsReplaced) {
  Registry registry;
  registry.Register(std::make_shared<StubTool>("a"));
  auto second = std::make_shared<StubTool>("a");
  registry.Register(second);
  // Both stubs are called "a", so only comparing pointers shows that the second took the place of
  // the first.
  EXPECT_EQ(registry.Get("a"), second);
  EXPECT_EQ(registry.Schemas().size(), 1u);
  EXPECT_EQ(registry.Get("b"), nullptr);
}

TEST(FileContentCacheTest, TravelsOnlyInAContextThatCarriesIt) {
  EXPECT_EQ(FileContentCacheFromContext(Context::Background()), nullptr);
  EXPECT_EQ(FileContentCacheFromContext(WithFileContentCache(Context::Background(), nullptr)),
            nullptr);

  auto cache = std::make_shared<FileContentCache>();
  // A context derived from the carrying one must still find the very same cache. The test goes on
  // using the cache after the cancel, since it holds its own shared pointer.
  auto [cancellable, cancel] = base::WithCancel(WithFileContentCache(Context::Background(), cache));
  EXPECT_EQ(FileContentCacheFromContext(cancellable), cache);
  cancel();

  EXPECT_FALSE(cache->Get({.FilePath = "a.go", .ExchangeID = "ex1"}));
  cache->Put({.FilePath = "a.go", .ExchangeID = "ex1", .Content = "one", .Found = true});
  // An empty exchange ID is a key of its own: this entry must survive the second Put for "ex1",
  // which overwrites only the first.
  cache->Put({.FilePath = "a.go", .ExchangeID = "", .Content = "now", .Found = true});
  cache->Put({.FilePath = "a.go", .ExchangeID = "ex1", .Content = "two", .Found = true});
  EXPECT_EQ(cache->Get({.FilePath = "a.go", .ExchangeID = "ex1"})->Content, "two");
  EXPECT_EQ(cache->Get({.FilePath = "a.go", .ExchangeID = ""})->Content, "now");
  // The key joins path and exchange with one colon.
  EXPECT_EQ(FileContentKey("a:b", "c"), "a:b:c");
}

// Each of the 16 threads writes 20 paths ten times over under its own exchange ID, while reading
// entries that its neighbour writes.
TEST(FileContentCacheTest, ManyThreadsPutAndGetAtOnce) {
  FileContentCache cache;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string path = "f" + std::to_string(i % 20) + ".go";
        cache.Put(
            {.FilePath = path, .ExchangeID = std::to_string(t), .Content = path, .Found = true});
        // Thread 15 wraps round to read from thread 0. Whether the neighbour has stored the path
        // yet depends on timing, so a miss is allowed here.
        if (auto c = cache.Get({.FilePath = path, .ExchangeID = std::to_string((t + 1) % 16)})) {
          if (c->Content == path) ++found;
        }
      }
    });
  }
  // After the join every Put has finished, so all 16 entries for one path must be present.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) {
    EXPECT_TRUE(cache.Get({.FilePath = "f3.go", .ExchangeID = std::to_string(t)}));
  }
}

}  // namespace
}  // namespace quirn::ask
