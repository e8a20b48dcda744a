// The subscribers together with the components they feed, in a started
// manager: real inotify, the real journal and outbox, the real document
// manager, materializer and exchange watcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/entry.h"
#include "pkg/outbox/message.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/snapshot/service.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Polls until `done` holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class SubscriberWiringTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A short idle poll keeps the outbox quick to pick up new messages.
    if (const char* old = std::getenv(kPollVar)) saved_poll_ = old;
    ::setenv(kPollVar, "5", 1);
    manager_ = NewTestManager(DefaultFactories());
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(manager_->StartServices(Context::Background()));
  }
  void TearDown() override {
    if (manager_) manager_->StopServices();
    manager_.reset();
    if (saved_poll_) {
      ::setenv(kPollVar, saved_poll_->c_str(), 1);
    } else {
      ::unsetenv(kPollVar);
    }
    ProjectTest::TearDown();
  }

  std::vector<journal::Entry> FileChanges(const std::string& path) {
    journal::Filter filter;
    filter.Type = "file_change";
    filter.FilePath = path;
    auto entries = manager_->Journal()->Query(Context::Background(), filter);
    EXPECT_TRUE(entries) << entries.error().message();
    return entries.value_or(std::vector<journal::Entry>{});
  }

  void SaveChange(const std::string& path, const std::string& content, const std::string& source) {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = content;
    change.ChangeType = "create";
    change.ExchangeID = "ex-" + source;
    change.Timestamp = base::Now();
    change.Source = source;
    ASSERT_TRUE(manager_->CRDTManager()->SaveFileChange(change));
  }

  // Enqueues a match as the correlation engine does; its message id.
  int64_t EmitMatch(const std::string& exchange, const std::string& session,
                    const std::string& path) {
    base::json::Json fields = base::json::Json::object();
    fields["changeType"] = "modify";
    fields["episode"] = "main";
    fields["exchangeId"] = exchange;
    fields["filePath"] = path;
    fields["filesystemId"] = "fs-" + exchange;
    fields["matchedAt"] = base::FormatRFC3339Nano(base::Now());
    fields["score"] = 0.9;
    fields["sessionId"] = session;
    auto id = manager_->OutboxStore()->Enqueue(
        Context::Background(), outbox::EnqueueParams{.Topic = "correlation.match",
                                                     .Type = "completed",
                                                     .Payload = base::json::Encode(fields),
                                                     .Metadata = {}});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(-1);
  }

  // A delivered message is deleted from the outbox.
  bool Delivered(int64_t id) {
    return sqlite::testing::QueryText(
               *manager_->Journal()->DB(),
               "SELECT COUNT(*) FROM outbox_messages WHERE id = " + std::to_string(id)) == "0";
  }

  std::vector<snapshot::Snapshot> Snapshots() {
    auto page = manager_->SnapshotService()->List(Context::Background(), {});
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Snapshots : std::vector<snapshot::Snapshot>{};
  }

  static constexpr const char* kPollVar = "AMBREL_OUTBOX_POLL_INTERVAL_MS";
  std::optional<std::string> saved_poll_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(SubscriberWiringTest, AnIntegratedChangeReachesTheTreeOnceAndALocalOneDoesNot) {
  const std::string merged = "docs/merged.txt";
  const std::string local = "local.txt";
  SaveChange(local, "already on disk elsewhere\n", "filesystem");
  SaveChange(merged, "merged from another episode\n", "integration");

  // The materializer's report reached the tracker: the write completed.
  ASSERT_TRUE(Eventually([&] { return manager_->MaterializedFiles().contains(merged); }));
  auto content = base::ReadFile(root_ + "/" + merged);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "merged from another episode\n");

  // The local change was seen by the materializer's subscriber and left alone.
  ASSERT_TRUE(
      Eventually([&] { return manager_->LocalChangeTracker()->HasRecentLocalChange(local, 1h); }));
  EXPECT_FALSE(base::FileExists(root_ + "/" + local));
  EXPECT_FALSE(manager_->MaterializedFiles().contains(local));

  // One inotify queue keeps the order of events: once a later file of our
  // own is journalled, the echo of the materialised write would have been.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/barrier.txt", "after the write\n", 0644));
  ASSERT_TRUE(Eventually([&] { return !FileChanges("barrier.txt").empty(); }));
  EXPECT_TRUE(FileChanges(merged).empty());
  EXPECT_TRUE(FileChanges(local).empty());
}

TEST_F(SubscriberWiringTest, AMatchOfANewExchangeSnapshotsTheOneBefore) {
  const std::string a = "aaaa1111-exchange-a";
  const std::string b = "bbbb2222-exchange-b";
  ASSERT_TRUE(Snapshots().empty());

  const int64_t first = EmitMatch(a, "session-a", "src/a.go");
  ASSERT_TRUE(Eventually([&] { return Delivered(first); }));
  // The first exchange is still under way: nothing to snapshot yet.
  EXPECT_TRUE(Snapshots().empty());

  const int64_t second = EmitMatch(b, "session-b", "src/b.go");
  ASSERT_TRUE(Eventually([&] { return Delivered(second); }));
  std::vector<snapshot::Snapshot> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].TriggerType, snapshot::kTriggerExchange);
  EXPECT_EQ(snapshots[0].SessionID, "session-a");
  EXPECT_EQ(snapshots[0].EpisodeName, "main");
  EXPECT_EQ(snapshots[0].Title, "Exchange " + a.substr(0, 8));
}

}  // namespace
}  // namespace quirn::service
