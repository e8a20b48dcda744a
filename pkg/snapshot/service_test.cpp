/*
 * Tests the snapshot service in three parts. The fixture tests run it on the fixture's document
 * manager: they save files, create snapshots and read them back. The lookup tests replace the
 * manager with ListingStore, whose listing is fixed by the test, to check ordering, the limit of
 * 100, what reaches the store and how errors are wrapped. The last test checks the JSON text of a
 * snapshot and of an empty diff without any service.
 */
#include "pkg/snapshot/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/base/clock.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::snapshot {
namespace {

using ::testing::HasSubstr;

class SnapshotServiceTest : public crdt::testing::ManagerTestFixture {
 protected:
  // No active episode on the document manager: the service's own fallback
  // decides the episode.
  SnapshotServiceTest() : ManagerTestFixture("snapshot-service-", "") {}

  // Saves through the manager, since the service itself has no call that writes a document. A
  // failed ASSERT ends this helper but not the test that called it.
  void Save(const std::string& path, const std::string& content, const std::string& episode) {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = content;
    change.ChangeType = "create";
    change.ExchangeID = "ex-1";
    change.Timestamp = base::RealClock().Now();
    ASSERT_TRUE(manager_->SaveFileChangeToEpisode(base::Context::Background(), episode, change));
  }
};

TEST_F(SnapshotServiceTest, CreateWithoutEpisodeStoresOneHeadPerDocumentInMain) {
  Save("a.txt", "alpha\n", "main");
  Save("src/b.txt", "beta\n", "main");
  auto clock = std::make_shared<base::FakeClock>();
  // The fake clock is shared with the service, so the time in the record can be compared exactly
  // below.
  Service service(manager_, clock);
  const auto ctx = base::Context::Background();

  auto created = service.Create(ctx, {.TriggerType = "manual", .Title = "t"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->EpisodeName, "main");
  EXPECT_TRUE(base::IsValidUuid(created->SnapshotID));
  EXPECT_EQ(base::ParseUuid(created->SnapshotID)->Version(), 4);
  EXPECT_EQ(created->Timestamp, clock->Now());
  // Create leaves the count at 0 although two heads are present.
  EXPECT_EQ(created->DocumentCount, 0);
  // Gathered in a set, so the order of the heads does not matter; a repeated path would vanish
  // here but show in the stored size of 2 below.
  std::set<std::string> paths;
  for (const auto& h : created->DocumentHeads) {
    paths.insert(h.FilePath);
    EXPECT_FALSE(h.Heads.empty());
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "src/b.txt"}));

  // Read back from the store of "main".
  auto stored = service.GetForEpisode(ctx, "main", created->SnapshotID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Title, "t");
  EXPECT_EQ(stored->DocumentHeads.size(), 2u);
}

