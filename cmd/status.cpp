#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runStatus(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<std::string> cwd, RequireProjectHere());
  if (!cwd) return Ok();
  return NotBuiltYet(inv);
}

}  // namespace

void AddStatusCommand(cli::Command& root) {
  root.AddCommand({
      .use = "status",
      .short_help = "Show the current versioning status",
      .run = runStatus,
  });
}

}  // namespace quirn::cmd
