#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runConfigureActor(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddConfigureCommands(cli::Command& root) {
  cli::Command& configure =
      root.AddCommand({.use = "configure", .short_help = "Configure local Quirn integrations"});
  configure.AddCommand({
      .use = "actor",
      .short_help = "Configure actor identity (username@hostname)",
      .run = runConfigureActor,
  });
}

}  // namespace quirn::cmd
