// The watcher inside a real git repository made with the git command line:
// bursts are judged by git status before they reach the pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/base/process.h"
#include "pkg/service/testing/file_watcher_fixture_for_test.h"
#include "pkg/service/watcher/git_status_filter_peer_for_test.h"

namespace quirn::service::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class GitWatcherTest : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    Git({"init", "-q", "."});
    Write("clean.txt", "committed\n");
    Write("tracked.txt", "v1\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "start"});
  }
  void Git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=Ada", "-c", "user.email=ada@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = root;
    auto run = base::Run(base::Context::Background(), argv, options);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->Success()) << run->stderr_text;
  }
  void StartWatcher() {
    MakeWatcher();
    filter = std::make_unique<GitStatusFilterPeer>(peer->Filter());
    ASSERT_TRUE(peer->Filter().Enabled());
    ASSERT_TRUE(watcher->Start());
  }
  // Opens a burst: an untracked file whose event passes at once.
  void OpenBurst() {
    Put("opener.txt", "opens the burst\n");
    ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate("opener.txt"); }));
  }
  // Waits until every notification so far is held, then lets the burst
  // end. One write can bring its notifications in two reads, so a count of
  // held paths can be reached while a later one is still on its way; that
  // one would hold the burst past the clock's step (or open a new one). An
  // end marker moved in after the burst comes behind all of them: one
  // queue, in order. Its name is one the watcher never records.
  void AwaitBurstEnd() {
    const std::string name = "end-" + std::to_string(ends_++) + ".txt~";
    Put(name, "end of the burst\n");
    const std::string abs = Abs(name);
    ASSERT_TRUE(WaitUntil([&] {
      Lines paths = filter->Held();
      return std::find(paths.begin(), paths.end(), abs) != paths.end();
    }));
  }
  void EndBurst(std::optional<size_t> holding = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(AwaitBurstEnd());
    if (holding) {
      ASSERT_EQ(filter->Held().size(), *holding + 1);  // and the marker
    }
    clock->Advance(milliseconds(300));
    ASSERT_TRUE(WaitUntil([&] { return filter->Quiet(); }));
  }
  // Waits until every notification so far has been through the filter and
  // the pipeline, then lets every window close.
  void Settle() {
    const std::string name = "barrier-" + std::to_string(barriers_++);
    Put(name, "barrier " + name);
    const std::string abs = Abs(name);
    auto held = [&] {
      Lines paths = filter->Held();
      return std::find(paths.begin(), paths.end(), abs) != paths.end();
    };
    ASSERT_TRUE(WaitUntil([&] { return held() || peer->HasPendingCreate(name); }));
    if (!peer->HasPendingCreate(name)) {
      clock->Advance(milliseconds(300));
      ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate(name); }));
    }
    CloseWindows();
  }

  std::unique_ptr<GitStatusFilterPeer> filter;

 private:
  int barriers_ = 0;
  int ends_ = 0;
};

TEST_F(GitWatcherTest, BurstKeepsWhatGitReportsAndWatchesNewFolders) {
  StartWatcher();
  OpenBurst();
  Write("clean.txt", "committed\n");  // rewritten unchanged
  Write("tracked.txt", "v2\n");
  Write("newd/one.txt", "1\n");
  Write("newd/deep/two.txt", "2\n");
  Put("with space.txt", "s\n");
  Put("\xc3\xa9l\xc3\xa8ve.txt", "e\n");
  ASSERT_NO_FATAL_FAILURE(EndBurst(5));
  CloseWindows();

  EXPECT_EQ(Sorted(Summary()), Sorted({"create opener.txt", "modify tracked.txt",
                                       "create newd/one.txt", "create newd/deep/two.txt",
                                       "create with space.txt", "create \xc3\xa9l\xc3\xa8ve.txt"}));
  EXPECT_GE(logs.Count("Filtered out clean file"), 1u);
  Lines watched = peer->WatchList();
  EXPECT_NE(std::find(watched.begin(), watched.end(), Abs("newd/deep")), watched.end());

  // The new folders are watched: a change there is seen like any other.
  Put("newd/deep/two.txt", "2, edited\n");
  Settle();
  EXPECT_EQ(Summary().back(), "modify newd/deep/two.txt");
}

TEST_F(GitWatcherTest, CleanFolderFromACheckoutIsWatchedWithoutEntries) {
  Git({"checkout", "-q", "-b", "other"});
  Write("lib/util.c", "int util;\n");
  Write("lib/sub/more.c", "int more;\n");
  Git({"add", "-A"});
  Git({"commit", "-q", "-m", "lib"});
  Git({"checkout", "-q", "-"});
  StartWatcher();

  OpenBurst();
  Git({"checkout", "-q", "other"});
  ASSERT_NO_FATAL_FAILURE(EndBurst(1));  // lib, created clean
  CloseWindows();
  EXPECT_EQ(Summary(), Lines{"create opener.txt"});
  Lines watched = peer->WatchList();
  EXPECT_NE(std::find(watched.begin(), watched.end(), Abs("lib/sub")), watched.end());
  EXPECT_TRUE(peer->Known("lib/util.c"));

  Put("lib/sub/more.c", "int more = 1;\n");
  Settle();
  EXPECT_EQ(Summary().back(), "modify lib/sub/more.c");
}

