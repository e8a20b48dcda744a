// Binary contents through the blob cache, and large text changes held for
// quiet: real inotify, a real blob cache and journal, windows and timers on
// the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/blob/blob.h"
#include "pkg/service/testing/file_watcher_fixture_for_test.h"

namespace quirn::service::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Gathers the references given to the upload hook. The list is guarded by mu_, so a call from
// another thread cannot race with the test body reading it, and Uploads() returns a copy for the
// same reason.
class BlobTest : public WatcherFixture {
 protected:
  void StartWatcher() {
    MakeWatcher();
    // The hook goes in between making and starting the watcher, so no upload can come before it is
    // set.
    watcher->SetOnBlobUpload([this](const std::string& ref) {
      std::lock_guard lock(mu_);
      uploads_.push_back(ref);
    });
    ASSERT_TRUE(watcher->Start());
  }
  Lines Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<journal::Entry> EntriesOf(const std::string& path) {
    std::vector<journal::Entry> found;
    for (journal::Entry& e : Entries()) {
      if (e.FilePath == path) found.push_back(std::move(e));
    }
    return found;
  }

 private:
  std::mutex mu_;
  Lines uploads_;
};

TEST_F(BlobTest, BinaryContentsAreJournalledAsPointersToTheCache) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The first content holds zero bytes, so its length of 12 is given by hand; without it the
  // string would end after four bytes. In the second, 0xe9 would have to open a three-byte UTF-8
  // sequence but is followed by a space.
  const std::vector<Case> cases = {
      {"zero-byte.bin", std::string("PK\x03\x04\0\0payload", 12)},
      {"latin1.txt", "caf\xe9 au lait\n"},  // not UTF-8
  };
  StartWatcher();
  for (const Case& c : cases) Put(c.name, c.content);
  Put("copy-of-zero-byte.bin", cases[0].content);
  Barrier();
  CloseWindows();

  Lines expected_uploads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = blob::ComputeBlobRef(c.content);
    auto entries = EntriesOf(c.name);
    ASSERT_EQ(entries.size(), 1u);
    const journal::Entry& e = entries[0];
    EXPECT_EQ(e.ChangeType, "create");
    EXPECT_EQ(e.ContentHash, ref);
    // The payload holds only the pointer, not the bytes: blobSize is 12 for the first case and 13
    // for the second.
    EXPECT_EQ(e.Payload, "{\"blobRef\":\"" + ref +
                             "\",\"blobSize\":" + std::to_string(c.content.size()) + "}");
    EXPECT_EQ(base::UnixMicros(e.Timestamp), base::UnixMicros(ModTime(c.name)));
    auto stored = blob_cache->Get(ref);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, c.content);
    expected_uploads.push_back(ref);
  }
  // The same bytes again: another blob file, never a copy.
  auto copies = EntriesOf("copy-of-zero-byte.bin");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Operation, "");
  EXPECT_EQ(copies[0].ParentID, "");
  expected_uploads.push_back(copies[0].ContentHash);
  // The whole list is compared, so order and count matter too: one call for each of the three
  // files, although the third brings bytes the cache already has.
  EXPECT_EQ(Uploads(), expected_uploads);

  // The catch-up snapshot carries the reference as the file's hash.
  bool snapshot_has_ref = false;
  // The flag starts as false, so a missing row fails the test just as a wrong hash does. Index 1
  // is the reference of latin1.txt, the second case.
  for (const auto& row : catchup->Rows()) {
    if (row.Path == "latin1.txt") snapshot_has_ref = row.ContentHash == expected_uploads[1];
  }
  EXPECT_TRUE(snapshot_has_ref);
}

TEST_F(BlobTest, BinaryWriteOverPendingTextCreateIsOneCreate) {
  StartWatcher();
  Put("img.dat", "placeholder text\n");
  // The text create must be pending before the binary write. Otherwise both writes could be
  // handled as one, and nothing would be replaced.
  ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate("img.dat"); }));
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Put("img.dat", binary);
  Barrier();
  // The binary create takes the text create's place in the create window.
  EXPECT_TRUE(peer->HasPendingCreate("img.dat"));
  CloseWindows();
  auto entries = EntriesOf("img.dat");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ChangeType, "create");
  EXPECT_EQ(entries[0].ContentHash, blob::ComputeBlobRef(binary));
  EXPECT_EQ(peer->CheckInvariants(), "");
}

TEST_F(BlobTest, WithoutABlobCacheBinaryFilesLeaveNoEntry) {
  // Cleared before the watcher is made, so that it starts without a cache.
  blob_cache = nullptr;
  StartWatcher();
  Put("a.bin", std::string("\0\1\2", 3));
  Put("b.txt", "text still goes in\n");
  Barrier();
  CloseWindows();
  EXPECT_EQ(Summary(), Lines{"create b.txt"});
  EXPECT_TRUE(Uploads().empty());
  // One write can bring several notifications, each of which may log the skip, so only a minimum
  // is checked.
  EXPECT_GE(logs.Count("Skipping binary file (blob cache not available)"), 1u);
  EXPECT_EQ(logs.Count("Failed to store blob in cache"), 0u);
}

class LargeChangeTest : public BlobTest {
 protected:
  void SetUp() override {
    BlobTest::SetUp();
    // Known from the start, so a new version is a modification.
    Write("big.txt", "first\n");
  }
  // Exactly size bytes, because the newline replaces the last fill character. The size must be at
  // least 1, since back() is undefined on an empty string.
  static std::string Text(size_t size, char fill) {
    std::string text(size, fill);
    text.back() = '\n';
    return text;
  }
};

