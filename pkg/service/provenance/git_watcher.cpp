/*
 * Follows git's HEAD in three stages: a loop thread filters file events, a debounce timer gathers
 * bursts of them, and a check compares the current commit with the last one seen and asks for a
 * snapshot when they differ. mu_ is held for short reads and updates of the state, while check_mu_
 * spans a whole check with its git commands and is taken before mu_. Stop clears watching_ under
 * mu_, and both the scheduling and the check test that flag before they go on.
 */
#include "pkg/service/provenance/git_watcher.h"

#include <mutex>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/notifier_stream.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

log::Logger Logger() { return log::Default().With("component", "git_watcher"); }

// A shorter string comes back whole and an empty one stays empty, as `previous` is when no commit
// was known before.
std::string Short(const std::string& sha) { return sha.substr(0, 7); }

// Standard output of a git command, trimmed; empty on any failure.
std::string GitOutput(const std::vector<std::string>& argv) {
  // The background context means that Stop does not interrupt a git command; it waits for the
  // check that runs it.
  auto run = base::Run(base::Context::Background(), argv);
  if (!run || !run->Success()) return "";
  return std::string(base::TrimSpace(run->stdout_text));
}

}  // namespace

// A null `actor` is replaced by a default resolver, so createCommitSnapshot can use actor_ without
// testing it.
GitWatcher::GitWatcher(std::string project_root,
                       std::shared_ptr<snapshot::SnapshotCreator> snapshots,
                       std::string active_episode, std::shared_ptr<actor::Resolver> actor,
                       std::shared_ptr<base::Notifier> notifier,
                       std::shared_ptr<base::TimerService> timers)
    : project_root_(std::move(project_root)),
      snapshots_(std::move(snapshots)),
      actor_(actor ? std::move(actor) : std::make_shared<actor::Resolver>()),
      notifier_(std::move(notifier)),
      timers_(std::move(timers)),
      active_episode_(std::move(active_episode)) {}

GitWatcher::~GitWatcher() {
  Stop();
  if (loop_.joinable()) {
    // The loop thread holds a shared pointer to the watcher, so the last reference may be dropped
    // on that very thread. A thread cannot join itself, so it is detached there.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
}

Result<std::shared_ptr<GitWatcher>> NewGitWatcher(
    std::string project_root, std::shared_ptr<snapshot::SnapshotCreator> snapshots,
    std::string active_episode, std::shared_ptr<actor::Resolver> actor,
    std::shared_ptr<base::TimerService> timers) {
  QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<base::Notifier> notifier, base::NewNotifier());
  auto watcher = std::make_shared<GitWatcher>(std::move(project_root), std::move(snapshots),
                                              std::move(active_episode), std::move(actor),
                                              std::move(notifier), std::move(timers));
  // Needs no lock, as no other thread knows the watcher yet. It is empty in a repository without
  // commits, so the first commit then counts as new.
  watcher->last_commit_sha_ = watcher->getCurrentCommitSHA();
  return watcher;
}

std::string GitWatcher::getCurrentCommitSHA() const {
  return GitOutput({"git", "-C", project_root_, "rev-parse", "HEAD"});
}

