// A matcher for lists of lines in the gitignore format.
//
//   auto rules = gitignore::Matcher::Compile({"*.log", "!keep.log", "build/"});
//   rules.Test("logs/app.log").excluded;   // true
//   rules.Test("build/");                  // a trailing "/" marks a folder
//
// Lines are read as git reads them: a trailing carriage return is dropped;
// blank lines and lines beginning with "#" are skipped; trailing spaces are
// dropped unless escaped with a backslash; "!" negates; a trailing "/"
// restricts the pattern to folders; a pattern with a "/" elsewhere is anchored
// at the root (one leading "/" only anchors), one without matches a name at
// any depth; "*", "?", "[...]" and "**" follow git's wildmatch, and a
// backslash makes the next character literal ("\#", "\!", "\ ").
//
// A path's verdict comes from the last pattern that matches the path itself.
// When none does, the path takes the verdict of its nearest parent folder
// that some pattern matches, so everything below an excluded folder is
// excluded. Unlike git, a negation naming a path below an excluded folder
// re-includes that path. For paths whose parent folders are not excluded the
// verdicts are git's.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quirn::gitignore {

// One compiled line.
struct Pattern {
  std::string line;        // the line as given, without its trailing carriage return
  int line_number = 0;     // 1-based position in the compiled list of lines
  std::string body;        // what is matched: no "!", leading "/" or trailing "/"
  bool negated = false;    // "!" line
  bool dir_only = false;   // trailing "/": folders only
  bool basename = false;   // no "/" inside: matched against the last name only
  bool ends_with = false;  // "*" followed by literal text only
  size_t literal_len = 0;  // characters of body before its first wildcard
};

struct Match {
  bool excluded = false;
  // The pattern that excluded the path, or null when it is not excluded. It
  // lives as long as the matcher.
  const Pattern* pattern = nullptr;

  std::string_view line() const { return pattern != nullptr ? pattern->line : std::string_view(); }
  int line_number() const { return pattern != nullptr ? pattern->line_number : 0; }
};

class Matcher {
 public:
  // Matches nothing.
  Matcher() = default;

  static Matcher Compile(std::span<const std::string> lines);
  static Matcher Compile(std::initializer_list<std::string_view> lines);

  // Tests a slash-separated path relative to the root of the rules. A
  // trailing "/" marks a folder; "" and "." match nothing.
  Match Test(std::string_view path) const;
  Match Test(std::string_view path, bool is_dir) const;
  bool Excluded(std::string_view path) const { return Test(path).excluded; }

  // The compiled patterns in line order (skipped lines left out).
  const std::vector<Pattern>& patterns() const { return patterns_; }
  bool empty() const { return patterns_.empty(); }

 private:
  void Add(std::string_view line, int line_number);
  void BuildIndex();
  // The highest-numbered pattern that matches `name` at this level, or -1.
  int LastMatch(std::string_view path, std::string_view name, bool is_dir) const;

  std::vector<Pattern> patterns_;
  // Literal basename patterns by name, and "*literal" basename patterns by
  // their literal, each list in ascending pattern order; the rest are tried
  // one by one.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::vector<int>, TextHash, std::equal_to<>>;
  Index by_name_;
  Index by_suffix_;
  std::vector<size_t> suffix_lengths_;  // distinct lengths of by_suffix_ keys
  std::vector<int> others_;             // ascending
};

}  // namespace quirn::gitignore
