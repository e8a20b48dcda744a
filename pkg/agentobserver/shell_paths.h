// The two text operations of the agent observer: the paths that a shell
// command an agent ran may have written, and the control-character and length
// limit applied to every text the observer stores. Both are pure functions.
//
// The word rules below split "at runs of white space": space, tab, line feed,
// vertical tab, form feed and carriage return. The three regular expressions
// are RE2 in Latin-1 mode (each byte one character, so a byte that is not
// valid UTF-8 still belongs to a word), with \w and \s as ASCII classes and
// leftmost-first matching, compiled once for the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn::agentobserver {

// The patterns, exactly as written.
inline constexpr std::string_view kHeredocStartPattern = R"(<<-?['"]?(\w+)['"]?)";
inline constexpr std::string_view kRedirectionPattern = R"((?:^|[^<])(?:2?>>?)\s*([^\s;|&<>]+))";
inline constexpr std::string_view kCommandSeparatorPattern = R"(\s*(?:&&|\|\||[;|])\s*)";

// Every path the command may have created, changed or removed, normalised
// against the project root (project-relative under the root, ".." outside),
// without duplicates, in order of discovery; empty when nothing qualifies.
std::vector<std::string> ExtractPathsFromShellCommand(std::string_view command,
                                                      std::string_view project_root);

// Those of the paths above that the command removes: what rm and git rm
// name and the sources of mv and git mv, unless the command also writes them.
std::vector<std::string> ExtractRemovedPathsFromShellCommand(std::string_view command,
                                                             std::string_view project_root);

// ---- the inner steps of ExtractPathsFromShellCommand

// The command without the body and terminator line of its first
// here-document; without a terminator, only up to the end of the opening line.
std::string stripHeredocContent(std::string_view command);
// The paths that cp, mv, rm, mkdir, touch and chmod name, per segment of the
// command (segments split at "&&", "||", ";" and "|"). With `removed`, the
// paths removed (rm's, a move's sources) go there instead.
std::vector<std::string> extractFromKnownCommands(std::string_view command,
                                                  std::vector<std::string>* removed = nullptr);
// The targets of ">", ">>", "2>" and "2>>" (not "&…" ones such as 2>&1).
std::vector<std::string> extractRedirectionTargets(std::string_view command);
// Every word for which isLikelyPath holds; quotes stay part of the words.
std::vector<std::string> extractFromNaiveSplit(std::string_view command);
bool isLikelyPath(std::string_view word);
// NormalizePath of each candidate; empty results and repeats dropped.
std::vector<std::string> normalizeAndDedupePaths(const std::vector<std::string>& candidates,
                                                 std::string_view project_root);

// ---- text limit

// The text without NUL, the controls below 32 other than tab, line feed and
// carriage return, and DEL; with `limit` > 0, cut after `limit` characters
// (code points; a byte that is not valid UTF-8 counts as one and is written
// as U+FFFD when the text is rebuilt) followed by
// "\n[Content truncated after <limit> characters]". The flag tells whether
// the result differs from the input; an unchanged input comes back byte for
// byte.
std::pair<std::string, bool> sanitizeAgentObserverText(std::string_view text, int64_t limit);

// The limit the observer applies to prompts and replies.
inline constexpr int64_t kMaxObserverTextChars = 65536;

}  // namespace quirn::agentobserver
