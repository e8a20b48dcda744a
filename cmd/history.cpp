#include "cmd/cmd.h"
#include "cmd/completion.h"

namespace quirn::cmd {
namespace {

Status runHistory(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddHistoryCommand(cli::Command& root) {
  root.AddCommand({
      .use = "history [file]",
      .short_help = "Show the version history of a file",
      .complete_args = trackedFilesCompletion,
      .run = runHistory,
  });
}

}  // namespace quirn::cmd
