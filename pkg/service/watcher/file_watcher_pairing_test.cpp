// Rename, copy and atomic-save pairing on a fake clock: the notifications
// are fed to the pipeline by hand (the files themselves are real), and the
// invariants of the pending tables and the hash index are checked after
// every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/service/testing/file_watcher_fixture_for_test.h"

namespace quirn::service::testing {
namespace {

using std::chrono::milliseconds;
using Op = base::FsOp;
using Lines = std::vector<std::string>;

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class PairingTest : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    MakeWatcher();
  }

  // One notification through the pipeline, then the invariant check.
  void Event(const std::string& rel, Op op) {
    peer->Event(Abs(rel), op);
    EXPECT_EQ(peer->CheckInvariants(), "") << "after " << base::FsOpString(op) << " " << rel;
  }
  void Tick(milliseconds d) {
    clock->Advance(d);
    peer->Flush();
    EXPECT_EQ(peer->CheckInvariants(), "") << "after a flush";
  }
  // A file journalled as created, so that its hash is recorded.
  void Recorded(const std::string& rel, const std::string& content) {
    Write(rel, content);
    Event(rel, Op::Create);
    Tick(milliseconds(450));
    ASSERT_EQ(peer->RecordedHash(rel), base::Sha256Hex(content));
  }
  Lines Journal() { return Summary(); }
};

TEST_F(PairingTest, RenameOfRecordedFileIsOneRenameLate) {
  Recorded("a<&>.txt", "alpha\n");
  clock->Advance(milliseconds(50));
  Move("a<&>.txt", "b.txt");
  Event("a<&>.txt", Op::Rename);
  EXPECT_TRUE(peer->HasPendingRename("a<&>.txt"));
  Event("b.txt", Op::Create);
  EXPECT_FALSE(peer->HasPendingRename("a<&>.txt"));
  EXPECT_EQ(peer->PendingCreates(), 0u);
  Tick(milliseconds(2000));

  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  const journal::Entry& rename = entries[1];
  EXPECT_EQ(rename.ChangeType, "rename");
  EXPECT_EQ(rename.FilePath, "b.txt");
  EXPECT_EQ(rename.Operation, "a<&>.txt");
  EXPECT_EQ(rename.ContentHash, base::Sha256Hex("alpha\n"));
  EXPECT_EQ(rename.Payload,
            R"({"oldPath":"a\u003c\u0026\u003e.txt","newPath":"b.txt","reason":"rename-late",)"
            R"("detectedAt":"2024-05-01T10:00:00.75Z"})");
  // Dated when the move was seen, not by the moved file's own time.
  EXPECT_EQ(rename.Timestamp, *base::ParseRFC3339("2024-05-01T10:00:00.75Z"));
  EXPECT_EQ(peer->RecordedHash("a<&>.txt"), "");
  EXPECT_EQ(peer->RecordedHash("b.txt"), base::Sha256Hex("alpha\n"));
  EXPECT_TRUE(peer->Known("b.txt"));
  EXPECT_FALSE(peer->Known("a<&>.txt"));

  // The content now lives at b: a new file with it is a copy of b, not of a.
  Write("c.txt", "alpha\n");
  Event("c.txt", Op::Create);
  Tick(milliseconds(450));
  entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].ChangeType, "create");
  EXPECT_EQ(entries[2].Operation, "copy");
  EXPECT_EQ(entries[2].ParentID, "b.txt");
}

