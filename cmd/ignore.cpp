#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runIgnoreAdd(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runIgnoreList(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runIgnoreRemove(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runIgnoreTest(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddIgnoreCommands(cli::Command& root) {
  cli::Command& ignore =
      root.AddCommand({.use = "ignore", .short_help = "Manage Quirn ignore patterns"});
  ignore.AddCommand({
      .use = "add <pattern>",
      .short_help = "Add a pattern to .quirnignore",
      .args = cli::ExactArgs(1),
      .run = runIgnoreAdd,
  });
  ignore.AddCommand({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List all active ignore patterns",
      .run = runIgnoreList,
  });
  ignore.AddCommand({
      .use = "remove <pattern>",
      .aliases = {"rm"},
      .short_help = "Remove a pattern from .quirnignore",
      .args = cli::ExactArgs(1),
      .run = runIgnoreRemove,
  });
  ignore.AddCommand({
      .use = "test <path>",
      .short_help = "Test if a path would be ignored",
      .args = cli::MinimumArgs(1),
      .run = runIgnoreTest,
  });
}

}  // namespace quirn::cmd
