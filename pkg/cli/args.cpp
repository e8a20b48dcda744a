/*
 * Builds the checks on a command's positional arguments and the error texts with suggestions for a
 * mistyped word. The factories return closures that hold their limits or rules by value, so a rule
 * stays valid after its factory returns. A check answers Ok or an error, and MatchAll chains
 * several. OnlyValidArgs and UnknownCommand pass the wrong word through Similar and
 * SuggestionText.
 */
#include "pkg/cli/args.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/cli/command.h"

namespace quirn::cli {
namespace {

// tolower is undefined for negative values other than EOF, so the byte is made unsigned first.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance over bytes, letters compared without case.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: row[j] holds the distance from the first i bytes of
  // `a` to the first j of `b`, and `diagonal` saves the previous row's value before it is
  // overwritten. From "int" to "init" the result is 1, one insertion.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

Status CountError(bool ok, std::string message) {
  if (ok) return Ok();
  return Fail(std::move(message));
}

}  // namespace

ArgRule NoArgs() {
  return [](const Command& command, std::span<const std::string> args) -> Status {
    if (args.empty()) return Ok();
    // The error names just the first extra word, however many there are.
    return Failf("unknown command {} for {}", base::Quote(args.front()),
                 base::Quote(command.Path()));
  };
}

ArgRule ExactArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    const int got = static_cast<int>(args.size());
    return CountError(got == n, fmt::format("accepts {} arg(s), received {}", n, got));
  };
}

ArgRule RangeArgs(int min, int max) {
  return [min, max](const Command&, std::span<const std::string> args) {
    const int got = static_cast<int>(args.size());
    return CountError(got >= min && got <= max,
                      fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
  };
}

ArgRule MinimumArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    const int got = static_cast<int>(args.size());
    return CountError(got >= n,
                      fmt::format("requires at least {} arg(s), only received {}", n, got));
  };
}

ArgRule MaximumArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    const int got = static_cast<int>(args.size());
    return CountError(got <= n, fmt::format("accepts at most {} arg(s), received {}", n, got));
  };
}

ArgRule OnlyValidArgs() {
  return [](const Command& command, std::span<const std::string> args) -> Status {
    const std::vector<std::string>& valid = command.valid_args();
    if (valid.empty()) return Ok();
    for (const std::string& arg : args) {
      if (std::find(valid.begin(), valid.end(), arg) != valid.end()) continue;
      return Failf("invalid argument {} for {}{}", base::Quote(arg), base::Quote(command.Path()),
                   SuggestionText(Similar(arg, valid)));
    }
    return Ok();
  };
}

ArgRule MatchAll(std::vector<ArgRule> rules) {
  return [rules = std::move(rules)](const Command& command,
                                    std::span<const std::string> args) -> Status {
    for (const ArgRule& rule : rules) {
      // Calling an empty std::function would throw, so it counts as no rule.
      if (!rule) continue;
      QUIRN_RETURN_IF_ERROR(rule(command, args));
    }
    return Ok();
  };
}

std::vector<std::string> Similar(std::string_view word, std::span<const std::string> candidates) {
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    // The prefix test catches long names: "sharel" is 8 edits from "sharelocalhost" but begins it.
    // The empty word would be a prefix of every name, so it is excluded here and reaches names of
    // at most two bytes by distance.
    const bool prefix = !word.empty() && HasPrefixIgnoringCase(candidate, word);
    if (prefix || EditDistance(word, candidate) <= 2) out.push_back(candidate);
  }
  return out;
}

std::string SuggestionText(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& s : suggestions) out += "\t" + s + "\n";
  return out;
}

Error UnknownCommand(const Command& command, std::string_view word) {
  std::vector<std::string> names;
  // Hidden subcommands are left out, so a suggestion does not reveal them.
  for (const Command* child : command.VisibleChildren()) names.emplace_back(child->Name());
  return Errorf("unknown command {} for {}{}", base::Quote(word), base::Quote(command.Path()),
                SuggestionText(Similar(word, names)));
}

}  // namespace quirn::cli
