/*
 * Works out from the text of shell commands and patches which files they write, and gives those
 * inside the workspace as paths relative to its root. A command is taken line by line: each line
 * is split into segments, redirects are lifted out of a segment, the remainder is split into
 * arguments, and the command's name decides which arguments count. Patches are searched for file
 * header lines instead. Both keep the first occurrence of a path and drop repeats. Paths are
 * judged by their text, with no check that they exist.
 */
#include "tarnwick-cli/pkg/spi/path_hints.h"

#include <algorithm>
#include <map>
#include <optional>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"

namespace tarnwick::spi {
namespace {

// Which remaining arguments of a known command name the files it writes.
enum class Takes { kAll, kLast };

// The transparent comparator lets find() take a string_view without building a string. The table
// is never deleted, so it stays usable during exit.
const std::map<std::string, Takes, std::less<>>& CommandTable() {
  static const auto* table = new std::map<std::string, Takes, std::less<>>{
      {"touch", Takes::kAll}, {"mkdir", Takes::kAll}, {"tee", Takes::kAll},
      {"cp", Takes::kLast},   {"mv", Takes::kLast},   {"ln", Takes::kLast},
  };
  return *table;
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

using quirn::base::TrimSpace;

using quirn::base::path::Clean;

std::string expandTilde(std::string_view path) {
  // Only a leading "~/" is expanded; a lone "~" or a form such as "~bob/x" comes back unchanged.
  if (path.size() < 2 || path.substr(0, 2) != "~/") return std::string(path);
  quirn::Result<std::string> home = quirn::base::HomeDir();
  if (!home || home->empty()) return std::string(path);
  return Clean(*home + "/" + std::string(path.substr(2)));
}

// The tilde is expanded first, since the result may be absolute and then must not be joined to
// cwd. With cwd /p/src and root /p, "a.txt" becomes /p/src/a.txt and then "src/a.txt".
std::string resolvePath(std::string_view path, std::string_view cwd,
                        std::string_view workspace_root) {
  // front() below needs at least one character.
  if (path.empty()) return "";
  std::string resolved = expandTilde(path);
  if (resolved.front() != '/' && !cwd.empty()) {
    resolved = Clean(std::string(cwd) + "/" + resolved);
  }
  return NormalizePath(resolved, workspace_root);
}

// Splits a line at ";", "|", "||" and "&&" outside quotes. Quotes and
// backslashes stay in the segments.
std::vector<std::string> splitOnShellOperators(std::string_view line) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    if (c == '\\') {
      current += c;
      escaped = true;
      continue;
    }
    // Inside quotes everything is copied, so an operator in "a;b" does not split; only the same
    // quote character closes.
    if (quote != 0) {
      current += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (IsQuote(c)) {
      current += c;
      quote = c;
      continue;
    }
    if (c == ';') {
      segments.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before it is used again.
      current.clear();
      continue;
    }
    if (c == '|') {
      segments.push_back(std::move(current));
      current.clear();
      // Skips the second bar, or "a || b" would yield an empty segment in the middle.
      if (i + 1 < line.size() && line[i + 1] == '|') ++i;
      continue;
    }
    // A single "&" falls through into the segment, because detectRedirect needs it to recognize
    // "&>".
    if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      segments.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    current += c;
  }
  // An empty tail is dropped here, but "a;;b" still yields an empty middle segment, which the
  // caller skips.
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

// The length of the redirect operator at `pos`, or 0.
size_t detectRedirect(std::string_view s, size_t pos) {
  auto at = [&](size_t i, char c) { return i < s.size() && s[i] == c; };
  // The two-character forms are tried before the bare ">", so that the prefix is consumed with the
  // operator: "2>>" gives 3, "&>" gives 2, ">>" gives 2 and ">" gives 1.
  if ((at(pos, '&') || at(pos, '2')) && at(pos + 1, '>')) return at(pos + 2, '>') ? 3 : 2;
  if (at(pos, '>')) return at(pos + 1, '>') ? 2 : 1;
  return 0;
}

// Reads a redirect target at `pos`; `pos` moves past it.
std::string readToken(std::string_view s, size_t& pos) {
  std::string token;
  if (pos >= s.size()) return token;
  if (IsQuote(s[pos])) {
    const char quote = s[pos++];
    while (pos < s.size() && s[pos] != quote) {
      // A backslash inside the quotes is dropped and the next character taken as it is, so an
      // escaped quote does not end the token.
      if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      token += s[pos++];
    }
    if (pos < s.size()) ++pos;  // the closing quote
    return token;
  }
  while (pos < s.size()) {
    const char c = s[pos];
    // The stopping character is not consumed; the caller's loop sees it next and may find another
    // redirect there.
    if (c == ' ' || c == '\t' || c == '\n' || c == '&' || c == ';' || c == '|' || c == '<' ||
        c == '>') {
      break;
    }
    token += c;
    ++pos;
  }
  return token;
}

// Reads a heredoc marker at `pos` without moving it: a quoted marker taken
// literally, or the text up to the next white space.
std::string readHeredocMarker(std::string_view s, size_t pos) {
  if (pos >= s.size()) return "";
  if (IsQuote(s[pos])) {
    const size_t close = s.find(s[pos], pos + 1);
    // With no closing quote the marker runs to the end of the text.
    const size_t end = close == std::string_view::npos ? s.size() : close;
    return std::string(s.substr(pos + 1, end - pos - 1));
  }
  size_t end = pos;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n') ++end;
  return std::string(s.substr(pos, end - pos));
}

// What extractRedirects makes of one segment. For "cat a > b << EOF" targets is {b},
// heredoc_marker is "EOF", and rest is "cat a" with trailing blanks. An empty marker means no
// heredoc.
struct Redirects {
  std::vector<std::string> targets;
  std::string rest;
  std::string heredoc_marker;
};

Redirects extractRedirects(std::string_view segment) {
  Redirects out;
  bool escaped = false;
  char quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    const char c = segment[i];
    // Escaped and quoted characters are handled before the operator checks, so the ">" in "a > b"
    // within quotes stays in rest. Quotes and backslashes are copied too, because SplitCommandLine
    // interprets them later.
    if (escaped) {
      out.rest += c;
      escaped = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      out.rest += c;
      escaped = true;
      ++i;
      continue;
    }
    if (quote != 0) {
      out.rest += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (IsQuote(c)) {
      out.rest += c;
      quote = c;
      ++i;
      continue;
    }
    if (c == '<' && i + 1 < segment.size() && segment[i + 1] == '<') {
      i += 2;
      if (i < segment.size() && segment[i] == '-') ++i;
      while (i < segment.size() && IsBlank(segment[i])) ++i;
      std::string marker = readHeredocMarker(segment, i);
      if (!marker.empty()) out.heredoc_marker = std::move(marker);
      // readHeredocMarker leaves the position alone, so the marker is read again here just to move
      // past it and keep it out of rest.
      readToken(segment, i);
      continue;
    }
    if (const size_t length = detectRedirect(segment, i); length > 0) {
      i += length;
      while (i < segment.size() && IsBlank(segment[i])) ++i;
      std::string target = readToken(segment, i);
      if (!target.empty()) out.targets.push_back(std::move(target));
      continue;
    }
    out.rest += c;
    ++i;
  }
  return out;
}

// The position of the command among leading VAR=value assignments.
size_t findCommandIndex(const std::vector<std::string>& args) {
  // For "FOO=1 make x" the first argument counts as an assignment and the result is 1. If all
  // arguments are assignments the result is args.size(), which the caller must check before
  // indexing.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument with "=" still counts as the command when it starts like an option or a path, as
    // "./a=b" does.
    if (arg.find('=') == std::string::npos || arg.starts_with("-") || arg.starts_with("/") ||
        arg.starts_with(".")) {
      return i;
    }
  }
  return args.size();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The plain operands: no options (nor the values of -o, -t and -m), URLs,
// variables or bare numbers.
std::vector<std::string> filterArgs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("-")) {
      // The extra step skips the option's value: "-m 755 out" keeps only "out". If the option
      // comes last, the loop simply ends.
      if (arg == "-o" || arg == "-t" || arg == "-m") ++i;
      continue;
    }
    if (arg.starts_with("http://") || arg.starts_with("https://") || arg.starts_with("$") ||
        AllDigits(arg)) {
      continue;
    }
    kept.push_back(arg);
  }
  return kept;
}

