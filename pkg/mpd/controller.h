// Controller: the multi-project daemon. One service manager per enabled
// project of ~/Quirn, started and stopped as .config.toml says; a project
// whose start fails is restarted after 1, 2, 4 ... 128 s and left in error
// after the ninth failure in a row; edits of the file are reloaded 500 ms
// after the last one; the daemon's pid file and control socket are kept here.
//
// Locking: `mu_` guards the configuration, the entry table, the restart
// records and every entry's mutable members. It is never held across a
// project's initialisation, manager creation, StartServices, StopServices, a
// wait for a project's task or a reload. Reloads and the replacing step of
// restarts take `reload_mu_`, so they run one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/latch.h"
#include "pkg/base/notifier.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/base/timer.h"
#include "pkg/mpd/config.h"

namespace quirn::mpd {

class ControlPlaneServer;

// What the controller needs of a project's service manager.
class ProjectServices {
 public:
  virtual ~ProjectServices() = default;
  virtual quirn::Status StartServices(const base::Context& ctx) = 0;
  // Stops what runs, and releases what a failed start left open.
  virtual void StopServices() = 0;
};

using ProjectServicesFactory =
    std::function<Result<std::shared_ptr<ProjectServices>>(const std::string& project_root)>;

// The service manager of the project at the root.
Result<std::shared_ptr<ProjectServices>> NewProjectManager(const std::string& project_root);

struct ControllerOptions {
  ProjectServicesFactory NewManager = NewProjectManager;
  // Restart waits, the reload debounce and the status times. Null: the real
  // clock.
  std::shared_ptr<base::Clock> Clock;
};

inline constexpr int kMaxRestartFailures = 8;
inline constexpr std::chrono::milliseconds kReloadDebounce{500};

struct ProjectStatus {
  std::string Key;
  std::string TeamName;
  std::string Project;
  std::string State;
  base::Time StartedAt = base::kZeroTime;
  std::string Error;
  int RetryCount = 0;
  int MaxRetryCount = 0;
  std::chrono::nanoseconds CurrentBackoff{0};
  bool RetryScheduled = false;
  base::Time LastFailureAt = base::kZeroTime;
};

struct ControllerStatus {
  std::chrono::nanoseconds Uptime{0};
  std::vector<ProjectStatus> Projects;
};

// The JSON forms the control socket answers with (members in their fixed
// order, times in the local zone).
nlohmann::ordered_json ProjectStatusJSON(const ProjectStatus& status);
nlohmann::ordered_json ControllerStatusJSON(const ControllerStatus& status);
// RFC 3339 in the local zone with up to nine fractional digits; the zero
// time as "0001-01-01T00:00:00Z".
std::string FormatLocalRFC3339Nano(base::Time t);

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  enum class ProjectState { kStarting, kRunning, kError, kStopping };

  // Use NewController.
  Controller(std::string root, MPDConfig config, ControllerOptions options);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Writes the pid file, opens the control socket, starts the watch on the
  // configuration and the enabled projects, then blocks until Stop has
  // finished. An error only from the set-up, which then leaves nothing behind.
  quirn::Status Start();
  // Stops everything and releases Start. Any thread, any number of times.
  void Stop();
  quirn::Status Reload();
  ControllerStatus Status() const;

  // ---- for the control socket
  // Sets a project's flag in the current configuration and rewrites the
  // file, under the controller's lock. False when no such project exists.
  Result<bool> SetProjectEnabledAndSave(const std::string& team, const std::string& project,
                                        bool enabled);
  const std::string& Root() const { return root_; }
  const std::string& ConfigPath() const { return config_path_; }
  std::string pidFilePath() const;
  std::string socketPath() const;

 private:
  struct managedProject;
  struct restartState {
    std::chrono::nanoseconds backoff{0};
    int consecutiveFailures = 0;
    base::Time lastFailureAt = base::kZeroTime;
    bool scheduled = false;
  };
  struct pendingRestart {
    std::chrono::nanoseconds wait{0};
    TeamConfig team;
    ProjectConfig project;
  };

  base::Clock& clock() const;
  void startEnabledProjects();
  void startProject(const TeamConfig& team, const ProjectConfig& project);
  void runProject(const std::string& key, std::shared_ptr<managedProject> entry, base::Context ctx);
  // Records a failure of `entry` (unless it is stopping) and schedules its
  // restart.
  void failProject(const std::string& key, const std::shared_ptr<managedProject>& entry,
                   const Error& err);
  void stopProject(const std::string& key);
  void scheduleRestart(const std::string& key, const std::shared_ptr<managedProject>& entry);
  std::optional<pendingRestart> prepareRestart(const std::string& key);
  void restartProject(const std::string& key, std::weak_ptr<managedProject> failed,
                      pendingRestart restart, const base::Context& ctx);
  void resetRestartBackoff(const std::string& key);
  quirn::Status reload();
  quirn::Status startConfigWatcher();
  void stopConfigWatcher();
  void configWatchLoop(const base::Context& ctx, std::shared_ptr<base::Notifier> watch);
  // One event of the watch on the root: an edit of the configuration file
  // arms the reload timer anew.
  void onConfigEvent(const base::FsEvent& event);
  quirn::Status writePIDFile();
  void removePIDFile();
  // The project is refused while a per-project daemon runs on it.
  quirn::Status claimProject(const std::string& project_root, managedProject& entry);

  const std::string root_;
  MPDConfig config_;
  const std::string config_path_;
  std::map<std::string, std::shared_ptr<managedProject>> managers_;
  std::map<std::string, restartState> restartStates_;
  bool shuttingDown_ = false;
  std::shared_ptr<ControlPlaneServer> controlRPC_;
  std::shared_ptr<base::Notifier> configWatch_;
  std::unique_ptr<base::TaskGroup> configWatchTasks_;
  base::Time startTime_ = base::kZeroTime;
  base::Clock::SteadyTime startSteady_{};
  std::optional<base::Timer> debounceTimer_;
  std::unique_ptr<base::TimerService> timers_;
  mutable std::shared_mutex mu_;
  base::Latch done_;

  ControllerOptions options_;
  std::mutex watch_mu_;       // guards configWatch_, configWatchTasks_, debounceTimer_
  std::mutex reload_mu_;      // reloads and restarts one at a time
  std::mutex stop_mu_;        // a second Stop waits for the first
  bool started_ = false;      // under stop_mu_
  bool stopped_ = false;      // under stop_mu_
  bool pid_written_ = false;  // this run wrote .mpd.pid
  // Project tasks, restart waits and side-by-side stops.
  base::TaskGroup tasks_;

  friend class ControllerTestPeer;
};

// Loads <root>/.config.toml; starts nothing.
Result<std::shared_ptr<Controller>> NewController(const std::string& root,
                                                  ControllerOptions options = {});

}  // namespace quirn::mpd
