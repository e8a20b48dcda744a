#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/mpd_client.h"
#include "cmd/mpd_run_daemon.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/signals.h"
#include "pkg/log/log.h"
#include "pkg/mpd/config.h"
#include "pkg/service/daemon_identity.h"

namespace quirn::cmd {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds take a few hundred milliseconds before main, and seconds
// on a machine busy with other sanitized processes, so a child that dies at
// once would still look alive after the usual wait.
constexpr auto kStartSettle = std::chrono::milliseconds(5000);
#else
constexpr auto kStartSettle = std::chrono::milliseconds(100);
#endif
constexpr auto kCheckInterval = std::chrono::milliseconds(100);
constexpr int kTermChecks = 50;
constexpr int kKillChecks = 20;

struct MPDPaths {
  std::string Root;
  std::string Config;
  std::string PidFile;
  std::string Log;
};

Result<MPDPaths> Paths() {
  QUIRN_ASSIGN_OR_RETURN(std::string root, mpd::QuirnRoot());
  return MPDPaths{
      .Root = root,
      .Config = base::path::Join(root, ".config.toml"),
      .PidFile = base::path::Join(root, ".mpd.pid"),
      .Log = base::path::Join(root, ".service.log"),
  };
}

bool PidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// Still the daemon: the pid file names it and it has not ended. The daemon
// deletes its pid file once it has stopped its projects, so this turns false
// then, even before the process is gone.
bool StillRunning(const MPDPaths& paths, const service::RunningDaemon& daemon) {
  auto now = checkMPDRunning(paths.PidFile);
  return now && now->PID == daemon.PID;
}

bool WaitForExit(const MPDPaths& paths, const service::RunningDaemon& daemon, int checks) {
  for (int i = 0; i < checks; ++i) {
    if (!StillRunning(paths, daemon)) return true;
    std::this_thread::sleep_for(kCheckInterval);
  }
  return false;
}

Status StartMPD(bool debug) {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  std::error_code ec;
  if (!std::filesystem::exists(paths.Config, ec) && !ec) {
    return Failf("no MPD config found at {} — create it first using a Quirn desktop app",
                 paths.Config);
  }
  if (auto running = checkMPDRunning(paths.PidFile)) {
    return Failf("MPD already running with PID {}", running->PID);
  }
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Fail(
        Wrap(base::PathError("readlink", "/proc/self/exe", ec.value()), "get executable path"));
  }
  // Created here with its final mode; the detached child only appends.
  base::UniqueFd log_fd(::open(paths.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log_fd.get() < 0) {
    return Fail(Wrap(base::PathError("open", paths.Log, errno), "open log file"));
  }
  std::vector<std::string> argv = {exe.string(), "mpd", "run-daemon"};
  if (debug) argv.emplace_back("--debug");
  base::ProcessOptions spawn;
  spawn.log_path = paths.Log;
  auto child = base::StartDetached(argv, spawn);
  if (!child) return Fail(Wrap(child.error(), "start MPD"));
  if (Status st =
          base::WriteFileAtomic(paths.PidFile, std::to_string(*child), service::kPidFileMode);
      !st) {
    (void)::kill(*child, SIGKILL);  // not yet reaped: the id is still the child's
    return Fail(Wrap(st.error(), "write MPD PID file"));
  }
  std::this_thread::sleep_for(kStartSettle);
  auto running = checkMPDRunning(paths.PidFile);
  if (!running || running->PID != *child) {
    return Failf("MPD exited immediately — check {}", paths.Log);
  }
  ui::PrintSuccess("MPD started (PID {})", *child);
  ui::PrintInfo("Log: {}", paths.Log);
  return Ok();
}

Status StopMPD() {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  std::optional<service::RunningDaemon> daemon = checkMPDRunning(paths.PidFile);
  if (!daemon) return Fail(errMPDNotRunning);
  const int pidfd = daemon->Pidfd.get();
  if (!PidfdSignal(pidfd, SIGTERM)) (void)PidfdSignal(pidfd, SIGKILL);
  if (!WaitForExit(paths, *daemon, kTermChecks)) {
    log::Default().Warn("MPD did not exit after SIGTERM; sending SIGKILL", {{"pid", daemon->PID}});
    (void)PidfdSignal(pidfd, SIGKILL);
    if (!WaitForExit(paths, *daemon, kKillChecks)) {
      return Failf("MPD process {} still running after SIGKILL", daemon->PID);
    }
  }
  (void)::unlink(paths.PidFile.c_str());
  ui::PrintSuccess("MPD stopped");
  return Ok();
}

void WarnNoControlPlane(const Error& err) {
  ui::PrintWarning("Could not connect to MPD control plane: {}", err.message());
}

Status runMPDStart(const cli::Invocation& inv) { return StartMPD(inv.Bool("debug")); }

Status runMPDStop(const cli::Invocation&) { return StopMPD(); }

Status runMPDRestart(const cli::Invocation& inv) {
  if (Status st = StopMPD(); !st) {
    if (!st.error().Is(errMPDNotRunning)) return Fail(Wrap(st.error(), "stop MPD"));
    ui::PrintInfo("MPD was not running; starting fresh");
  }
  return StartMPD(inv.Bool("debug"));
}

Status runMPDStatus(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  auto daemon = checkMPDRunning(paths.PidFile);
  // The report is the command's result: standard output.
  if (!daemon) {
    ui::Out(ui::InfoLine("MPD is not running"));
    return Ok();
  }
  ui::Out(ui::SuccessLine("MPD is running (PID: {})", daemon->PID));
  auto rows = fetchProjectRowsFromMPD(paths.Root);
  if (!rows) {
    WarnNoControlPlane(rows.error());
    return Ok();
  }
  ui::Outln();
  renderProjectRows(*rows);
  return Ok();
}

Status runMPDProjects(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  if (checkMPDRunning(paths.PidFile)) {
    auto rows = fetchProjectRowsFromMPD(paths.Root);
    if (rows) {
      renderProjectRows(*rows);
      return Ok();
    }
    WarnNoControlPlane(rows.error());
  }
  auto config = mpd::LoadMPDConfig(paths.Config);
  if (!config) return Fail(Wrap(config.error(), "load config"));
  std::vector<projectRow> rows;
  for (const mpd::TeamConfig& team : config->Teams) {
    for (const mpd::ProjectConfig& project : team.Projects) {
      rows.push_back({
          .key = team.Name + "/" + project.Name,
          .state = team.Enabled && project.Enabled ? "not running" : "disabled",
      });
    }
  }
  renderProjectRows(rows);
  return Ok();
}

Status runMPDLogs(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  std::error_code ec;
  if (!std::filesystem::exists(paths.Log, ec)) return Failf("no log file at {}", paths.Log);
  // tail shares the terminal; a signal meant for this command goes on to it,
  // so no tail outlives the command that started it.
  QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  base::ProcessOptions options;
  options.inherit_stdio = true;
  QUIRN_ASSIGN_OR_RETURN(base::Process tail,
                         base::Process::Start({"tail", "-f", paths.Log}, options));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread forward([ctx = ctx, &tail] {
    if (auto sig = base::WaitForTerminationSignal(ctx)) (void)tail.Signal(*sig);
  });
  auto result = tail.Wait(base::Context::Background());
  cancel();
  forward.join();
  if (!result) return Fail(result.error());
  return result->ExitStatus();
}

Status runMPDReload(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(MPDPaths paths, Paths());
  auto result = mpdRPCCall(paths.Root, "mpd.reload");
  if (!result) return Fail(Wrap(result.error(), "reload"));
  ui::PrintSuccess("Config reloaded");
  return Ok();
}

Status runMPDDaemon(const cli::Invocation& inv) {
  // One thread of the daemon takes SIGINT and SIGTERM; nothing has started a
  // thread yet.
  QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  return RunMPDDaemon(inv.Bool("debug"));
}

}  // namespace

