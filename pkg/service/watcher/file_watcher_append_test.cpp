// How the watcher's entries reach the journal: three attempts with their
// deadlines and waits on the clock, the catch-up snapshot only after a
// successful append, one file's changes in order, and nothing pending lost
// at a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/service/testing/file_watcher_fixture_for_test.h"
#include "pkg/service/watcher/journal_appender.h"
#include "pkg/sqlite/pool.h"

namespace quirn::service::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

class AppendTest : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    // Its sweep would be one more wait on the clock.
    skip_list->Stop();
  }

  // A create committed by hand, without a running watcher.
  void CommitCreate(const std::string& rel, const std::string& content) {
    Write(rel, content);
    peer->Event(Abs(rel), base::FsOp::Create);
    clock->Advance(milliseconds(450));
    peer->Flush();
  }
  bool LoggedTimes(std::string_view message, size_t n) {
    return WaitUntil([&] { return logs.Count(message) == n; });
  }
};

TEST_F(AppendTest, ClosedJournalGetsThreeAttemptsAndNoSnapshot) {
  MakeWatcher();
  ASSERT_TRUE(journal->Close(base::Context::Background()));
  CommitCreate("a.txt", "never stored\n");

  ASSERT_TRUE(LoggedTimes("Journal append failed, retrying", 1));
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the wait after the first attempt
  clock->Advance(milliseconds(499));
  EXPECT_EQ(clock->Waiters(), 1u);
  clock->Advance(milliseconds(1));

  ASSERT_TRUE(LoggedTimes("Journal append failed, retrying", 2));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(milliseconds(999));
  EXPECT_EQ(clock->Waiters(), 1u);
  clock->Advance(milliseconds(1));

  ASSERT_TRUE(LoggedTimes("Failed to append journal entry after retries", 1));
  ASSERT_TRUE(peer->WaitAppends());
  auto warnings = logs.WithMessage("Journal append failed, retrying");
  ASSERT_EQ(warnings.size(), 3u);
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].attrs["attempt"], std::to_string(i + 1));
    EXPECT_EQ(warnings[i].attrs["filePath"], "a.txt");
  }
  auto final_error = logs.WithMessage("Failed to append journal entry after retries")[0];
  EXPECT_EQ(final_error.level, log::Level::kError);
  EXPECT_EQ(final_error.attrs["attempts"], "3");
  EXPECT_EQ(final_error.attrs["error"], warnings[2].attrs["error"]);
  EXPECT_EQ(clock->Waiters(), 0u);  // no fourth wait
  // Catch-up must still see the file as changed.
  EXPECT_EQ(catchup->Calls(), Lines{});
  EXPECT_EQ(watcher->GetStats().ChangesTracked, 1);
}

TEST_F(AppendTest, AttemptPastItsDeadlineIsRetriedAndSnapshotFollowsSuccess) {
  MakeWatcher();
  // Another write transaction holds the journal's writer, so the append
  // waits.
  auto blocker = journal->DB()->Begin(base::Context::Background());
  ASSERT_TRUE(blocker) << blocker.error().message();
  CommitCreate("a.txt", "late\n");

  ASSERT_TRUE(clock->WaitForWaiters(1));  // the attempt's deadline
  clock->Advance(std::chrono::seconds(15));
  ASSERT_TRUE(LoggedTimes("Journal append timed out, retrying", 1));
  auto timed_out = logs.WithMessage("Journal append timed out, retrying")[0];
  EXPECT_EQ(timed_out.attrs["attempt"], "1");
  EXPECT_EQ(timed_out.attrs["timeout"], "15s");
  EXPECT_EQ(catchup->Calls(), Lines{});

  ASSERT_TRUE(blocker->Rollback());
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the 500 ms wait
  clock->Advance(milliseconds(500));
  ASSERT_TRUE(LoggedTimes("Journal entry appended", 1));
  EXPECT_EQ(Summary(), (Lines{"create a.txt"}));
  ASSERT_EQ(catchup->Calls().size(), 1u);
  EXPECT_TRUE(catchup->Calls()[0].starts_with("upsert a.txt "));
}

