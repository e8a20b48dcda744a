#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runHistory(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddHistoryCommand(cli::Command& root) {
  root.AddCommand({
      .use = "history [file]",
      .short_help = "Show the version history of a file",
      .run = runHistory,
  });
}

}  // namespace quirn::cmd
