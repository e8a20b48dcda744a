// The git status filter against real repositories made with the git command
// line in temporary folders; only the debounce runs on a fake clock.
#include "pkg/service/watcher/git_status_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/service/testing/log_capture_for_test.h"
#include "pkg/service/watcher/git_status_filter_peer_for_test.h"

namespace quirn::service::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Resolves symbolic links, as a temporary folder may be reached through one; a path that cannot be
// resolved is returned as given.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Polls in real time, since the delivery runs git, which the fake clock does not drive. A
// condition that already holds returns at once; after about 20 seconds the answer is false.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(GitNames, QuotedNamesAreDecoded) {
  struct Case {
    std::string printed;
    std::string name;
  };
  // The raw strings hold the text as git prints it, the right side the bytes expected: \303\251
  // are the two UTF-8 bytes of one letter, and a bare pair of quotes decodes to an empty name.
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt"},
      {R"("a b.txt")", "a b.txt"},
      {R"("\303\251.txt")", "\xc3\xa9.txt"},
      {R"("q\"t.txt")", "q\"t.txt"},
      {R"("back\\slash")", "back\\slash"},
      {R"("tab\tand\nline")", "tab\tand\nline"},
      {R"("bell\a\b\v\f\r")", "bell\a\b\v\f\r"},
      {R"("\001x")", "\001x"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::UnquoteGitPath(c.printed), c.name) << c.printed;
  }
}

TEST(GitNames, PorcelainLinesGiveBothSidesOfRenamesWithoutThePrefix) {
  // Covers quoted and plain renames, a listed folder and a path outside the prefix. The last two
  // lines are too short to name a path and must add nothing.
  const std::string output =
      "R  \"sub/dir/a b.txt\" -> \"sub/dir/c \\303\\251.txt\"\n"
      "R  sub/dir/old.c -> sub/dir/new.c\n"
      " M sub/dir/x.c\n"
      "?? sub/dir/newd/\n"
      "?? other/y\n"
      "M\n"
      "\n";
  auto strip = [](std::string p) {
    return p.starts_with("sub/dir/") ? p.substr(std::string("sub/dir/").size()) : p;
  };
  EXPECT_EQ(internal::ParsePorcelainPaths(output, strip),
            (std::set<std::string>{"a b.txt", "c \xc3\xa9.txt", "old.c", "new.c", "x.c", "newd/",
                                   "other/y"}));
}

TEST(GitNames, ListedFoldersCoverWhatIsBelowThem) {
  // "newdx" and "trac" only share leading letters with an entry and must not match. "a" is not
  // covered by "a.txt" either, because the search is for "a/". "tracked" is covered through the
  // changed file below it, while its sibling "tracked/clean.c" is not.
  const std::set<std::string> listed = {"a.txt", "newd/", "tracked/changed.c"};
  struct Case {
    std::string rel;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"a.txt", true},    {"b.txt", false},     {"newd", true},
      {"newd/f", true},   {"newd/sub/g", true}, {"newdx", false},
      {"newdx/f", false}, {"tracked", true},    {"tracked/clean.c", false},
      {"a", false},       {"trac", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ListedCovers(listed, c.rel), c.covered) << c.rel;
  }
}

