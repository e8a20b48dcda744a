#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runRemoteSet(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runRemoteStatus(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runRemoteUnset(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddRemoteCommands(cli::Command& root) {
  cli::Command& remote =
      root.AddCommand({.use = "remote", .short_help = "Manage remote sync connection"});
  remote.AddCommand(
      {.use = "set <url>", .short_help = "Configure remote sync URL", .run = runRemoteSet});
  remote.AddCommand({
      .use = "status",
      .short_help = "Show remote sync connection status",
      .run = runRemoteStatus,
  });
  remote.AddCommand({.use = "unset", .short_help = "Disable remote sync", .run = runRemoteUnset});
}

}  // namespace quirn::cmd