// Tells a sed script from a file name by its shape, since both are plain arguments.
bool looksLikeSedExpression(std::string_view text) {
  if (text.empty()) return false;
  // The second character must be a usual delimiter: "s/a/b/" matches, while "src" does not.
  if (text.size() >= 2 && (text[0] == 's' || text[0] == 'y') &&
      std::string_view("/|#:,").find(text[1]) != std::string_view::npos) {
    return true;
  }
  if (text[0] == '/') {
    const size_t next = text.find('/', 1);
    if (next != std::string_view::npos) {
      const std::string_view after = text.substr(next + 1);
      // An address may be followed by at most one command letter, so "/foo/d" matches and
      // "/etc/hosts" does not.
      if (after.empty() || (after.size() == 1 && after[0] != '/')) return true;
    }
  }
  if (text == "$") return true;
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return (c >= '0' && c <= '9') || c == ','; })) {
    return true;
  }
  return text.size() == 1 && std::string_view("dpqGHNPx").find(text[0]) != std::string_view::npos;
}

// Without an in-place option sed edits no file, so the result is empty. For "-i s/a/b/ f.txt" the
// option and the script are dropped and f.txt remains.
std::vector<std::string> extractSedInPlacePaths(const std::vector<std::string>& args) {
  const bool in_place = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    // Accepts a backup suffix that starts with a dot, as in "-i.bak".
    return arg == "-i" || arg.starts_with("-i.");
  });
  if (!in_place) return {};
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The next argument is a script or a script file, not a file being edited.
    if (arg == "-e" || arg == "-f") {
      ++i;
      continue;
    }
    if (arg.starts_with("-")) continue;
    if (looksLikeSedExpression(arg)) continue;
    files.push_back(arg);
  }
  return files;
}

