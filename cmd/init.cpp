#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runInit(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runInitTrackExisting(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddInitCommands(cli::Command& root) {
  cli::Command& init = root.AddCommand({
      .use = "init",
      .short_help = "Initialize CRDT versioning in the current project",
      .args = cli::NoArgs(),
      .run = runInit,
  });
  init.AddCommand({
      .use = "track-existing",
      .short_help = "Initialize Quirn and create initial versions for all existing files",
      .args = cli::NoArgs(),
      .run = runInitTrackExisting,
  });
}

}  // namespace quirn::cmd
