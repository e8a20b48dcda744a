// Shell completion: the hidden request that the generated scripts call at TAB
// time, and the script generators for bash, zsh, fish and PowerShell.
//
// The scripts hold no candidate of their own: each TAB runs
// `<program> __complete <words typed after the program> <partial word>`, which
// answers one candidate per line ("name" or "name<TAB>short help") and a last
// line ":<directive>". The scripts treat every answered line as data: nothing
// of it is evaluated or spliced into shell code.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/command.h"

namespace quirn::cli {

// The request command's names: with and without the short help beside each
// candidate. Hidden: they are no records of the tree, so no usage text or
// command count sees them.
inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteRequestNoDesc = "__completeNoDesc";

// The directive line's numbers.
inline constexpr int kDirectiveDefault = 0;     // the shell may complete file names
inline constexpr int kDirectiveNoFileComp = 1;  // offer only the candidates

struct Candidate {
  std::string name;
  std::string description;  // the short help; empty when there is none
};
struct CompletionAnswer {
  std::vector<Candidate> candidates;
  CompletionDirective directive = CompletionDirective::kDefault;
};

// The candidates for `partial` after the words already typed (program name
// left out): visible subcommands, flags when `partial` starts with "-", the
// command's valid arguments, or what its argument-completion function
// answers. Candidates holding a control character are dropped.
CompletionAnswer Complete(Command& root, std::span<const std::string> words,
                          std::string_view partial);

// Runs the request: `args` are the words after the request command's name,
// the last one being the partial word. Writes only to `out`.
Status RunCompleteRequest(Command& root, std::span<const std::string> args, bool descriptions,
                          std::ostream& out);

// The scripts for the tree under `root`, named after its name. bash shows no
// descriptions; zsh, fish and PowerShell do. A failed write is the error.
Status GenBashCompletion(const Command& root, std::ostream& out);
Status GenZshCompletion(const Command& root, std::ostream& out);
Status GenFishCompletion(const Command& root, std::ostream& out);
Status GenPowerShellCompletion(const Command& root, std::ostream& out);

}  // namespace quirn::cli
