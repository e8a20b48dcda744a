#include "cmd/cmd.h"
#include "cmd/service_run_daemon.h"
#include "pkg/base/signals.h"

namespace quirn::cmd {
namespace {

Status runServiceRestart(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runServiceStart(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runServiceStatus(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runServiceStop(const cli::Invocation& inv) { return NotBuiltYet(inv); }

Status runServiceDaemon(const cli::Invocation& inv) {
  // The daemon takes SIGINT and SIGTERM on one thread of its own; nothing
  // has started a thread yet.
  QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  return RunServiceDaemon(inv.Text("project-root"), inv.Text("log-file"), inv.Bool("debug"));
}

}  // namespace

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
  run_daemon.Flags().Text("project-root", 0, "", "project root directory");
  run_daemon.Flags().Text("pid-file", 0, "", "PID file path");
  run_daemon.Flags().Text("log-file", 0, "", "log file path");
  service.AddCommand({
      .use = "start",
      .short_help = "Start the background versioning service",
      .run = runServiceStart,
  });
  service.AddCommand({
      .use = "status",
      .short_help = "Show status of the background versioning service",
      .run = runServiceStatus,
  });
  service.AddCommand({
      .use = "stop",
      .short_help = "Stop the background versioning service",
      .run = runServiceStop,
  });
}

}  // namespace quirn::cmd
