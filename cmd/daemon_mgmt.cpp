#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runDaemonCleanAll(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runDaemonKill(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runDaemonKillAll(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runDaemonList(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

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
