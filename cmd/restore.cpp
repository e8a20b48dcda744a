#include "cmd/cmd.h"
#include "cmd/completion.h"

namespace quirn::cmd {
namespace {

Status runRestore(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddRestoreCommand(cli::Command& root) {
  root.AddCommand({
      .use = "restore <file>[@<version>]",
      .short_help = "Restore a file to a specific version",
      .args = cli::ExactArgs(1),
      .complete_args = trackedFilesCompletion,
      .run = runRestore,
  });
}

}  // namespace quirn::cmd
