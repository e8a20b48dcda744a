#include "cmd/cmd.h"
#include "cmd/completion.h"

namespace quirn::cmd {
namespace {

Status runShow(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddShowCommand(cli::Command& root) {
  root.AddCommand({
      .use = "show <file>[@<version>]",
      .short_help = "Show file content at a specific version",
      .args = cli::ExactArgs(1),
      .complete_args = trackedFilesCompletion,
      .run = runShow,
  });
}

}  // namespace quirn::cmd