void AddMPDCommands(cli::Command& root) {
  cli::Command& mpd =
      root.AddCommand({.use = "mpd", .short_help = "Manage the Multi-Project Daemon"});
  mpd.AddCommand({.use = "logs", .short_help = "Tail the MPD service log", .run = runMPDLogs});
  mpd.AddCommand({
      .use = "projects",
      .short_help = "List all configured projects with their state",
      .run = runMPDProjects,
  });
  mpd.AddCommand(
      {.use = "reload", .short_help = "Force re-read of .config.toml", .run = runMPDReload});
  mpd.AddCommand(
      {.use = "restart", .short_help = "Restart the Multi-Project Daemon", .run = runMPDRestart});
  mpd.AddCommand({
      .use = "run-daemon",
      .short_help = "Run the MPD process (internal)",
      .hidden = true,
      .run = runMPDDaemon,
  });
  mpd.AddCommand(
      {.use = "start", .short_help = "Start the Multi-Project Daemon", .run = runMPDStart});
  mpd.AddCommand({
      .use = "status",
      .short_help = "Show MPD status and per-project health",
      .run = runMPDStatus,
  });
  mpd.AddCommand({.use = "stop", .short_help = "Stop the Multi-Project Daemon", .run = runMPDStop});
}

}  // namespace quirn::cmd
