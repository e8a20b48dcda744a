/*
 * Checks both tables against a fake clock that moves when a test advances it, so windows can be
 * probed to the millisecond without sleeping. The skip-list fixture starts a list with its live
 * sweep thread and has to wait until that thread sleeps on the clock before time moves. Tests then
 * announce a path, advance the clock and ask whether an event would be skipped. Separate tests
 * cover lifetime and concurrent use, and the tracker tests need no thread at all.
 */
#include "pkg/service/watcher/skip_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/hash.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;

class SkipListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>();
    list_ = NewSkipList(clock_);
    // The sweep task is waiting for its first tick.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
  }
  // Some tests have already called Stop; a second call does no harm.
  void TearDown() override { list_->Stop(); }

  // Moves time on one sweep tick at a time, each sweep done before the next.
  void Tick(int seconds) {
    // A failed assertion in here returns from Tick, not from the test that called it.
    for (int i = 0; i < seconds; ++i) {
      clock_->Advance(1s);
      ASSERT_TRUE(clock_->WaitForWaiters(1));
    }
  }

  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<SkipList> list_;
};

const std::string kPath = "/project/src/a.txt";

// What each announcement skips: only the announced content is the daemon's
// echo, inside the window as after it; anything else is the user's.
TEST_F(SkipListTest, OnlyTheAnnouncedContentIsSkipped) {
  // The last two both announce a removal but differ in the stored hash: absent content stores the
  // MD5 of empty content, a bare path stores no hash. An empty file seen later therefore matches
  // the one and not the other.
  enum class Announce { kContent, kAbsentContent, kPath };
  struct Case {
    const char* name;
    Announce announce;
    std::optional<std::string> event;  // nullopt: an event without content
    // Time between the announcement and the event.
    std::chrono::milliseconds elapsed;
    bool skipped;
  };
  const std::string hello = "hello";
  // The times sit on the edges of the 2 s window: 1999 ms is still inside, 2 s is already outside.
  // Rows with matching content expect a skip on either side of it, while rows without content turn
  // from true to false there.
  const Case cases[] = {
      {"the write's own event", Announce::kContent, hello, 0ms, true},
      {"typing right after the write", Announce::kContent, "typed", 300ms, false},
      {"typing late in the window", Announce::kContent, "typed", 1999ms, false},
      {"empty content is content", Announce::kContent, "", 100ms, false},
      {"a removal of a written file", Announce::kContent, std::nullopt, 100ms, false},
      {"the announced content after the window", Announce::kContent, hello, 2s, true},
      {"a revert to it long after", Announce::kContent, hello, 57s, true},
      {"other content after the window", Announce::kContent, "changed", 2s, false},
      {"no content after the window", Announce::kContent, std::nullopt, 2s, false},
      {"a removal's own event", Announce::kPath, std::nullopt, 0ms, true},
      {"a removal's event late in the window", Announce::kPath, std::nullopt, 1999ms, true},
      {"a file put back after a removal", Announce::kPath, "", 100ms, false},
      {"a file put back with content", Announce::kPath, "x", 100ms, false},
      {"a removal's event after the window", Announce::kPath, std::nullopt, 2s, false},
      {"a removal announced as absent content", Announce::kAbsentContent, std::nullopt, 100ms,
       true},
      {"an empty file where content was absent", Announce::kAbsentContent, "", 3s, true},
      {"absent content, event after the window", Announce::kAbsentContent, std::nullopt, 3s, false},
      {"absent content, a blank later", Announce::kAbsentContent, " ", 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.announce) {
      case Announce::kContent:
        list_->Add(kPath, std::string_view(hello));
        break;
      case Announce::kAbsentContent:
        list_->Add(kPath, std::nullopt);
        break;
      case Announce::kPath:
        list_->AddPath(kPath);
        break;
    }
    // No case waits longer than 57 s, short of the 62 s an entry lives at least, so it does not
    // matter when the sweep thread gets to run.
    clock_->Advance(c.elapsed);
    std::optional<std::string_view> event;
    // An event without content must stay nullopt, because an empty view would count as the content
    // of an empty file.
    if (c.event) event = *c.event;
    EXPECT_EQ(list_->ShouldSkip(kPath, event), c.skipped);
    // The list is shared by all cases, so each one leaves it empty for the next.
    list_->Remove(kPath);
  }
}

