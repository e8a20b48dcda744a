// A command tree shaped like quirn's, for the framework's tests: a root with
// six persistent flags and an action, groups, hidden children, aliases, a
// command with its own -i, one sharing -d, one with valid arguments.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/cli/command.h"

namespace quirn::cli::testing {

// Builds a fixed command tree and records what happens when a command line is run against it. The
// constructor attaches the commands, flags, pre-run hook and help function; Run empties the
// captures of the previous run and executes; the closures from Record and the hook then write into
// this object's fields. A test reads those fields afterwards, or uses Find to reach one command
// for its flags or usage text. The closures hold `this`, so the tree must stay at the address
// where it was constructed: after a move they would still write to the old object.
class TestTree {
 public:
  TestTree() {
    root = std::make_unique<Command>(CommandDef{
        .use = "quirn",
        .short_help = "Know why every line changed",
        .run = Record(),
    });
    FlagSet& global = root->PersistentFlags();
    global.Bool("verbose", 'v', false, "verbose output");
    // The reference is kept because init registers this same flag again below through Shared.
    Flag& debug = global.Bool("debug", 'd', false, "debug output");
    global.Bool("interactive", 'i', false, "launch in interactive mode");
    global.Bool("console", 0, false, "mirror daemon logs to stdout");
    global.Bool("log", 0, true, "write daemon logs to .quirn/service.log");
    global.Bool("silent", 0, false, "suppress user-facing output (diagnostics continue)");
    // The status is read from hook_result when the hook runs, not when it is installed, so a test
    // can set that field before Run to choose what the hook returns.
    root->SetPersistentPreRun([this](const Invocation& inv) -> Status {
      ++hook_runs;
      hook_saw = inv.command.Path();
      return hook_result;
    });
    // Like the product's help: an overview for the root, the usage text for
    // every other command, on standard error.
    root->SetHelpFunc([](const Invocation& inv) -> Status {
      if (inv.command.parent() == nullptr) {
        inv.streams.err << "OVERVIEW\n";
      } else {
        // UsageText ends its text with a newline, so none is added here, unlike the fixed word for
        // the root.
        inv.streams.err << inv.command.UsageText();
      }
      return Ok();
    });

    Command& init =
        root->AddCommand({.use = "init",
                          .short_help = "Initialize CRDT versioning in the current project",
                          .args = NoArgs(),
                          .run = Record()});
    // A nearer flag named debug now answers lookups from init, so init's usage lists -d under
    // Flags with this help text and drops the root's line from Global Flags.
    init.Flags().Shared("debug", 'd', "enable debug logging (persisted to config)", debug);
    init.Flags().Bool("git-mode", 0, false, "leave materialisation to git");
    // Gives init a child although it has an action of its own, so its usage shows both a use line
    // and a `[command]` line.
    init.AddCommand(
        {.use = "track-existing",
         .short_help = "Initialize Quirn and create initial versions for all existing files",
         .args = NoArgs(),
         .run = Record()});

    Command& status = root->AddCommand(
        {.use = "status", .short_help = "Show the current versioning status", .run = Record()});
    status.Flags().Bool("json", 0, false, "output as JSON");

    // The example carries its own two-space indent and no final newline, because UsageText inserts
    // it unchanged and starts the next section with a blank line itself.
    Command& history =
        root->AddCommand({.use = "history [file]",
                          .short_help = "Show the version history of a file",
                          .example = "  quirn history src/main.c\n  quirn history -i",
                          .run = Record()});
    // Takes both the name and the letter of the root's flag. Unlike init's debug, the root's flag
    // is not passed in, so this is a separate flag that merely shadows it.
    history.Flags().Bool("interactive", 'i', false, "interactive mode with navigation");
    history.Flags().Int("limit", 'n', 20, "number of versions to list");
    history.Flags().Text("since", 0, "", "only versions after this time");

    root->AddCommand({.use = "show <file>[@<version>]",
                      .short_help = "Show file content at a specific version",
                      .args = ExactArgs(1),
                      .run = Record()});
    // One or two arguments pass: the address alone, or the address and a target path.
    root->AddCommand({.use = "clone <url> [path]",
                      .short_help = "Clone a project from a remote Quirn server",
                      .args = RangeArgs(1, 2),
                      .run = Record()});

    // No action is given, so this is a group: its usage has the `quirn ignore [command]` line but
    // no use line of its own.
    Command& ignore =
        root->AddCommand({.use = "ignore", .short_help = "Manage Quirn ignore patterns"});
    ignore.AddCommand({.use = "add <pattern>",
                       .short_help = "Add a pattern to .quirnignore",
                       .args = ExactArgs(1),
                       .run = Record()});
    // The Aliases section prints the name first and then the aliases, here `list, ls`.
    ignore.AddCommand({.use = "list",
                       .aliases = {"ls"},
                       .short_help = "List all active ignore patterns",
                       .run = Record()});
    ignore.AddCommand({.use = "remove <pattern>",
                       .aliases = {"rm"},
                       .short_help = "Remove a pattern from .quirnignore",
                       .args = ExactArgs(1),
                       .run = Record()});
    ignore.AddCommand({.use = "test <path>",
                       .short_help = "Test if a path would be ignored",
                       .args = MinimumArgs(1),
                       .run = Record()});

    // Runs by itself with no argument or one, and also has a child, so the word after it can be a
    // port or `kill`.
    Command& share =
        root->AddCommand({.use = "sharelocalhost [port]",
                          .short_help = "Share a local port through a public HTTPS URL",
                          .args = MaximumArgs(1),
                          .run = Record()});
    share.AddCommand({.use = "kill <tunnel-id>",
                      .short_help = "Stop an active localhost share",
                      .args = ExactArgs(1),
                      .run = Record()});

    // Both checks must hold. ExactArgs alone would let `completion tcsh` through, and
    // OnlyValidArgs alone says nothing about how many shells are named.
    Command& completion = root->AddCommand({.use = "completion [bash|zsh|fish|powershell]",
                                            .short_help = "Generate shell completion script",
                                            .args = MatchAll({ExactArgs(1), OnlyValidArgs()}),
                                            .valid_args = {"bash", "zsh", "fish", "powershell"},
                                            .run = Record(),
                                            .flags_in_use_line = false});
    completion.AddCommand({.use = "install",
                           .short_help = "Automatically install completion for your shell",
                           .run = Record()});

    Command& service = root->AddCommand(
        {.use = "service", .short_help = "Manage the background versioning service"});
    service.AddCommand(
        {.use = "start", .short_help = "Start the background versioning service", .run = Record()});
    service.AddCommand({.use = "status",
                        .short_help = "Show status of the background versioning service",
                        .run = Record()});
    // Hidden children are left out of the parent's command list and of its column width: service
    // pads to 6 for `status`, not to 10 for `run-daemon`.
    Command& run_daemon = service.AddCommand({.use = "run-daemon",
                                              .short_help = "Run the background daemon process",
                                              .hidden = true,
                                              .run = Record()});
    run_daemon.Flags().Text("project-root", 0, "", "project root");

    Command& remote =
        root->AddCommand({.use = "remote", .short_help = "Manage remote sync connection"});
    remote.AddCommand(
        {.use = "set <url>", .short_help = "Configure remote sync URL", .run = Record()});
    remote.AddCommand({.use = "unset", .short_help = "Disable remote sync", .run = Record()});

    Command& deleted =
        root->AddCommand({.use = "deleted",
                          .short_help = "List files that have been deleted from the project",
                          .run = Record()});
    deleted.Flags().Bool("json", 0, false, "output as JSON");
    Command& restore =
        deleted.AddCommand({.use = "restore <filepath>",
                            .short_help = "Restore a deleted file to its last known version",
                            .args = ExactArgs(1),
                            .run = Record()});
    restore.Flags().Text("output", 'o', "", "restore to this path instead");
    restore.Flags().Bool("force", 'f', false, "overwrite without asking");

    Command& web =
        root->AddCommand({.use = "web", .short_help = "Manage web interface integration"});
    // A group inside a group, which puts runnable commands three words below the root, as in `web
    // projects delete`.
    Command& projects =
        web.AddCommand({.use = "projects", .short_help = "Manage web-registered projects"});
    projects.AddCommand({.use = "delete <project-id-or-name>",
                         .aliases = {"rm", "remove"},
                         .short_help = "Delete a project",
                         .args = ExactArgs(1),
                         .run = Record()});
    projects.AddCommand(
        {.use = "list", .aliases = {"ls"}, .short_help = "List all projects", .run = Record()});

    // Hidden but with an action, directly under the root, so the root's own list has an entry to
    // leave out.
    root->AddCommand(
        {.use = "internal", .short_help = "For scripts only", .hidden = true, .run = Record()});
  }

