/*
 * Holds the command tree and runs one command from an argument list. Execute starts at the root,
 * resets the flags, then FindCommand walks down the names and collects the remaining tokens;
 * ParseFlags sets flags on the chosen command and leaves the positional words; RunChosen shows
 * help or checks the arguments, then runs the nearest pre-run hook and the action. Flag values
 * live in the Command objects, and an Invocation reads them through its command, so the reset has
 * to come before parsing. Persistent flags are looked up from a command towards the root.
 */
#include "pkg/cli/command.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/cli/completion.h"

namespace quirn::cli {
namespace {

// A lone "-" is not a flag but a positional word.
bool IsFlagToken(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Whether the flag token takes the following token as its value, judged with
// the flags `command` knows. Unknown flags take nothing; parsing reports them.
bool TakesNextToken(const Command& command, std::string_view token) {
  if (token.starts_with("--")) {
    const std::string_view name = token.substr(2);
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* flag = command.LookupFlag(name);
    return flag != nullptr && flag->type() != FlagType::kBool;
  }
  // In a group such as -vn, booleans are passed over until a flag that takes a value. It needs the
  // next token if it ends the group: -vn does when n takes a value, while -vn5 does not, as 5 is
  // the value.
  for (size_t j = 1; j < token.size(); ++j) {
    const Flag* flag = command.LookupShort(token[j]);
    if (flag == nullptr) return false;
    if (j + 1 < token.size() && token[j + 1] == '=') return false;
    if (flag->type() != FlagType::kBool) return j + 1 == token.size();
  }
  return false;
}

// The chosen command and the tokens left for it once the command names are
// taken out. `word` is the first positional word, where the descent stopped.
struct Found {
  Command* command;
  std::vector<std::string> tokens;
  // Points into the args given to FindCommand, which must outlive it.
  const std::string* word = nullptr;
};

// A flag is judged with the command reached so far. If just the subcommand knows --n, then `--n 5
// child` keeps --n as a lone token and the descent stops at 5.
Found FindCommand(Command& root, const std::vector<std::string>& args) {
  Found found{&root, {}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") {
      // The "--" itself is kept, so that ParseFlags knows where the flags end.
      found.tokens.insert(found.tokens.end(), args.begin() + i, args.end());
      break;
    }
    if (IsFlagToken(token)) {
      found.tokens.push_back(token);
      // The value must travel with its flag, or a value that equals a subcommand's name would be
      // taken for that command.
      if (TakesNextToken(*found.command, token) && i + 1 < args.size()) {
        found.tokens.push_back(args[++i]);
      }
      continue;
    }
    if (Command* child = found.command->FindChild(token)) {
      found.command = child;
      continue;
    }
    found.word = &token;
    found.tokens.insert(found.tokens.end(), args.begin() + i, args.end());
    break;
  }
  return found;
}

// Sets the flags named in `tokens` on the command's flags and returns the
// positional arguments.
Result<std::vector<std::string>> ParseFlags(Command& command,
                                            const std::vector<std::string>& tokens) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "--") {
      positional.insert(positional.end(), tokens.begin() + i + 1, tokens.end());
      break;
    }
    if (!IsFlagToken(token)) {
      positional.push_back(token);
      continue;
    }
    const bool has_next = i + 1 < tokens.size();
    if (token.starts_with("--")) {
      const std::string_view body = std::string_view(token).substr(2);
      // Split at the first '=', so --a=b=c gives the value b=c. Without one, eq is npos and substr
      // returns the whole body.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      if (name.empty() || name.front() == '-') {
        return Failf("bad flag syntax: {}", base::Quote(token));
      }
      const std::string given = fmt::format("--{}", name);
      Flag* flag = command.LookupFlag(name);
      if (flag == nullptr) return Failf("unknown flag: {}", base::Quote(given));
      if (eq != std::string_view::npos) {
        QUIRN_RETURN_IF_ERROR(flag->Set(body.substr(eq + 1), given));
      } else if (flag->type() == FlagType::kBool) {
        QUIRN_RETURN_IF_ERROR(flag->Set("true", given));
      } else if (has_next) {
        // The next token is taken as it is, even if it starts with a dash.
        QUIRN_RETURN_IF_ERROR(flag->Set(tokens[++i], given));
      } else {
        return Failf("flag needs an argument: {}", base::Quote(given));
      }
      continue;
    }
    // One or more short names: booleans may be grouped, the first flag that
    // takes a value takes the rest of the token, or else the next token.
    for (size_t j = 1; j < token.size(); ++j) {
      const std::string given = fmt::format("-{}", token[j]);
      Flag* flag = command.LookupShort(token[j]);
      if (flag == nullptr) {
        return Failf("unknown shorthand flag: {} in {}", base::Quote(given.substr(1)),
                     base::Quote(token));
      }
      // Tested before the type, so a boolean can be given a value too, as in -v=false.
      if (j + 1 < token.size() && token[j + 1] == '=') {
        QUIRN_RETURN_IF_ERROR(flag->Set(std::string_view(token).substr(j + 2), given));
        break;
      }
      if (flag->type() == FlagType::kBool) {
        QUIRN_RETURN_IF_ERROR(flag->Set("true", given));
        continue;
      }
      // With -vn5, where v is a boolean, v is set to true and n gets "5".
      if (j + 1 < token.size()) {
        QUIRN_RETURN_IF_ERROR(flag->Set(std::string_view(token).substr(j + 1), given));
      } else if (has_next) {
        QUIRN_RETURN_IF_ERROR(flag->Set(tokens[++i], given));
      } else {
        return Failf("flag needs an argument: {}", base::Quote(given));
      }
      break;
    }
  }
  return positional;
}

