// Following the active-episode file: whoever writes a new name into it makes
// the running daemon stop the old episode's services and start the new
// one's, 100 ms later; and the episode operations the RPC methods call.
#include <memory>
#include <set>
#include <string>

#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

constexpr std::string_view kActiveEpisodeFile = "active-episode";
constexpr auto kSwitchDelay = std::chrono::milliseconds(100);

log::Logger EpisodesLog() { return log::Default().With("component", "episodes"); }

bool NamesActiveEpisodeFile(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  return name == kActiveEpisodeFile;
}

}  // namespace

std::string Manager::ActiveEpisode() {
  std::shared_lock lock(mu_);
  return RunningEpisode();
}

Status Manager::SetActiveEpisode(const base::Context& ctx, const std::string& name) {
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!episodes) return Fail("episode manager not initialised");
  return episodes->SetActive(ctx, name);
}

Status Manager::CreateEpisode(const base::Context& ctx, const std::string& name,
                              const std::string& from, const std::string& description) {
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!episodes) return Fail("episode manager not initialised");
  QUIRN_RETURN_IF_ERROR(episodes->Create(ctx, name, from, description));
  if (from.empty()) return Ok();
  std::shared_ptr<RemoteSync> sync;
  std::shared_ptr<crdt::Manager> crdt;
  {
    std::shared_lock lock(mu_);
    sync = remote_sync_.Get();
    crdt = crdt_manager_.Get();
  }
  if (!sync || !crdt) return Ok();
  // The store trims the name it records.
  const std::string created(base::TrimSpace(name));
  auto ids = crdt->ListDocumentIDs(created);
  if (!ids) {
    EpisodesLog().Error("Failed to list documents for episode sync", {{"error", ids.error()}});
    return Ok();
  }
  if (ids->empty()) return Ok();
  EpisodesLog().Info("Syncing documents to remote",
                     {{"episode", created}, {"documentCount", static_cast<int64_t>(ids->size())}});
  for (const std::string& id : *ids) sync->SyncDocument(id, created);
  return Ok();
}

Status Manager::ArchiveEpisode(const base::Context& ctx, const std::string& name) {
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!episodes) return Fail("episode manager not initialised");
  return episodes->Archive(ctx, name);
}

Status Manager::startEpisodeWatcher() {
  QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<base::Notifier> watch, base::NewNotifier());
  if (Status st = watch->Add(base::path::Join(project_root_, ".quirn")); !st) {
    watch->Close();
    return Fail(Wrap(st.error(), "watch active episode"));
  }
  auto tasks = std::make_unique<base::TaskGroup>();
  tasks->Spawn([this, watch](const base::Context& ctx) { watchActiveEpisode(ctx, watch); });
  tasks->Spawn([watch](const base::Context& ctx) {
    for (;;) {
      auto err = watch->Errors().Receive(ctx);
      if (!err) return;
      EpisodesLog().Error("Episode watcher error", {{"error", *err}});
    }
  });
  std::lock_guard lock(episode_watch_mu_);
  episode_watcher_ = std::move(watch);
  episode_watch_tasks_ = std::move(tasks);
  return Ok();
}

void Manager::stopEpisodeWatcher() {
  std::lock_guard lock(episode_watch_mu_);
  if (episode_watch_tasks_) {
    episode_watch_tasks_->Cancel();
    retired_watch_tasks_.push_back(std::move(episode_watch_tasks_));
  }
  if (episode_watcher_) {
    episode_watcher_->Close();
    episode_watcher_.reset();
  }
}

void Manager::watchActiveEpisode(const base::Context& ctx, std::shared_ptr<base::Notifier> watch) {
  for (;;) {
    auto event = watch->Events().Receive(ctx);
    if (!event) return;
    if (!NamesActiveEpisodeFile(event->name)) continue;
    if (!event->Has(base::FsOp::Create) && !event->Has(base::FsOp::Write) &&
        !event->Has(base::FsOp::Remove) && !event->Has(base::FsOp::Rename)) {
      continue;
    }
    // One task per event: they queue on the lock, and all but the first find
    // the name unchanged.
    std::lock_guard lock(episode_watch_mu_);
    if (!episode_watch_tasks_) return;
    episode_watch_tasks_->Spawn([this](const base::Context& task_ctx) {
      if (!clock().SleepFor(task_ctx, kSwitchDelay)) return;
      reloadEpisode();
      releaseRetiredRPCServers();
    });
  }
}

void Manager::reloadEpisode() {
  std::unique_lock lock(mu_);
  log::Logger logger = EpisodesLog();
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!episodes) return;
  auto next = episodes->GetActive();
  if (!next) {
    logger.Error("Failed to resolve episode during reload", {{"error", next.error()}});
    return;
  }
  const std::string previous = RunningEpisode();
  if (*next == previous) return;
  logger.Info("Reloading episode context", {{"previous", previous}, {"next", *next}});
  const base::Context& ctx = base::Context::Background();
  // From here on a start after a crash finishes the switch rather than
  // taking the other episode's files for the user's.
  writeSwitchMarker(previous, *next);

  // As git refuses a checkout over local changes: whatever the tree holds
  // that the leaving episode has not recorded is recorded first, or nothing
  // is switched.
  if (Status recorded = recordTreeBeforeSwitch(*next); !recorded) {
    logger.Error("Episode switch refused",
                 {{"episode", *next}, {"previous", previous}, {"error", recorded.error()}});
    if (Status st = episodes->SetActive(ctx, previous); !st) {
      logger.Warn("Failed to record the running episode as active",
                  {{"episode", previous}, {"error", st.error()}});
    }
    // The running episode goes on as it was, with a new watcher.
    stopEpisodeServices(false);
    if (Status st = startEpisodeServices(ctx, previous, true, ""); !st) {
      logger.Error("Failed to restore previous episode",
                   {{"episode", previous}, {"error", st.error()}});
      return;
    }
    clearSwitchMarker();
    return;
  }

  stopEpisodeServices(false);
  Status started = startEpisodeServices(ctx, *next, true, previous);
  if (!started) {
    logger.Error("Failed to activate episode",
                 {{"episode", *next}, {"previous", previous}, {"error", started.error()}});
    if (previous.empty()) return;
    // Left naming the failed episode, the file would make every later start
    // of the daemon fail on it again. The event of this write finds the name
    // unchanged once the previous episode runs again.
    if (Status st = episodes->SetActive(ctx, previous); !st) {
      logger.Warn("Failed to record the restored episode as active",
                  {{"episode", previous}, {"error", st.error()}});
    }
    logger.Warn("Attempting to restore previous episode", {{"episode", previous}});
    // The failed start may have written some of the new episode's files:
    // they go back to the previous episode's.
    // The marker stays when that fails too: the next start of the daemon
    // then finishes the way back.
    if (Status st = startEpisodeServices(ctx, previous, true, *next); !st) {
      logger.Error("Failed to restore previous episode",
                   {{"episode", previous}, {"error", st.error()}});
      return;
    }
    clearSwitchMarker();
    return;
  }
  clearSwitchMarker();
  recordLifecycle(ctx, "episode_switched",
                  std::map<std::string, std::string>{{"from", previous}, {"to", *next}});
  logger.Info("Episode reload complete", {{"episode", *next}});
}

std::set<std::string> Manager::MaterializedFiles() {
  std::lock_guard lock(materialized_mu_);
  return materialized_files_;
}

}  // namespace quirn::service
