#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/components.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;

class CorrelationFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-correlation-factory-").value();
    manager_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(manager_->SetActiveEpisode("main"));
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    clock_ = std::make_shared<base::FakeClock>(base::FromUnixMicros(1717243200000000));
  }
  void TearDown() override {
    (void)manager_->Shutdown();
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }

  std::shared_ptr<CorrelationEngine> Build() {
    auto factory = DefaultFactories().Correlation;
    EXPECT_TRUE(factory);
    return factory(CorrelationEngineParams{.Journal = journal_,
                                           .CRDT = manager_,
                                           .ActiveEpisode = "main",
                                           .ProjectRoot = root_,
                                           .OnMatch = {},
                                           .Clock = clock_});
  }
  bool Processed(const std::string& id) {
    return journal_->GetEntryByID(base::Context::Background(), id)->ProcessedAt.has_value();
  }

  std::string root_;
  std::shared_ptr<crdt::Manager> manager_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<base::FakeClock> clock_;
};

// The start-up builds a second engine over the same journal; the first one's
// pending timer must be gone with it, so the change is decided once. The
// first engine keeps the change open only because it reads age from the
// fake clock it was given.
TEST_F(CorrelationFactoryTest, ReplacedEngineStopsAndItsSuccessorDecidesOnItsClock) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/u.c", "int u;", 0644));
  journal::Entry change;
  change.ID = "fs-u-1";
  change.Timestamp = clock_->Now();
  change.Source = "filesystem";
  change.Type = "file_change";
  change.FilePath = "u.c";
  change.ChangeType = "create";
  change.Payload = "int u;";
  change.ContentHash = base::Sha256Hex(change.Payload);
  ASSERT_TRUE(journal_->Append(base::Context::Background(), change));

  auto first = Build();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->ProcessStreamEvent(base::Context::Background(), change));
  first->Stop();
  clock_->Advance(4s);
  EXPECT_FALSE(Processed("fs-u-1"));
  auto refused = first->ProcessStreamEvent(base::Context::Background(), change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "correlation: engine stopped");

  // Offered again to the new engine, the change is now 4 s old: manual at once.
  auto second = Build();
  ASSERT_TRUE(second->ProcessStreamEvent(base::Context::Background(), change));
  EXPECT_TRUE(Processed("fs-u-1"));
  EXPECT_EQ(second->Stats().Unmatched, 1);
  EXPECT_EQ(first->Stats().Unmatched, 0);
  auto history = manager_->GetFileHistory("main", "u.c", 0);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
  second->Stop();
}

}  // namespace
}  // namespace quirn::service