// Runs the filter on a real repository in a temporary folder and records both of its outputs. A
// test builds the repository state first and calls MakeFilter after it, because the filter asks
// only once, when made, whether it is in a repository.
class GitFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = RealPath(*base::MakeTempDir("", "quirn-git-filter-"));
    clock = std::make_shared<base::FakeClock>();
  }
  void TearDown() override {
    // The filter must go before the lists and the mutex its handlers use. Those are declared after
    // it, so the fixture's own destruction would end them first.
    filter.reset();
    (void)base::RemoveAll(top);
  }

  static void Git(const std::string& dir, std::vector<std::string> args) {
    // Name and email are given on the command line, so a commit works on a machine without git
    // settings.
    std::vector<std::string> argv{"git", "-c", "user.name=Ada", "-c", "user.email=ada@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    auto run = base::Run(base::Context::Background(), argv, options);
    ASSERT_TRUE(run) << run.error().message();
    // argv[5] is the git subcommand, after "git" and the two -c pairs.
    ASSERT_TRUE(run->Success()) << argv[5] << ": " << run->stderr_text;
  }
  void InitRepo() { Git(top, {"init", "-q", "."}); }
  void Commit() {
    Git(top, {"add", "-A"});
    Git(top, {"commit", "-q", "-m", "state"});
  }
  void Write(const std::string& dir, const std::string& rel, const std::string& content) {
    const std::string path = base::path::Join(dir, rel);
    ASSERT_TRUE(base::MakeDirs(base::path::Join(path, ".."), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, 0644));
  }

  // A filter of `project` that records what it delivers and what it found
  // clean, as "<OPS> <path relative to the project>".
  void MakeFilter(const std::string& project) {
    // Set before the filter exists, because Record needs it to shorten paths.
    project_root = project;
    filter = NewGitStatusFilter(
        project, milliseconds(300), [this](const base::FsEvent& e) { Record(delivered_, e); },
        [this](const base::FsEvent& e) { Record(clean_, e); }, clock);
    peer = std::make_unique<GitStatusFilterPeer>(*filter);
  }
  void Add(const std::string& rel, base::FsOp op) {
    filter->Add(base::FsEvent{base::path::Join(project_root, rel), op});
  }
  // Ends the burst on the clock and waits for its delivery.
  void EndBurst() {
    clock->Advance(milliseconds(300));
    // Quiet also waits for the running delivery to end, so the lists are complete when this
    // returns.
    ASSERT_TRUE(WaitUntil([&] { return peer->Quiet(); }));
  }
  Lines Delivered() {
    // The handlers may run in the timer's thread, so the list is copied under the lock.
    std::lock_guard lock(mu_);
    return delivered_;
  }
  Lines Clean() {
    std::lock_guard lock(mu_);
    return clean_;
  }

  LogCapture logs;
  std::string top;
  std::string project_root;
  std::shared_ptr<base::FakeClock> clock;
  std::unique_ptr<GitStatusFilter> filter;
  std::unique_ptr<GitStatusFilterPeer> peer;

 private:
  void Record(Lines& into, const base::FsEvent& e) {
    std::lock_guard lock(mu_);
    into.push_back(base::FsOpString(e.op) + " " + *base::path::Rel(project_root, e.name));
  }
  std::mutex mu_;
  Lines delivered_;
  Lines clean_;
};

// The events come at 0, 100 and 200 ms, and each restarts the 300 ms wait, so the burst ends at
// 500 ms. At 499 ms nothing more may have been delivered.
TEST_F(GitFilterTest, FirstEventPassesAndTheRestWaitForQuiet) {
  InitRepo();
  Write(top, "a.txt", "a\n");
  Write(top, "b.txt", "b\n");
  Write(top, "c.txt", "c\n");
  Commit();
  Write(top, "a.txt", "a2\n");
  Write(top, "b.txt", "b2\n");
  Write(top, "c.txt", "c2\n");
  MakeFilter(top);
  ASSERT_TRUE(filter->Enabled());

  Add("a.txt", base::FsOp::Write);
  EXPECT_EQ(Delivered(), Lines{"WRITE a.txt"});  // at once, in the caller's thread
  clock->Advance(milliseconds(100));
  Add("b.txt", base::FsOp::Write);
  clock->Advance(milliseconds(100));
  Add("c.txt", base::FsOp::Create);
  Add("c.txt", base::FsOp::Write);  // the last event of a path wins, whole
  clock->Advance(milliseconds(299));
  EXPECT_EQ(Delivered(), Lines{"WRITE a.txt"});
  // Two paths, not three events: both events of c.txt share one entry.
  EXPECT_EQ(peer->Held().size(), 2u);

  clock->Advance(milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return peer->Quiet(); }));
  EXPECT_EQ(Delivered(), (Lines{"WRITE a.txt", "WRITE b.txt", "WRITE c.txt"}));

  // After the quiet spell the next event passes at once again.
  clock->Advance(milliseconds(300));
  Add("a.txt", base::FsOp::Write);
  EXPECT_EQ(Delivered().back(), "WRITE a.txt");
  EXPECT_EQ(Delivered().size(), 4u);
}

