/*
 * Carries out the `quirn service` commands for the project the working directory lies in. Start,
 * stop and status take the pid file, log file and socket paths from PathsOf, so they look at the
 * same files. Start and stop turn away projects run by the Multi-Project Daemon and point to the
 * matching `mpd` command. Restart is stop followed by start, while run-daemon is the hidden
 * command that runs the daemon in its own process. Status first gathers its facts into one struct,
 * then prints it as JSON or as text.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/cmd.h"
#include "cmd/daemon_control.h"
#include "cmd/service_run_daemon.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/signals.h"
#include "pkg/log/log.h"
#include "pkg/mpd/config.h"
#include "pkg/service/config.h"
#include "pkg/service/daemon.h"
#include "pkg/service/daemon_identity.h"

namespace quirn::cmd {
namespace {

constexpr std::string_view kInsideMPDStart =
    "this project is inside ~/Quirn/ and is managed by the Multi-Project Daemon. Use 'quirn mpd "
    "start' instead";
constexpr std::string_view kInsideMPDStop =
    "this project is inside ~/Quirn/ and is managed by the Multi-Project Daemon. Use 'quirn mpd "
    "stop' instead";

// The project the working directory is in (found by walking up), or the
// working directory itself when it is in none.
Result<std::string> CurrentDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to get current directory"));
  if (auto root = findProjectRoot(cwd.string())) return *root;
  // Being in no project is not an error here. Start looks for the `.quirn` folder itself, and stop
  // and status go on with paths that may not exist.
  return cwd.string();
}

struct ServicePaths {
  std::string PIDFile;
  std::string LogFile;
  std::string SocketPath;
};

ServicePaths PathsOf(const std::string& dir) {
  return {base::path::Join(dir, ".quirn/service.pid"), base::path::Join(dir, ".quirn/service.log"),
          base::path::Join(dir, ".quirn/daemon.sock")};
}

// Links are not followed, so a symlink whose target is gone still counts as existing. Any lstat
// failure, a missing permission included, reads as absent.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One "  <label> <value>" detail line of the status report, the label grey.
void DetailLine(std::string_view label, std::string_view value) {
  ui::Outf("  {} {}\n", ui::Muted(label), value);
}

Status runServiceStart(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, CurrentDir());
  // Start is refused by location alone, without a look at the pid file; stop also asks which
  // daemon that file names.
  if (mpd::IsInsideMPDTree(dir)) return Fail(std::string(kInsideMPDStart));
  std::error_code ec;
  const bool exists = std::filesystem::exists(base::path::Join(dir, ".quirn"), ec);
  // Only a definite absence stops the start. If the check itself fails, ec is set and the run goes
  // on to StartDaemon, since the folder may well be there.
  if (!exists && !ec) return Fail("not initialized. Run 'quirn init' first");

  // Debug is on when either the flag or the project config asks for it; neither can switch the
  // other off. A config that cannot be loaded is logged and leaves the flag to decide.
  bool debug = inv.Bool("debug");
  if (auto config = service::LoadConfig(dir); !config) {
    log::Default().Warn("Failed to load project config, using defaults",
                        {{"error", config.error()}});
  } else if (config->Debug) {
    debug = true;
  }

  const ServicePaths paths = PathsOf(dir);
  ui::PrintAction("Starting background service...");
  if (Status st = service::StartDaemon(dir, paths.LogFile, paths.PIDFile, debug,
                                       service::LauncherOptions());
      !st) {
    return Fail(Wrap(st.error(), "failed to start service"));
  }
  ui::PrintSuccess("Background service started");
  ui::PrintInfo("Log file: {}", paths.LogFile);
  ui::PrintInfo("PID file: {}", paths.PIDFile);
  return Ok();
}

Status runServiceStop(const cli::Invocation& /*inv*/) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, CurrentDir());
  const ServicePaths paths = PathsOf(dir);
  // Inside the multi-project tree the pid file may name the multi-project
  // daemon, and stopping it would stop every project it runs.
  if (PidFileNamesMPD(dir, paths.PIDFile)) return Fail(std::string(kInsideMPDStop));
  ui::PrintAction("Stopping background service...");
  if (Status st = service::StopDaemon(paths.PIDFile); !st) {
    return Fail(Wrap(st.error(), "failed to stop service"));
  }
  ui::PrintSuccess("Background service stopped");
  return Ok();
}

Status runServiceRestart(const cli::Invocation& inv) {
  if (Status st = runServiceStop(inv); !st) {
    // runServiceStop wraps the daemon's error, so the cause is looked for with Is. A service that
    // was not running is the one failure restart carries on from; a refusal inside the
    // multi-project tree ends here, before start is tried.
    if (!st.error().Is(service::ErrServiceNotRunning)) return st;
    ui::PrintInfo("Service was not running; starting fresh");
  }
  return runServiceStart(inv);
}

// One snapshot serves both output forms. PID stays 0 unless the service is running, and RPCError
// stays empty unless a socket exists and the connection or the call failed; the JSON leaves out a
// zero PID and an empty RPCError.
struct ServiceStatusOutput {
  bool Running = false;
  int64_t PID = 0;
  std::string ProjectRoot;
  std::string PIDFile;
  std::string LogFile;
  std::string SocketPath;
  bool SocketExists = false;
  bool RPCReady = false;
  std::string RPCError;
};