Status WriteUsage(const Invocation& invocation) {
  invocation.streams.out << invocation.command.UsageText();
  invocation.streams.out.flush();
  // Checked after the flush, since an error on buffered output may show up only then.
  if (!invocation.streams.out) return Fail("write usage text: output stream failed");
  return Ok();
}

// `help [command]`: the help of the command the words name, as far as they
// name one; the root's when none is given.
Status RunHelpCommand(const Invocation& invocation) {
  Command& root = invocation.command.Root();
  Command* target = &root;
  for (const std::string& word : invocation.args) {
    Command* child = target->FindChild(word);
    if (child == nullptr) {
      // A wrong first word is an error. After a valid command, an unmatched word ends the search
      // and that command's help is shown.
      if (target == &root) return Fail(UnknownCommand(root, word));
      break;
    }
    target = child;
  }
  return target->ShowHelp(invocation.streams);
}

}  // namespace

// An undeclared name reads as false, so a misspelt one gives no error. Text, Int and Changed fall
// back to "", 0 and false in the same way.
bool Invocation::Bool(std::string_view name) const {
  const Flag* flag = command.LookupFlag(name);
  return flag != nullptr && flag->Bool();
}

std::string Invocation::Text(std::string_view name) const {
  const Flag* flag = command.LookupFlag(name);
  return flag != nullptr ? flag->Text() : std::string();
}

int64_t Invocation::Int(std::string_view name) const {
  const Flag* flag = command.LookupFlag(name);
  return flag != nullptr ? flag->Int() : 0;
}

bool Invocation::Changed(std::string_view name) const {
  const Flag* flag = command.LookupFlag(name);
  return flag != nullptr && flag->Changed();
}

Status Invocation::ShowHelp() const { return command.ShowHelp(streams); }

// Each command gets a help flag of its own, which is why RunChosen can use Find("help") without a
// null check.
Command::Command(CommandDef def) : def_(std::move(def)) {
  flags_.Bool("help", 'h', false, fmt::format("help for {}", Name()));
}

// Children are held by unique_ptr, so the returned reference stays valid when more commands are
// added and the vector grows.
Command& Command::AddCommand(CommandDef def) {
  children_.push_back(std::make_unique<Command>(std::move(def)));
  children_.back()->parent_ = this;
  return *children_.back();
}

// The first word of `use`: "help [command]" gives "help", and a text without a space is the name
// as a whole. The view points into def_.use.
std::string_view Command::Name() const {
  const std::string_view use = def_.use;
  return use.substr(0, use.find(' '));
}

std::string Command::Path() const {
  if (parent_ == nullptr) return std::string(Name());
  return fmt::format("{} {}", parent_->Path(), Name());
}

std::string Command::UseLine() const {
  std::string line =
      parent_ == nullptr ? def_.use : fmt::format("{} {}", parent_->Path(), def_.use);
  if (def_.flags_in_use_line) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const { return const_cast<Command*>(this)->Root(); }

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& child : children_) out.push_back(child.get());
  return out;
}

