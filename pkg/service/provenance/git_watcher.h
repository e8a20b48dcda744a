// GitWatcher: a snapshot of the episode's documents each time the project's
// git HEAD moves to another commit. It watches the HEAD files of .git and
// .git/logs, waits for a quiet spell, asks git for the current commit and
// snapshots it with the commit's subject as title.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/actor/actor.h"
#include "pkg/base/context.h"
#include "pkg/base/notifier.h"
#include "pkg/base/timer.h"
#include "pkg/snapshot/service.h"

namespace quirn::service {

inline constexpr std::chrono::milliseconds kGitDebounce{500};

class GitWatcher : public std::enable_shared_from_this<GitWatcher> {
 public:
  // Use NewGitWatcher.
  GitWatcher(std::string project_root, std::shared_ptr<snapshot::SnapshotCreator> snapshots,
             std::string active_episode, std::shared_ptr<actor::Resolver> actor,
             std::shared_ptr<base::Notifier> notifier, std::shared_ptr<base::TimerService> timers);
  ~GitWatcher();
  GitWatcher(const GitWatcher&) = delete;
  GitWatcher& operator=(const GitWatcher&) = delete;

  // Places the watches and starts the watch loop; never fails.
  Status Start();
  // Ends the loop and drops a pending check, so no snapshot is asked for
  // after it returns. A stopped watcher is not started again.
  void Stop();
  void SetActiveEpisode(const std::string& episode);
  std::string GetLastCommitSHA() const;
  // The commit check, at once, in the caller's task.
  void ForceCheck();

 private:
  friend Result<std::shared_ptr<GitWatcher>> NewGitWatcher(
      std::string, std::shared_ptr<snapshot::SnapshotCreator>, std::string,
      std::shared_ptr<actor::Resolver>, std::shared_ptr<base::TimerService>);

  void watchLoop(const base::Context& ctx);
  void scheduleCheck();
  void checkForNewCommit();
  void createCommitSnapshot(const std::string& sha, const std::string& subject);
  std::string getCurrentCommitSHA() const;

  const std::string project_root_;
  const std::shared_ptr<snapshot::SnapshotCreator> snapshots_;
  const std::shared_ptr<actor::Resolver> actor_;
  const std::shared_ptr<base::Notifier> notifier_;
  const std::shared_ptr<base::TimerService> timers_;
  const base::Clock::Duration debounce_ = kGitDebounce;

  // Held for a whole commit check, so Stop can wait for one under way.
  std::mutex check_mu_;
  mutable std::shared_mutex mu_;  // guards the fields below
  bool watching_ = false;
  bool stopped_ = false;
  std::string active_episode_;
  std::string last_commit_sha_;
  base::Timer debounce_timer_;
  base::CancelFunc stop_;  // ends the watch loop
  std::thread loop_;
};

// Remembers the current commit (never snapshotted itself). The debounce runs
// on `timers`, which its owner stops after the watcher.
Result<std::shared_ptr<GitWatcher>> NewGitWatcher(
    std::string project_root, std::shared_ptr<snapshot::SnapshotCreator> snapshots,
    std::string active_episode, std::shared_ptr<actor::Resolver> actor,
    std::shared_ptr<base::TimerService> timers);

}  // namespace quirn::service