TEST_F(LargeChangeTest, SavesOfALargeFileBecomeOneModifyAfterQuiet) {
  StartWatcher();
  // 600 * 1024 is 614400 bytes, above the 524288 from which a change is held. The different fills
  // let HeldLarge show which save is being held.
  const std::string first = Text(600 * 1024, 'a');
  const std::string second = Text(600 * 1024, 'b');
  Put("big.txt", first);
  ASSERT_TRUE(WaitUntil([&] { return peer->HeldLarge("big.txt") == first; }));
  clock->Advance(milliseconds(500));
  Put("big.txt", second);
  ASSERT_TRUE(WaitUntil([&] { return peer->HeldLarge("big.txt") == second; }));
  const base::Time second_time = ModTime("big.txt");

  // The second save starts the quiet time of 750 ms again. Counted from the first save, this is
  // 500 + 749 = 1249 ms, so a timer that had not been restarted would have fired by now.
  clock->Advance(milliseconds(749));
  EXPECT_TRUE(peer->HeldLarge("big.txt"));
  EXPECT_TRUE(EntriesOf("big.txt").empty());
  EXPECT_EQ(peer->RecordedHash("big.txt"), "");  // the index still has the old content
  clock->Advance(milliseconds(1));
  // Recorded in the same step that hands the entry to the append.
  ASSERT_TRUE(WaitUntil([&] { return peer->RecordedHash("big.txt") == base::Sha256Hex(second); }));
  EXPECT_FALSE(peer->HeldLarge("big.txt"));

  auto entries = EntriesOf("big.txt");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ChangeType, "modify");
  EXPECT_EQ(entries[0].Payload, second);
  EXPECT_EQ(base::UnixMicros(entries[0].Timestamp), base::UnixMicros(second_time));
}

TEST_F(LargeChangeTest, OnlyPayloadsOfHalfAMebibyteOrMoreWait) {
  StartWatcher();
  // 512 * 1024 is 524288, so the sizes lie on the two sides of the limit. The odd one is filled
  // with 'o' and the even one with 'e'.
  for (size_t size : {size_t{524287}, size_t{524288}}) {
    SCOPED_TRACE(size);
    const std::string text = Text(size, size % 2 == 0 ? 'e' : 'o');
    const size_t before = EntriesOf("big.txt").size();
    Put("big.txt", text);
    Barrier();
    const bool held = peer->HeldLarge("big.txt").has_value();
    EXPECT_EQ(held, size >= 524288);
    // Checked before the windows close: the smaller change is journalled at once, while the held
    // one has added nothing yet.
    EXPECT_EQ(EntriesOf("big.txt").size(), before + (held ? 0 : 1));
    CloseWindows();
    // The held change's timer runs on a thread of its own: its entry is
    // handed to the append in the step that records its hash.
    ASSERT_TRUE(WaitUntil([&] { return peer->RecordedHash("big.txt") == base::Sha256Hex(text); }));
    auto entries = EntriesOf("big.txt");
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().Payload, text);
  }
}

TEST_F(LargeChangeTest, StopJournalsAHeldChangeBeforeThePendingWindows) {
  StartWatcher();
  const std::string text = Text(700 * 1024, 'z');
  Put("big.txt", text);
  ASSERT_TRUE(WaitUntil([&] { return peer->HeldLarge("big.txt").has_value(); }));
  Put("other.txt", "pending create\n");
  ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate("other.txt"); }));

  ASSERT_TRUE(watcher->Stop());
  Lines after_stop;
  // Reads the journal without waiting for appends, so an entry that was still on its way when Stop
  // returned would be missing here.
  for (const journal::Entry& e : Entries(/*wait_for_appends=*/false)) {
    after_stop.push_back(e.ChangeType + " " + e.FilePath);
  }
  EXPECT_EQ(after_stop, (Lines{"modify big.txt", "create other.txt"}));
  // Its timer is gone with the watcher's stop: nothing is journalled twice.
  clock->Advance(std::chrono::seconds(1));
  // The second that has passed is longer than the 750 ms quiet time, so a timer left behind would
  // have shown up as another modify.
  EXPECT_EQ(Summary(), (Lines{"modify big.txt", "create other.txt"}));
}

TEST_F(LargeChangeTest, RemovalCommitsTheHeldChangeFirst) {
  StartWatcher();
  watcher->MarkInitialSyncDone();
  const std::string text = Text(600 * 1024, 'r');
  Put("big.txt", text);
  ASSERT_TRUE(WaitUntil([&] { return peer->HeldLarge("big.txt").has_value(); }));
  Remove("big.txt");
  Barrier();
  // The clock has not been moved past the quiet time, so it was the removal, not the timer, that
  // released the held change.
  EXPECT_FALSE(peer->HeldLarge("big.txt"));
  CloseWindows();
  // Reconciliation finds nothing more to delete.
  for (int i = 0; i < 3; ++i) {
    clock->Advance(std::chrono::seconds(2));
    peer->Reconcile();
  }
  // The modify comes first, so the journal has the last content of the file before its delete.
  EXPECT_EQ(Summary(), (Lines{"modify big.txt", "delete big.txt"}));
  EXPECT_FALSE(peer->Known("big.txt"));
}

TEST_F(LargeChangeTest, RenameOfAFileWithAHeldChangePairsWithItsNewContent) {
  StartWatcher();
  const std::string text = Text(600 * 1024, 'm');
  Put("big.txt", text);
  ASSERT_TRUE(WaitUntil([&] { return peer->HeldLarge("big.txt").has_value(); }));
  Move("big.txt", "moved.txt");
  Barrier();
  CloseWindows();
  // The held content is journalled under the old name first. The move then appears as a single
  // rename, not as a delete and a create.
  EXPECT_EQ(Summary(), (Lines{"modify big.txt", "rename moved.txt"}));
}

}  // namespace
}  // namespace quirn::service::testing