std::vector<const Command*> Command::VisibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& child : children_) {
    if (!child->def_.hidden) out.push_back(child.get());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Two passes, so a command's name wins over another command's equal alias, whatever order they
// were added in.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
  }
  for (const auto& child : children_) {
    const auto& aliases = child->def_.aliases;
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return child.get();
  }
  return nullptr;
}

// The command's own flags come first, then the persistent flags from here up to the root, so the
// nearest definition hides those farther up.
const Flag* Command::LookupFlag(std::string_view name) const {
  if (const Flag* flag = flags_.Find(name)) return flag;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (const Flag* flag = c->persistent_.Find(name)) return flag;
  }
  return nullptr;
}

const Flag* Command::LookupShort(char shorthand) const {
  if (const Flag* flag = flags_.FindShort(shorthand)) return flag;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (const Flag* flag = c->persistent_.FindShort(shorthand)) return flag;
  }
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) {
  // as_const selects the const overload; without it this function would call itself without end.
  return const_cast<Flag*>(std::as_const(*this).LookupFlag(name));
}

Flag* Command::LookupShort(char shorthand) {
  return const_cast<Flag*>(std::as_const(*this).LookupShort(shorthand));
}

Status Command::ShowHelp(const Streams& streams) {
  Invocation invocation{*this, {}, streams};
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // The nearest help_ on the way to the root replaces the usage text.
    if (c->help_) return c->help_(invocation);
  }
  return WriteUsage(invocation);
}

void Command::EnsureHelpCommand() {
  // A command without children gets no help command, and a child that already answers to "help" is
  // kept, so calling this again adds nothing.
  if (children_.empty() || FindChild("help") != nullptr) return;
  AddCommand({
      .use = "help [command]",
      .short_help = "Help about any command",
      .run = RunHelpCommand,
  });
}

// Covers the whole tree below, so values parsed in an earlier Execute do not leak into the next.
void Command::ResetFlags() {
  flags_.ResetAll();
  persistent_.ResetAll();
  for (const auto& child : children_) child->ResetFlags();
}

Command& Command::Find(const std::vector<std::string>& args) {
  Command& root = Root();
  root.EnsureHelpCommand();
  return *FindCommand(root, args).command;
}

Status Command::Execute(const std::vector<std::string>& args, Streams streams) {
  Command& root = Root();
  root.EnsureHelpCommand();
  root.ResetFlags();
  // The completion request runs no hook and no action: it only answers.
  if (!args.empty() &&
      (args.front() == kCompleteRequest || args.front() == kCompleteRequestNoDesc)) {
    return RunCompleteRequest(root, std::span(args).subspan(1), args.front() == kCompleteRequest,
                              streams.out);
  }
  Found found = FindCommand(root, args);
  Command& chosen = *found.command;
  // A word that names no command is refused before anything else is looked
  // at, so `quirn nosuch --help` is an error, not a help screen.
  if (&chosen == &root && !root.def_.args && !root.children_.empty() && found.word != nullptr) {
    return Fail(UnknownCommand(root, *found.word));
  }
  return RunChosen(chosen, found.tokens, streams);
}

Status Command::RunChosen(Command& chosen, const std::vector<std::string>& tokens,
                          Streams streams) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<std::string> positional, ParseFlags(chosen, tokens));
  // A group without an action of its own names no command with a word that
  // is not one of its subcommands: `quirn service stpo` is a mistake, not a
  // request for the group's usage.
  if (!chosen.Runnable() && !positional.empty()) {
    return Fail(UnknownCommand(chosen, positional.front()));
  }
  // Comes before the argument check, so help works even when required arguments are missing. Past
  // this point the command is runnable.
  if (chosen.flags_.Find("help")->Bool() || !chosen.Runnable()) return chosen.ShowHelp(streams);

  if (chosen.def_.args) {
    QUIRN_RETURN_IF_ERROR(chosen.def_.args(chosen, positional));
  } else if (chosen.parent_ == nullptr && !chosen.children_.empty() && !positional.empty()) {
    // Words after "--" on a root that has subcommands.
    return Fail(UnknownCommand(chosen, positional.front()));
  }

  const Invocation invocation{chosen, positional, streams};
  // One hook runs at most: a command's own pre_run_ replaces its ancestors'. An error from it
  // keeps the action from running.
  for (const Command* c = &chosen; c != nullptr; c = c->parent_) {
    if (c->pre_run_) {
      QUIRN_RETURN_IF_ERROR(c->pre_run_(invocation));
      break;
    }
  }
  return chosen.def_.run(invocation);
}

}  // namespace quirn::cli