TEST_F(PairingTest, RenameWhileMatchingCreateIsPendingIsOneRename) {
  Recorded("a.txt", "same\n");
  Write("b.txt", "same\n");
  Event("b.txt", Op::Create);
  EXPECT_TRUE(peer->HasPendingCreate("b.txt"));
  Move("a.txt", "a.txt~");
  Event("a.txt", Op::Rename);
  Event("a.txt~", Op::Create);  // an editor's backup name: dropped
  EXPECT_EQ(peer->PendingCreates(), 0u);
  EXPECT_EQ(peer->PendingRenames(), 0u);
  Tick(milliseconds(2000));

  EXPECT_EQ(Journal(), (Lines{"create a.txt", "rename b.txt"}));
  const journal::Entry rename = Entries()[1];
  EXPECT_EQ(rename.Operation, "a.txt");
  EXPECT_NE(rename.Payload.find(R"("reason":"rename")"), std::string::npos) << rename.Payload;
}

TEST_F(PairingTest, RenameWithoutRecordedHashIsCreateAndDeleteAtTheirWindows) {
  // There at start but never journalled by this watcher, so its hash is
  // unknown: the identical content of the new name does not pair them.
  Write("a.txt", "unrecorded\n");
  peer->MarkKnown("a.txt");
  Move("a.txt", "b.txt");
  Event("a.txt", Op::Rename);
  Event("b.txt", Op::Create);
  EXPECT_TRUE(peer->HasPendingRename("a.txt"));
  EXPECT_TRUE(peer->HasPendingCreate("b.txt"));

  Tick(milliseconds(449));
  EXPECT_TRUE(peer->HasPendingCreate("b.txt"));
  Tick(milliseconds(1));  // the create window has exactly passed
  EXPECT_FALSE(peer->HasPendingCreate("b.txt"));
  EXPECT_EQ(Journal(), (Lines{"create b.txt"}));

  Tick(milliseconds(299));
  EXPECT_TRUE(peer->HasPendingRename("a.txt"));
  Tick(milliseconds(1));  // the rename window has exactly passed
  EXPECT_EQ(Journal(), (Lines{"create b.txt", "delete a.txt"}));
  const journal::Entry removal = Entries()[1];
  EXPECT_EQ(removal.ContentHash, "");
  EXPECT_EQ(removal.Payload, "");
  EXPECT_EQ(removal.Timestamp, clock->Now());
}

TEST_F(PairingTest, AtomicSaveThroughBackupNameIsOneModify) {
  for (const std::string content : {"edited\n", "kept\n"}) {
    SCOPED_TRACE(content);
    Recorded("a.txt", "kept\n");
    const size_t before = Entries().size();
    Move("a.txt", "a.txt~");
    Event("a.txt", Op::Rename);
    Write("a.txt", "");
    Event("a.txt", Op::Create);
    // Also when the saved content is the old one: the same path never pairs
    // with its own rename.
    EXPECT_TRUE(peer->SamePathCandidate("a.txt"));
    Write("a.txt", content);
    Event("a.txt", Op::Write);
    EXPECT_TRUE(peer->HasPendingCreate("a.txt"));
    Tick(milliseconds(450));
    Tick(milliseconds(1000));

    std::vector<journal::Entry> entries = Entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().ChangeType, "modify");
    EXPECT_EQ(entries.back().Payload, content);
    EXPECT_EQ(peer->PendingRenames(), 0u);
    EXPECT_GE(logs.Count("Atomic save detected after pending window"), 1u);
    ASSERT_EQ(::unlink(Abs("a.txt~").c_str()), 0);
  }
}

TEST_F(PairingTest, AtomicSaveWhoseRenameWindowEndsFirstIsModifyThenCreate) {
  watcher->ApplyRenameConfig({.PendingCreateTTLMillis = 1000, .PendingDeleteTTLMillis = 0});
  Write("a.txt", "one\n");
  Event("a.txt", Op::Create);
  Tick(milliseconds(999));
  ASSERT_EQ(Journal(), Lines{});
  Tick(milliseconds(1));
  ASSERT_EQ(Journal(), (Lines{"create a.txt"}));

  Move("a.txt", "a.txt~");
  Event("a.txt", Op::Rename);
  Write("a.txt", "two\n");
  Event("a.txt", Op::Create);
  Tick(milliseconds(750));  // the rename's window: the file is read back
  EXPECT_EQ(Journal(), (Lines{"create a.txt", "modify a.txt"}));
  Tick(milliseconds(250));  // the create's window
  EXPECT_EQ(Journal(), (Lines{"create a.txt", "modify a.txt", "create a.txt"}));
}