// After a checkout a file equals HEAD, so git reports it clean; but the
// record holds the other branch's content, or holds the file as gone.
TEST_F(GitWatcherTest, ACheckoutOfAnotherBranchIsRecordedThoughGitReportsItClean) {
  Git({"checkout", "-q", "-b", "feature"});
  StartWatcher();
  Write("tracked.txt", "v2 on feature\n");
  Put("only.txt", "feature only\n");
  Settle();
  Git({"add", "tracked.txt", "only.txt"});
  Git({"commit", "-q", "-m", "feature"});
  auto tail_after = [&](size_t from) {
    Lines all = Summary();
    return Sorted(Lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
  };

  size_t before = Summary().size();
  OpenBurst();
  Git({"checkout", "-q", "-"});
  ASSERT_NO_FATAL_FAILURE(EndBurst());
  CloseWindows();
  EXPECT_EQ(tail_after(before),
            Sorted({"create opener.txt", "delete only.txt", "modify tracked.txt"}));
  EXPECT_EQ(base::ReadFile(Abs("tracked.txt")).value_or(""), "v1\n");

  // Back again: only.txt comes back, as a file the record holds as gone.
  before = Summary().size();
  Put("opener-2.txt", "opens the second burst\n");
  ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate("opener-2.txt"); }));
  Git({"checkout", "-q", "feature"});
  ASSERT_NO_FATAL_FAILURE(EndBurst());
  CloseWindows();
  EXPECT_EQ(tail_after(before),
            Sorted({"create opener-2.txt", "create only.txt", "modify tracked.txt"}));
}

// A burst's rewrite that leaves a file as git has it is still dropped when
// the record holds that content too, and passes when the record (the
// snapshot of an earlier run) holds something else.
TEST_F(GitWatcherTest, ACleanRewriteIsJudgedByWhatTheRecordHolds) {
  catchup->stored =
      std::map<std::string, std::string>{{"clean.txt", base::Sha256Hex("committed\n")},
                                         {"tracked.txt", base::Sha256Hex("the record's own\n")}};
  StartWatcher();
  OpenBurst();
  Write("clean.txt", "committed\n");
  Write("tracked.txt", "v1\n");
  ASSERT_NO_FATAL_FAILURE(EndBurst(2));
  CloseWindows();
  EXPECT_EQ(Sorted(Summary()), Sorted({"create opener.txt", "modify tracked.txt"}));
}

// With the record's snapshot at hand, files a checkout brings that the
// record never held are created, in a new folder too.
TEST_F(GitWatcherTest, FilesACheckoutBringsAreCreatedWhenTheRecordLacksThem) {
  Git({"checkout", "-q", "-b", "other"});
  Write("lib/util.c", "int util;\n");
  Write("lib/sub/more.c", "int more;\n");
  Write("extra.txt", "extra\n");
  Git({"add", "lib", "extra.txt"});
  Git({"commit", "-q", "-m", "lib"});
  Git({"checkout", "-q", "-"});
  catchup->stored = std::map<std::string, std::string>{
      {"clean.txt", base::Sha256Hex("committed\n")}, {"tracked.txt", base::Sha256Hex("v1\n")}};
  StartWatcher();

  OpenBurst();
  Git({"checkout", "-q", "other"});
  ASSERT_NO_FATAL_FAILURE(EndBurst());
  Settle();
  Lines got = Summary();
  std::erase_if(got, [](const std::string& l) { return l.find("barrier-") != std::string::npos; });
  EXPECT_EQ(Sorted(got), Sorted({"create opener.txt", "create extra.txt", "create lib/util.c",
                                 "create lib/sub/more.c"}));
}

TEST_F(GitWatcherTest, StopDeliversWhatTheFilterHolds) {
  StartWatcher();
  OpenBurst();
  Write("tracked.txt", "v2 at the stop\n");
  Put("fresh.txt", "new at the stop\n");
  ASSERT_TRUE(WaitUntil([&] { return filter->Held().size() == 2; }));
  ASSERT_TRUE(watcher->Stop());
  Lines after_stop;
  for (const journal::Entry& e : Entries(/*wait_for_appends=*/false)) {
    after_stop.push_back(e.ChangeType + " " + e.FilePath);
  }
  EXPECT_EQ(Sorted(after_stop),
            Sorted({"create opener.txt", "modify tracked.txt", "create fresh.txt"}));
}

}  // namespace
}  // namespace quirn::service::testing
