/*
 * Runs the service managers of the enabled projects under a root folder and keeps that set in step
 * with the configuration file. startProject puts an entry in managers_, sets the project up and
 * spawns runProject, which starts the services and then waits for the entry's context to be
 * cancelled. A failure goes through failProject, prepareRestart and restartProject back to
 * startProject, while stopProject marks the entry kStopping, cancels it, waits for its finished
 * latch and erases it. Reload and the debounced folder watch both end in reload. Start blocks
 * until Stop sets done_, so Stop has to come from another thread.
 */
#include "pkg/mpd/controller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/mpd/control_plane.h"
#include "pkg/mpd/project_init.h"
#include "pkg/service/daemon_identity.h"
#include "pkg/service/daemon_lock.h"
#include "pkg/service/manager.h"

namespace quirn::mpd {

namespace {

// Upper bound for the doubling in prepareRestart. With kMaxRestartFailures at 8 the waits end at
// 128 s; the cap would first bind at a tenth wait, where 512 s becomes 300 s.
constexpr std::chrono::seconds kMaxBackoff{300};

// The switch has no default case, so a compiler that checks enum switches can point here when a
// state is added.
std::string StateText(Controller::ProjectState state) {
  switch (state) {
    case Controller::ProjectState::kStarting:
      return "starting";
    case Controller::ProjectState::kRunning:
      return "running";
    case Controller::ProjectState::kError:
      return "error";
    case Controller::ProjectState::kStopping:
      return "stopping";
  }
  return "unknown";
}

class ManagerServices final : public ProjectServices {
 public:
  explicit ManagerServices(std::shared_ptr<service::Manager> manager)
      : manager_(std::move(manager)) {}
  quirn::Status StartServices(const base::Context& ctx) override {
    return manager_->StartServices(ctx);
  }
  void StopServices() override { manager_->StopServices(); }