TEST_F(PairingTest, RemoveAndCreateWithinDeleteWindowIsModify) {
  Recorded("a.txt", "first\n");
  Remove("a.txt");
  Event("a.txt", Op::Remove);
  EXPECT_TRUE(peer->HasPendingDelete("a.txt"));
  Tick(milliseconds(749));
  Write("a.txt", "second\n");
  Event("a.txt", Op::Create);
  EXPECT_EQ(peer->PendingDeletes(), 0u);
  Tick(milliseconds(2000));
  EXPECT_EQ(Journal(), (Lines{"create a.txt", "modify a.txt"}));
  EXPECT_EQ(Entries().back().Payload, "second\n");
}

TEST_F(PairingTest, CreateAfterDeleteWindowIsDeleteThenCreate) {
  Recorded("a.txt", "first\n");
  Remove("a.txt");
  Event("a.txt", Op::Remove);
  Tick(milliseconds(750));  // the path is still gone at the flush
  Write("a.txt", "second\n");
  Event("a.txt", Op::Create);
  Tick(milliseconds(450));
  EXPECT_EQ(Journal(), (Lines{"create a.txt", "delete a.txt", "create a.txt"}));
}

TEST_F(PairingTest, NewFileWrittenWithRecordedContentIsCopy) {
  Recorded("a.txt", "shared\n");
  Write("b.txt", "");
  Event("b.txt", Op::Create);  // empty so far: no hash, cannot pair
  Write("b.txt", "shared\n");
  Event("b.txt", Op::Write);
  // The write fills the create, which waits out the window counted from the
  // create: a rename away would still find it unjournalled.
  EXPECT_TRUE(peer->HasPendingCreate("b.txt"));
  Tick(milliseconds(449));
  EXPECT_TRUE(peer->HasPendingCreate("b.txt"));
  Tick(milliseconds(1));
  EXPECT_EQ(peer->PendingCreates(), 0u);
  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].ChangeType, "create");
  EXPECT_EQ(entries[1].FilePath, "b.txt");
  EXPECT_EQ(entries[1].Operation, "copy");
  EXPECT_EQ(entries[1].ParentID, "a.txt");
  EXPECT_EQ(entries[1].Payload, "shared\n");
}

TEST_F(PairingTest, ModificationOfRecordedFileToAnotherFilesContentIsCopy) {
  Recorded("a.txt", "target\n");
  Recorded("b.txt", "other\n");
  Write("b.txt", "target\n");
  Event("b.txt", Op::Write);
  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].ChangeType, "modify");
  EXPECT_EQ(entries[2].Operation, "copy");
  EXPECT_EQ(entries[2].ParentID, "a.txt");
}

TEST_F(PairingTest, CreateThenRemoveWithinCreateWindowLeavesNothing) {
  Write("c.txt", "short-lived\n");
  Event("c.txt", Op::Create);
  Write("c.txt", "short-lived, written\n");
  Event("c.txt", Op::Write);
  Remove("c.txt");
  Event("c.txt", Op::Remove);
  EXPECT_EQ(peer->PendingCreates(), 0u);
  EXPECT_EQ(peer->PendingDeletes(), 0u);
  Tick(milliseconds(2000));
  // A delete would give the never-recorded name a document of its own.
  EXPECT_EQ(Journal(), Lines{});
}