  // Takes the words after the program name. Only the four captures below are reset; actions_run,
  // hook_runs and hook_saw carry over, so a test that runs twice on one tree must compare the
  // counters with their earlier values.
  Status Run(std::vector<std::string> argv) {
    chosen.clear();
    args.clear();
    out.str("");
    err.str("");
    return root->Execute(argv, Streams{in, out, err});
  }

  // The command at the path below the root ("ignore add").
  Command& Find(const std::string& path) {
    // Goes down one level for each word, so an empty path gives the root. Each word must name an
    // existing child, because the result of FindChild is used unchecked.
    Command* c = root.get();
    std::istringstream words(path);
    for (std::string word; words >> word;) c = c->FindChild(word);
    return *c;
  }

  // Owns all the commands, so references from Find or AddCommand must not outlive this object.
  std::unique_ptr<Command> root;
  std::string chosen;  // the path of the command whose action ran
  std::vector<std::string> args;
  // Counts over the life of the tree; a value above the number of runs would show that more than
  // one action ran for a command line.
  int actions_run = 0;
  int hook_runs = 0;
  std::string hook_saw;
  // Set before Run to make the pre-run hook return something else.
  Status hook_result;
  // The input handed to the commands. It is empty unless a test fills it, and Run does not rewind
  // it.
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;

 private:
  // Each call makes a new closure, but all of them write to the same fields, so after several
  // actions chosen and args describe the last one.
  Action Record() {
    return [this](const Invocation& inv) -> Status {
      ++actions_run;
      chosen = inv.command.Path();
      // Copied into owned strings, so the arguments can still be read after the invocation has
      // ended.
      args.assign(inv.args.begin(), inv.args.end());
      return Ok();
    };
  }
};

}  // namespace quirn::cli::testing
