/*
 * Exercises a file system notifier against real changes in a temporary folder. The fixture gives
 * each test its own folder and an open notifier without watches; a test adds the watches it needs,
 * makes changes with plain system calls and reads the event stream until the expected event, a
 * deadline or the end of the stream. Several tests rely on events arriving in the order of the
 * changes, which lets a later change prove that an earlier one caused nothing.
 */
#include "pkg/base/notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/notifier_stream.h"

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

// Generous bound so a broken notifier fails the test instead of hanging it.
constexpr auto kPatience = 10s;

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("", "notifier-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    auto notifier = NewNotifier();
    ASSERT_TRUE(notifier.has_value()) << notifier.error().message();
    notifier_ = *notifier;
  }
  void TearDown() override {
    // Closed before the folder is removed, so the deletions below are not watched. Tests that have
    // already closed the notifier reach this as a repeated Close, which therefore has to be
    // harmless.
    notifier_->Close();
    ASSERT_TRUE(RemoveAll(dir_).has_value());
  }

  static void Write(const std::string& path, std::string_view text) {
    // Without O_TRUNC, a second call on the same path appends and neither creates nor empties the
    // file, so it stands for a pure write. With empty text the file is only created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Receives until an event for `path` carrying `op` arrives; false on timeout
  // or when the stream ends. Other events are skipped.
  bool WaitForEvent(const std::string& path, FsOp op) {
    // One deadline covers the whole loop, so a steady run of unrelated events cannot stretch the
    // wait beyond kPatience. Skipped events are consumed, and a later call cannot find them.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
    for (;;) {
      auto event = notifier_->Events().Receive(ctx);
      if (!event) {
        cancel();
        return false;
      }
      if (event->name == path && event->Has(op)) {
        cancel();
        return true;
      }
    }
  }

  std::string dir_;
  std::shared_ptr<Notifier> notifier_;
};

TEST_F(NotifierTest, ReportsEachOperationWithTheFullPath) {
  ASSERT_TRUE(notifier_->Add(dir_).has_value());
  const std::string a = dir_ + "/a.txt";
  const std::string b = dir_ + "/b.txt";
  struct Case {
    std::string label;
    std::function<void()> action;
    std::string path;
    FsOp op;
  };
  // Order matters, since each case starts from the files the previous one left: a.txt is created,
  // written, changed and renamed to b.txt, which is then removed. The empty action of "rename
  // target" expects the second event of the rename before it, so the Rename for a.txt has to be
  // delivered ahead of the Create for b.txt; otherwise the earlier wait would have swallowed it.
  const std::vector<Case> cases = {
      {"create", [&] { Write(a, ""); }, a, FsOp::Create},
      {"write", [&] { Write(a, "hello"); }, a, FsOp::Write},
      {"chmod", [&] { ASSERT_EQ(::chmod(a.c_str(), 0600), 0); }, a, FsOp::Chmod},
      {"rename away", [&] { ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0); }, a, FsOp::Rename},
      {"rename target", [] {}, b, FsOp::Create},
      {"remove", [&] { ASSERT_EQ(::unlink(b.c_str()), 0); }, b, FsOp::Remove},
      {"make folder", [&] { ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0); }, dir_ + "/sub",
       FsOp::Create},
  };
  for (const Case& c : cases) {
    c.action();
    EXPECT_TRUE(WaitForEvent(c.path, c.op)) << c.label;
  }
}

TEST_F(NotifierTest, WatchesAreNotRecursive) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // Added with a trailing slash but listed without it: the watch is kept under the cleaned path.
  ASSERT_TRUE(notifier_->Add(dir_ + "/").has_value());
  EXPECT_EQ(notifier_->WatchList(), std::vector<std::string>{dir_});
  Write(dir_ + "/sub/inner.txt", "x");
  Write(dir_ + "/marker", "x");
  // The marker arrives after anything the inner write would have caused.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  for (;;) {
    auto event = notifier_->Events().Receive(ctx);
    ASSERT_TRUE(event.has_value());
    EXPECT_NE(event->name, dir_ + "/sub/inner.txt") << event->String();
    if (event->name == dir_ + "/marker") break;
  }
}

TEST_F(NotifierTest, RemovedWatchReportsNothingMore) {
  const std::string other = dir_ + "/other";
  // Created before the parent is watched, so its own creation is no event that could come first in
  // the stream.
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_TRUE(notifier_->Add(dir_).has_value());
  ASSERT_TRUE(notifier_->Add(other).has_value());
  ASSERT_TRUE(notifier_->Remove(dir_).has_value());
  EXPECT_EQ(notifier_->WatchList(), std::vector<std::string>{other});
  Write(dir_ + "/ignored", "x");
  Write(other + "/seen", "x");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  // Only the first event is read: had the removed watch still reported, /ignored would come ahead
  // of /seen, as it was written first.
  auto event = notifier_->Events().Receive(ctx);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->name, other + "/seen");
}

