/*
 * Covers the snapshot methods from two sides. One fixture runs the manager with its engine: files
 * are saved through the bridge, the episode is captured and stored, and listing, lookup and file
 * reads are compared with what was captured. The other puts a scripted bridge behind the manager,
 * so a test can set the reply, inspect the parameters sent, and check the error texts. A last test
 * feeds maps straight to ParseSnapshotData.
 */
#include "pkg/crdt/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::crdt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Meant for literals known to be valid; the result is unwrapped without a check.
base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

class SnapshotManagerTest : public testing::ManagerTestFixture {
 protected:
  SnapshotManagerTest() : ManagerTestFixture("crdt-snapshot-", "") {}

  // Records a file change the way the daemon does, straight through the engine.
  std::string SaveFile(const std::string& path, const std::string& content,
                       const std::string& exchange) {
    // Session and timestamp are the same for each change, so tests vary only path, content and
    // exchange. The returned document id lets a test find the file's entry among the captured
    // heads.
    auto r = manager_->GetBridge()->Call("save_file_change", {{"episodeName", "main"},
                                                              {"filePath", path},
                                                              {"content", content},
                                                              {"exchangeId", exchange},
                                                              {"changeType", "modify"},
                                                              {"sessionId", "sess-1"},
                                                              {"timestamp", int64_t{1700000000}}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // On failure the expectation above has already marked the test, and an empty id is returned in
    // place of reading a reply that is not there.
    return r ? automerge::GetText(*r, "documentId") : "";
  }

  // Captures the episode and stores it, as the snapshot service does.
  snapshot::Snapshot Take(const std::string& id, const char* time) {
    auto s = manager_->SnapshotEpisodeState(ctx_, "").value();
    s.SnapshotID = id;
    // Replaces the capture time with a chosen one, so tests can order snapshots by date no matter
    // how quickly they are taken.
    s.Timestamp = At(time);
    s.TriggerType = "exchange";
    s.SessionID = "sess-1";
    s.Title = "after <edit> & test";
    s.ActorUsername = "ann";
    EXPECT_TRUE(manager_->CreateSnapshot(ctx_, "", s));
    // This is the record as it was handed over. Its DocumentCount was never filled in, so a test
    // comparing it with a stored copy has to set the count first.
    return s;
  }

  base::Context ctx_ = base::Context::Background();
};

// Follows one snapshot through capture, listing, lookup and file read, with a later edit to the
// same file in between to prove that the snapshot keeps the old content.
TEST_F(SnapshotManagerTest, CapturedSnapshotListsReadsAndServesTheFileAsItWas) {
  std::string a = SaveFile("src/a.go", "package a // v1\n", "ex-1");
  SaveFile("docs/b.md", "# b\n", "ex-1");

  auto state = manager_->SnapshotEpisodeState(ctx_, "").value();
  EXPECT_EQ(state.EpisodeName, "main");
  ASSERT_THAT(state.DocumentHeads, SizeIs(2));
  for (const auto& ref : state.DocumentHeads) {
    // One head is expected per document, since the changes were made one after another with no
    // branches. Automerge names a change by a SHA-256 hash, which is 64 characters in hex.
    EXPECT_THAT(ref.Heads, ElementsAre(SizeIs(64)));
    EXPECT_EQ(ref.LastExchangeID, "ex-1");
    EXPECT_EQ(ref.LastSessionID, "sess-1");
  }

  snapshot::Snapshot taken = Take("snap-1", "2026-02-01T09:00:00Z");
  // Comes after the snapshot, so from here on "v2" is current and anything read through "snap-1"
  // must still say "v1".
  SaveFile("src/a.go", "package a // v2\n", "ex-2");

  auto page = manager_->ListSnapshots(ctx_, "", 0, 0).value();
  ASSERT_THAT(page.Snapshots, SizeIs(1));
  EXPECT_FALSE(page.HasMore);
  snapshot::Snapshot want = taken;
  // Reading back derives the count from the two stored heads, whereas the captured record lacks
  // it. With this set, listing and lookup must both equal the original in full.
  want.DocumentCount = 2;
  EXPECT_EQ(page.Snapshots[0], want);
  auto got = manager_->GetSnapshot(ctx_, "", "snap-1").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  auto file = manager_->GetDocumentAtSnapshot(ctx_, "", "snap-1", "src/a.go");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Content, "package a // v1\n");
  EXPECT_EQ(file->FilePath, "src/a.go");
  EXPECT_EQ(file->DocumentID, a);
  // The time of the file state is the one given to Take, not the 1700000000 sent with the file
  // change.
  EXPECT_EQ(file->Timestamp, At("2026-02-01T09:00:00Z"));
  // The order of the heads is not assumed; the entry for the file is found by its document id.
  for (const auto& ref : taken.DocumentHeads) {
    if (ref.DocumentID == a) {
      EXPECT_EQ(file->Heads, ref.Heads);
    }
  }
  // The file itself has moved on.
  auto locked = manager_->GetBridge()->GetOrLoadDocLocked("main", a).value();
  // Reads the live document through the bridge, not the snapshot, to show that serving the old
  // state did not roll the file back.
  auto [content, ok] = locked.doc->GetObjID(automerge::ffi::kRoot, "content");
  ASSERT_TRUE(ok);
  EXPECT_EQ(locked.doc->Text(content).value(), "package a // v2\n");
}

// Three kinds of absence: a file saved after the snapshot, and an unknown snapshot asked for a
// file, both give errors that carry the engine's reason; looking up the unknown snapshot itself
// succeeds with an empty result.
TEST_F(SnapshotManagerTest, WhatASnapshotDoesNotHoldIsAnError) {
  SaveFile("a.txt", "x", "ex-1");
  Take("snap-1", "2026-02-01T09:00:00Z");
  SaveFile("later.txt", "y", "ex-2");

  auto later = manager_->GetDocumentAtSnapshot(ctx_, "", "snap-1", "later.txt");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), R"(document not found: "later.txt" not in snapshot "snap-1")");
  auto unknown = manager_->GetDocumentAtSnapshot(ctx_, "", "snap-x", "a.txt");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("document not found: snapshot \"snap-x\""));
  EXPECT_FALSE(manager_->GetSnapshot(ctx_, "", "snap-x").value().has_value());
}