TEST_F(SkipListTest, PathsAreComparedAsExactTexts) {
  list_->Add(kPath, std::string_view("hello"));
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::string_view("hello")));
  EXPECT_FALSE(list_->ShouldSkip("/project/src/b.txt", std::string_view("hello")));
  // This names the same file on disk, but nothing normalizes the path, so it finds no entry.
  EXPECT_FALSE(list_->ShouldSkip("/project/src/./a.txt", std::string_view("hello")));
}

// Traces one path through three announcements. After the second, the first hash is gone although
// its window had 500 ms left. After the third, the entry has no hash, so "two" no longer matches,
// and the removal counts for 2 s from that point: true at 1.5 s, false at 2 s.
TEST_F(SkipListTest, ASecondAnnouncementReplacesTheFirst) {
  list_->Add(kPath, std::string_view("one"));
  clock_->Advance(1500ms);
  list_->Add(kPath, std::string_view("two"));
  EXPECT_EQ(list_->Size(), 1u);
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::string_view("one")));
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::string_view("two")));
  list_->AddPath(kPath);  // now a removal: its window counts from here
  clock_->Advance(1500ms);
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::nullopt));
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::string_view("two")));
  clock_->Advance(500ms);
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::nullopt));
}

TEST_F(SkipListTest, AddWithDurationUsesItsWindow) {
  // Absent content makes the answer depend on the window alone; announced content would go on
  // matching after 10 s.
  list_->AddWithDuration(kPath, std::nullopt, 10s);
  clock_->Advance(9s);
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::nullopt));
  clock_->Advance(1s);
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::nullopt));
}

TEST_F(SkipListTest, RemoveDropsTheEntry) {
  list_->Add(kPath, std::string_view("x"));
  list_->Remove("/project/other");  // no entry: nothing changes
  EXPECT_EQ(list_->Size(), 1u);
  list_->Remove(kPath);
  EXPECT_EQ(list_->Size(), 0u);
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::string_view("x")));
}

TEST_F(SkipListTest, TheSweepRemovesAnEntryAfterItsWindowAndSixtySeconds) {
  list_->Add(kPath, std::string_view("x"));
  // The two entries differ only in their window, so their limits are 2 + 60 = 62 s and 30 + 60 =
  // 90 s.
  list_->AddWithDuration("/project/long", std::string_view("x"), 30s);
  Tick(62);  // elapsed 62 s: window + 60 s exactly, not past it
  EXPECT_EQ(list_->Size(), 2u);
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::string_view("x")));
  Tick(1);
  EXPECT_EQ(list_->Size(), 1u);
  EXPECT_FALSE(list_->ShouldSkip(kPath, std::string_view("x")));
  Tick(28);  // 91 s: the 30 s entry lives until past 90 s
  EXPECT_EQ(list_->Size(), 0u);
}

TEST_F(SkipListTest, StopEndsTheSweepTask) {
  list_->Add(kPath, std::string_view("x"));
  list_->Stop();
  // Stop has joined the thread, so the count can be checked at once without waiting for it to
  // fall.
  EXPECT_EQ(clock_->Waiters(), 0u);
  // Far past the 62 s after which a running sweep would have dropped the entry.
  clock_->Advance(120s);
  EXPECT_EQ(list_->Size(), 1u);  // nothing sweeps any more
  EXPECT_TRUE(list_->ShouldSkip(kPath, std::string_view("x")));
  list_->Stop();  // again: nothing happens
}