TEST_F(PairingTest, EmptyReadKeepsContentAndRestartsWindow) {
  Write("c.txt", "x");
  Event("c.txt", Op::Create);
  Tick(milliseconds(300));
  Write("c.txt", "");
  Event("c.txt", Op::Write);
  Tick(milliseconds(300));  // 600 ms after the create, 300 after the refresh
  EXPECT_TRUE(peer->HasPendingCreate("c.txt"));
  Tick(milliseconds(150));
  EXPECT_EQ(Journal(), (Lines{"create c.txt"}));
  EXPECT_EQ(Entries()[0].Payload, "x");
}

TEST_F(PairingTest, CreateAndWriteInOneNotificationIsCreate) {
  Write("n.txt", "both bits\n");
  Event("n.txt", Op::Create | Op::Write);
  EXPECT_TRUE(peer->HasPendingCreate("n.txt"));
  Tick(milliseconds(450));
  EXPECT_EQ(Journal(), (Lines{"create n.txt"}));
}

TEST_F(PairingTest, WriteOrCreateOfVanishedPathIsDelete) {
  peer->MarkKnown("gone.txt");  // there at start
  for (Op op : {Op::Create, Op::Write}) {
    Event("gone.txt", op);
    EXPECT_TRUE(peer->HasPendingDelete("gone.txt"));
    peer->MarkKnown("gone.txt");
  }
  // A path the watcher never knew (a folder, a name already gone) leaves
  // nothing.
  for (Op op : {Op::Create, Op::Write, Op::Remove, Op::Rename}) {
    Event("never.txt", op);
    EXPECT_FALSE(peer->HasPendingDelete("never.txt"));
    EXPECT_FALSE(peer->HasPendingRename("never.txt"));
  }
  Tick(milliseconds(750));
  EXPECT_EQ(Journal(), (Lines{"delete gone.txt"}));
}

// Only files are journalled as deleted: a folder removed or moved away (which
// the watcher never knew as a file) gets no entry of its own, its files do.
TEST_F(PairingTest, ARemovedOrMovedFolderJournalsOnlyItsFiles) {
  Recorded("dir/a.txt", "a\n");
  Recorded("other/b.txt", "b\n");
  ASSERT_TRUE(base::RemoveAll(Abs("dir")));
  Event("dir/a.txt", Op::Remove);
  Event("dir", Op::Remove);
  Move("other", "moved");
  Event("other", Op::Rename);
  Tick(milliseconds(2000));
  EXPECT_EQ(Journal(), (Lines{"create dir/a.txt", "create other/b.txt", "delete dir/a.txt"}));
}

TEST_F(PairingTest, LateRenameOfOnePathAndCreateOfAnotherPairEitherWay) {
  // rename first, create second: "rename-late"; create first: "rename".
  Recorded("x.txt", "xx\n");
  Recorded("y.txt", "yy\n");
  Move("x.txt", "x2.txt");
  Event("x.txt", Op::Rename);
  Tick(milliseconds(700));
  Event("x2.txt", Op::Create);

  Write("y2.txt", "yy\n");
  Event("y2.txt", Op::Create);
  Tick(milliseconds(400));
  Move("y.txt", "y.txt~");
  Event("y.txt", Op::Rename);
  Tick(milliseconds(2000));

  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].FilePath, "x2.txt");
  EXPECT_NE(entries[2].Payload.find(R"("reason":"rename-late")"), std::string::npos);
  EXPECT_EQ(entries[3].FilePath, "y2.txt");
  EXPECT_NE(entries[3].Payload.find(R"("reason":"rename")"), std::string::npos);
}

TEST_F(PairingTest, PendingRenameOfPathThatCameBackIsReadFromDisk) {
  Recorded("a.txt", "v1\n");
  Move("a.txt", "a.txt~");
  Event("a.txt", Op::Rename);
  Write("a.txt", "v2\n");  // no notification reaches the watcher for it
  Tick(milliseconds(750));
  EXPECT_EQ(Journal(), (Lines{"create a.txt", "modify a.txt"}));
  EXPECT_EQ(Entries().back().Payload, "v2\n");
  EXPECT_GE(logs.Count("Emitted modify from disk for atomic save"), 1u);
}

