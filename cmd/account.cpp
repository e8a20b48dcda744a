// The account, web platform and localhost-sharing commands. Those still to
// come name themselves as not available.
#include "cmd/account.h"
#include "cmd/cmd.h"
#include "cmd/web.h"

namespace quirn::cmd {

void AddAccountCommands(cli::Command& root) {
  AddLoginCommands(root);
  AddLogoutCommands(root);

  cli::Command& share = root.AddCommand({
      .use = "sharelocalhost [port]",
      .short_help = "Share a local port through a public HTTPS URL",
      .args = cli::MaximumArgs(1),
      .run = NotAvailable,
  });
  share.AddCommand({
      .use = "kill <tunnel-id>",
      .short_help = "Stop an active localhost share",
      .args = cli::ExactArgs(1),
      .run = NotAvailable,
  });
  share.AddCommand(
      {.use = "kill-all", .short_help = "Stop all active localhost shares", .run = NotAvailable});
  share.AddCommand(
      {.use = "list", .short_help = "List active localhost shares", .run = NotAvailable});

  AddWebCommands(root);
}

}  // namespace quirn::cmd