TEST_F(AppendTest, OnTheRealClockEntriesAreAppendedWithTheirCallbacksAndGroupHook) {
  // The real clock's deadline needs no watching thread; the attempts still
  // append, in order, and each group's hook follows its callbacks.
  std::vector<std::string> calls;
  std::mutex mu;
  JournalAppender appender(journal, writer,
                           std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {}),
                           log::Default(), [&] {
                             std::lock_guard lock(mu);
                             calls.push_back("group");
                           });
  for (int i = 0; i < 3; ++i) {
    journal::Entry entry;
    entry.ID = "real-" + std::to_string(i);
    entry.Type = journal::kTypeFileChange;
    entry.Source = journal::kSourceFilesystem;
    entry.FilePath = "real" + std::to_string(i) + ".txt";
    entry.ChangeType = "create";
    entry.Timestamp = base::Now();
    appender.Enqueue(entry, [&, i] {
      std::lock_guard lock(mu);
      calls.push_back("appended " + std::to_string(i));
    });
  }
  ASSERT_TRUE(appender.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(Summary(), (Lines{"create real0.txt", "create real1.txt", "create real2.txt"}));
  std::lock_guard lock(mu);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "group");
  std::vector<std::string> appended;
  for (const auto& c : calls) {
    if (c != "group") appended.push_back(c);
  }
  EXPECT_EQ(appended, (Lines{"appended 0", "appended 1", "appended 2"}));
}

TEST_F(AppendTest, QuickSavesOfOneFileReachTheJournalInOrder) {
  MakeWatcher();
  ASSERT_TRUE(watcher->Start());
  Put("a.txt", "save 0\n");
  Barrier();
  CloseWindows();
  constexpr int kSaves = 200;
  for (int i = 1; i <= kSaves; ++i) Put("a.txt", "save " + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<journal::Entry> entries = Entries(/*wait_for_appends=*/false);
    return !entries.empty() && entries.back().Payload == "save 200\n";
  }));

  // Each save is read when its notification is handled, so a later one may
  // be read twice, but none may come after a newer one.
  std::vector<int> order;
  for (const journal::Entry& e : Entries()) {
    if (e.FilePath != "a.txt") continue;
    ASSERT_TRUE(e.Payload.starts_with("save ") && e.Payload.ends_with("\n")) << e.Payload;
    order.push_back(std::stoi(e.Payload.substr(5)));
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), kSaves);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(AppendTest, StopJournalsWhatIsStillPendingBeforeItReturns) {
  MakeWatcher();
  ASSERT_TRUE(watcher->Start());
  Put("removed.txt", "r\n");
  Put("moved-away.txt", "m\n");
  Put("saved.txt", "s1\n");
  Barrier();
  CloseWindows();

  Put("late.txt", "last words\n");            // a create in its window
  Remove("removed.txt");                      // a delete in its window
  Move("moved-away.txt", "moved-away.txt~");  // a rename with no new name yet
  Move("saved.txt", "saved.txt~");            // an atomic save under way
  Put("saved.txt", "s2\n");
  ASSERT_TRUE(WaitUntil([&] { return peer->SamePathCandidate("saved.txt"); }));
  ASSERT_TRUE(peer->HasPendingCreate("late.txt"));
  ASSERT_TRUE(peer->HasPendingDelete("removed.txt"));
  ASSERT_TRUE(peer->HasPendingRename("moved-away.txt"));

  ASSERT_TRUE(watcher->Stop());
  Lines after_stop;
  for (const journal::Entry& e : Entries(/*wait_for_appends=*/false)) {
    if (!e.FilePath.starts_with("barrier-")) after_stop.push_back(e.ChangeType + " " + e.FilePath);
  }
  EXPECT_EQ(after_stop, (Lines{"create moved-away.txt", "create removed.txt", "create saved.txt",
                               "create late.txt", "modify saved.txt", "delete moved-away.txt",
                               "delete removed.txt"}));
  Lines calls = catchup->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove removed.txt"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove moved-away.txt"), calls.end());
}

}  // namespace
}  // namespace quirn::service::testing
