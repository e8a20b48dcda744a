/*
 * Drives the snapshot operations by name against an engine whose store lies under dir_. A typical
 * test saves files, captures the heads of the episode, stores the capture as a snapshot and reads
 * a file back at those heads. The order matters: a save made after the capture must not show in
 * the read, and a file first saved after it must be absent. Other tests plant hand-made records, a
 * damaged snapshot file or a path leading out of the project, to settle which of these answer
 * not_found, which fail and which are answered with the path left out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/time.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The calls in this file pass no episodeName, yet a capture reports "main", so the fixture
// supplies it. Whatever goes to engine_ directly has to name the same episode.
class EngineSnapshotTest : public testing::EngineTestFixture {
 protected:
  EngineSnapshotTest() : EngineTestFixture("automerge-snapshot-") {}

  // Returns the id of the file's document. The session given with each save is what the capture
  // test expects back as lastSessionId.
  std::string SaveFile(const std::string& path, const std::string& content,
                       const std::string& exchange) {
    return EngineTestFixture::SaveFile(path, content, exchange, {{"sessionId", "sess-1"}});
  }

  // Captures the episode and stores it as snapshot `id` taken at `time`.
  ValueMap Capture(const std::string& id, const std::string& time = "2026-02-01T09:00:00Z") {
    auto state = Call("snapshot_episode_state", {});
    // The record carries the given time instead of the moment of capture, so tests can compare
    // timestamps and control the order of a list. Storing under an id already in use changes that
    // snapshot.
    ValueMap snapshot{{"snapshotId", id},
                      {"episodeName", "main"},
                      {"timestamp", time},
                      {"documentHeads", state["documentHeads"]}};
    EXPECT_EQ(
        GetText(Call("create_snapshot", {{"snapshotId", id}, {"snapshot", snapshot}}), "status"),
        "ok");
    // This state was taken before the snapshot was stored, so the first capture under an id does
    // not list its own snapshot document.
    return state;
  }

  // Returns a pointer into state, which must outlive it, or null when the document is not listed.
  static const ValueMap* EntryFor(const ValueMap& state, const std::string& document_id) {
    for (const auto& e : *state.at("documentHeads").get_if<ValueList>()) {
      const auto* m = e.get_if<ValueMap>();
      if (GetText(*m, "documentId") == document_id) return m;
    }
    return nullptr;
  }

  // Gives the head as it is now, so a test that needs an earlier one must ask before the next
  // save. Saves made one after another leave a single head; the document's mutex is held until the
  // return.
  std::string HeadHex(const std::string& document_id) {
    auto locked = engine_->GetOrLoadDocLocked("main", document_id).value();
    auto heads = locked.doc->GetHeads();
    EXPECT_THAT(heads, SizeIs(1));
    return base::HexEncode(
        std::string_view(reinterpret_cast<const char*>(heads[0].data()), heads[0].size()));
  }
};

TEST_F(EngineSnapshotTest, CaptureListsEveryDocumentWithItsHeadsAndRootTexts) {
  std::string a = SaveFile("src/a.go", "package a\n", "ex-1");
  Call("create_digest", {{"digestId", "d1"}, {"title", "t"}});
  // A stored document that does not parse is counted but not listed.
  ASSERT_TRUE(SaveDocument(dir_, "main", "corruptdoc", "not a document"));

  auto state = Call("snapshot_episode_state", {});
  EXPECT_EQ(state["status"], Value("ok"));
  EXPECT_EQ(state["episodeName"], Value("main"));
  // The count comes from the stored ids (the file, the digest and corruptdoc) and the list from
  // those that loaded, hence 3 here and 2 below.
  EXPECT_EQ(state["documentCount"], Value(int64_t{3}));
  EXPECT_TRUE(base::ParseRFC3339(GetText(state, "timestamp")));
  EXPECT_THAT(*state["documentHeads"].get_if<ValueList>(), SizeIs(2));

  const ValueMap* file = EntryFor(state, a);
  ASSERT_NE(file, nullptr);
  // Comparing the whole map also shows that a root text the document lacks, here docType, adds no
  // key. The entry's lastSessionId is read from the root text "sessionId".
  EXPECT_EQ(*file, (ValueMap{{"documentId", a},
                             {"heads", ValueList{Value(HeadHex(a))}},
                             {"filePath", "src/a.go"},
                             {"lastExchangeId", "ex-1"},
                             {"lastSessionId", "sess-1"}}));
  const ValueMap* digest = EntryFor(state, "digest-d1");
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(*digest, (ValueMap{{"documentId", "digest-d1"},
                               {"heads", ValueList{Value(HeadHex("digest-d1"))}}}));
}

TEST_F(EngineSnapshotTest, CaptureOfAnEmptyEpisode) {
  auto state = Call("snapshot_episode_state", {});
  EXPECT_EQ(state["documentCount"], Value(int64_t{0}));
  EXPECT_EQ(state["documentHeads"], Value(ValueList{}));
}

TEST_F(EngineSnapshotTest, FileReadsBackAsItStoodAtTheSnapshot) {
  std::string a = SaveFile("src/a.go", "version one\n", "ex-1");
  Capture("snap-1");
  // Moves the document's head on, so that only a read at the recorded heads can still give the
  // first text.
  SaveFile("src/a.go", "version two\n", "ex-2");

  // Both the stored path and the asked one are cleaned before they are compared: "./src//a.go"
  // becomes "src/a.go".
  auto r =
      Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"filePath", "./src//a.go"}});
  EXPECT_EQ(r["status"], Value("ok"));
  EXPECT_EQ(r["found"], Value(true));
  const auto& state = *r["fileState"].get_if<ValueMap>();
  EXPECT_EQ(GetText(state, "content"), "version one\n");
  EXPECT_EQ(GetText(state, "filePath"), "src/a.go");
  EXPECT_EQ(GetText(state, "documentId"), a);
  // Comes from the stored record, so it is the default time of Capture.
  EXPECT_EQ(GetText(state, "timestamp"), "2026-02-01T09:00:00Z");
  EXPECT_THAT(*state.at("heads").get_if<ValueList>(), SizeIs(1));
  const auto& document = *r["document"].get_if<ValueMap>();
  EXPECT_EQ(GetText(document, "content"), "version one\n");
  EXPECT_EQ(GetText(document, "type"), "file");

  // By document id, as the older callers asked.
  auto by_id = Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"documentId", a}});
  EXPECT_EQ(GetText(*by_id["fileState"].get_if<ValueMap>(), "content"), "version one\n");
}

TEST_F(EngineSnapshotTest, WhatTheSnapshotDoesNotHoldIsNotFound) {
  SaveFile("a.txt", "x", "ex-1");
  Capture("snap-1");
  // This document exists in the store by the time of the read, but the snapshot has no entry for
  // it.
  SaveFile("later.txt", "y", "ex-2");

  struct Case {
    std::string snapshot, path, error;
  };
  // The first two cases fail at the search among the entries, the third because no document
  // "snapshot-snap-9" is stored.
  for (const Case& c : std::vector<Case>{{"snap-1", "later.txt", R"("later.txt" not in snapshot)"},
                                         {"snap-1", "nope.txt", R"("nope.txt" not in snapshot)"},
                                         {"snap-9", "a.txt", R"(snapshot "snap-9" not found)"}}) {
    auto r = Call("get_document_at_snapshot", {{"snapshotId", c.snapshot}, {"filePath", c.path}});
    EXPECT_EQ(r["status"], Value("not_found")) << c.path;
    EXPECT_EQ(r["found"], Value(false)) << c.path;
    EXPECT_THAT(GetText(r, "error"), HasSubstr(c.error));
  }
  // A request without a snapshot id is an error, not an answer of not_found; it is refused before
  // anything is loaded.
  auto missing = Try("get_document_at_snapshot", {{"filePath", "a.txt"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "get_document_at_snapshot: missing snapshotId or documentId");
}

// Reads keep the parsed record of a snapshot; a change to the snapshot
// document (stored again, or merged from a peer) must show in the next read.
TEST_F(EngineSnapshotTest, ReadsFollowAChangedSnapshotRecord) {
  SaveFile("a.txt", "one", "ex-1");
  Capture("snap-1");
  // This read puts the parsed record into the engine's index; without it the later reads could not
  // meet a stale one.
  auto before = Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"filePath", "b.txt"}});
  EXPECT_EQ(before["status"], Value("not_found"));
  EXPECT_EQ(GetText(*Call("get_document_at_snapshot",
                          {{"snapshotId", "snap-1"}, {"filePath", "a.txt"}})["fileState"]
                         .get_if<ValueMap>(),
                    "content"),
            "one");

  SaveFile("a.txt", "two", "ex-2");
  SaveFile("b.txt", "new", "ex-3");
  // Storing again changes the heads of the snapshot document. The index is reused only while its
  // heads equal the current ones, so the next read parses the record anew.
  Capture("snap-1", "2026-02-01T10:00:00Z");
  auto b = Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"filePath", "b.txt"}});
  ASSERT_EQ(b["status"], Value("ok"));
  EXPECT_EQ(GetText(*b["fileState"].get_if<ValueMap>(), "content"), "new");
  auto a = Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"filePath", "a.txt"}});
  EXPECT_EQ(GetText(*a["fileState"].get_if<ValueMap>(), "content"), "two");
  EXPECT_EQ(GetText(*a["fileState"].get_if<ValueMap>(), "timestamp"), "2026-02-01T10:00:00Z");
}

// A document's path may come from a peer: one that leaves the project is
// not handed out, neither from the document nor from the snapshot's record.
TEST_F(EngineSnapshotTest, PathOutsideTheProjectIsNotHandedOut) {
  std::string a = SaveFile("a.txt", "x", "ex-1");
  {
    // The block ends the hold on the document's mutex before Capture has to take it.
    auto locked = engine_->GetOrLoadDocLocked("main", a).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "filePath", "../evil.txt"));
    ASSERT_TRUE(locked.doc->Commit("peer", 1));
  }
  // The capture copies the path into its record unchecked, so the read meets "../evil.txt" twice:
  // in the document and in the entry.
  Capture("snap-1");
  auto r = Call("get_document_at_snapshot", {{"snapshotId", "snap-1"}, {"documentId", a}});
  EXPECT_FALSE(r["document"].get_if<ValueMap>()->contains("filePath"));
  // The entry does hold a path, though a refused one, so the read does not fall back on the
  // caller's path and the result is empty.
  EXPECT_EQ(GetText(*r["fileState"].get_if<ValueMap>(), "filePath"), "");
}

// Only a snapshot that was never stored is "not_found".
TEST_F(EngineSnapshotTest, UnreadableSnapshotIsAnError) {
  SaveFile("a.txt", "x", "ex-1");
  Capture("snap-1");
  // A new engine has no cached snapshot document and must read the file. The garbage is written
  // only after the old engine is gone.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  ASSERT_TRUE(base::WriteFileAtomic(DocumentPath(dir_, "main", "snapshot-snap-1").value(),
                                    "garbage", 0600));
  for (std::string_view op : {"get_snapshot", "get_document_at_snapshot"}) {
    auto r = Try(op, {{"snapshotId", "snap-1"}, {"filePath", "a.txt"}});
    ASSERT_FALSE(r) << op << " answered " << GetText(*r, "status");
    EXPECT_THAT(r.error().message(), HasSubstr("parse document snapshot-snap-1")) << op;
  }
}

TEST_F(EngineSnapshotTest, StoredHeadsThatAreNotHashesFail) {
  std::string a = SaveFile("a.txt", "x", "ex-1");
  struct Case {
    std::string head, error;
  };
  // The cases fail at successive checks: 63 digits is an odd length, "abcdzz" has an even length
  // but a "z" at index 4, and "abcd" is good hex that gives 2 bytes where a head needs 32.
  for (const Case& c : std::vector<Case>{
           {std::string(63, 'a'), "get_document_at_snapshot: parse head: odd hex length: 63"},
           {"abcdzz", "get_document_at_snapshot: parse head: invalid hex char at position 4"},
           {"abcd", "get_document_at_snapshot: parse head: head of 2 bytes, want 32"}}) {
    ValueMap entry{{"documentId", a}, {"filePath", "a.txt"}, {"heads", ValueList{Value(c.head)}}};
    Call("create_snapshot", {{"snapshotId", "bad"},
                             {"snapshot", ValueMap{{"documentHeads", ValueList{Value(entry)}}}}});
    auto r = Try("get_document_at_snapshot", {{"snapshotId", "bad"}, {"filePath", "a.txt"}});
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(EngineSnapshotTest, SnapshotsInTheOlderHeadsFormStillRead) {
  std::string a = SaveFile("a.txt", "first", "ex-1");
  std::string head = HeadHex(a);
  SaveFile("a.txt", "second", "ex-2");
  // Older snapshots kept a root text "documentHeads": document id to heads.
  Call("create_snapshot",
       {{"snapshotId", "legacy"}, {"documentHeads", R"({")" + a + R"(":[")" + head + R"("]})"}});
  // Asked by document id because the older form records no paths, so a search by filePath would
  // find no entry.
  auto r = Call("get_document_at_snapshot", {{"snapshotId", "legacy"}, {"documentId", a}});
  EXPECT_EQ(GetText(*r["fileState"].get_if<ValueMap>(), "content"), "first");
}

TEST_F(EngineSnapshotTest, ListRunsNewestFirstAndSnapshotsReadBack) {
  // Stored as old, new, mid, so neither the order of storing nor that of the ids yields the
  // expected s-new, s-mid; only the timestamps do.
  Capture("s-old", "2026-01-01T00:00:00Z");
  Capture("s-new", "2026-03-01T00:00:00Z");
  Capture("s-mid", "2026-02-01T00:00:00Z");
  // A document of another type in the same episode, which must not turn up in the list.
  Call("create_digest", {{"digestId", "d"}, {"digest", ValueMap{{"title", "t"}}}});

  auto list = Call("list_snapshots", {{"limit", int64_t{2}}});
  std::vector<std::string> ids;
  for (const auto& s : *list["snapshots"].get_if<ValueList>()) {
    ids.push_back(GetText(*s.get_if<ValueMap>(), "snapshotId"));
  }
  EXPECT_THAT(ids, ElementsAre("s-new", "s-mid"));
  // Three snapshots against a limit of 2 leave s-old unlisted.
  EXPECT_EQ(list["hasMore"], Value(true));

  auto got = Call("get_snapshot", {{"snapshotId", "s-mid"}});
  EXPECT_EQ(got["found"], Value(true));
  EXPECT_EQ(GetText(*got["snapshot"].get_if<ValueMap>(), "timestamp"), "2026-02-01T00:00:00Z");
  EXPECT_EQ(Call("get_snapshot", {{"snapshotId", "none"}})["found"], Value(false));
}

}  // namespace
}  // namespace quirn::automerge
