#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runClone(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddCloneCommand(cli::Command& root) {
  root.AddCommand({
      .use = "clone <url> [path]",
      .short_help = "Clone a project from a remote Quirn server",
      .args = cli::RangeArgs(1, 2),
      .run = runClone,
  });
}

}  // namespace quirn::cmd
