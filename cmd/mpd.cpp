#include "cmd/cmd.h"
#include "cmd/mpd_run_daemon.h"
#include "pkg/base/signals.h"

namespace quirn::cmd {
namespace {

Status runMPDLogs(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDProjects(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDReload(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDRestart(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDStart(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDStatus(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runMPDStop(const cli::Invocation& inv) { return NotBuiltYet(inv); }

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