TEST_F(GitFilterTest, HeldEventsPassOnlyWhenGitReportsThem) {
  InitRepo();
  Write(top, ".gitignore", "*.log\n");
  Write(top, "clean.txt", "same\n");
  Write(top, "changed.txt", "before\n");
  Write(top, "removed.txt", "r\n");
  Write(top, "old.txt", "moving\n");
  Write(top, "a b.txt", "spaced\n");
  Commit();
  // Git compares contents, so a rewrite with the same bytes is clean although the file's times
  // changed.
  Write(top, "clean.txt", "same\n");  // rewritten unchanged
  Write(top, "changed.txt", "after\n");
  ASSERT_EQ(::unlink((top + "/removed.txt").c_str()), 0);
  // The staged rename puts both names in the status output, so the events of old.txt and moved.txt
  // both pass.
  Git(top, {"mv", "old.txt", "moved.txt"});
  Write(top, "a b.txt", "spaced, changed\n");
  Write(top, "\xc3\xa9t\xc3\xa9.txt", "untracked\n");
  Write(top, "untracked.txt", "new\n");
  // An ignored file is not listed by a plain `git status`, so its event ends among the clean ones.
  Write(top, "debug.log", "ignored by git\n");
  Write(top, "newd/one.txt", "1\n");
  Write(top, "newd/deep/two.txt", "2\n");
  Write(top, ".quirnignore", "*.tmp\n");
  MakeFilter(top);

  // Takes the place of the event that passes at once, so that the whole list below is held. The
  // file need not exist.
  Add("opener.txt", base::FsOp::Write);
  const std::vector<std::pair<std::string, base::FsOp>> burst = {
      {"clean.txt", base::FsOp::Write},
      {"changed.txt", base::FsOp::Write},
      {"removed.txt", base::FsOp::Remove},
      {"old.txt", base::FsOp::Write},
      {"moved.txt", base::FsOp::Create},
      {"a b.txt", base::FsOp::Write},
      {"\xc3\xa9t\xc3\xa9.txt", base::FsOp::Create},
      {"untracked.txt", base::FsOp::Create},
      {"debug.log", base::FsOp::Write},
      {"gone.txt", base::FsOp::Rename},  // git knows nothing of it
      {"newd", base::FsOp::Create},
      {"newd/one.txt", base::FsOp::Create},
      {"newd/deep/two.txt", base::FsOp::Write},
      {".quirnignore", base::FsOp::Write},
  };
  for (const auto& [rel, op] : burst) Add(rel, op);
  EndBurst();

  // .quirnignore came last but is delivered first after the opener. Then come the removal and the
  // rename, and then the looked-up events in the order they were added.
  EXPECT_EQ(Delivered(), (Lines{
                             "WRITE opener.txt",
                             "WRITE .quirnignore",
                             "REMOVE removed.txt",
                             "RENAME gone.txt",
                             "WRITE changed.txt",
                             "WRITE old.txt",
                             "CREATE moved.txt",
                             "WRITE a b.txt",
                             "CREATE \xc3\xa9t\xc3\xa9.txt",
                             "CREATE untracked.txt",
                             "CREATE newd",
                             "CREATE newd/one.txt",
                             "WRITE newd/deep/two.txt",
                         }));
  EXPECT_EQ(Clean(), (Lines{"WRITE clean.txt", "WRITE debug.log"}));
}

