#include "cmd/cmd.h"
#include "cmd/completion.h"

namespace quirn::cmd {
namespace {

Status runDiff(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddDiffCommand(cli::Command& root) {
  root.AddCommand({
      .use = "diff [file][@<version1>][@<version2>]",
      .short_help = "Show diff between two versions of a file",
      .args = cli::RangeArgs(0, 1),
      .complete_args = trackedFilesCompletion,
      .run = runDiff,
  });
}

}  // namespace quirn::cmd