TEST_F(NotifierTest, DeletingTheWatchedFolderReportsRemoveAndDropsTheWatch) {
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(notifier_->Add(sub).has_value());
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_TRUE(WaitForEvent(sub, FsOp::Remove));
  // The kernel's notice that the watch is gone follows the removal.
  for (int i = 0; i < 1000 && !notifier_->WatchList().empty(); ++i) {
    // At most 1000 naps of 1 ms, so the notice gets about a second before the check below fails.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(notifier_->WatchList().empty());
}

TEST_F(NotifierTest, FolderRecreatedAndWatchedAgainKeepsItsNewWatch) {
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(notifier_->Add(sub).has_value());
  // The kernel's notice that the old watch is gone may be read before or
  // after the new watch exists; either way the new one stays.
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // Has to succeed whether or not the notifier still lists the old watch of the same path.
  ASSERT_TRUE(notifier_->Add(sub).has_value());
  // Events queue in order: this one comes after the old watch's end.
  Write(sub + "/after", "x");
  ASSERT_TRUE(WaitForEvent(sub + "/after", FsOp::Create));
  EXPECT_EQ(notifier_->WatchList(), std::vector<std::string>{sub});
  // Succeeds only if a watch is still registered; an unknown path gives ErrNonExistentWatch.
  EXPECT_TRUE(notifier_->Remove(sub).has_value());
}

TEST_F(NotifierTest, AddAndRemoveErrors) {
  auto missing = notifier_->Add(dir_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "watch " + dir_ + "/missing: no such file or directory");

  auto not_watched = notifier_->Remove(dir_);
  ASSERT_FALSE(not_watched.has_value());
  EXPECT_TRUE(not_watched.error().Is(ErrNonExistentWatch));
  EXPECT_EQ(not_watched.error().message(), "can't remove non-existent watch: " + dir_);
}

TEST_F(NotifierTest, CloseEndsBothStreamsAndRefusesLaterCalls) {
  ASSERT_TRUE(notifier_->Add(dir_).has_value());
  Write(dir_ + "/before-close", "x");
  ASSERT_TRUE(WaitForEvent(dir_ + "/before-close", FsOp::Create));
  notifier_->Close();
  notifier_->Close();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  // Anything already queued is still delivered, then the streams report closed.
  Result<FsEvent> event;
  // The loop also ends when the deadline passes, so the error check after it tells a closed stream
  // from a timeout.
  do {
    event = notifier_->Events().Receive(ctx);
  } while (event.has_value());
  EXPECT_TRUE(event.error().Is(ErrChannelClosed));
  EXPECT_TRUE(notifier_->Errors().Receive(ctx).error().Is(ErrChannelClosed));
  EXPECT_TRUE(notifier_->Add(dir_).error().Is(ErrNotifierClosed));
  EXPECT_TRUE(notifier_->WatchList().empty());
}

// Changes made just before a watch stops are handed over, not dropped with
// the kernel's queue: the reader may not have read them yet.
TEST_F(NotifierTest, DrainHandsOverEveryChangeMadeBeforeIt) {
  ASSERT_TRUE(notifier_->Add(dir_).has_value());
  NotifierStream stream(notifier_);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) Write(dir_ + "/f" + std::to_string(i), "x");
  // A set counts each name once, so a repeated event cannot make up for a lost file.
  std::set<std::string> created;
  stream.Drain([&](const FsEvent& event) {
    if (event.Has(FsOp::Create)) created.insert(event.name);
  });
  EXPECT_EQ(created.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(created.contains(dir_ + "/f" + std::to_string(kFiles - 1)));
  EXPECT_TRUE(notifier_->Add(dir_).error().Is(ErrNotifierClosed));
  // A second drain (its ends already seen) returns at once.
  stream.Drain([](const FsEvent&) { ADD_FAILURE() << "nothing is left to hand over"; });
}

TEST_F(NotifierTest, ReceiveEndsWithTheContext) {
  // No watch is added, so nothing but the deadline can end the receive.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto event = notifier_->Events().Receive(ctx);
  ASSERT_FALSE(event.has_value());
  EXPECT_TRUE(event.error().Is(ErrDeadlineExceeded));
}

TEST(FsOpTest, NamesTheOperations) {
  EXPECT_EQ(FsOpString(FsOp::Create | FsOp::Write), "CREATE|WRITE");
  EXPECT_EQ(FsOpString(FsOp::Chmod), "CHMOD");
  FsEvent event{"/tmp/a \"b\"", FsOp::Remove | FsOp::Rename};
  EXPECT_EQ(event.String(), "REMOVE|RENAME \"/tmp/a \\\"b\\\"\"");
  EXPECT_TRUE(event.Has(FsOp::Rename));
  EXPECT_FALSE(event.Has(FsOp::Write));
}

}  // namespace
}  // namespace quirn::base