// Twenty lists share one clock in turn; a destructor that left its thread behind would show up as
// a waiter.
TEST(SkipListLifetimeTest, ListsComeAndGoWithTheirSweep) {
  auto clock = std::make_shared<base::FakeClock>();
  for (int i = 0; i < 20; ++i) {
    auto list = NewSkipList(clock);
    list->Add("/p", std::nullopt);
  }  // each destructor ends its sweep
  EXPECT_EQ(clock->Waiters(), 0u);
  auto real = NewSkipList();  // on the real clock
  real->AddPath("/p");
  // This one runs in real time and relies on being asked within 2 s of the announcement.
  EXPECT_TRUE(real->ShouldSkip("/p", std::nullopt));
  real->Stop();
}

TEST(SkipListConcurrencyTest, WritersAndTheWatcherAtOnce) {
  auto clock = std::make_shared<base::FakeClock>();
  auto list = NewSkipList(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has its own 50 paths, so no other writer can replace or remove an entry
        // between its Add and its ShouldSkip.
        const std::string path = "/p/" + std::to_string(t) + "/" + std::to_string(i % 50);
        list->Add(path, std::string_view("c"));
        EXPECT_TRUE(list->ShouldSkip(path, std::string_view("c")));
        if (i % 7 == 0) list->Remove(path);
        if (i % 11 == 0) list->AddPath(path);
      }
    });
  }
  // 50 s in all: past the time window, so skips rest on the content, but
  // short of the sweep, which could drop an entry between Add and ShouldSkip.
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) clock->Advance(500ms);
  });
  for (auto& th : threads) th.join();
  list->Stop();
  // Four threads with 50 paths each give 200 at most; removals may leave fewer.
  EXPECT_LE(list->Size(), 200u);
}

class LocalChangeTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Built from clock_, which must therefore stay declared above it.
  std::shared_ptr<LocalChangeTracker> tracker_ = NewLocalChangeTracker(clock_);
};

TEST_F(LocalChangeTrackerTest, HasRecentLocalChangeUntilTheWindowHasPassed) {
  EXPECT_FALSE(tracker_->HasRecentLocalChange("src/a.txt", 5s));  // never recorded
  tracker_->RecordLocalChange("src/a.txt");
  EXPECT_TRUE(tracker_->HasRecentLocalChange("src/a.txt", 5s));
  clock_->Advance(4999ms);
  EXPECT_TRUE(tracker_->HasRecentLocalChange("src/a.txt", 5s));
  clock_->Advance(1ms);  // equality counts as passed
  EXPECT_FALSE(tracker_->HasRecentLocalChange("src/a.txt", 5s));
  tracker_->RecordLocalChange("src/a.txt");  // replaced by a new record
  EXPECT_TRUE(tracker_->HasRecentLocalChange("src/a.txt", 5s));
  EXPECT_EQ(tracker_->Size(), 1u);
}

TEST_F(LocalChangeTrackerTest, CleanupKeepsAnEntryExactlyMaxAgeOld) {
  tracker_->RecordLocalChange("old");
  clock_->Advance(1s);
  tracker_->RecordLocalChange("new");
  clock_->Advance(9s);  // old: 10 s, new: 9 s
  // The cutoff is now the very moment "old" was recorded, and only entries before the cutoff go.
  // One nanosecond later it lies before the cutoff.
  tracker_->Cleanup(10s);
  EXPECT_EQ(tracker_->Size(), 2u);
  clock_->Advance(1ns);
  tracker_->Cleanup(10s);
  EXPECT_EQ(tracker_->Size(), 1u);
  EXPECT_TRUE(tracker_->HasRecentLocalChange("new", 10s));
  // The wide window shows that the answer is false because the entry is gone, not because it is
  // too old.
  EXPECT_FALSE(tracker_->HasRecentLocalChange("old", 1h));
}

TEST_F(LocalChangeTrackerTest, SettingTheWallClockMovesNoWindow) {
  tracker_->RecordLocalChange("a");
  // If elapsed time were taken from the wall clock, a day would seem to have passed and the 1 s
  // window would be over.
  clock_->Set(clock_->Now() + 24h);
  EXPECT_TRUE(tracker_->HasRecentLocalChange("a", 1s));
}

TEST(SkipEntryTest, HashIsLowerCaseHexMd5) {
  // The same text is stored when absent content is announced.
  EXPECT_EQ(base::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace quirn::service
