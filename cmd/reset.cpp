#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runReset(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddResetCommand(cli::Command& root) {
  root.AddCommand({
      .use = "reset",
      .short_help = "Reset all Quirn data",
      .run = runReset,
  });
}

}  // namespace quirn::cmd