 private:
  std::shared_ptr<service::Manager> manager_;
};

// On success *project and the result point into `config`, so they last only as long as that object
// is neither changed nor destroyed. On null, *project is left untouched.
const TeamConfig* FindTeamWithProject(const MPDConfig& config, const std::string& team_name,
                                      const std::string& project_name,
                                      const ProjectConfig** project) {
  // The first team of that name, and the first project of that name in it.
  for (const TeamConfig& team : config.Teams) {
    if (team.Name != team_name) continue;
    for (const ProjectConfig& p : team.Projects) {
      if (p.Name == project_name) {
        *project = &p;
        return &team;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<ProjectServices>> NewProjectManager(const std::string& project_root) {
  auto manager = service::NewManager(project_root);
  if (!manager) return Fail(manager.error());
  return std::shared_ptr<ProjectServices>(std::make_shared<ManagerServices>(std::move(*manager)));
}

std::string FormatLocalRFC3339Nano(base::Time t) { return base::FormatRFC3339NanoLocal(t); }

// ordered_json keeps insertion order, so the order of these assignments is the order on the wire.
// Members at their empty or zero value are left out, except the two times: a project without an
// error or a restart record gives key, teamName, project, state, startedAt and lastFailureAt.
nlohmann::ordered_json ProjectStatusJSON(const ProjectStatus& s) {
  nlohmann::ordered_json out;
  out["key"] = s.Key;
  out["teamName"] = s.TeamName;
  out["project"] = s.Project;
  out["state"] = s.State;
  out["startedAt"] = FormatLocalRFC3339Nano(s.StartedAt);
  if (!s.Error.empty()) out["error"] = s.Error;
  if (s.RetryCount != 0) out["retryCount"] = s.RetryCount;
  if (s.MaxRetryCount != 0) out["maxRetryCount"] = s.MaxRetryCount;
  if (s.CurrentBackoff.count() != 0) out["currentBackoff"] = base::FormatDuration(s.CurrentBackoff);
  if (s.RetryScheduled) out["retryScheduled"] = true;
  out["lastFailureAt"] = FormatLocalRFC3339Nano(s.LastFailureAt);
  return out;
}

nlohmann::ordered_json ControllerStatusJSON(const ControllerStatus& status) {
  nlohmann::ordered_json out;
  // A plain count of nanoseconds: 1.5 s is written as 1500000000.
  out["uptime"] = static_cast<int64_t>(status.Uptime.count());
  // Set before the loop so that a status without projects still carries an empty array.
  out["projects"] = nlohmann::ordered_json::array();
  for (const ProjectStatus& p : status.Projects) out["projects"].push_back(ProjectStatusJSON(p));
  return out;
}

// One start attempt of a project; a restart makes a new entry instead of reusing this one. That
// lets pointer comparison tell an old attempt from a newer one under the same key.
struct Controller::managedProject {
  TeamConfig teamConfig;
  ProjectConfig projectConfig;
  // Null until startProject has published the manager, and null again once a failure or a stop has
  // taken it out.
  std::shared_ptr<ProjectServices> manager;
  ProjectState state = ProjectState::kStarting;
  // Empty until the manager is published, so a stop has to test it before the call.
  base::CancelFunc cancel;
  std::optional<Error> lastError;
  base::Time startedAt = base::kZeroTime;
  // Set once the start and the project's task are over: a stop waits for
  // it, also when the start was abandoned half-way.
  base::Latch finished;
  // The project's daemon lock, held while the entry may run a manager.
  base::UniqueFd lock;
};

Result<std::shared_ptr<Controller>> NewController(const std::string& root,
                                                  ControllerOptions options) {
  auto config = LoadMPDConfig(base::path::Join(root, ".config.toml"));
  if (!config) return Fail(Wrap(config.error(), "load MPD config"));
  return std::make_shared<Controller>(root, std::move(*config), std::move(options));
}

Controller::Controller(std::string root, MPDConfig config, ControllerOptions options)
    : root_(std::move(root)),
      config_(std::move(config)),
      config_path_(base::path::Join(root_, ".config.toml")),
      options_(std::move(options)) {
  // An options object may carry an empty function, and calling an empty std::function throws.
  if (!options_.NewManager) options_.NewManager = NewProjectManager;
  // Created in the body because clock() reads options_. That member is declared after timers_ and
  // would not be constructed yet if this stood in the initialiser list.
  timers_ = std::make_unique<base::TimerService>(clock());
}

Controller::~Controller() {
  bool running;
  {
    // Held just for the look at the flags: Stop locks the same mutex, which is not recursive.
    std::lock_guard lock(stop_mu_);
    running = started_ && !stopped_;
  }
  if (running) Stop();
  stopConfigWatcher();
  timers_->Stop();
  // The tasks capture `this`, so they have to be over before the members go. After a full Stop
  // these calls find nothing left to do; for a controller that was not started they are the whole
  // clean-up.
  tasks_.Cancel();
  tasks_.Wait();
}

base::Clock& Controller::clock() const {
  return options_.Clock ? *options_.Clock : base::RealClock();
}

std::string Controller::pidFilePath() const { return base::path::Join(root_, ".mpd.pid"); }
std::string Controller::socketPath() const { return base::path::Join(root_, ".mpd.sock"); }

quirn::Status Controller::writePIDFile() {
  return base::WriteFileAtomic(pidFilePath(), std::to_string(::getpid()), service::kPidFileMode);
}

// The flag keeps a controller whose Start was refused because of a live socket from deleting the
// other daemon's pid file when it is stopped.
void Controller::removePIDFile() {
  if (!pid_written_) return;
  (void)::unlink(pidFilePath().c_str());
}

quirn::Status Controller::Start() {
  {
    // Covers the set-up but not the wait at the end, since Stop needs this mutex to reach done_. A
    // Stop that arrives during the set-up therefore waits until the projects have been launched.
    std::lock_guard stop_lock(stop_mu_);
    // A Stop that came before Start wins: nothing is opened and the caller sees a normal end.
    if (stopped_) return Ok();
    if (started_) return Fail("MPD controller already started");
    startTime_ = clock().Now();
    startSteady_ = clock().SteadyNow();
    // A live daemon's socket means another daemon serves the tree: fail
    // before its pid file is touched.
    if (quirn::Status probe = removeSocket(socketPath());
        !probe && probe.error().Is(ErrSocketInUse)) {
      return Fail(Wrap(probe.error(), "start control plane RPC"));
    }
    if (quirn::Status written = writePIDFile(); !written) {
      return Fail(Wrap(written.error(), "write MPD PID file"));
    }
    pid_written_ = true;
    auto server = std::make_shared<ControlPlaneServer>(this, socketPath());
    // The server comes after the pid file, so its failure has to take that file away again and
    // clear the flag.
    if (quirn::Status started = server->Start(); !started) {
      removePIDFile();
      pid_written_ = false;
      return Fail(Wrap(started.error(), "start control plane RPC"));
    }
    controlRPC_ = std::move(server);
    started_ = true;
    // Not fatal: the daemon runs on without the watch, and Reload still works.
    if (quirn::Status watching = startConfigWatcher(); !watching) {
      log::Warn("Failed to start config watcher, hot-reload disabled",
                {{"error", watching.error()}});
    }
    startEnabledProjects();
    size_t count;
    {
      std::shared_lock lock(mu_);
      count = managers_.size();
    }
    log::Info("MPD started", {{"quirnRoot", root_}, {"projects", count}});
  }
  (void)done_.Wait(base::Context::Background());
  return Ok();
}

void Controller::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  log::Info("MPD shutting down");
  std::vector<std::string> keys;
  {
    std::unique_lock lock(mu_);
    // Set in the same locked section that collects the keys. startProject checks the flag under
    // mu_ before it adds an entry, so no project can appear after the list is taken.
    shuttingDown_ = true;
    for (const auto& [key, entry] : managers_) keys.push_back(key);
  }
  // Pending restart waits end here.
  tasks_.Cancel();
  // Comes before the timer service is stopped, so that no further event can arm the debounce
  // timer.
  stopConfigWatcher();
  {
    // Each stop waits for its own project, so running them side by side takes about as long as the
    // slowest one. The jthread destructors join at the end of this block, and the steps below rely
    // on all projects being down.
    std::vector<std::jthread> stops;
    for (const std::string& key : keys) stops.emplace_back([this, key] { stopProject(key); });
  }
  if (controlRPC_) controlRPC_->Stop();
  removePIDFile();
  // A reload the timer began finishes before the process goes.
  timers_->Stop();
  tasks_.Wait();
  log::Info("MPD shutdown complete");
  // Set after the whole shutdown while stop_mu_ is still held, so a second caller that was waiting
  // returns with everything already stopped.
  stopped_ = true;
  done_.Set();
}

void Controller::startEnabledProjects() {
  // Works on a copy because startProject locks mu_ exclusively, which would deadlock under a
  // shared lock held by this thread. The pointers found below point into this copy, and
  // startProject copies what it keeps.
  MPDConfig config;
  {
    std::shared_lock lock(mu_);
    config = config_;
  }
  for (const ResolvedProject& resolved : config.EnabledProjects(root_)) {
    const ProjectConfig* project = nullptr;
    const TeamConfig* team =
        FindTeamWithProject(config, resolved.TeamName, resolved.ProjectName, &project);
    if (team != nullptr) startProject(*team, *project);
  }
}

// Moves the lock into the entry only when both checks pass. On a refusal after the lock was taken,
// the local descriptor gives it up on return.
quirn::Status Controller::claimProject(const std::string& project_root, managedProject& entry) {
  const std::string quirn_dir = base::path::Join(project_root, ".quirn");
  // Not waited for: a held lock fails this start, which is retried.
  auto fd = service::AcquireDaemonLock(
      service::DaemonLockPath(base::path::Join(quirn_dir, "service.pid")),
      std::chrono::milliseconds(0));
  if (!fd) {
    if (fd.error().Is(service::ErrDaemonLockBusy)) return Fail("service already running");
    return Fail(Wrap(fd.error(), "lock project"));
  }
  // A per-project daemon from before the lock existed, or another
  // multi-project daemon, named in the pid file.
  if (auto text = base::ReadFile(base::path::Join(quirn_dir, "service.pid"))) {
    // Signal 0 sends nothing and just tests that the pid exists, so a file left by a dead process
    // does not block the start. The process check covers a pid since reused by another program.
    // Our own pid is let through: a project that failed after its pid file was written finds that
    // file again on its retry.
    if (auto pid = service::ParsePid(*text); pid && *pid != ::getpid() && ::kill(*pid, 0) == 0 &&
                                             service::IsDaemonProcess(*pid, project_root)) {
      return Fail("service already running");
    }
  }
  entry.lock = std::move(*fd);
  return Ok();
}

// Registers the entry first and does the slow set-up afterwards without mu_. From then on a stop
// can find the project and a second start of the same key is turned away, but the state has to be
// looked at again before the manager is published.
void Controller::startProject(const TeamConfig& team, const ProjectConfig& project) {
  const std::string key = ResolvedProject::ProjectKey(team.Name, project.Name);
  // Both names become parts of the project's path, so a name that fails the check is skipped
  // before a folder is touched.
  if (!IsValidTreeName(team.Name) || !IsValidTreeName(project.Name)) return;
  const std::string project_root = ProjectRootFor(root_, team.Name, project.Name);
  auto entry = std::make_shared<managedProject>();
  {
    std::unique_lock lock(mu_);
    if (shuttingDown_ || managers_.contains(key)) return;
    entry->teamConfig = team;
    entry->projectConfig = project;
    managers_[key] = entry;
  }
  log::Info("Starting project", {{"key", key}, {"root", project_root}});

  // The order matters: the lock goes first because the retry has to take it anew, and `finished`
  // comes last because the retry and a stop both wait for it before they go on.
  auto fail = [&](std::string_view message, const Error& err) {
    log::Error(message, {{"key", key}, {"error", err}});
    entry->lock.Reset();
    failProject(key, entry, err);
    entry->finished.Set();
  };
  if (quirn::Status init = EnsureProjectInit(project_root, project.Server); !init) {
    return fail("Failed to initialise project", init.error());
  }
  if (quirn::Status claimed = claimProject(project_root, *entry); !claimed) {
    return fail("Failed to create manager", claimed.error());
  }
  auto manager = options_.NewManager(project_root);
  if (!manager) return fail("Failed to create manager", manager.error());

  // Derived from the background context and not from the task group, so tasks_.Cancel() ends
  // restart waits but leaves running projects to stopProject, which cancels them one by one.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool abandoned;
  {
    std::unique_lock lock(mu_);
    // Check and publication share one locked section. A stop either came earlier and is seen here,
    // or comes later and finds `cancel` set; there is no gap in which it would wait for a project
    // nobody cancels.
    abandoned = entry->state == ProjectState::kStopping;
    if (!abandoned) {
      entry->manager = *manager;
      entry->cancel = cancel;
    }
  }
  if (abandoned) {
    // Stopped while it was being set up: nothing runs, nothing is written.
    (*manager)->StopServices();
    manager->reset();
    entry->lock.Reset();
    // Releases the stopProject call that is waiting. failProject is not called, so no restart is
    // scheduled.
    entry->finished.Set();
    return;
  }
  (void)base::WriteFileAtomic(base::path::Join(project_root, ".quirn/service.pid"),
                              std::to_string(::getpid()), service::kPidFileMode);
  tasks_.Spawn(
      [this, key, entry, ctx = ctx](const base::Context&) { runProject(key, entry, ctx); });
}

// kStopping wins over an error: a project that fails while being stopped keeps its state and gets
// no restart. The lock is dropped before scheduleRestart because prepareRestart takes mu_ itself.
void Controller::failProject(const std::string& key, const std::shared_ptr<managedProject>& entry,
                             const Error& err) {
  {
    std::unique_lock lock(mu_);
    if (entry->state == ProjectState::kStopping) return;
    entry->state = ProjectState::kError;
    entry->lastError = err;
  }
  scheduleRestart(key, entry);
}

void Controller::runProject(const std::string& key, std::shared_ptr<managedProject> entry,
                            base::Context ctx) {
  // A reference of its own keeps the manager alive and lets the long calls below run without mu_.
  std::shared_ptr<ProjectServices> manager;
  {
    std::shared_lock lock(mu_);
    manager = entry->manager;
  }
  // Drops the failed manager (with what its start left open) and the lock.
  auto release = [&] {
    {
      std::unique_lock lock(mu_);
      entry->manager.reset();
    }
    // An exception from the clean-up is swallowed so that the lock is still released and the first
    // failure still gets recorded.
    try {
      manager->StopServices();
    } catch (...) {
    }
    manager.reset();
    entry->lock.Reset();
  };
  try {
    if (quirn::Status started = manager->StartServices(ctx); !started) {
      log::Error("Manager failed to start services",
                 {{"project", key}, {"error", started.error()}});
      // Comes before failProject, so the services are down and the project's lock is free before a
      // restart can be scheduled.
      release();
      failProject(key, entry, started.error());
      entry->finished.Set();
      return;
    }
    bool stopping;
    {
      std::unique_lock lock(mu_);
      // A stop may have arrived while StartServices ran. Writing kRunning over kStopping would
      // hide it; left alone, the task falls through to the wait, which the stop's cancel ends.
      stopping = entry->state == ProjectState::kStopping;
      if (!stopping) {
        entry->state = ProjectState::kRunning;
        entry->startedAt = clock().Now();
        entry->lastError.reset();
      }
    }
    if (!stopping) {
      resetRestartBackoff(key);
      log::Info("Project running", {{"key", key}});
    }
    // A running project's task rests here. After a normal stop it does not touch the table or the
    // lock: stopProject does that once `finished` is set.
    ctx.Wait();
    log::Info("Project context cancelled, stopping services", {{"key", key}});
    manager->StopServices();
  } catch (const std::exception& e) {
    log::Error("Manager panicked", {{"project", key}, {"panic", e.what()}});
    release();
    failProject(key, entry, Error(std::string("panic: ") + e.what()));
  } catch (...) {
    log::Error("Manager panicked", {{"project", key}, {"panic", "unknown exception"}});
    release();
    failProject(key, entry, Error("panic: unknown exception"));
  }
  entry->finished.Set();
}

// Blocks until the project's task or its half-done start is over, so it must not be called with
// mu_ held or from the project's own task.
void Controller::stopProject(const std::string& key) {
  std::shared_ptr<managedProject> entry;
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    auto it = managers_.find(key);
    if (it == managers_.end()) return;
    entry = it->second;
    entry->state = ProjectState::kStopping;
    // Forgets the failure count too, so a project that is disabled and later enabled begins again
    // with a 1 s wait.
    restartStates_.erase(key);
    cancel = entry->cancel;
  }
  log::Info("Stopping project", {{"key", key}});
  // Empty when the set-up has not got as far as the manager; startProject then sees kStopping and
  // gives up by itself.
  if (cancel) cancel();
  (void)entry->finished.Wait(base::Context::Background());
  std::shared_ptr<ProjectServices> manager;
  {
    std::unique_lock lock(mu_);
    // Taken out under the lock but destroyed after it, so that the manager's destructor does not
    // run with mu_ held.
    manager = std::move(entry->manager);
  }
  manager.reset();
  const std::string project_root =
      ProjectRootFor(root_, entry->teamConfig.Name, entry->projectConfig.Name);
  (void)::unlink(base::path::Join(project_root, ".quirn/service.pid").c_str());
  (void)::unlink(base::path::Join(project_root, ".quirn/daemon.sock").c_str());
  entry->lock.Reset();
  std::unique_lock lock(mu_);
  auto it = managers_.find(key);
  // Two stops of one key can overlap, and after the first a new start may have put another entry
  // there. The comparison keeps this call from erasing that one.
  if (it != managers_.end() && it->second == entry) managers_.erase(it);
}

// Counts the failure and works out the wait, or returns nothing when the entry is gone, the daemon
// is shutting down, a restart is already pending or the limit is reached.
std::optional<Controller::pendingRestart> Controller::prepareRestart(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = managers_.find(key);
  if (it == managers_.end() || shuttingDown_) return std::nullopt;
  restartState& state = restartStates_[key];
  if (state.scheduled) return std::nullopt;
  if (state.consecutiveFailures < kMaxRestartFailures) {
    ++state.consecutiveFailures;
    state.lastFailureAt = clock().Now();
    // The third failure in a row, for example, raises the count from 2 to 3 and the wait from 2 s
    // to 4 s.
    state.backoff = state.backoff.count() == 0
                        ? std::chrono::nanoseconds(std::chrono::seconds(1))
                        : std::min<std::chrono::nanoseconds>(state.backoff * 2, kMaxBackoff);
    state.scheduled = true;
    // Carries copies of the configuration, because the entry will have left the table by the time
    // startProject is called again.
    return pendingRestart{state.backoff, it->second->teamConfig, it->second->projectConfig};
  }
  // The count stays at the limit and the entry stays in the table as kError, so a reload that
  // still wants the project skips it. Disabling it, which makes a reload call stopProject, clears
  // both.
  std::string last = it->second->lastError ? it->second->lastError->message() : "";
  log::Warn("Project restart circuit breaker opened", {{"key", key},
                                                       {"failures", state.consecutiveFailures},
                                                       {"maxFailures", kMaxRestartFailures},
                                                       {"error", last}});
  return std::nullopt;
}

void Controller::scheduleRestart(const std::string& key,
                                 const std::shared_ptr<managedProject>& entry) {
  auto restart = prepareRestart(key);
  if (!restart) return;
  log::Info("Scheduling project restart", {{"key", key}, {"backoff", restart->wait}});
  // Weak, so a waiting restart does not keep a stopped entry alive; once the entry is gone, the
  // restart gives up.
  std::weak_ptr<managedProject> failed = entry;
  tasks_.Spawn([this, key, failed, restart = std::move(*restart)](const base::Context& ctx) {
    restartProject(key, failed, restart, ctx);
  });
}

void Controller::restartProject(const std::string& key, std::weak_ptr<managedProject> failed,
                                pendingRestart restart, const base::Context& ctx) {
  if (!clock().SleepFor(ctx, restart.wait)) return;
  if (auto old = failed.lock()) {
    // The failed task may still be on its way out.
    if (!old->finished.Wait(ctx)) return;
  }
  // Taken after both waits, so a reload is not held up by a backoff. It is kept through
  // startProject, so a reload cannot see the key missing in between and start the project itself.
  std::lock_guard turn(reload_mu_);
  {
    std::unique_lock lock(mu_);
    auto it = managers_.find(key);
    auto old = failed.lock();
    // Goes on only if the table still holds the very entry that failed. During the wait the
    // project may have been stopped, or stopped and started anew under the same key.
    if (shuttingDown_ || it == managers_.end() || old == nullptr || it->second != old ||
        old->state == ProjectState::kStopping) {
      return;
    }
    // Without this the next failure would find a restart still pending and schedule none. Count
    // and wait are kept, so the doubling goes on.
    if (auto rs = restartStates_.find(key); rs != restartStates_.end())
      rs->second.scheduled = false;
    // startProject refuses a key that is already in the table, so the failed entry has to leave
    // first.
    managers_.erase(it);
  }
  log::Info("Restarting project", {{"key", key}});
  startProject(restart.team, restart.project);
}

void Controller::resetRestartBackoff(const std::string& key) {
  std::unique_lock lock(mu_);
  if (auto it = restartStates_.find(key); it != restartStates_.end()) it->second = restartState{};
}

quirn::Status Controller::Reload() {
  log::Info("Reloading MPD config");
  return reload();
}

// Brings the running set in line with the file: projects no longer wanted are stopped first, then
// missing ones are started. A file that does not load changes nothing, and the projects run on.
quirn::Status Controller::reload() {
  std::lock_guard turn(reload_mu_);
  auto loaded = LoadMPDConfig(config_path_);
  if (!loaded) return Fail(Wrap(loaded.error(), "reload MPD config"));
  std::vector<ResolvedProject> desired_list = loaded->EnabledProjects(root_);
  std::set<std::string> desired;
  for (const ResolvedProject& p : desired_list) desired.insert(p.Key());

  // The keys are copied because stopProject locks mu_ and erases from the map.
  std::vector<std::string> current;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : managers_) current.push_back(key);
  }
  size_t stopped = 0;
  for (const std::string& key : current) {
    if (desired.contains(key)) continue;
    stopProject(key);
    ++stopped;
  }
  {
    std::unique_lock lock(mu_);
    config_ = *loaded;
  }
  for (const ResolvedProject& p : desired_list) {
    {
      std::shared_lock lock(mu_);
      // A project that already has an entry is left alone, whatever its state, and keeps the
      // configuration it was started with.
      if (managers_.contains(p.Key())) continue;
    }
    const ProjectConfig* project = nullptr;
    const TeamConfig* team = FindTeamWithProject(*loaded, p.TeamName, p.ProjectName, &project);
    if (team != nullptr) startProject(*team, *project);
  }
  log::Info("Config reloaded", {{"desired", desired.size()}, {"stopped", stopped}});
  return Ok();
}

quirn::Status Controller::startConfigWatcher() {
  auto watch = base::NewNotifier();
  if (!watch) return Fail(Wrap(watch.error(), "create config watcher"));
  // The folder, not the file: editors and the companion app replace the
  // file by a rename, which would end a watch on the file itself.
  if (quirn::Status added = (*watch)->Add(root_); !added) {
    (*watch)->Close();
    return Fail(Wrapf(added.error(), "watch {}", root_));
  }
  // A group of its own, so that stopConfigWatcher can cancel and join these two tasks without
  // touching the project tasks.
  auto tasks = std::make_unique<base::TaskGroup>();
  tasks->Spawn([this, w = *watch](const base::Context& ctx) { configWatchLoop(ctx, w); });
  tasks->Spawn([w = *watch](const base::Context& ctx) {
    for (;;) {
      auto err = w->Errors().Receive(ctx);
      if (!err) return;
      log::Error("Config watcher error", {{"error", *err}});
    }
  });
  std::lock_guard lock(watch_mu_);
  configWatch_ = *watch;
  configWatchTasks_ = std::move(tasks);
  log::Info("Config watcher started", {{"path", config_path_}});
  return Ok();
}

// Moves the members out under the lock and joins without it, because onConfigEvent takes watch_mu_
// and a join under the lock could deadlock. The timer is stopped last, when the event task can no
// longer arm it. A second call finds everything empty.
void Controller::stopConfigWatcher() {
  std::shared_ptr<base::Notifier> watch;
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lock(watch_mu_);
    watch = std::move(configWatch_);
    tasks = std::move(configWatchTasks_);
  }
  if (watch) watch->Close();
  tasks.reset();  // cancels and joins the watch tasks
  std::lock_guard lock(watch_mu_);
  if (debounceTimer_) debounceTimer_->Stop();
  debounceTimer_.reset();
}

void Controller::configWatchLoop(const base::Context& ctx, std::shared_ptr<base::Notifier> watch) {
  for (;;) {
    auto event = watch->Events().Receive(ctx);
    if (!event) return;
    onConfigEvent(*event);
  }
}

void Controller::onConfigEvent(const base::FsEvent& event) {
  // The watch covers the whole folder, so events for its other files, such as the pid file, end
  // here.
  if (event.name != config_path_) return;
  if (!event.Has(base::FsOp::Create) && !event.Has(base::FsOp::Write)) return;
  std::lock_guard lock(watch_mu_);
  if (configWatch_ == nullptr) return;  // stopping
  // Each edit replaces the pending timer: writes at 0, 200 and 400 ms lead to one reload at about
  // 900 ms.
  if (debounceTimer_) debounceTimer_->Stop();
  debounceTimer_ = timers_->After(kReloadDebounce, [this] {
    if (quirn::Status st = reload(); !st)
      log::Error("Config reload failed", {{"error", st.error()}});
  });
}

// One shared lock spans both loops, so a project cannot move between the table and the
// configuration halfway and be listed twice or missed.
ControllerStatus Controller::Status() const {
  std::shared_lock lock(mu_);
  ControllerStatus status;
  // Measured on the steady clock, so setting the system time does not make the uptime jump.
  status.Uptime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock().SteadyNow() - startSteady_);
  for (const auto& [key, entry] : managers_) {
    ProjectStatus p;
    p.Key = key;
    p.TeamName = entry->teamConfig.Name;
    p.Project = entry->projectConfig.Name;
    p.State = StateText(entry->state);
    p.StartedAt = entry->startedAt;
    if (entry->lastError) p.Error = entry->lastError->message();
    if (auto rs = restartStates_.find(key); rs != restartStates_.end()) {
      p.RetryCount = rs->second.consecutiveFailures;
      p.MaxRetryCount = kMaxRestartFailures;
      p.CurrentBackoff = rs->second.backoff;
      p.RetryScheduled = rs->second.scheduled;
      p.LastFailureAt = rs->second.lastFailureAt;
    }
    status.Projects.push_back(std::move(p));
  }
  // Adds the configured projects that have no entry, after the managed ones; their times stay at
  // the zero time.
  for (const TeamConfig& team : config_.Teams) {
    for (const ProjectConfig& project : team.Projects) {
      std::string key = ResolvedProject::ProjectKey(team.Name, project.Name);
      if (managers_.contains(key)) continue;
      ProjectStatus p;
      p.Key = key;
      p.TeamName = team.Name;
      p.Project = project.Name;
      p.State = "disabled";
      status.Projects.push_back(std::move(p));
    }
  }
  return status;
}

Result<bool> Controller::SetProjectEnabledAndSave(const std::string& team,
                                                  const std::string& project, bool enabled) {
  // Held across the change and the write, so two callers cannot save their versions in the wrong
  // order. Starting or stopping the project is left to a reload.
  std::unique_lock lock(mu_);
  if (!config_.SetProjectEnabled(team, project, enabled)) return false;
  QUIRN_RETURN_IF_ERROR(SaveMPDConfig(config_path_, config_));
  return true;
}

}  // namespace quirn::mpd
