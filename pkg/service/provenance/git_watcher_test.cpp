/*
 * Runs the watcher on real git repositories in temporary directories, with a fake clock for the
 * debounce and a recorder in place of the snapshot service. A typical test commits, waits for the
 * log message that a check is being scheduled, moves the clock and looks at the recorded options.
 * File notifications arrive in real time while the debounce follows the fake clock, so the helpers
 * poll with real waits.
 */
#include "pkg/service/provenance/git_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;

// Create and the test may run on different threads, so the list is guarded, and Created returns a
// copy that can be read without the lock.
class RecordingSnapshots final : public snapshot::SnapshotCreator {
 public:
  Result<snapshot::Snapshot> Create(const base::Context&,
                                    const snapshot::CreateOptions& options) override {
    std::lock_guard lock(mu_);
    created_.push_back(options);
    cv_.notify_all();
    return snapshot::Snapshot{.SnapshotID = "snap"};
  }
  void SetActiveEpisode(const std::string&) override {}
  std::vector<snapshot::CreateOptions> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // The condition is tested before waiting, so a snapshot made earlier counts. `n` is a minimum: a
  // test that wants exactly one still has to check the size. The limit is real time, not the fake
  // clock's.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return created_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<snapshot::CreateOptions> created_;
};

class GitSnapshotWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-git-watcher-").value();
    clock_ = std::make_shared<base::FakeClock>();
    timers_ = std::make_shared<base::TimerService>(*clock_);
    snapshots_ = std::make_shared<RecordingSnapshots>();
  }
  // The watcher goes first because its debounce runs on timers_; the directory it watches is
  // removed last.
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    timers_->Stop();
    (void)base::RemoveAll(root_);
  }

  // Identity and signing are set on the command line, so commits work whatever git configuration
  // the machine has. A failed command is reported, but the test goes on.
  std::string Git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     root_,
                                     "-c",
                                     "user.name=Test",
                                     "-c",
                                     "user.email=test@example.com",
                                     "-c",
                                     "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = base::Run(base::Context::Background(), argv);
    EXPECT_TRUE(run && run->Success()) << (run ? run->stderr_text : run.error().message());
    return run ? std::string(base::TrimSpace(run->stdout_text)) : "";
  }
  // An empty commit is enough to move HEAD, so no files are needed. The empty message is allowed
  // for the test of the fallback title.
  std::string Commit(const std::string& message) {
    Git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message});
    return Git({"rev-parse", "HEAD"});
  }
  // The first commit also makes git create .git/logs, which has to exist before Start, since a
  // missing logs directory is not watched.
  void InitRepo() {
    Git({"init", "-q", "-b", "main"});
    initial_ = Commit("initial");
  }
  void StartWatcher() {
    watcher_ =
        NewGitWatcher(
            root_, snapshots_, "main",
            std::make_shared<actor::Resolver>(actor::Info{.Username = "ana", .Hostname = "box"}),
            timers_)
            .value();
    ASSERT_TRUE(watcher_->Start());
  }
  // Waits (real time, as a safety net) until the watcher armed its check
  // more often than `before`.
  // Fires the debounced check until one snapshot exists: a git command
  // writes several files, and a notification that arrives after the clock
  // moved arms the check again.
  bool AdvanceUntilSnapshot() {
    // At most 600 rounds of 50 ms, so about 30 seconds of real time, while each round moves the
    // fake clock by one full debounce.
    for (int i = 0; i < 600; ++i) {
      clock_->Advance(kGitDebounce);
      if (snapshots_->WaitFor(1, 50ms)) return true;
    }
    return false;
  }
  // Counts the messages that scheduleCheck logs and returns the new count, which a test passes
  // back as `before` to wait for the next one. It gives up after 3000 sleeps of 5 ms, about 15
  // seconds.
  size_t WaitScheduled(size_t before) {
    for (int i = 0; i < 3000; ++i) {
      size_t n = logs_.WithMessage("Scheduling commit check after debounce").size();
      if (n > before) return n;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no commit check was scheduled";
    return before;
  }

  // Declared first and so destroyed last, after the watcher whose messages it captures.
  testing::LogCapture logs_;
  std::string root_;
  std::string initial_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<base::TimerService> timers_;
  std::shared_ptr<RecordingSnapshots> snapshots_;
  std::shared_ptr<GitWatcher> watcher_;
};

