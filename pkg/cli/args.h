// Rules for a command's positional arguments, checked before its action runs.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::cli {

class Command;

// Accepts or refuses the positional arguments of `command`. A command without
// a rule accepts any arguments.
using ArgRule = std::function<Status(const Command& command, std::span<const std::string> args)>;

ArgRule NoArgs();
ArgRule ExactArgs(int n);
ArgRule RangeArgs(int min, int max);
ArgRule MinimumArgs(int n);
ArgRule MaximumArgs(int n);
// Every argument must be one of the command's valid arguments (a command that
// lists none accepts any).
ArgRule OnlyValidArgs();
// The rules in order; the first refusal is the answer.
ArgRule MatchAll(std::vector<ArgRule> rules);

// The candidates close to `word`: an edit distance of at most 2 ignoring
// letter case, or `word` a prefix of the candidate; in the given order.
std::vector<std::string> Similar(std::string_view word, std::span<const std::string> candidates);
// "" without suggestions, else "\n\nDid you mean this?\n" and one line per
// suggestion, a tab and the name.
std::string SuggestionText(const std::vector<std::string>& suggestions);

// "unknown command %q for %q%s" for a word that names none of the command's
// visible subcommands, with the similar names.
Error UnknownCommand(const Command& command, std::string_view word);

}  // namespace quirn::cli