// An atomic save through a temporary name: the name is created, written and
// renamed onto the target within the create window. The target's record is
// a modification (or its create, when it is new); the name gets nothing.
TEST_F(PairingTest, AtomicSaveThroughTemporaryNameIsTheTargetsChangeOnly) {
  struct Case {
    std::string name;
    std::string content;
    bool target_recorded;
    Lines journal;
  };
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::vector<Case> cases = {
      {"text over a recorded file", "v2\n", true, {"create t.txt", "modify t.txt"}},
      {"binary over a recorded file", binary, true, {"create t.txt", "modify t.txt"}},
      {"text to a new name", "v2\n", false, {"create t.txt"}},
      {"binary to a new name", binary, false, {"create t.txt"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = "t" + std::to_string(i) + "/t.txt";
    const std::string temp = target + ".tmp-2418";
    ASSERT_TRUE(base::MakeDirs(Abs("t" + std::to_string(i)), 0755));
    const size_t before = Entries().size();
    if (c.target_recorded) Recorded(target, "v1\n");
    Write(temp, "");
    Event(temp, Op::Create);
    Write(temp, c.content);
    Event(temp, Op::Write);
    Move(temp, target);
    Event(temp, Op::Rename);
    Event(target, Op::Create);
    Tick(milliseconds(2000));
    std::vector<journal::Entry> entries = Entries();
    Lines got;
    for (size_t k = before; k < entries.size(); ++k) {
      got.push_back(entries[k].ChangeType + " " +
                    (entries[k].FilePath == target ? "t.txt" : entries[k].FilePath));
    }
    EXPECT_EQ(got, c.journal);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().FilePath, target);
    EXPECT_EQ(entries.back().ContentHash, base::Sha256Hex(c.content));
  }
}

// Notifications that reach the pipeline late (the git status filter holds a
// burst until it is quiet): the temporary name's create window has passed
// and the name is gone by then.
TEST_F(PairingTest, TemporaryNameSeenOnlyAfterItsWindowLeavesNothing) {
  Recorded("n.txt", "v1\n");
  Write("n.txt.tmp-77", "");
  Event("n.txt.tmp-77", Op::Create);  // the burst's first event passes at once
  Write("n.txt.tmp-77", "v2\n");
  Move("n.txt.tmp-77", "n.txt");
  Tick(milliseconds(600));  // the held rest of the burst comes later
  Event("n.txt.tmp-77", Op::Rename);
  Event("n.txt", Op::Write);
  Tick(milliseconds(2000));
  EXPECT_EQ(Journal(), (Lines{"create n.txt", "modify n.txt"}));
  EXPECT_EQ(Entries().back().Payload, "v2\n");
}

// One write often reaches the pipeline as several notifications, and an
// in-place save as its truncation and then its text: each write is one
// entry, with the text it left.
TEST_F(PairingTest, EachWriteIsOneEntryWithItsText) {
  Recorded("w.txt", "v1\n");
  Write("w.txt", "v2\n");
  Event("w.txt", Op::Write);
  Event("w.txt", Op::Write);  // the same write again
  EXPECT_EQ(Journal(), (Lines{"create w.txt", "modify w.txt"}));

  Write("w.txt", "");  // truncated
  Event("w.txt", Op::Write);
  Write("w.txt", "v3\n");
  Event("w.txt", Op::Write);
  Event("w.txt", Op::Write);
  Tick(milliseconds(2000));
  EXPECT_EQ(Journal(), (Lines{"create w.txt", "modify w.txt", "modify w.txt"}));
  EXPECT_EQ(Entries().back().Payload, "v3\n");

  // The write's own notification may never come: the file is read again
  // when the wait ends.
  Write("w.txt", "");
  Event("w.txt", Op::Write);
  Write("w.txt", "v4\n");
  Tick(milliseconds(750));
  ASSERT_TRUE(WaitUntil([&] { return Entries().size() == 4; }));
  EXPECT_EQ(Entries().back().Payload, "v4\n");

  // A file emptied for good is recorded empty once the wait ends.
  Write("w.txt", "");
  Event("w.txt", Op::Write);
  Tick(milliseconds(750));
  ASSERT_TRUE(WaitUntil([&] { return Entries().size() == 5; }));
  EXPECT_EQ(Entries().back().ChangeType, "modify");
  EXPECT_EQ(Entries().back().Payload, "");
}

// The git status filter hands on a new file's create and write as the
// write alone; a file seen empty at its create carries what it holds when
// its window ends.
TEST_F(PairingTest, NewFilesAreCreatesWhateverTheNotification) {
  Write("burst-1.txt", "one\n");
  Event("burst-1.txt", Op::Write);
  Write("burst-2.txt", "");
  Event("burst-2.txt", Op::Create);
  Write("burst-2.txt", "two\n");  // its write's notification comes after the window
  Tick(milliseconds(450));
  Event("burst-2.txt", Op::Write);
  Tick(milliseconds(450));
  EXPECT_EQ(Sorted(Journal()), (Lines{"create burst-1.txt", "create burst-2.txt"}));
  for (const journal::Entry& e : Entries()) EXPECT_NE(e.Payload, "") << e.FilePath;
}

// The system's own write (announced on the skip list) leaves the path
// known with that content: the user's later change is recorded, a repeat
// of it is not.
TEST_F(PairingTest, SkippedWriteCountsAsRecorded) {
  Recorded("r.txt", "v1\n");
  skip_list->Add(Abs("r.txt"), "restored\n");
  Write("r.txt", "restored\n");
  Event("r.txt", Op::Write);
  clock->Advance(std::chrono::seconds(3));
  Write("r.txt", "v1\n");
  Event("r.txt", Op::Write);
  Event("r.txt", Op::Write);
  EXPECT_EQ(Journal(), (Lines{"create r.txt", "modify r.txt"}));
  EXPECT_EQ(Entries().back().Payload, "v1\n");
}

// The system's own writes, removals and moves reach the snapshot at once,
// without an entry: a start that finds such a file gone takes it for a
// deletion, and one that finds it removed expects it gone.
TEST_F(PairingTest, SkippedWriteAndRemovalKeepTheSnapshotOfTheTree) {
  skip_list->Add(Abs("s.txt"), "synced\n");
  Write("s.txt", "synced\n");
  Event("s.txt", Op::Create);
  Tick(milliseconds(450));
  EXPECT_EQ(catchup->Calls(), (Lines{"upsert s.txt " + base::Sha256Hex("synced\n") + " 7"}));
  EXPECT_EQ(catchup->Rows().back().MTime, ModTime("s.txt"));

  skip_list->AddPath(Abs("s.txt"));
  Remove("s.txt");
  Event("s.txt", Op::Remove);
  Tick(milliseconds(450));
  EXPECT_EQ(catchup->Calls().back(), "remove s.txt");

  // A move: the old name's row goes, the new name's comes.
  skip_list->Add(Abs("t.txt"), "moved\n");
  Write("t.txt", "moved\n");
  Event("t.txt", Op::Create);
  skip_list->AddPath(Abs("t.txt"));
  skip_list->Add(Abs("u.txt"), "moved\n");
  Move("t.txt", "u.txt");
  Event("t.txt", Op::Rename);
  Event("u.txt", Op::Create);
  Tick(milliseconds(450));
  const std::string moved = base::Sha256Hex("moved\n");
  EXPECT_EQ(catchup->Calls(), (Lines{"upsert s.txt " + base::Sha256Hex("synced\n") + " 7",
                                     "remove s.txt", "upsert t.txt " + moved + " 6",
                                     "remove t.txt", "upsert u.txt " + moved + " 6"}));
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
}  // namespace quirn::service::testing