// The value of the first -o option: "-o value" or "-ovalue".
std::optional<std::string> FindOutputFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A trailing "-o" without a value fails this test and also the length test below, so it gives
    // no result.
    if (arg == "-o" && i + 1 < args.size()) return args[i + 1];
    if (arg.size() > 2 && arg.starts_with("-o") && arg[2] != '-') return arg.substr(2);
  }
  return std::nullopt;
}

// Reduces "/usr/bin/sed" to "sed" so that a command given by path is found too. The result points
// into the argument, which must outlive it.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace

// Shortens an absolute path that lies in the workspace. Relative paths, and any path when the root
// is empty or relative, come back as given.
std::string NormalizePath(std::string_view path, std::string_view workspace_root) {
  if (workspace_root.empty() || path.empty() || path.front() != '/') return std::string(path);
  // A relative root cannot contain an absolute path.
  if (workspace_root.front() != '/') return std::string(path);
  const std::string root = Clean(workspace_root);
  const std::string cleaned = Clean(path);
  if (cleaned == root) return ".";
  // Whole components only: with root /p, /p2/x is outside.
  if (root == "/") return cleaned.substr(1);
  // With root /p and path /p/x the character at index 2 is "/", so the result starts at index 3:
  // "x".
  if (cleaned.size() > root.size() && cleaned.starts_with(root) && cleaned[root.size()] == '/') {
    return cleaned.substr(root.size() + 1);
  }
  // A path outside the root is returned as it came in, not in its cleaned form.
  return std::string(path);
}

