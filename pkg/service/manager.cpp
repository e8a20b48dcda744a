/*
 * Runs one project's services for its active episode and carries the run from construction through
 * start and waiting to teardown. NewManagerWithOptions settles the root path, the settings and the
 * episode records before a Manager exists. Start then takes the daemon lock, calls StartServices,
 * writes the pid file and blocks until a termination signal or a failed health check ends the
 * wait; Stop takes down the services, the registry entry and the pid file. Readers copy component
 * handles that carry their own small locks, while StopServices holds mu_ for the teardown.
 * Lifecycle entries are written to the journal and can be looked up by operation.
 */
#include "pkg/service/manager.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <limits>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/signals.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/service/daemon_identity.h"
#include "pkg/service/daemon_lock.h"
#include "pkg/service/daemon_registry.h"
#include "pkg/service/global_config.h"

namespace quirn::service {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr auto kHealthCheckInterval = std::chrono::seconds(30);

log::Logger ManagerLog() { return log::Default().With("component", "manager"); }

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(const std::string& project_root) {
  return NewManagerWithOptions(project_root, ManagerOptions{});
}

// Failures are graded: a root that cannot be canonicalized or an unreadable global config is
// logged and the build goes on, while a failed project config, data directory or episode step
// returns an error and no manager.
Result<std::shared_ptr<Manager>> NewManagerWithOptions(const std::string& project_root,
                                                       ManagerOptions options) {
  log::Logger logger = ManagerLog();
  std::string root = project_root;
  if (auto canonical = pathutil::CanonicalProjectRoot(project_root); !canonical) {
    logger.Warn("Failed to canonicalize project root",
                {{"projectRoot", project_root}, {"error", canonical.error()}});
  } else if (*canonical != project_root) {
    logger.Debug("Using canonical project root",
                 {{"originalRoot", project_root}, {"canonicalRoot", *canonical}});
    root = *canonical;
  }
  // Built from the canonical root, so two spellings of one project path lead to the same data
  // directory.
  const std::string data_dir = base::path::Join(root, ".quirn");

  QUIRN_ASSIGN_OR_RETURN(Config config, LoadConfig(root));
  auto global = LoadGlobalConfig();
  if (!global) {
    logger.Warn("Failed to load global config", {{"error", global.error()}});
  } else if (global->has_value()) {
    // Only the actor is merged, field by field; the project's own wins.
    const ActorConfig& user_actor = (*global)->Actor;
    // With a project username "dev" and no project hostname, the username stays "dev" and only the
    // hostname comes from the user-wide settings.
    if (config.Actor.Username.empty()) config.Actor.Username = user_actor.Username;
    if (config.Actor.Hostname.empty()) config.Actor.Hostname = user_actor.Hostname;
  }

  // The directory must exist before the episode calls below, which keep their records in it.
  if (Status st = base::MakeDirs(data_dir, kDirMode); !st) {
    return Fail(Wrap(st.error(), "failed to ensure .quirn directory"));
  }
  if (Status st = episode::EnsureMainEpisode(data_dir); !st) {
    return Fail(Wrap(st.error(), "ensure main episode"));
  }
  auto episodes = episode::NewManagerWithCRDT(data_dir, nullptr);
  if (!episodes) return Fail(Wrap(episodes.error(), "create episode manager"));
  auto active = (*episodes)->GetActive();
  if (!active) {
    (void)(*episodes)->Close();
    // The episode manager is closed before this return because no Manager exists yet whose
    // teardown would do it.
    return Fail(Wrap(active.error(), "determine active episode"));
  }
  return std::make_shared<Manager>(std::move(root), std::move(config), std::move(*episodes),
                                   std::move(*active), std::move(options));
}

// Both paths are joined from the member project_root_, not the parameter, which has been moved
// from by then. That relies on project_root_ being declared before them in the class, since
// members are initialized in declaration order.
Manager::Manager(std::string project_root, Config config,
                 std::shared_ptr<episode::Manager> episodes, std::string active_episode,
                 ManagerOptions options)
    : project_root_(std::move(project_root)),
      config_path_(base::path::Join(project_root_, ".quirn/config.json")),
      config_(std::move(config)),
      pid_file_(base::path::Join(project_root_, ".quirn/service.pid")),
      options_(std::move(options)),
      active_episode_(std::move(active_episode)) {
  episode_mgr_.Set(std::move(episodes));
  // A ready factory wins over a maker, and the maker is given the merged config. With neither, the
  // handle stays empty.
  if (options_.LLM.ClientFactory) {
    llm_factory_.Set(options_.LLM.ClientFactory);
  } else if (options_.LLM.NewClientFactory) {
    llm_factory_.Set(options_.LLM.NewClientFactory(config_));
  }
  refreshAnalytics(base::Context::Background());
}

// Also cleans up after a Start that returned early, since those paths do not call Stop. The health
// thread has to be joined here because destroying a joinable std::thread terminates the process.
Manager::~Manager() {
  StopServices();
  if (health_thread_.joinable()) health_thread_.join();
  // Switch tasks still queued on the lock now find nothing to do.
  std::vector<std::unique_ptr<base::TaskGroup>> retired;
  {
    std::lock_guard lock(episode_watch_mu_);
    // Swapped out under the lock and destroyed after it is released, so waiting for the tasks does
    // not happen with episode_watch_mu_ held.
    retired.swap(retired_watch_tasks_);
  }
  retired.clear();
}

base::Clock& Manager::clock() const { return options_.Clock ? *options_.Clock : base::RealClock(); }

// Returns a copy made under the lock, so the caller's string is unaffected by a later switch.
std::string Manager::RunningEpisode() const {
  std::lock_guard lock(active_episode_mu_);
  return active_episode_;
}

std::shared_ptr<actor::Resolver> Manager::newActorResolver() const {
  return std::make_shared<actor::Resolver>(
      actor::Info{.Username = config_.Actor.Username, .Hostname = config_.Actor.Hostname});
}

// Resets the per-run state first, then resolves the episode, starts its services and last watches
// for switches. An error before the watcher step is returned without undoing what was started;
// StopServices does that.
Status Manager::StartServices(const base::Context& ctx) {
  // Exchange hands back the list of an earlier run, whose sweep must be stopped; on the first run
  // it is null.
  if (auto old = skip_list_.Exchange(NewSkipList(options_.Clock))) old->Stop();
  local_change_tracker_.Set(NewLocalChangeTracker(options_.Clock));
  {
    std::lock_guard lock(materialized_mu_);
    materialized_files_.clear();
  }

  // The main episode is the fallback when there is no episode manager, as after StopServices has
  // taken it.
  std::string episode(episode::kMainEpisode);
  if (auto episodes = episode_mgr_.Get()) {
    auto active = episodes->GetActive();
    if (!active) return Fail(Wrap(active.error(), "failed to resolve active episode"));
    episode = std::move(*active);
  }
  // A switch a crash interrupted is finished: the tree may hold files of
  // either episode, and those of the other one are not the user's changes.
  const std::string partner = unfinishedSwitchPartner(episode);
  if (!partner.empty()) {
    log::Default()
        .With("component", "episodes")
        .Warn("Finishing an interrupted episode switch",
              {{"episode", episode}, {"other", partner}});
  }
  QUIRN_RETURN_IF_ERROR(startEpisodeServices(ctx, episode, false, partner));
  // Cleared only after the services have started, so a failed start leaves the marker for the next
  // attempt to finish the switch.
  clearSwitchMarker();
  // A failed watch is not fatal: the current episode keeps being served, but changes to the
  // active-episode file are not followed.
  if (Status st = startEpisodeWatcher(); !st) {
    log::Default()
        .With("component", "episodes")
        .Error("Failed to start episode watcher", {{"error", st.error()}});
  }
  ManagerLog().Info("Services started", {{"projectRoot", project_root_}, {"episode", episode}});
  return Ok();
}

Status Manager::Start() {
  log::Logger logger = ManagerLog();
  // Held until this run ends: a second daemon of the project waits here, and
  // a launcher holds it only until its child's pid file is written.
  auto daemon_lock = AcquireDaemonLock(DaemonLockPath(pid_file_));
  if (!daemon_lock) {
    if (daemon_lock.error().Is(ErrDaemonLockBusy)) return Fail("service already running");
    return Fail(Wrap(daemon_lock.error(), "failed to take daemon lock"));
  }
  // IsRunning may delete a stale pid file, so the file is read again only when it named a live
  // daemon of this project.
  if (IsRunning()) {
    auto text = base::ReadFile(pid_file_);
    if (!text) return Fail(Wrap(text.error(), "parse pid file"));
    auto pid = ParsePid(*text);
    if (!pid) return Fail(Wrap(pid.error(), "parse pid file"));
    // The launcher writes the child's id before the child starts.
    if (*pid != ::getpid()) return Fail("service already running");
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels the run's context on each way out, so tasks tied to it end on an error return as well.
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  QUIRN_RETURN_IF_ERROR(StartServices(ctx));
  // Written only once the services are up; a failure here leaves them to the destructor.
  if (Status st = writePIDFile(); !st) return Fail(Wrap(st.error(), "failed to write PID file"));
  logger.Info("Background service started",
              {{"projectRoot", project_root_}, {"episode", RunningEpisode()}});

  // A child context lets the wait end without cancelling ctx, which the services were started with
  // and which stays alive until the cancel below.
  auto [wait_ctx, stop_waiting] = base::WithCancel(ctx);
  std::shared_ptr<base::Channel<bool>> unhealthy = startProjectRootHealthCheck(ctx);
  // The thread captures locals of Start by reference, so it must be joined before this function
  // returns.
  std::thread signal_waiter([&, wait_ctx = wait_ctx, stop_waiting = stop_waiting] {
    auto signal = base::WaitForTerminationSignal(wait_ctx);
    if (signal) {
      stop_waiting();
    } else if (!wait_ctx.Done()) {
      logger.Error("Failed to wait for termination signals", {{"error", signal.error()}});
    }
  });
  // Returns a value when the health check reports, or nothing once the signal thread has ended
  // wait_ctx. The presence of the value therefore tells the two causes of shutdown apart.
  auto report = unhealthy->Receive(wait_ctx);
  // After a health report the signal thread is still waiting; without this the join would hang
  // until a signal came.
  stop_waiting();
  signal_waiter.join();
  if (report) {
    logger.Warn("Project health check failed; shutting down background service",
                {{"projectRoot", project_root_}, {"configPath", config_path_}});
  } else {
    logger.Info("Shutting down background service");
  }
  // The health thread leaves its loop only when ctx ends, so cancelling has to precede the join.
  cancel();
  if (health_thread_.joinable()) health_thread_.join();
  return Stop();
}

// The pid file goes last, after the services and the registry entry. Removal problems are logged,
// and a file that is already gone is not one.
Status Manager::Stop() {
  StopServices();
  unregisterDaemon();
  if (::unlink(pid_file_.c_str()) != 0 && errno != ENOENT) {
    ManagerLog().Warn(
        "Failed to remove pid file",
        {{"pidFile", pid_file_}, {"error", base::PathError("remove", pid_file_, errno)}});
  }
  return Ok();
}

// Safe to repeat: Take leaves the episode handle empty, so a second call does not close the
// records again.
void Manager::StopServices() {
  {
    std::unique_lock lock(mu_);
    stopEpisodeWatcher();
    stopEpisodeServices(true);
    if (auto episodes = episode_mgr_.Take()) {
      if (Status st = episodes->Close(); !st) {
        ManagerLog().Warn("Failed to close episode manager", {{"error", st.error()}});
      }
    }
    // The skip list's sweep runs for the life of a run.
    if (auto skip = skip_list_.Get()) skip->Stop();
  }
  // Runs after the block has released mu_, because dropping a server waits for its requests and
  // one of them may need that lock.
  releaseRetiredRPCServers();
}

void Manager::releaseRetiredRPCServers() {
  std::vector<std::shared_ptr<RPCServer>> retired;
  {
    std::lock_guard lock(retired_rpc_mu_);
    retired.swap(retired_rpc_servers_);
  }
  // The servers are destroyed here, outside retired_rpc_mu_, so their wait does not block others
  // that add to the list.
  retired.clear();
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A missing or
// unparsable file gives false and is left as it is; a parsed id that fails the test has its file
// removed.
bool Manager::IsRunning() {
  auto text = base::ReadFile(pid_file_);
  if (!text) return false;
  auto pid = ParsePid(*text);
  if (!pid) return false;
  // A process that takes signal 0 may be any program that inherited a dead
  // daemon's id: only a daemon of this project counts.
  if (::kill(*pid, 0) == 0 && IsDaemonProcess(*pid, project_root_)) return true;
  if (::unlink(pid_file_.c_str()) != 0 && errno != ENOENT) {
    ManagerLog().Warn(
        "Failed to remove stale pid file",
        {{"pidFile", pid_file_}, {"error", base::PathError("remove", pid_file_, errno)}});
  }
  return false;
}

Status Manager::writePIDFile() {
  return base::WriteFileAtomic(pid_file_, std::to_string(::getpid()), kPidFileMode);
}

// With a blank root or config path no thread starts and the channel stays empty, so Start then
// ends on a signal alone.
std::shared_ptr<base::Channel<bool>> Manager::startProjectRootHealthCheck(
    const base::Context& ctx) {
  auto unhealthy = std::make_shared<base::Channel<bool>>(1);
  if (base::TrimSpace(project_root_).empty() || base::TrimSpace(config_path_).empty()) {
    return unhealthy;
  }
  // Assigning to a joinable std::thread terminates the process, so an earlier thread is joined
  // first; its context must have ended or this waits.
  if (health_thread_.joinable()) health_thread_.join();
  health_reported_.store(0);
  health_thread_ = std::thread([this, ctx, unhealthy] {
    base::Clock& c = clock();
    base::Clock::SteadyTime next = c.SteadyNow();
    for (;;) {
      // Counted from the previous deadline rather than from now, so the time a check takes does
      // not add up: ticks fall at 30, 60 and 90 s even if one check lasts 2 s.
      next += kHealthCheckInterval;
      if (!c.WaitUntil(ctx, next)) return;
      // What a burst of work freed goes back to the system, so an idle
      // daemon holds what it keeps, not the most it ever used.
      ::malloc_trim(0);
      // Once a report is out the checks stop, but the loop goes on for the memory trim above.
      if (health_reported_.load() != 0 || projectHealthCheckOK()) continue;
      int32_t expected = 0;
      // The exchange from 0 to 1 succeeds once per run, so one report at most enters the one-slot
      // channel.
      if (health_reported_.compare_exchange_strong(expected, 1)) (void)unhealthy->TryPush(true);
    }
  });
  return unhealthy;
}

// Unhealthy means proven gone or of the wrong kind: the root missing or not a directory, the
// config missing or a directory. Since stat follows symbolic links, a link to a directory passes
// as the root.
bool Manager::projectHealthCheckOK() {
  log::Logger logger = ManagerLog();
  struct stat st {};
  if (::stat(project_root_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logger.Warn("Project root directory is missing", {{"projectRoot", project_root_}});
      return false;
    }
    logger.Warn(
        "Project root health check failed",
        {{"projectRoot", project_root_}, {"error", base::PathError("stat", project_root_, errno)}});
    // Another error, such as EACCES, does not prove the project is gone, so it is logged and the
    // daemon keeps running.
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    logger.Warn("Project root path is not a directory", {{"projectRoot", project_root_}});
    return false;
  }
  if (::stat(config_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logger.Warn("Project config file is missing",
                  {{"projectRoot", project_root_}, {"configPath", config_path_}});
      return false;
    }
    logger.Warn("Project config health check failed",
                {{"projectRoot", project_root_},
                 {"configPath", config_path_},
                 {"error", base::PathError("stat", config_path_, errno)}});
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    logger.Warn("Project config path is a directory",
                {{"projectRoot", project_root_}, {"configPath", config_path_}});
    return false;
  }
  return true;
}

// Does nothing without a journal, for instance before the services are started.
void Manager::recordLifecycle(const base::Context& ctx, const std::string& operation,
                              std::optional<std::map<std::string, std::string>> payload) {
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  if (!journal) return;
  std::map<std::string, std::string> values =
      payload.value_or(std::map<std::string, std::string>{});
  // Set after the caller's values are copied, so a "projectRoot" among them is overwritten.
  values["projectRoot"] = project_root_;
  base::json::Json object = base::json::Json::object();
  for (const auto& [key, value] : values) object[key] = value;

  journal::Entry entry;
  entry.ID = base::NewUuidString();
  entry.Timestamp = clock().Now();
  entry.Source = std::string(journal::kSourceService);
  entry.Type = std::string(journal::kTypeLifecycle);
  entry.Operation = operation;
  entry.Payload = base::json::Encode(object);
  // The local shared_ptr keeps the writer alive through the append, even if a teardown empties the
  // handle meanwhile; the journal is held the same way.
  std::shared_ptr<journal::OutboxWriter> writer = journal_writer_.Get();
  if (Status st = journal::AppendWithOutbox(ctx, writer.get(), *journal, entry); !st) {
    ManagerLog().Error("Failed to append lifecycle entry",
                       {{"operation", operation}, {"error", st.error()}});
  }
}

// A zero time covers both no journal and no matching entry, so callers cannot tell these apart; a
// failed query is returned as an error.
Result<base::Time> Manager::lastLifecycleTimestamp(const base::Context& ctx,
                                                   const std::string& operation) {
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  if (!journal) return base::kZeroTime;
  journal::Filter filter;
  filter.Type = std::string(journal::kTypeLifecycle);
  filter.Operation = operation;
  // Newest first with a limit of one: of entries at 10:00 and 12:00 only the 12:00 one comes back,
  // and it is the front element read below.
  filter.OrderBy = "timestamp DESC";
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries, journal->Query(ctx, filter));
  if (entries.empty()) return base::kZeroTime;
  return entries.front().Timestamp;
}

void Manager::unregisterDaemon() {
  // Only this process's own entry: a newer daemon of the project keeps its.
  if (Status st = UnregisterIfPID(project_root_, ::getpid()); !st) {
    ManagerLog().Warn("Failed to unregister daemon",
                      {{"projectRoot", project_root_}, {"error", st.error()}});
  }
}

}  // namespace quirn::service