TEST_F(GitFilterTest, ProjectInASubfolderMatchesGitsPathsFromTheTop) {
  InitRepo();
  Write(top, "sub/dir/a.c", "a\n");
  Write(top, "sub/dir/b.c", "b\n");
  // The same name as a project file, to show that paths are matched within the project and not
  // from the top of the repository.
  Write(top, "a.c", "top-level namesake\n");
  Commit();
  Write(top, "sub/dir/a.c", "a2\n");
  Write(top, "sub/dir/new file.c", "n\n");
  Write(top, "a.c", "changed, but outside the project\n");
  MakeFilter(base::path::Join(top, "sub/dir"));
  // The trailing slash belongs to the prefix, so cutting it off leaves "a.c" and not "/a.c".
  EXPECT_EQ(filter->repoPrefix(), "sub/dir/");

  Add("opener.c", base::FsOp::Write);
  Add("a.c", base::FsOp::Write);
  Add("b.c", base::FsOp::Write);
  Add("new file.c", base::FsOp::Create);
  EndBurst();
  EXPECT_EQ(Delivered(), (Lines{"WRITE opener.c", "WRITE a.c", "CREATE new file.c"}));
  EXPECT_EQ(Clean(), Lines{"WRITE b.c"});
}

// The clock stands still until after Flush, so the timer cannot have made this delivery, and no
// waiting is needed before the check.
TEST_F(GitFilterTest, FlushDeliversTheBurstInTheCallersThread) {
  InitRepo();
  Write(top, "a.txt", "a\n");
  Commit();
  Write(top, "a.txt", "a2\n");
  MakeFilter(top);

  Add("opener.txt", base::FsOp::Write);
  Add("a.txt", base::FsOp::Write);
  Add("b.txt", base::FsOp::Remove);
  filter->Flush();
  EXPECT_EQ(Delivered(), (Lines{"WRITE opener.txt", "REMOVE b.txt", "WRITE a.txt"}));
  EXPECT_TRUE(peer->Quiet());
  // Passes the time at which the burst's timer was due: the events must not be delivered twice.
  clock->Advance(milliseconds(300));
  EXPECT_EQ(Delivered().size(), 3u);
}

TEST_F(GitFilterTest, FailingGitPassesEveryHeldEvent) {
  InitRepo();
  Write(top, "clean.txt", "c\n");
  Commit();
  MakeFilter(top);
  // Moved away only after the filter was made: it is enabled, and the later status call is the one
  // that fails. The unchanged clean.txt would otherwise be dropped.
  ASSERT_EQ(::rename((top + "/.git").c_str(), (top + "/.git-away").c_str()), 0);

  Add("opener.txt", base::FsOp::Write);
  Add("clean.txt", base::FsOp::Write);
  EndBurst();
  EXPECT_EQ(Delivered(), (Lines{"WRITE opener.txt", "WRITE clean.txt"}));
}

