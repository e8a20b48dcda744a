/*
 * Compiles gitignore lines into patterns and finds the one that decides a path. Add parses a line
 * into patterns_, then BuildIndex files the positions in patterns_ under plain names, "*literal"
 * endings and the rest, so it has to run once, after the last Add. Test climbs from the path
 * through its parent folders and asks LastMatch at each level; the first level with a match
 * settles the verdict, whatever would match further up.
 */
#include "pkg/gitignore/gitignore.h"

#include <algorithm>
#include <cstring>

#include "pkg/gitignore/wildmatch.h"

namespace quirn::gitignore {
namespace {

bool IsSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Trailing spaces go unless a backslash escapes them ("a\ " keeps one).
std::string_view TrimTrailingSpaces(std::string_view s) {
  // Start of the current run of spaces; any other character clears it, so "mid dle  " loses just
  // the two at the end.
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      if (++i == s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

bool MatchPathname(const Pattern& pattern, std::string_view path) {
  const size_t prefix = pattern.literal_len;
  if (prefix > 0) {
    if (prefix > path.size() || std::memcmp(pattern.body.data(), path.data(), prefix) != 0) {
      return false;
    }
    if (prefix == pattern.body.size()) return path.size() == prefix;
  }
  // The wildcard part starts a pattern of its own, as in git, so "ab**/c"
  // lets the "**" cross folders.
  return internal::WildMatchZ(pattern.body.c_str() + prefix, path.substr(prefix), true);
}

bool MatchBasename(const Pattern& pattern, std::string_view name) {
  if (pattern.literal_len == pattern.body.size()) return name == pattern.body;
  if (pattern.ends_with) {
    const size_t n = pattern.body.size() - 1;
    return n <= name.size() && name.compare(name.size() - n, n, pattern.body, 1, n) == 0;
  }
  if (pattern.literal_len > 0 &&
      name.compare(0, pattern.literal_len, pattern.body, 0, pattern.literal_len) != 0) {
    return false;
  }
  return internal::WildMatchZ(pattern.body.c_str(), name, false);
}

}  // namespace

Matcher Matcher::Compile(std::span<const std::string> lines) {
  Matcher m;
  for (size_t i = 0; i < lines.size(); ++i) m.Add(lines[i], static_cast<int>(i + 1));
  m.BuildIndex();
  return m;
}

Matcher Matcher::Compile(std::initializer_list<std::string_view> lines) {
  Matcher m;
  int n = 0;
  for (std::string_view line : lines) m.Add(line, ++n);
  m.BuildIndex();
  return m;
}

void Matcher::Add(std::string_view line, int line_number) {
  line = line.substr(0, line.find('\0'));  // git reads a line as a C string
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  std::string_view p = TrimTrailingSpaces(line);
  Pattern pattern;
  if (!p.empty() && p.front() == '!') {
    pattern.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    pattern.dir_only = true;
    p.remove_suffix(1);
  }
  // Decided after the trailing "/" is gone and before the leading one goes: "build/" still matches
  // at any depth, while "/top" counts as holding a "/" and stays anchored.
  pattern.basename = p.find('/') == std::string_view::npos;
  if (!pattern.basename && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return;  // matches nothing
  pattern.line = std::string(line);
  pattern.line_number = line_number;
  pattern.body = std::string(p);
  pattern.literal_len = std::find_if(p.begin(), p.end(), IsSpecial) - p.begin();
  // True for "*.log", false for "*.i*86". A lone "*" qualifies too: its suffix is empty, and
  // BuildIndex files it under length 0, which fits any name.
  pattern.ends_with = p.front() == '*' && std::none_of(p.begin() + 1, p.end(), IsSpecial);
  patterns_.push_back(std::move(pattern));
}

void Matcher::BuildIndex() {
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    const int index = static_cast<int>(i);
    if (p.basename && p.literal_len == p.body.size()) {
      by_name_[p.body].push_back(index);
    } else if (p.basename && p.ends_with) {
      const std::string suffix = p.body.substr(1);
      if (std::find(suffix_lengths_.begin(), suffix_lengths_.end(), suffix.size()) ==
          suffix_lengths_.end()) {
        suffix_lengths_.push_back(suffix.size());
      }
      by_suffix_[suffix].push_back(index);
    } else {
      others_.push_back(index);
    }
  }
}

int Matcher::LastMatch(std::string_view path, std::string_view name, bool is_dir) const {
  int best = -1;
  // The last entry of an index list that applies to this kind of path.
  auto last_applicable = [&](const std::vector<int>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      // The list is walked from its highest position down, so once an entry is not above best,
      // none of the rest can be.
      if (*it <= best) return;
      if (is_dir || !patterns_[*it].dir_only) {
        best = *it;
        return;
      }
    }
  };
  if (!by_name_.empty()) {
    if (auto it = by_name_.find(name); it != by_name_.end()) last_applicable(it->second);
  }
  for (size_t len : suffix_lengths_) {
    if (len > name.size()) continue;
    if (auto it = by_suffix_.find(name.substr(name.size() - len)); it != by_suffix_.end()) {
      last_applicable(it->second);
    }
  }
  // Whatever the indexes found sets a floor: only later patterns are worth the wildcard match, and
  // the first hit from the end is the answer.
  for (auto it = others_.rbegin(); it != others_.rend() && *it > best; ++it) {
    const Pattern& p = patterns_[*it];
    if (p.dir_only && !is_dir) continue;
    if (p.basename ? MatchBasename(p, name) : MatchPathname(p, path)) return *it;
  }
  return best;
}

Match Matcher::Test(std::string_view path) const {
  bool is_dir = false;
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
    is_dir = true;
  }
  return Test(path, is_dir);
}

Match Matcher::Test(std::string_view path, bool is_dir) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (patterns_.empty() || path.empty() || path == ".") return {};
  // The path itself, then each parent folder until some pattern decides.
  for (;;) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const int index = LastMatch(path, name, is_dir);
    if (index >= 0) {
      const Pattern& p = patterns_[static_cast<size_t>(index)];
      // A negation ends the climb as well, so a parent folder's exclusion is not consulted and the
      // path stays included.
      if (p.negated) return {};
      return Match{true, &p};
    }
    if (slash == std::string_view::npos || slash == 0) return {};
    path = path.substr(0, slash);
    // A parent is a folder whatever the path was: the pattern "build/" says nothing about the file
    // name in "build/x" but matches its parent on the next round.
    is_dir = true;
  }
}

}  // namespace quirn::gitignore
