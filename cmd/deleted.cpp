#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runDeleted(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runDeletedRestore(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddDeletedCommands(cli::Command& root) {
  cli::Command& deleted = root.AddCommand({
      .use = "deleted",
      .short_help = "List files that have been deleted from the project",
      .run = runDeleted,
  });
  deleted.AddCommand({
      .use = "restore <filepath>",
      .short_help = "Restore a deleted file to its last known version",
      .args = cli::ExactArgs(1),
      .run = runDeletedRestore,
  });
}

}  // namespace quirn::cmd