// The snapshots are stored as old, new, mid, so neither the order of insertion nor its reverse,
// nor the order of the ids, would pass for newest first. Three snapshots with a limit of 2 make a
// full page and a last page of one.
TEST_F(SnapshotManagerTest, ListRunsNewestFirstAndPages) {
  SaveFile("a.txt", "x", "ex-1");
  Take("old", "2026-01-01T00:00:00Z");
  Take("new", "2026-03-01T00:00:00Z");
  Take("mid", "2026-02-01T00:00:00Z");
  auto first = manager_->ListSnapshots(ctx_, "", 2, 0).value();
  ASSERT_THAT(first.Snapshots, SizeIs(2));
  EXPECT_EQ(first.Snapshots[0].SnapshotID, "new");
  EXPECT_EQ(first.Snapshots[1].SnapshotID, "mid");
  EXPECT_TRUE(first.HasMore);
  auto rest = manager_->ListSnapshots(ctx_, "", 2, 2).value();
  ASSERT_THAT(rest.Snapshots, SizeIs(1));
  EXPECT_EQ(rest.Snapshots[0].SnapshotID, "old");
  EXPECT_FALSE(rest.HasMore);
}

// Stands in for the engine. It keeps the parameters of the latest call and hands back whatever
// reply the test has set, which may also be a failure; the method name is not checked.
class ScriptedBridge final : public BridgeClient {
 public:
  Result<ValueMap> reply = ValueMap{};
  ValueMap params;

