/*
 * Lists, stops and cleans up daemons across projects, working from the registry, a map from
 * project root to daemon record. Each command loads the registry afresh and ends with an error if
 * that fails. The list and kill-all commands narrow it to entries whose process answers a probe,
 * kill looks up one entry by absolute path without probing, and clean-all uses the same probe to
 * decide which entries to save back. Stopping a daemon goes through the PID file named in its
 * entry, not through the recorded PID.
 */
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/daemon_control.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/service/daemon.h"
#include "pkg/service/daemon_registry.h"

namespace quirn::cmd {
namespace {

// Signal 0 only: a process of another user refuses it and counts as gone.
bool processIsAlive(int64_t pid) {
  // kill() takes 0 and negative values as process groups, so those would probe something other
  // than one process. The upper bound keeps the narrowing to pid_t from turning a large recorded
  // number into another PID.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Leaves out entries whose process is gone but does not touch the registry itself; dropping them
// there is up to clean-all.
std::vector<service::DaemonInfo> liveDaemonsFromRegistry(const service::DaemonRegistry& registry) {
  std::vector<service::DaemonInfo> live;
  for (const auto& [root, info] : registry) {
    if (processIsAlive(info.PID)) live.push_back(info);
  }
  // Ordering by project root keeps the output the same from run to run, whatever order the
  // registry iterates in.
  std::sort(live.begin(), live.end(),
            [](const service::DaemonInfo& a, const service::DaemonInfo& b) {
              return a.ProjectRoot < b.ProjectRoot;
            });
  return live;
}

// For display only: the registry lookup and StopDaemon need the full path. Without a usable home
// directory the path comes back unchanged.
std::string AbbreviateHome(const std::string& path) {
  auto home = base::HomeDir();
  if (!home || home->empty()) return path;
  if (path == *home) return "~";
  // The slash keeps a sibling directory from matching: with home /home/ann, /home/ann/p becomes
  // ~/p while /home/anna/p stays whole.
  if (path.starts_with(*home + "/")) return "~" + path.substr(home->size());
  return path;
}

Result<service::DaemonRegistry> LoadRegistryOrFail() {
  auto registry = service::LoadRegistry();
  if (!registry) return Fail(Wrap(registry.error(), "failed to load registry"));
  return registry;
}

Status runDaemonList(const cli::Invocation& /*inv*/) {
  QUIRN_ASSIGN_OR_RETURN(service::DaemonRegistry registry, LoadRegistryOrFail());
  const std::vector<service::DaemonInfo> live = liveDaemonsFromRegistry(registry);
  // No live daemon is a normal outcome, so the command still succeeds.
  if (live.empty()) {
    ui::PrintInfo("No Quirn daemons are currently running");
    return Ok();
  }
  ui::Outln();
  ui::Out(ui::ActionLine("Running Quirn Daemons"));
  ui::Outln();
  for (size_t i = 0; i < live.size(); ++i) {
    const service::DaemonInfo& info = live[i];
    if (i > 0) ui::Outln();
    ui::Outf("{} {}\n", ui::Success(ui::kIconArrow),
             ui::BoldText(AbbreviateHome(info.ProjectRoot)));
    ui::Outf("  {} {}\n", ui::Muted("PID:"), ui::Info(std::to_string(info.PID)));
    ui::Outf("  {} {}\n", ui::Muted("Uptime:"), formatUptime(info.StartTime));
    ui::Outf("  {} {}\n", ui::Muted("Log:"), ui::Muted(info.LogFile));
  }
  ui::Outln();
  ui::Println(ui::Muted(fmt::format("Use '{}' to stop a daemon",
                                    ui::Info("quirn service daemon kill <project-path>"))));
  ui::Println();
  return Ok();
}

// The argument is brought to the form of the registry keys before the lookup, which is an exact
// match: a subdirectory of a project does not find that project's daemon.
Status runDaemonKill(const cli::Invocation& inv) {
  std::string path = inv.args[0];
  // A shell leaves a quoted tilde alone, so it is expanded here: ~/work/app joins the home
  // directory with /work/app.
  if (path.starts_with('~')) {
    auto home = base::HomeDir();
    if (!home) return Fail(Wrap(home.error(), "failed to get home directory"));
    path = base::path::Join(*home, path.substr(1));
  }
  auto abs = base::path::Abs(path);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve path"));
  path = *abs;

  QUIRN_ASSIGN_OR_RETURN(service::DaemonRegistry registry, LoadRegistryOrFail());
  auto it = registry.find(path);
  if (it == registry.end()) return Failf("daemon not found for project: {}", path);
  ui::PrintAction("Stopping daemon for {}", ui::Info(path));
  // The entry is not probed first, so one whose process has already ended reaches StopDaemon too,
  // and its answer decides the result.
  if (Status st = service::StopDaemon(it->second.PIDFile); !st) {
    return Fail(Wrap(st.error(), "failed to stop daemon"));
  }
  ui::PrintSuccess("Daemon stopped successfully");
  return Ok();
}

Status runDaemonKillAll(const cli::Invocation& /*inv*/) {
  QUIRN_ASSIGN_OR_RETURN(service::DaemonRegistry registry, LoadRegistryOrFail());
  const std::vector<service::DaemonInfo> live = liveDaemonsFromRegistry(registry);
  if (live.empty()) {
    ui::PrintInfo("No Quirn daemons are currently running");
    return Ok();
  }
  ui::PrintAction("Stopping {} daemon(s)", live.size());
  ui::Println();
  size_t stopped = 0;
  // One failure does not end the loop. The line is begun before the call and finished with an icon
  // after it, so a slow stop shows which project it is waiting for.
  for (const service::DaemonInfo& info : live) {
    ui::Printf("  {} Stopping {}", ui::Info(ui::kIconArrow), AbbreviateHome(info.ProjectRoot));
    if (Status st = service::StopDaemon(info.PIDFile); st) {
      ui::Printf(" {}\n", ui::Success(ui::kIconSuccess));
      ++stopped;
    } else {
      ui::Printf(" {}\n", ui::Error(ui::kIconError));
      ui::PrintError("  Failed: {}", st.error().message());
    }
  }
  ui::Println();
  ui::PrintSuccess("Stopped {} of {} daemon(s)", stopped, live.size());
  // The summary alone would read as success to a script.
  if (stopped < live.size()) return Failf("failed to stop {} daemon(s)", live.size() - stopped);
  return Ok();
}

// Builds the surviving registry in a second map instead of erasing while iterating, and reports
// each entry as it goes.
Status runDaemonCleanAll(const cli::Invocation& /*inv*/) {
  QUIRN_ASSIGN_OR_RETURN(service::DaemonRegistry registry, LoadRegistryOrFail());
  if (registry.empty()) {
    ui::PrintInfo("Registry is empty, nothing to clean");
    return Ok();
  }
  ui::PrintAction("Checking {} daemon(s) for cleanup", registry.size());
  ui::Println();
  service::DaemonRegistry kept;
  size_t removed = 0;
  for (const auto& [root, info] : registry) {
    if (processIsAlive(info.PID)) {
      ui::Printf("  {} Keeping {} (PID {} - running)\n", "✅", AbbreviateHome(root), info.PID);
      kept.emplace(root, info);
    } else {
      ui::Printf("  {} Removing {} (PID {} - stopped)\n", ui::kIconError, AbbreviateHome(root),
                 info.PID);
      ++removed;
    }
  }
  ui::Println();
  // With nothing removed the kept map equals the loaded one, so the registry is not written.
  if (removed == 0) {
    ui::PrintSuccess("All daemons are healthy, nothing to clean");
    return Ok();
  }
  // The closing summary comes only after the save succeeds; the lines printed above announce
  // removals that are not yet stored.
  if (Status st = service::SaveRegistry(kept); !st) {
    return Fail(Wrap(st.error(), "failed to save registry"));
  }
  ui::PrintSuccess("Cleaned {} dead daemon(s), {} still running", removed, kept.size());
  return Ok();
}

}  // namespace

// The handlers read inv.args[0] unchecked where they take a path, so kill must keep its
// ExactArgs(1).
void AddDaemonMgmtCommands(cli::Command& service) {
  cli::Command& daemon = service.AddCommand(
      {.use = "daemon", .short_help = "Manage Quirn daemons across all projects"});
  daemon.AddCommand({
      .use = "clean-all",
      .short_help = "Clean up dead daemon entries from the registry",
      .run = runDaemonCleanAll,
  });
  daemon.AddCommand({
      .use = "kill <project-path>",
      .short_help = "Stop a specific Quirn daemon",
      .args = cli::ExactArgs(1),
      .run = runDaemonKill,
  });
  daemon.AddCommand(
      {.use = "kill-all", .short_help = "Stop all Quirn daemons", .run = runDaemonKillAll});
  daemon.AddCommand(
      {.use = "list", .short_help = "List all running Quirn daemons", .run = runDaemonList});
}

}  // namespace quirn::cmd