TEST_F(GitFilterTest, StatusLeavesTheIndexToTheUser) {
  InitRepo();
  Write(top, "a.txt", "a\n");
  Commit();
  const std::string index = top + "/.git/index";
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  // New times on the file make the index's record of it stale: a status that
  // may lock the index refreshes and rewrites it.
  struct timespec times[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/a.txt").c_str(), times, 0), 0);
  MakeFilter(top);

  Add("opener.txt", base::FsOp::Write);
  Add("a.txt", base::FsOp::Write);
  EndBurst();
  // The newer times alone do not make the file modified; git reads it and finds the same contents.
  EXPECT_EQ(Clean(), Lines{"WRITE a.txt"});
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  // Git replaces the index by renaming a new file over it, so a rewrite would show as another
  // inode even if the times were equal.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A git on the search path that writes down its arguments and
// GIT_OPTIONAL_LOCKS before it runs the real one.
class RecordedGitTest : public GitFilterTest {
 protected:
  void SetUp() override {
    GitFilterTest::SetUp();
    std::string real_git;
    old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Walks the search path in order and takes the first executable git, as a shell would. Empty
    // entries are skipped; for the last entry, without a colon, substr runs to the end.
    for (size_t start = 0; start <= old_path.size();) {
      size_t colon = old_path.find(':', start);
      std::string dir = old_path.substr(start, colon - start);
      if (!dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) {
        real_git = dir + "/git";
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // The real git must be known by its path before PATH changes, or the script would find and
    // call itself.
    ASSERT_FALSE(real_git.empty());
    bin = RealPath(*base::MakeTempDir("", "quirn-git-bin-"));
    calls = bin + "/calls";
    // The script joins its arguments with spaces and writes "unset" when the variable is absent.
    // The exec passes the real git's output and exit status through unchanged.
    ASSERT_TRUE(base::WriteFileAtomic(
        bin + "/git",
        "#!/bin/sh\n"
        "printf '%s|GIT_OPTIONAL_LOCKS=%s\\n' \"$*\" \"${GIT_OPTIONAL_LOCKS-unset}\" >> '" +
            calls + "'\nexec '" + real_git + "' \"$@\"\n",
        0755));
    ASSERT_EQ(::setenv("PATH", (bin + ":" + old_path).c_str(), 1), 0);
  }
  void TearDown() override {
    // The filter ends first, while the folder its git calls may use is still in place.
    GitFilterTest::TearDown();
    ::setenv("PATH", old_path.c_str(), 1);
    (void)base::RemoveAll(bin);
  }
  Lines Calls() {
    Lines lines;
    auto text = base::ReadFile(calls);
    // No file yet means that no call was recorded.
    if (!text) return lines;
    for (size_t start = 0; start < text->size();) {
      size_t nl = text->find('\n', start);
      lines.push_back(text->substr(start, nl - start));
      start = nl == std::string::npos ? text->size() : nl + 1;
    }
    return lines;
  }

  std::string old_path;
  std::string bin;
  std::string calls;
};

TEST_F(RecordedGitTest, GitGetsExactlyItsArgumentsAndNoOptionalLocks) {
  InitRepo();
  Write(top, "a.txt", "a\n");
  Commit();
  // Clears the calls made by init, add and commit, so that only the filter's own remain.
  ASSERT_TRUE(base::WriteFileAtomic(calls, "", 0644));
  MakeFilter(top);

  Add("opener.txt", base::FsOp::Write);
  Add("a.txt", base::FsOp::Write);
  Add("x y.txt", base::FsOp::Create);
  Add("gone.txt", base::FsOp::Remove);
  EndBurst();
  // Making the filter takes two calls and the burst one. opener.txt passed without a lookup and
  // gone.txt is a removal, so neither is asked about. "x y.txt" is a single argument, though the
  // joined record does not show it.
  EXPECT_EQ(Calls(), (Lines{
                         "rev-parse --git-dir|GIT_OPTIONAL_LOCKS=0",
                         "rev-parse --show-prefix|GIT_OPTIONAL_LOCKS=0",
                         "status --porcelain -- a.txt x y.txt|GIT_OPTIONAL_LOCKS=0",
                     }));
}

TEST_F(RecordedGitTest, OutsideARepositoryNothingIsHeldAndStatusNeverRuns) {
  ASSERT_TRUE(base::WriteFileAtomic(calls, "", 0644));
  MakeFilter(top);
  EXPECT_FALSE(filter->Enabled());
  Add("a.txt", base::FsOp::Write);
  Add("b.txt", base::FsOp::Create);
  // The same path again: without a burst nothing is merged, so both of its events are delivered.
  Add("a.txt", base::FsOp::Write);
  EXPECT_EQ(Delivered(), (Lines{"WRITE a.txt", "CREATE b.txt", "WRITE a.txt"}));
  EXPECT_TRUE(peer->Quiet());
  filter->Flush();
  // The failed first question keeps the prefix from being asked for, and Flush with nothing held
  // starts no git.
  EXPECT_EQ(Calls(), Lines{"rev-parse --git-dir|GIT_OPTIONAL_LOCKS=0"});
}

}  // namespace
}  // namespace quirn::service::testing