// Removes quotes and escaping backslashes and joins adjacent pieces, so a"b c"d is the single
// argument "ab cd". An unclosed quote takes in the rest of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool escaped = false;
  char quote = 0;
  for (const char c : line) {
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      // Runs of blanks add nothing because empty pieces are dropped; an argument that is just a
      // pair of quotes is dropped as well.
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
      continue;
    }
    current += c;
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// With cwd /p/src and root /p, "CC=gcc make 2> err.log && touch a b" gives src/err.log from the
// redirect, then src/a and src/b from touch; make is not in the table and adds nothing.
std::vector<std::string> ExtractShellPathHints(std::string_view command, std::string_view cwd,
                                               std::string_view workspace_root) {
  std::vector<std::string> hints;
  if (command.empty()) return hints;
  auto add = [&](std::string_view path) {
    std::string resolved = resolvePath(path, cwd, workspace_root);
    if (resolved.empty()) return;
    // Compares resolved paths, so two spellings of one file count once; the list stays in order of
    // first appearance.
    if (std::find(hints.begin(), hints.end(), resolved) == hints.end()) {
      hints.push_back(std::move(resolved));
    }
  };

  std::optional<std::string> heredoc;
  size_t start = 0;
  // The last line has no newline to find: end becomes command.size(), start moves one past it, and
  // the loop ends.
  while (start <= command.size()) {
    size_t end = command.find('\n', start);
    if (end == std::string_view::npos) end = command.size();
    const std::string_view line = command.substr(start, end - start);
    start = end + 1;

    if (heredoc) {
      // Body lines are data and give no hints. Trimming lets the indented end marker of "<<-"
      // match.
      if (TrimSpace(line) == *heredoc) heredoc.reset();
      continue;
    }
    // Held back until the whole line is done, so that "cat << EOF | tee out" still yields "out"
    // from its second segment.
    std::string line_marker;
    for (const std::string& raw_segment : splitOnShellOperators(line)) {
      const std::string_view segment = TrimSpace(raw_segment);
      if (segment.empty()) continue;
      Redirects redirects = extractRedirects(segment);
      // Targets are added before the command is looked at, so "> log" counts even with no command.
      for (const std::string& target : redirects.targets) add(target);
      if (!redirects.heredoc_marker.empty()) line_marker = redirects.heredoc_marker;

      const std::vector<std::string> args = SplitCommandLine(redirects.rest);
      if (args.empty()) continue;
      const size_t index = findCommandIndex(args);
      if (index >= args.size()) continue;
      const std::string_view name = BaseName(args[index]);
      const std::vector<std::string> rest(args.begin() + static_cast<ptrdiff_t>(index) + 1,
                                          args.end());

      // An output option settles the segment for any command name: "gcc a.c -o app" gives app, and
      // a.c is not considered.
      if (std::optional<std::string> output = FindOutputFlag(rest); output && !output->empty()) {
        add(*output);
        continue;
      }
      // sed needs its own rule because its script would otherwise pass for an operand.
      if (name == "sed") {
        for (const std::string& file : extractSedInPlacePaths(rest)) add(file);
        continue;
      }
      const std::vector<std::string> operands = filterArgs(rest);
      const auto known = CommandTable().find(name);
      if (operands.empty() || known == CommandTable().end()) continue;
      if (known->second == Takes::kAll) {
        for (const std::string& operand : operands) add(operand);
      } else if (operands.size() >= 2) {
        // Only the destination is written, so "cp a b dir" gives dir. A single operand names no
        // destination and is passed over.
        add(operands.back());
      }
    }
    if (!line_marker.empty()) heredoc = line_marker;
  }
  return hints;
}

// Joins a relative path to base unless base is the root itself, where the path is already relative
// to it. With base /p/src and root /p, "a.c" becomes "src/a.c"; with base /p it stays "a.c". Paths
// that start with "~" are not expanded here.
std::string ResolveToolPath(std::string_view path, std::string_view base,
                            std::string_view workspace_root) {
  if (!path.starts_with('/') && !path.starts_with('~') && !base.empty() &&
      quirn::base::path::Clean(base) != quirn::base::path::Clean(workspace_root)) {
    return NormalizePath(quirn::base::path::Join(base, path), workspace_root);
  }
  return NormalizePath(path, workspace_root);
}

std::vector<std::string> ExtractPathsFromPatch(std::string_view patch,
                                               std::string_view workspace_root,
                                               std::string_view cwd) {
  static constexpr std::string_view kHeaders[] = {
      "*** Modify File:", "*** Update File:", "*** Create File:", "*** Add File:",
      "*** Delete File:", "*** Rename File:", "*** Remove File:", "*** New Name:",
  };
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= patch.size()) {
    size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    const std::string_view line = quirn::base::TrimSpace(patch.substr(start, end - start));
    start = end + 1;
    for (std::string_view header : kHeaders) {
      if (!line.starts_with(header)) continue;
      const std::string_view path = quirn::base::TrimSpace(line.substr(header.size()));
      // A header without a path is ignored rather than resolved to the base folder.
      if (!path.empty()) {
        std::string resolved = ResolveToolPath(path, cwd, workspace_root);
        if (std::find(paths.begin(), paths.end(), resolved) == paths.end()) {
          paths.push_back(std::move(resolved));
        }
      }
      // No header is a prefix of another, so a line can match only one.
      break;
    }
  }
  return paths;
}

}  // namespace tarnwick::spi