TEST_F(GitSnapshotWatcherTest, CommitGivesOneSnapshotWithFullHashAndSubject) {
  InitRepo();
  StartWatcher();
  // The commit found at creation is the baseline and brings no snapshot of its own.
  EXPECT_EQ(watcher_->GetLastCommitSHA(), initial_);
  const std::string sha = Commit("Add the parser");
  WaitScheduled(0);
  ASSERT_TRUE(AdvanceUntilSnapshot());
  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].TriggerType, "git_commit");
  EXPECT_EQ(created[0].GitCommitSHA, sha);
  // The full hash is passed on; the seven-character form is kept for logs and the fallback title.
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(created[0].Title, "Add the parser");
  EXPECT_EQ(created[0].EpisodeName, "main");
  EXPECT_EQ(created[0].ActorUsername, "ana");
  EXPECT_TRUE(created[0].SessionID.empty());
}

TEST_F(GitSnapshotWatcherTest, TwoCommitsWithinTheDebounceGiveOneSnapshotOfTheLater) {
  InitRepo();
  StartWatcher();
  Commit("first");
  size_t scheduled = WaitScheduled(0);
  // Half the debounce, 250 ms, is too short for the first check. The second commit restarts the
  // wait at 250 ms, so the check is due at 750 ms, which the full advance below reaches.
  clock_->Advance(kGitDebounce / 2);
  const std::string second = Commit("second");
  WaitScheduled(scheduled);
  clock_->Advance(kGitDebounce);
  ASSERT_TRUE(snapshots_->WaitFor(1));
  watcher_->ForceCheck();  // HEAD has not moved since: nothing more
  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].GitCommitSHA, second);
  EXPECT_EQ(created[0].Title, "second");
}

TEST_F(GitSnapshotWatcherTest, EmptySubjectIsTitledByTheShortHash) {
  InitRepo();
  StartWatcher();
  const std::string sha = Commit("");
  WaitScheduled(0);
  ASSERT_TRUE(AdvanceUntilSnapshot());
  EXPECT_EQ(snapshots_->Created()[0].Title, "Git commit " + sha.substr(0, 7));
}

TEST_F(GitSnapshotWatcherTest, CheckoutOfAnotherCommitGivesOneSnapshot) {
  InitRepo();
  const std::string older = initial_;
  // Made before the watcher starts, so the newer commit is the baseline and going back to the
  // older one is a change.
  Commit("newer");
  StartWatcher();
  // Set after the start, which shows that the episode is read when the snapshot is made.
  watcher_->SetActiveEpisode("feature");
  Git({"checkout", "-q", "-b", "old", older});
  WaitScheduled(0);
  ASSERT_TRUE(AdvanceUntilSnapshot());
  auto created = snapshots_->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].GitCommitSHA, older);
  EXPECT_EQ(created[0].EpisodeName, "feature");
}

TEST_F(GitSnapshotWatcherTest, NoRepositoryWarnsAndNeverSnapshots) {
  StartWatcher();
  EXPECT_EQ(logs_.WithMessage("Git logs directory not found").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("Git watcher started").size(), 1u);
  // Git fails in a directory that is no repository, which gives an empty hash, and the check ends
  // there.
  watcher_->ForceCheck();
  clock_->Advance(10s);
  EXPECT_TRUE(snapshots_->Created().empty());
  EXPECT_EQ(watcher_->GetLastCommitSHA(), "");
}

TEST_F(GitSnapshotWatcherTest, CheckArmedBeforeStopTakesNone) {
  InitRepo();
  StartWatcher();
  Commit("late");
  WaitScheduled(0);
  watcher_->Stop();
  // Far beyond the debounce of 500 ms. A check that ran now would still record the new commit,
  // even without a snapshot, so the remembered hash tells whether it was dropped.
  clock_->Advance(10s);
  // The armed check was dropped, not merely kept from snapshotting.
  EXPECT_EQ(watcher_->GetLastCommitSHA(), initial_);
  // Even a check run by hand after Stop leaves the snapshot service alone.
  watcher_->ForceCheck();
  EXPECT_TRUE(snapshots_->Created().empty());
  EXPECT_EQ(logs_.WithMessage("Git watcher stopped").size(), 1u);
  // A repeated Stop returns early, so its message is not logged a second time.
  watcher_->Stop();
  EXPECT_EQ(logs_.WithMessage("Git watcher stopped").size(), 1u);
}

}  // namespace
}  // namespace quirn::service
