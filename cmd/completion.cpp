#include "cmd/cmd.h"

namespace quirn::cmd {
namespace {

Status runCompletion(const cli::Invocation& inv) { return NotBuiltYet(inv); }
Status runCompletionInstall(const cli::Invocation& inv) { return NotBuiltYet(inv); }

}  // namespace

void AddCompletionCommands(cli::Command& root) {
  cli::Command& completion = root.AddCommand({
      .use = "completion [bash|zsh|fish|powershell]",
      .short_help = "Generate shell completion script",
      .args = cli::MatchAll({cli::ExactArgs(1), cli::OnlyValidArgs()}),
      .valid_args = {"bash", "zsh", "fish", "powershell"},
      .run = runCompletion,
      .flags_in_use_line = false,
  });
  completion.AddCommand({
      .use = "install",
      .short_help = "Automatically install completion for your shell",
      .run = runCompletionInstall,
  });
}

}  // namespace quirn::cmd