  Result<ValueMap> Call(std::string_view m, const ValueMap& p) override {
    // Forwarding here means parameters are recorded whichever of the two entry points the manager
    // uses.
    return CallContext(base::Context::Background(), m, p);
  }
  Result<ValueMap> CallContext(const base::Context&, std::string_view, const ValueMap& p) override {
    params = p;
    return reply;
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override { return Ok(); }
};

class SnapshotReplyTest : public ::testing::Test {
 protected:
  SnapshotReplyTest() {
    auto bridge = std::make_unique<ScriptedBridge>();
    // The plain pointer is taken before ownership moves to the manager; afterwards the local
    // unique_ptr is null. It is valid for as long as manager_ keeps the bridge, so tests must not
    // replace manager_ and go on using it.
    bridge_ = bridge.get();
    manager_ = std::make_unique<Manager>(std::move(bridge), nullptr, "/nonexistent");
  }
  // Gives the error text, or empty text when the call succeeds, so comparing with "" asserts
  // success.
  std::string FileStateError(ValueMap reply) {
    bridge_->reply = std::move(reply);
    auto r = manager_->GetDocumentAtSnapshot(ctx_, "", "s", "a.txt");
    return r ? "" : r.error().message();
  }
  base::Context ctx_ = base::Context::Background();
  ScriptedBridge* bridge_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SnapshotReplyTest, RepliesAreCheckedAndFailuresWrapped) {
  EXPECT_EQ(FileStateError({{"found", false}}), "document not found in snapshot");
  EXPECT_EQ(FileStateError({{"found", false}, {"error", "gone"}}), "document not found: gone");
  EXPECT_EQ(FileStateError({{"found", true}}), "invalid file state format");
  // An empty map is enough for a file state, since its fields are read leniently; only a missing
  // or wrongly typed one is refused.
  EXPECT_EQ(FileStateError({{"found", true}, {"fileState", ValueMap{}}}), "");

  // Both statuses mean that the snapshot is stored, so both have to pass; any other, such as
  // "nope" below, becomes an error that quotes it.
  for (const char* status : {"ok", "exists"}) {
    bridge_->reply = ValueMap{{"status", status}};
    EXPECT_TRUE(manager_->CreateSnapshot(ctx_, "", {})) << status;
  }
  bridge_->reply = ValueMap{{"status", "nope"}};
  EXPECT_EQ(manager_->CreateSnapshot(ctx_, "", {}).error().message(),
            "create snapshot failed with status: nope");
  // Claims a find but sends no snapshot, which must be an error and not an empty result.
  bridge_->reply = ValueMap{{"found", true}};
  EXPECT_EQ(manager_->GetSnapshot(ctx_, "", "s").error().message(), "invalid snapshot data format");

  // From here the call itself fails, and each of the five methods has to put its own prefix in
  // front of the same cause.
  bridge_->reply = Fail("boom");
  EXPECT_EQ(manager_->SnapshotEpisodeState(ctx_, "").error().message(),
            "failed to snapshot episode state: boom");
  EXPECT_EQ(manager_->CreateSnapshot(ctx_, "", {}).error().message(),
            "failed to create snapshot: boom");
  EXPECT_EQ(manager_->GetSnapshot(ctx_, "", "s").error().message(), "failed to get snapshot: boom");
  EXPECT_EQ(manager_->ListSnapshots(ctx_, "", 1, 0).error().message(),
            "failed to list snapshots: boom");
  EXPECT_EQ(manager_->GetDocumentAtSnapshot(ctx_, "", "s", "a.txt").error().message(),
            "failed to get document at snapshot: boom");
}

// Both 0 and a negative limit must go out as 50, with the offset untouched. Of the two entries
// sent back, the text is dropped and the empty map is kept as a blank snapshot, hence a size of 1;
// the absent "hasMore" reads as false.
TEST_F(SnapshotReplyTest, ListSendsFiftyForNoLimit) {
  bridge_->reply = ValueMap{{"snapshots", ValueList{Value("junk"), Value(ValueMap{})}}};
  for (int64_t limit : {0, -3}) {
    auto page = manager_->ListSnapshots(ctx_, "", limit, 5).value();
    EXPECT_EQ(bridge_->params,
              (ValueMap{{"episodeName", "main"}, {"limit", int64_t{50}}, {"offset", int64_t{5}}}));
    EXPECT_THAT(page.Snapshots, SizeIs(1));
    EXPECT_FALSE(page.HasMore);
  }
}

TEST(ParseSnapshotDataTest, CountAndTime) {
  // The number among the heads reads as empty text and keeps its place, so the list still has two
  // items.
  ValueMap entry{{"documentId", "d"}, {"heads", ValueList{Value("ab"), Value(1.0)}}};
  // Two usable entries win over the stored 7.0, and the stray text is not counted. A timestamp
  // that cannot be parsed gives the zero time, not a failure.
  ValueMap two{{"documentHeads", ValueList{Value(entry), Value(entry), Value("skip")}},
               {"documentCount", 7.0},
               {"timestamp", "last tuesday"}};
  auto s = ParseSnapshotData(&two).value();
  EXPECT_EQ(s.DocumentCount, 2);
  EXPECT_THAT(s.DocumentHeads[0].Heads, ElementsAre("ab", ""));
  EXPECT_TRUE(base::IsZero(s.Timestamp));
  // With no entries at all the stored count is used, and 7.0 becomes the integer 7.
  ValueMap none{{"documentCount", 7.0}};
  EXPECT_EQ(ParseSnapshotData(&none)->DocumentCount, 7);
  EXPECT_FALSE(ParseSnapshotData(nullptr).has_value());
}

}  // namespace
}  // namespace quirn::crdt
