// The ignore rules: which paths of a project the system does not record.
//
// Three layers, the first that ignores a path decides and no negation in one
// layer re-includes what another ignores:
//   1. rules no negation can undo: temporary-file names, hidden path elements
//      (when switched on), the 18 built-in names and the extra patterns;
//   2. the project's patterns: <root>/.gitignore (when respected) followed by
//      <root>/.quirnignore, one list in which a later line overrides an
//      earlier one;
//   3. the user's ~/.quirnignore, read once when the manager is built.
//
// Every test takes an absolute path and makes it relative to the project root
// lexically. Safe for concurrent use: a reload builds the whole new set of
// project rules and publishes it at once, so each test sees the former set or
// the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/gitignore/gitignore.h"

namespace quirn::service {

// The answer of TestPath: whether the path is ignored, the pattern (or a
// reason such as "temporary file pattern") and the source that ignores it.
struct IgnoreTestResult {
  bool Ignored = false;
  std::string Pattern;
  std::string Source;

  bool operator==(const IgnoreTestResult&) const = default;
};

class IgnoreManager {
 public:
  // Use NewIgnoreManagerWithGitIgnore.
  IgnoreManager(std::string project_root, std::vector<std::string> extra_patterns,
                bool ignore_hidden_directories, bool respect_git_ignore);
  IgnoreManager(const IgnoreManager&) = delete;
  IgnoreManager& operator=(const IgnoreManager&) = delete;

  // The verdict for a path, cached per relative path (the cache is dropped
  // whole once it holds more than 10000 paths, and at every reload). A path
  // for which no relative path can be formed is not ignored.
  bool ShouldIgnore(std::string_view path) const;
  // For a folder: also true when a folder-only pattern ("logs/") names it.
  // The root itself is never ignored.
  bool ShouldIgnoreDir(std::string_view path) const;
  // Whether a walk enters the folder: true for the root and for folders that
  // are not ignored; false for one that a rule of layer 1 ignores; otherwise
  // true exactly when some negated pattern could match inside it.
  bool ShouldTraverseDir(std::string_view path) const;

  // Re-reads <root>/.gitignore and <root>/.quirnignore and empties the cache.
  void ReloadProjectIgnores();
  // The same operation.
  void ReloadLocal() { ReloadProjectIgnores(); }

  // Appends `pattern` as given to <root>/.quirnignore (a line feed first when
  // the file is not empty), creating the file with mode 0644; then reloads.
  Status AddPattern(std::string_view pattern);
  // Removes every line of <root>/.quirnignore that, trimmed of white space,
  // is a pattern line equal to `pattern`; every other line, comments and
  // blank lines included, stays byte for byte. The file keeps its mode.
  // Then reloads.
  Status RemovePattern(std::string_view pattern);

  // Source name ("built-in", "config.json", ".gitignore", ".quirnignore",
  // "~/.quirnignore") to its pattern lines; each file read anew, and left out
  // when it cannot be read.
  std::map<std::string, std::vector<std::string>> ListPatterns() const;

  // Explains a verdict: built-in names, temporary names, extra patterns, the
  // project's files (.quirnignore named before .gitignore), the global file.
  // Applies neither the hidden-element rule nor the hidden ".tmp" rule, tests
  // the path only as a file, and uses no cache.
  IgnoreTestResult TestPath(std::string_view path) const;
  // The daemon's own verdict (ShouldIgnore, or ShouldIgnoreDir for a
  // folder) with the rule behind it: TestPath's pattern and source when it
  // agrees, "hidden path element" or "temporary file pattern" from
  // "built-in" when only those rules ignore the path.
  IgnoreTestResult ExplainPath(std::string_view path, bool is_dir) const;

  const std::string& project_root() const { return project_root_; }
  // The number of verdicts ShouldIgnore holds in its cache now.
  size_t CachedVerdicts() const;

  // Paths whose names are not valid UTF-8 cannot be recorded (the record
  // keeps every path as text): the three tests above pass them over as
  // ignored, each with one WARN for its path, and count them here.
  size_t UnrecordablePaths() const;
  static constexpr std::string_view kUnrecordableReason = "names not valid UTF-8";

 private:
  // The project's compiled files: one immutable set per load.
  struct ProjectRules {
    uint64_t generation = 0;
    std::optional<gitignore::Matcher> project_ignore;  // .gitignore lines, then .quirnignore's
    std::vector<std::string> project_negations;
    std::optional<gitignore::Matcher> root_git_ignore;
    std::optional<gitignore::Matcher> local_ignore;
  };

  std::optional<std::string> Relative(std::string_view path) const;
  std::shared_ptr<const ProjectRules> LoadProjectRules(uint64_t generation) const;
  std::shared_ptr<const ProjectRules> Rules() const;
  void PublishRules(std::shared_ptr<const ProjectRules> rules);

  // The rules that no negation can undo (layer 1).
  bool MatchesFixedRules(std::string_view r) const;
  // The first built-in name that is a whole element of r, or null.
  const std::string* BuiltinNameIn(std::string_view r) const;
  // The first extra pattern that matches r, or null.
  const std::string* ExtraPatternFor(std::string_view r) const;
  // True, with one WARN per path, when r cannot be recorded.
  bool NotRecordable(std::string_view r) const;
  // All three layers (checkIgnorePatterns).
  bool CheckIgnorePatterns(std::string_view r, const ProjectRules& rules) const;
  bool AnyNegationCouldMatchInside(std::string_view dir, const ProjectRules& rules) const;

  std::string QuirnIgnorePath() const;
  std::optional<std::string> GlobalIgnorePath() const;

  const std::string project_root_;
  const std::string clean_root_;
  const std::vector<std::string> builtin_ignores_;
  const std::vector<std::string> config_ignores_;
  const bool ignore_hidden_directories_;
  const bool respect_git_ignore_;

  // Set once by the constructor.
  std::optional<gitignore::Matcher> global_ignore_;
  std::vector<std::string> global_negations_;

  // The current set, swapped whole by a reload. A plain mutex held only to
  // copy or swap the pointer (libstdc++ 12's atomic shared_ptr is not
  // understood by ThreadSanitizer).
  mutable std::mutex rules_mu_;
  std::shared_ptr<const ProjectRules> project_rules_;
  std::mutex reload_mu_;  // one reload at a time, so generations only grow

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<std::string, bool, TextHash, std::equal_to<>> cache_;
  // The generation of the rules the cached verdicts come from.
  mutable uint64_t cache_generation_ = 0;

  // The paths NotRecordable has named; at most 10000 are kept, so
  // the count stops there.
  mutable std::mutex unrecordable_mu_;
  mutable std::unordered_set<std::string> unrecordable_;
};

// Builds the rules of `project_root` with the extra patterns and the two
// switches, and loads the project's files and ~/.quirnignore. An ignore file
// that cannot be read is logged and passed over; building never fails.
Result<std::shared_ptr<IgnoreManager>> NewIgnoreManagerWithGitIgnore(
    std::string_view project_root, std::vector<std::string> extra_patterns,
    bool ignore_hidden_directories, bool respect_git_ignore);

namespace internal {
// The negated patterns of a list of lines, without their "!".
std::vector<std::string> NegatedPatterns(const std::vector<std::string>& lines);
// Whether the negated pattern `pattern` could match something inside `dir`.
bool NegationCouldMatchInside(std::string_view pattern, std::string_view dir);
}  // namespace internal

}  // namespace quirn::service