// Running comes from the pid file and the RPC fields from the socket, and neither is derived from
// the other. A leftover socket file with no daemon behind it therefore gives SocketExists true,
// RPCReady false and an RPCError.
Result<ServiceStatusOutput> buildServiceStatus(const std::string& dir) {
  const ServicePaths paths = PathsOf(dir);
  ServiceStatusOutput out;
  out.ProjectRoot = dir;
  out.PIDFile = paths.PIDFile;
  out.LogFile = paths.LogFile;
  out.SocketPath = paths.SocketPath;
  const service::DaemonStatus status = service::GetDaemonStatus(paths.PIDFile);
  out.Running = status.Running;
  if (status.Running) out.PID = status.PID;
  out.SocketExists = PathExists(paths.SocketPath);
  if (out.SocketExists) {
    client::RPCClient client(paths.SocketPath);
    if (Status st = client.Connect(); !st) {
      out.RPCError = st.error().message();
    } else {
      // A connection alone does not count as ready: the daemon must also answer a call. Only the
      // fact of the answer matters, its content is not read.
      if (auto reply = client.Call("getStatus"); !reply) {
        out.RPCError = reply.error().message();
      } else {
        out.RPCReady = true;
      }
      (void)client.Close();
    }
  }
  return out;
}

Status runServiceStatus(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, CurrentDir());
  QUIRN_ASSIGN_OR_RETURN(ServiceStatusOutput out, buildServiceStatus(dir));
  if (inv.Bool("json")) {
    base::json::OrderedJson j = base::json::OrderedJson::object();
    j["running"] = out.Running;
    if (out.PID != 0) j["pid"] = out.PID;
    j["projectRoot"] = out.ProjectRoot;
    j["pidFile"] = out.PIDFile;
    j["logFile"] = out.LogFile;
    j["socketPath"] = out.SocketPath;
    j["socketExists"] = out.SocketExists;
    j["rpcReady"] = out.RPCReady;
    if (!out.RPCError.empty()) j["rpcError"] = out.RPCError;
    inv.streams.out << base::json::Encode(j) << '\n';
    inv.streams.out.flush();
    // The stream is tested after the flush, because a buffered write to a full disk, for example,
    // may fail only then. The failure becomes the command's exit status.
    if (!inv.streams.out) return Fail("write status: output failed");
    return Ok();
  }
  // The report is the command's result: standard output.
  if (!out.Running) {
    // A stopped service is a valid answer rather than a failure, so the command still returns Ok.
    // Scripts have to read the text or the JSON, not the exit status.
    ui::Out(ui::InfoLine("Service is not running"));
    return Ok();
  }
  ui::Out(ui::SuccessLine("Service is running (PID: {})", out.PID));
  DetailLine("Project:", out.ProjectRoot);
  DetailLine("PID file:", out.PIDFile);
  DetailLine("Log file:", out.LogFile);
  DetailLine("Socket:", out.SocketPath);
  // There are three outcomes: ready, a socket that did not answer, and no socket at all, for which
  // no RPC line is printed.
  if (out.RPCReady) {
    DetailLine("RPC ready:", ui::Success("yes"));
  } else if (out.SocketExists) {
    DetailLine("RPC ready:", ui::Warning("no"));
    if (!out.RPCError.empty()) DetailLine("RPC error:", out.RPCError);
  }
  return Ok();
}

Status runServiceDaemon(const cli::Invocation& inv) {
  // The daemon takes SIGINT and SIGTERM on one thread of its own; nothing
  // has started a thread yet.
  QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  return RunServiceDaemon(inv.Text("project-root"), inv.Text("log-file"), inv.Bool("debug"));
}

}  // namespace

// Outside the multi-project tree the answer is false without reading the pid file. Inside it, the
// file must name a running process and that process must be the Multi-Project Daemon, so an
// ordinary project daemon found there can still be stopped.
bool PidFileNamesMPD(const std::string& dir, const std::string& pid_file) {
  if (!mpd::IsInsideMPDTree(dir)) return false;
  std::optional<service::RunningDaemon> daemon = service::checkRunning(pid_file);
  return daemon && service::IsMPDProcess(daemon->PID);
}

void AddServiceCommands(cli::Command& root) {
  cli::Command& service =
      root.AddCommand({.use = "service", .short_help = "Manage the background versioning service"});
  AddDaemonMgmtCommands(service);
  service.AddCommand({
      .use = "restart",
      .short_help = "Restart the background versioning service",
      .run = runServiceRestart,
  });
  cli::Command& run_daemon = service.AddCommand({
      .use = "run-daemon",
      .short_help = "Run the background daemon process",
      .hidden = true,
      .run = runServiceDaemon,
  });
  // The empty defaults let RunServiceDaemon notice that --project-root or --log-file was left out;
  // it refuses to run without either.
  run_daemon.Flags().Text("project-root", 0, "", "project root directory");
  run_daemon.Flags().Text("pid-file", 0, "", "PID file path");
  run_daemon.Flags().Text("log-file", 0, "", "log file path");
  service.AddCommand({
      .use = "start",
      .short_help = "Start the background versioning service",
      .run = runServiceStart,
  });
  cli::Command& status = service.AddCommand({
      .use = "status",
      .short_help = "Show status of the background versioning service",
      .run = runServiceStatus,
  });
  status.Flags().Bool("json", 0, false, "Output as JSON");
  service.AddCommand({
      .use = "stop",
      .short_help = "Stop the background versioning service",
      .run = runServiceStop,
  });
}

}  // namespace quirn::cmd