TEST_F(SnapshotServiceTest, TwoCreatesInOneSecondGetTwoIds) {
  Save("a.txt", "alpha\n", "main");
  // Both records get the same timestamp, so identifiers built from the time alone would collide.
  auto clock = std::make_shared<base::FakeClock>();  // never moves
  Service service(manager_, clock);
  const auto ctx = base::Context::Background();
  auto first = service.Create(ctx, {.TriggerType = "manual"});
  auto second = service.Create(ctx, {.TriggerType = "manual"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->SnapshotID, second->SnapshotID);
  auto page = service.List(ctx, {.Limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Snapshots.size(), 2u);
}

TEST_F(SnapshotServiceTest, ActiveEpisodeIsUsedWhenNoneIsGiven) {
  Save("a.txt", "alpha\n", "feature");
  Service service(manager_);
  service.SetActiveEpisode("feature");
  auto created = service.Create(base::Context::Background(), {.TriggerType = "manual"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->EpisodeName, "feature");
  ASSERT_EQ(created->DocumentHeads.size(), 1u);
  // GetDocumentAt takes no episode, so reading the file works only if it resolves to "feature" as
  // Create did.
  auto doc = service.GetDocumentAt(base::Context::Background(), created->SnapshotID, "a.txt");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Content, "alpha\n");
}

TEST_F(SnapshotServiceTest, GetOfUnknownIdNamesIt) {
  Service service(manager_);
  auto got = service.Get(base::Context::Background(), "no-such-id");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "snapshot not found: no-such-id");
}

// A store with a fixed listing, recording what it was asked.
class ListingStore final : public CRDTManager {
 public:
  std::vector<Snapshot> listing;
  // Starts at -1, a value no test passes, so an unasked store is told from one asked with 0.
  int64_t asked_limit = -1;
  int64_t asked_offset = -1;
  bool fail_capture = false;

  Status CreateSnapshot(const base::Context&, const std::string&, const Snapshot&) override {
    return Ok();
  }
  Result<FileState> GetDocumentAtSnapshot(const base::Context&, const std::string&,
                                          const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<std::optional<Snapshot>> GetSnapshot(const base::Context&, const std::string&,
                                              const std::string&) override {
    return std::optional<Snapshot>{};
  }
  Result<SnapshotPage> ListSnapshots(const base::Context&, const std::string&, int64_t limit,
                                     int64_t offset) override {
    asked_limit = limit;
    asked_offset = offset;
    SnapshotPage page;
    // With two entries, limit 5 and offset 1 this copies index 1 alone; HasMore is false because 6
    // is not below 2.
    for (int64_t i = offset; i < static_cast<int64_t>(listing.size()) && i < offset + limit; ++i) {
      page.Snapshots.push_back(listing[i]);
    }
    page.HasMore = offset + limit < static_cast<int64_t>(listing.size());
    return page;
  }
  Result<Snapshot> SnapshotEpisodeState(const base::Context&, const std::string&) override {
    if (fail_capture) return Fail("engine down");
    return Snapshot{};
  }
};

base::Time At(int64_t seconds) { return base::FromUnixSeconds(1'700'000'000 + seconds); }

TEST(SnapshotLookupTest, GetSnapshotBeforeIsStrictAndReadsOneListingOf100) {
  auto store = std::make_shared<ListingStore>();
  // Listed newest first; the 101st is the only one before t=0.
  for (int i = 0; i < 100; ++i)
    store->listing.push_back({.SnapshotID = "s" + std::to_string(i), .Timestamp = At(1000 - i)});
  store->listing.push_back({.SnapshotID = "old", .Timestamp = At(-10)});
  Service service(store);
  const auto ctx = base::Context::Background();

  auto before = service.GetSnapshotBefore(ctx, At(1000));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->SnapshotID, "s1");  // s0 is at exactly t: not before it
  EXPECT_EQ(store->asked_limit, 100);
  EXPECT_EQ(store->asked_offset, 0);

  // The hundred listed times run from 1000 down to 901 seconds, none below 0; "old" at -10 would
  // match but is at index 100, so the error proves that no second page is read.
  auto none = service.GetSnapshotBefore(ctx, At(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no snapshot found before " + base::FormatRFC3339(At(0)));
}

TEST(SnapshotLookupTest, GetSnapshotForSessionMatchesExactlyWithinTheFirst100) {
  auto store = std::make_shared<ListingStore>();
  store->listing.push_back({.SnapshotID = "git", .SessionID = ""});
  store->listing.push_back({.SnapshotID = "a", .SessionID = "Sess"});
  // These fill indexes 2 to 101, which puts "late" at index 102, beyond the hundred that are
  // searched.
  for (int i = 0; i < 100; ++i) store->listing.push_back({.SnapshotID = "x", .SessionID = "y"});
  store->listing.push_back({.SnapshotID = "late", .SessionID = "late-session"});
  Service service(store);
  const auto ctx = base::Context::Background();

  EXPECT_EQ(service.GetSnapshotForSession(ctx, "Sess")->SnapshotID, "a");
  EXPECT_EQ(service.GetSnapshotForSession(ctx, "")->SnapshotID, "git");
  // Differs from "Sess" only in case, so it must not match.
  auto miss = service.GetSnapshotForSession(ctx, "sess");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "no snapshot found for session sess");
  EXPECT_FALSE(service.GetSnapshotForSession(ctx, "late-session"));
}

TEST(SnapshotLookupTest, ListPassesOnlyLimitAndOffsetAndCaptureErrorsAreWrapped) {
  auto store = std::make_shared<ListingStore>();
  store->listing = {{.SnapshotID = "a", .TriggerType = "manual"},
                    {.SnapshotID = "b", .TriggerType = "git_commit"}};
  Service service(store);
  const auto ctx = base::Context::Background();
  // Asking for manual snapshots from offset 1 still returns "b", a git_commit one: the trigger
  // does not reach the store and the service does not filter by it.
  auto page = service.List(ctx, {.Limit = 5, .Offset = 1, .TriggerType = "manual"});
  ASSERT_TRUE(page);
  EXPECT_EQ(store->asked_limit, 5);
  EXPECT_EQ(store->asked_offset, 1);
  ASSERT_EQ(page->Snapshots.size(), 1u);
  EXPECT_EQ(page->Snapshots[0].SnapshotID, "b");

  // Makes the capture step fail from here on; the error must keep the store's text behind the
  // service's own prefix.
  store->fail_capture = true;
  auto created = service.Create(ctx, {.TriggerType = "manual"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "failed to capture episode state: engine down");
}

TEST(SnapshotJsonTest, OptionalKeysAreLeftOutWhenEmpty) {
  Snapshot s{.SnapshotID = "id",
             .EpisodeName = "main",
             .Timestamp = At(0),
             .TriggerType = "git_commit",
             .GitCommitSHA = "abc",
             .DocumentHeads = {{.DocumentID = "d", .FilePath = "f", .Heads = {"01"}}}};
  base::json::OrderedJson j = ToJson(s);
  // Compares the whole text, so key order counts as well as content. sessionId, title, the actor
  // keys and a documentCount of 0 are absent, while gitCommitSha is present because it is set.
  EXPECT_EQ(j.dump(), R"({"snapshotId":"id","episodeName":"main","timestamp":")" +
                          base::FormatRFC3339(At(0)) +
                          R"(","triggerType":"git_commit","gitCommitSha":"abc","documentHeads":)"
                          R"([{"documentId":"d","filePath":"f","heads":["01"]}]})");
  SnapshotDiff diff;
  // Empty lists appear as [] rather than null, so readers can loop over them without a check.
  EXPECT_EQ(ToJson(diff)["filesModified"].dump(), "[]");
}

}  // namespace
}  // namespace quirn::snapshot