// watching_ is set first, so a second call returns without starting a second loop. A directory
// that is missing or cannot be watched costs a log line at most, and the loop starts all the same.
Status GitWatcher::Start() {
  {
    std::unique_lock lock(mu_);
    if (watching_ || stopped_) return Ok();
    watching_ = true;
  }
  // Both directories matter: a commit on a branch appends to logs/HEAD while .git/HEAD goes on
  // naming the same branch, and a checkout of another branch rewrites .git/HEAD.
  const std::string git_dir = base::path::Join(project_root_, ".git");
  const std::string logs_dir = base::path::Join(git_dir, "logs");
  if (!base::FileExists(logs_dir)) {
    Logger().Warn("Git logs directory not found", {{"path", logs_dir}});
  } else if (Status st = notifier_->Add(logs_dir); !st) {
    Logger().Warn("Failed to watch git logs directory",
                  {{"error", st.error()}, {"path", logs_dir}});
  } else {
    Logger().Debug("Watching git logs directory", {{"path", logs_dir}});
  }
  if (base::FileExists(git_dir)) {
    if (Status st = notifier_->Add(git_dir); !st) {
      Logger().Warn("Failed to watch git directory", {{"error", st.error()}, {"path", git_dir}});
    } else {
      Logger().Debug("Watching git directory", {{"path", git_dir}});
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::unique_lock lock(mu_);
    stop_ = cancel;
    // The thread shares ownership of the watcher, so dropping the last outside pointer does not
    // destroy it while the loop runs; Stop is what ends the loop.
    loop_ = std::thread([self = shared_from_this(), ctx = ctx] { self->watchLoop(ctx); });
  }
  Logger().Info("Git watcher started", {{"project", project_root_}});
  return Ok();
}

// Does nothing before Start or when called again. It must not be called from inside the snapshot
// service's Create, which runs under check_mu_, the lock awaited at the end.
void GitWatcher::Stop() {
  std::thread loop;
  {
    std::unique_lock lock(mu_);
    if (!watching_) return;
    watching_ = false;
    stopped_ = true;
    debounce_timer_.Stop();
    if (stop_) stop_();
    // Moved out so that the join happens without mu_. The loop takes mu_ in scheduleCheck, so
    // joining with it held could deadlock.
    loop = std::move(loop_);
  }
  notifier_->Close();
  if (loop.joinable()) {
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
  // A check already past its test of `watching_` finishes before Stop
  // returns, so none reaches the snapshot service afterwards.
  { std::lock_guard wait_for_check(check_mu_); }
  Logger().Info("Git watcher stopped");
}

// Also takes effect for a check already armed, because the episode is read when the snapshot is
// made.
void GitWatcher::SetActiveEpisode(const std::string& episode) {
  std::unique_lock lock(mu_);
  active_episode_ = episode;
}

// The commit is stored before its snapshot is asked for, so this value does not prove that a
// snapshot exists.
std::string GitWatcher::GetLastCommitSHA() const {
  std::shared_lock lock(mu_);
  return last_commit_sha_;
}

void GitWatcher::watchLoop(const base::Context& ctx) {
  Logger().Debug("Watch loop started");
  base::NotifierStream stream(notifier_);
  for (;;) {
    auto item = stream.Next(ctx);
    if (!item) {
      Logger().Debug("Watch loop stopping");
      return;
    }
    switch (item->kind) {
      case base::NotifierItem::Kind::kEventsClosed:
        Logger().Debug("Watch loop: events channel closed");
        return;
      case base::NotifierItem::Kind::kErrorsClosed:
        // The errors end with the events; the events' end ends the loop.
        continue;
      case base::NotifierItem::Kind::kError:
        Logger().Warn("Watcher error", {{"error", item->error}});
        continue;
      case base::NotifierItem::Kind::kEvent:
        // Leaves the switch, not the loop; the event is handled below.
        break;
    }
    const base::FsEvent& event = item->event;
    const size_t slash = event.name.find_last_of('/');
    // Compares the last path component: "/p/.git/logs/HEAD" passes, while "/p/.git/HEAD.lock" and
    // "/p/.git/ORIG_HEAD" do not.
    if (event.name.substr(slash == std::string::npos ? 0 : slash + 1) != "HEAD") continue;
    Logger().Debug("Git HEAD event received",
                   {{"path", event.name}, {"op", base::FsOpString(event.op)}});
    if (event.Has(base::FsOp::Create) || event.Has(base::FsOp::Write)) {
      scheduleCheck();
    } else {
      Logger().Debug("Skipping non-write/create event", {{"op", base::FsOpString(event.op)}});
    }
  }
}

void GitWatcher::scheduleCheck() {
  std::unique_lock lock(mu_);
  if (!watching_) return;
  // Each event restarts the wait: with 500 ms, events at 0 and 300 ms lead to one check at 800 ms.
  debounce_timer_.Stop();
  Logger().Debug("Scheduling commit check after debounce");
  // A weak pointer, so that an armed timer does not keep the watcher alive.
  std::weak_ptr<GitWatcher> weak = weak_from_this();
  debounce_timer_ = timers_->After(debounce_, [weak] {
    if (auto self = weak.lock()) self->checkForNewCommit();
  });
}

void GitWatcher::ForceCheck() { checkForNewCommit(); }

void GitWatcher::checkForNewCommit() {
  std::lock_guard check(check_mu_);
  // Git runs without mu_, so the loop and the getters are not held up by it.
  const std::string sha = getCurrentCommitSHA();
  if (sha.empty()) return;
  std::string previous;
  bool watching = false;
  {
    std::unique_lock lock(mu_);
    // Any difference counts, so a checkout of an older commit is new too. The commit is stored
    // under the same lock as the comparison, and a later check of the same HEAD returns here.
    if (sha == last_commit_sha_) return;
    previous = std::exchange(last_commit_sha_, sha);
    watching = watching_;
  }
  Logger().Info("New git commit detected", {{"sha", Short(sha)}, {"previous", Short(previous)}});
  // After Stop the components behind the snapshot service may be closed.
  if (!watching) return;
  // Asks for the commit by its hash and not by HEAD, which may have moved on since.
  const std::string subject =
      GitOutput({"git", "-C", project_root_, "log", "-1", "--format=%s", sha});
  createCommitSnapshot(sha, subject);
}

void GitWatcher::createCommitSnapshot(const std::string& sha, const std::string& subject) {
  std::string episode;
  {
    std::shared_lock lock(mu_);
    episode = active_episode_.empty() ? "main" : active_episode_;
  }
  const actor::Info actor = actor_->Get();
  const std::string title = subject.empty() ? "Git commit " + Short(sha) : subject;
  auto created = snapshots_->Create(
      base::Context::Background(),
      snapshot::CreateOptions{.EpisodeName = episode,
                              .TriggerType = std::string(snapshot::kTriggerGitCommit),
                              .GitCommitSHA = sha,
                              .Title = title,
                              .ActorUsername = actor.Username,
                              .ActorHost = actor.Hostname});
  // The failure is only logged. The commit is already remembered, so another check at the same
  // HEAD does not try again.
  if (!created) {
    Logger().Error("Failed to create commit snapshot",
                   {{"error", created.error()}, {"commit", Short(sha)}});
    return;
  }
  Logger().Info("Created snapshot for git commit",
                {{"snapshotId", created->SnapshotID}, {"commit", Short(sha)}, {"title", title}});
}

}  // namespace quirn::service
