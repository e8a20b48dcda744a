// The command framework: a tree of command records with local and persistent
// flags, argument rules, aliases, hidden commands, help and usage texts.
//
// A run never prints anything of the framework's own: every error, usage
// errors included, comes back to the caller, and output happens only through
// actions and help functions, into the streams the run was given.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/args.h"
#include "pkg/cli/flags.h"

namespace quirn::cli {

class Command;

// The standard streams of one run; tests hand in string streams.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// What an action, a hook or a help function is called with.
struct Invocation {
  Command& command;  // the chosen command (for a help function: the one to show)
  std::span<const std::string> args;
  Streams streams;

  // The value of the flag that `name` reaches from the chosen command: its
  // own flags first, then the inherited persistent ones, nearest first. The
  // zero value when no such flag of that type exists.
  bool Bool(std::string_view name) const;
  std::string Text(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Shows the help of the chosen command through the inherited help function.
  Status ShowHelp() const;
};

using Action = std::function<Status(const Invocation&)>;
using HelpFunc = std::function<Status(const Invocation&)>;

// What an argument-completion function answers: the candidates and how the
// shell should go on when there are none.
enum class CompletionDirective { kDefault, kNoFileComp };
struct Completions {
  std::vector<std::string> candidates{};
  CompletionDirective directive = CompletionDirective::kDefault;
};
using CompletionFunc = std::function<Completions(
    const Command& command, std::span<const std::string> args, std::string_view partial)>;

struct CommandDef {
  // The first word is the command's name; the rest are argument placeholders
  // shown in the usage line.
  std::string use{};
  std::vector<std::string> aliases{};
  std::string short_help{};
  // Shown above the usage text of the command's own help.
  std::string long_help{};
  std::string example{};
  bool hidden = false;  // runs when named, missing from its parent's usage text
  ArgRule args{};       // empty: any arguments
  std::vector<std::string> valid_args{};
  CompletionFunc complete_args{};
  Action run{};                   // empty: a group, which shows its usage text
  bool flags_in_use_line = true;  // false: the usage line has no " [flags]"
};

class Command {
 public:
  explicit Command(CommandDef def);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child and returns it; the parent owns its children.
  Command& AddCommand(CommandDef def);

  std::string_view Name() const;
  // The names from the root down, separated by blanks ("quirn ignore add").
  std::string Path() const;
  // The parent's path, a blank and the use text, with " [flags]" unless the
  // record turns it off.
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(def_.run); }
  const CommandDef& def() const { return def_; }
  const std::vector<std::string>& valid_args() const { return def_.valid_args; }
  const CompletionFunc& completion() const { return def_.complete_args; }

  Command* parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // Children in the order added, hidden ones included.
  std::vector<Command*> Children() const;
  // The children that are not hidden, by name.
  std::vector<const Command*> VisibleChildren() const;
  // The child whose name or one of whose aliases is `word`, hidden or not.
  Command* FindChild(std::string_view word) const;

  // Flags of this command only, and flags it hands down to every descendant
  // (accepted anywhere on the line, also before a subcommand's name). Every
  // command starts with a local -h/--help.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // The flag a long or short name reaches from here: local, own persistent,
  // then the ancestors' persistent ones, nearest first.
  const Flag* LookupFlag(std::string_view name) const;
  const Flag* LookupShort(char shorthand) const;
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShort(char shorthand);

  // Run after the argument check and before the chosen command's action; the
  // nearest one up the tree runs, once. Not run when help is shown by flag or
  // a group shows its usage.
  void SetPersistentPreRun(Action hook) { pre_run_ = std::move(hook); }
  // Shows help for this command and its descendants (unless they set their
  // own). Without one, the usage text is written to the run's output.
  void SetHelpFunc(HelpFunc help) { help_ = std::move(help); }
  Status ShowHelp(const Streams& streams);

  // The usage text: usage lines, aliases, examples, available commands,
  // flags, global flags and the closing hint, each where it applies.
  std::string UsageText() const;

  // The command that Execute would choose for `args` (without the program
  // name), found from the root of this tree by its command words alone;
  // the root when they name none.
  Command& Find(const std::vector<std::string>& args);

  // Parses `args` (without the program name) from the root of this tree,
  // chooses a command and runs it. Flags start from their defaults each run.
  Status Execute(const std::vector<std::string>& args, Streams streams);

 private:
  void EnsureHelpCommand();
  void ResetFlags();
  static Status RunChosen(Command& chosen, const std::vector<std::string>& tokens, Streams streams);

  CommandDef def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  Action pre_run_;
  HelpFunc help_;
};

}  // namespace quirn::cli
