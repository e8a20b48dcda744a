#include "pkg/agentobserver/shell_paths.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/pathutil/pathutil.h"

namespace quirn::agentobserver {
namespace {

// Compiled on first use, once for the process; never destroyed.
const RE2& Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return *new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
}

const RE2& HeredocStart() {
  static const RE2& re = Compile(kHeredocStartPattern);
  return re;
}
const RE2& Redirection() {
  static const RE2& re = Compile(kRedirectionPattern);
  return re;
}
const RE2& CommandSeparator() {
  static const RE2& re = Compile(kCommandSeparatorPattern);
  return re;
}

std::string_view View(const re2::StringPiece& piece) {
  return std::string_view(piece.data(), piece.size());
}

// Offset of `piece` (a submatch of `text`) in `text`.
size_t OffsetIn(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of `text`, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The pieces of `text` between the matches of `re` (a regexp that never
// matches the empty text), the text after the last match included.
std::vector<std::string_view> SplitAll(const RE2& re, std::string_view text) {
  std::vector<std::string_view> pieces;
  const re2::StringPiece whole(text.data(), text.size());
  size_t begin = 0;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = OffsetIn(text, match);
    const size_t end = start + match.size();
    pieces.push_back(text.substr(begin, start - begin));
    begin = end;
    pos = end > start ? end : end + 1;
  }
  pieces.push_back(text.substr(begin));
  return pieces;
}

// The last element of a slash-separated path: trailing slashes dropped, "/"
// for a path of slashes only.
// A word without the quotes around all of it.
std::string_view Unquoted(std::string_view word) {
  if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') &&
      word.back() == word.front()) {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

std::string_view LastElement(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  if (word == "/") return word;
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The extension of the last element: from its last ".", that dot included;
// empty when the element has none.
std::string_view Extension(std::string_view word) {
  for (size_t i = word.size(); i > 0; --i) {
    const char c = word[i - 1];
    if (c == '/') break;
    if (c == '.') return word.substr(i - 1);
  }
  return {};
}

}  // namespace

std::vector<std::string> ExtractPathsFromShellCommand(std::string_view command,
                                                      std::string_view project_root) {
  const std::string reduced = stripHeredocContent(command);
  std::vector<std::string> candidates = extractFromKnownCommands(reduced);
  for (std::string& target : extractRedirectionTargets(reduced)) {
    candidates.push_back(std::move(target));
  }
  for (std::string& word : extractFromNaiveSplit(reduced)) candidates.push_back(std::move(word));
  return normalizeAndDedupePaths(candidates, project_root);
}

std::string stripHeredocContent(std::string_view command) {
  const re2::StringPiece whole(command.data(), command.size());
  re2::StringPiece groups[2];
  if (!HeredocStart().Match(whole, 0, command.size(), RE2::UNANCHORED, groups, 2)) {
    return std::string(command);
  }
  const std::string_view delimiter = View(groups[1]);
  const size_t match_end = OffsetIn(command, groups[0]) + groups[0].size();
  const size_t line_feed = command.find('\n', match_end);
  if (line_feed == std::string_view::npos) return std::string(command);
  const std::string_view head = command.substr(0, line_feed);

  // The lines of the body: the terminator is the first that equals the
  // delimiter once trimmed; what follows its line is kept.
  size_t line_start = line_feed + 1;
  for (;;) {
    const size_t line_end = command.find('\n', line_start);
    const std::string_view line =
        command.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - line_start);
    if (base::TrimSpace(line) == delimiter) {
      if (line_end == std::string_view::npos) return std::string(head);
      const std::string_view after = command.substr(line_end + 1);
      if (after.empty()) return std::string(head);
      std::string out;
      out.reserve(head.size() + 1 + after.size());
      out.append(head);
      out.push_back('\n');
      out.append(after);
      return out;
    }
    if (line_end == std::string_view::npos) return std::string(head);
    line_start = line_end + 1;
  }
}

std::vector<std::string> ExtractRemovedPathsFromShellCommand(std::string_view command,
                                                             std::string_view project_root) {
  const std::string reduced = stripHeredocContent(command);
  std::vector<std::string> removed;
  std::vector<std::string> written = extractFromKnownCommands(reduced, &removed);
  for (std::string& target : extractRedirectionTargets(reduced)) {
    written.push_back(std::move(target));
  }
  // A path the command also writes (rm a && echo x > a) may well exist at
  // the end: it is no removal.
  std::vector<std::string> kept = normalizeAndDedupePaths(written, project_root);
  const std::unordered_set<std::string> rewritten(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (std::string& path : normalizeAndDedupePaths(removed, project_root)) {
    if (!rewritten.contains(path)) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> extractFromKnownCommands(std::string_view command,
                                                  std::vector<std::string>* removed) {
  std::vector<std::string> paths;
  // What a command removes goes to `removed` when asked, else with the rest.
  auto remove = [&](std::string_view path) {
    (removed != nullptr ? *removed : paths).emplace_back(path);
  };
  for (std::string_view segment : SplitAll(CommandSeparator(), command)) {
    std::vector<std::string_view> words = Fields(segment);
    if (words.empty()) continue;
    std::string_view name = LastElement(words[0]);
    size_t first = 1;
    // git's own file commands touch their paths as the plain ones do.
    if (name == "git" && words.size() > 1 && (words[1] == "mv" || words[1] == "rm")) {
      name = words[1];
      first = 2;
    }
    std::vector<std::string_view> args;
    std::vector<std::string_view> options;
    for (size_t i = first; i < words.size(); ++i) {
      (words[i].starts_with('-') ? options : args).push_back(Unquoted(words[i]));
    }
    if (name == "cp" || name == "mv") {
      // Every path a move or copy touches: a move's sources are deleted, its
      // target created; a target folder receives each source by its name.
      if (args.size() < 2) continue;
      const std::string_view target = args.back();
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (name == "mv") {
          remove(args[i]);
        } else {
          paths.emplace_back(args[i]);
        }
        if (target.ends_with('/')) {
          paths.push_back(std::string(target) + std::string(LastElement(args[i])));
        }
      }
      paths.emplace_back(target);
    } else if (name == "rm") {
      for (std::string_view arg : args) remove(arg);
    } else if (name == "mkdir" || name == "touch") {
      for (std::string_view arg : args) paths.emplace_back(arg);
    } else if (name == "chmod") {
      if (args.size() >= 2) {
        for (size_t i = 1; i < args.size(); ++i) paths.emplace_back(args[i]);
      }
    } else if (name == "sed") {
      // In place only. The scripts come first: one word after each -e or
      // -f, or the first word when no option names a script.
      bool in_place = false, named_script = false;
      size_t scripts = 0;
      for (std::string_view o : options) {
        if (o.starts_with("-i") || o.starts_with("--in-place")) in_place = true;
        if (o == "-e" || o == "-f") ++scripts;
        if (o == "-e" || o == "-f" || o.starts_with("--expression=") || o.starts_with("--file=")) {
          named_script = true;
        }
      }
      if (!in_place) continue;
      if (!named_script) scripts = 1;
      for (size_t i = scripts; i < args.size(); ++i) paths.emplace_back(args[i]);
    }
  }
  return paths;
}

std::vector<std::string> extractRedirectionTargets(std::string_view command) {
  std::vector<std::string> targets;
  const re2::StringPiece whole(command.data(), command.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= command.size() &&
         Redirection().Match(whole, pos, command.size(), RE2::UNANCHORED, groups, 2)) {
    const std::string_view target = View(groups[1]);
    if (!target.empty() && !target.starts_with('&')) targets.emplace_back(target);
    const size_t start = OffsetIn(command, groups[0]);
    const size_t end = start + groups[0].size();
    pos = end > start ? end : end + 1;
  }
  return targets;
}

std::vector<std::string> extractFromNaiveSplit(std::string_view command) {
  std::vector<std::string> words;
  for (std::string_view word : Fields(command)) {
    if (isLikelyPath(word)) words.emplace_back(word);
  }
  return words;
}

bool isLikelyPath(std::string_view word) {
  if (word.empty()) return false;
  if (word.starts_with("/") || word.starts_with("./") || word.starts_with("../")) return true;
  if (word.find('.') != std::string_view::npos && !word.starts_with('-')) {
    const size_t ext = Extension(word).size();
    if (ext >= 2 && ext <= 9) return true;
  }
  return word.find('/') != std::string_view::npos;
}

std::vector<std::string> normalizeAndDedupePaths(const std::vector<std::string>& candidates,
                                                 std::string_view project_root) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const std::string& candidate : candidates) {
    std::string normalized = pathutil::NormalizePath(candidate, project_root);
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    paths.push_back(std::move(normalized));
  }
  return paths;
}

std::pair<std::string, bool> sanitizeAgentObserverText(std::string_view text, int64_t limit) {
  if (text.empty()) return {std::string(), false};
  auto dropped = [](char32_t r) {
    return r == 127 || (r < 32 && r != '\t' && r != '\n' && r != '\r');
  };
  // A first pass decides whether the text must be rebuilt at all.
  bool rebuild = false;
  {
    int64_t written = 0;
    for (size_t i = 0; i < text.size();) {
      if (limit > 0 && written >= limit) {
        rebuild = true;
        break;
      }
      const base::DecodedRune d = base::DecodeRune(text.substr(i));
      i += d.size;
      if (dropped(d.rune)) {
        rebuild = true;
        break;
      }
      ++written;
    }
  }
  if (!rebuild) return {std::string(text), false};

  std::string out;
  out.reserve(text.size());
  int64_t written = 0;
  for (size_t i = 0; i < text.size();) {
    if (limit > 0 && written >= limit) {
      out += "\n[Content truncated after " + std::to_string(limit) + " characters]";
      return {std::move(out), true};
    }
    const base::DecodedRune d = base::DecodeRune(text.substr(i));
    if (dropped(d.rune)) {
      i += d.size;
      continue;
    }
    if (d.rune == base::kRuneError && d.size == 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
    } else {
      out.append(text.substr(i, d.size));
    }
    i += d.size;
    ++written;
  }
  return {std::move(out), true};
}

}  // namespace quirn::agentobserver
