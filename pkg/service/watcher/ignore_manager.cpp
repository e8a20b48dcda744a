/*
 * Decides whether paths under a project root are ignored, by combining fixed name rules,
 * configured patterns, the project's .gitignore and .quirnignore, and a .quirnignore in the home
 * directory. A queried path is made relative to the root, checked against the fixed rules, then
 * against compiled matchers. The project rules form a snapshot with a generation number; a reload
 * builds a new one and swaps it in, so a running query finishes on the snapshot it took.
 * ShouldIgnore caches verdicts per generation, while the folder queries are computed afresh.
 * Adding or removing a pattern changes the project's .quirnignore on disk and then reloads.
 */
#include "pkg/service/watcher/ignore_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/gitignore/wildmatch.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

// Bounds both the verdict cache and the set of paths already reported as not valid UTF-8.
constexpr size_t kMaxCacheEntries = 10000;
// A line this long or longer fails the line-by-line read of an ignore file.
constexpr size_t kMaxLineLength = 64 * 1024;

// Each name is compared with whole path elements at any depth, so ".git" covers "sub/.git/config"
// but not ".github".
const std::vector<std::string>& BuiltinNames() {
  static const std::vector<std::string> names = {
      ".quirn",      ".git",          "CLAUDE.md",   ".claude",     ".next",         ".nuxt",
      ".svelte-kit", ".astro",        ".output",     ".docusaurus", ".vuepress",     ".remix",
      "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".parcel-cache", ".turbo",
  };
  return names;
}

// These names are exempt from the hidden-element rule only; a configured pattern or an ignore file
// can still exclude them.
constexpr std::array<std::string_view, 5> kAllowedHiddenNames = {".github", ".storybook",
                                                                 ".changeset", ".husky", ".vscode"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. Bytes
// outside ASCII do not count as space, whether char is signed or not.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// For a path ending in "/" this is empty: "a/b/" gives "", "a/b" gives "b". Rules on the last
// element therefore see nothing in the folder form of a path.
std::string_view LastElement(std::string_view r) {
  const size_t slash = r.rfind('/');
  return slash == std::string_view::npos ? r : r.substr(slash + 1);
}

// Calls fn for each element of r split at "/"; stops when fn returns true.
template <typename Fn>
bool AnyElement(std::string_view r, Fn fn) {
  for (;;) {
    const size_t slash = r.find('/');
    // When no slash is left, substr(0, npos) passes the whole remainder. Thus "a/" yields "a" and
    // then "", and an empty path yields one empty element.
    if (fn(r.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    r.remove_prefix(slash + 1);
  }
}

// A relative path that Clean would leave as it is: no empty, "." or ".."
// element and no trailing "/".
bool IsCleanRelative(std::string_view r) {
  if (r.empty()) return false;
  return !AnyElement(r, [](std::string_view e) { return e.empty() || e == "." || e == ".."; });
}

// The whole file split at line feeds; absent when it is missing (silently) or
// cannot be read (logged as `warning`). An ignore file in the tree may be
// anything: only a regular file is read, never waited on.
std::optional<std::vector<std::string>> LoadLines(const std::string& path,
                                                  std::string_view warning) {
  auto content = base::ReadRegularFile(path);
  if (!content) {
    if (!content.error().Is(base::ErrNotExist)) {
      log::Warn(warning, {{"component", "ignore"}, {"error", content.error()}});
    }
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::string_view rest = *content;
  for (;;) {
    const size_t nl = rest.find('\n');
    // Lines are copied because the file content dies with this function. A carriage return stays
    // on the line, and "a\n" gives two entries, "a" and "".
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    rest.remove_prefix(nl + 1);
  }
}

// One line of a line-by-line read: its bytes with the line feed, and its
// text without the line feed and a carriage return before it.
struct RawLine {
  std::string_view bytes;
  std::string_view text;
};

// The lines of `content` as a line scanner reads them (a last line without a
// line feed counts when not empty); fails on a line of 64 KiB or more.
Result<std::vector<RawLine>> ScanLines(std::string_view content) {
  std::vector<RawLine> lines;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    const size_t len = nl == std::string_view::npos ? content.size() : nl;
    // The length excludes the line feed but includes a carriage return: 65535 bytes pass, 65536
    // fail the whole read.
    if (len >= kMaxLineLength) return Fail("bufio.Scanner: token too long");
    RawLine line;
    // Keeping the line feed in `bytes` lets RemovePattern put the kept lines back together exactly
    // as they were, CRLF endings included.
    line.bytes = content.substr(0, nl == std::string_view::npos ? len : len + 1);
    line.text = content.substr(0, len);
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    lines.push_back(line);
    content.remove_prefix(line.bytes.size());
  }
  return lines;
}

// The pattern line of a scanned line, or empty for blank lines and comments.
std::string_view PatternLine(const RawLine& line) {
  std::string_view t = TrimSpace(line.text);
  if (t.empty() || t.front() == '#') return {};
  return t;
}

// The pattern lines of an ignore file (readIgnoreFile).
Result<std::vector<std::string>> ReadIgnoreFile(const std::string& path) {
  QUIRN_ASSIGN_OR_RETURN(std::string content, base::ReadRegularFile(path));
  QUIRN_ASSIGN_OR_RETURN(std::vector<RawLine> lines, ScanLines(content));
  std::vector<std::string> patterns;
  for (const RawLine& line : lines) {
    std::string_view p = PatternLine(line);
    if (!p.empty()) patterns.emplace_back(p);
  }
  return patterns;
}

}  // namespace

namespace internal {

// Collects what follows the "!" of each negated line, in file order: "!build/keep.txt" gives
// "build/keep.txt". A line starting with "\!" begins with the backslash and so is not taken as a
// negation.
std::vector<std::string> NegatedPatterns(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    line = Trim(line, ' ');
    if (line.empty() || line.front() != '!') continue;
    std::string_view rest = TrimSpace(line.substr(1));
    if (!rest.empty()) out.emplace_back(rest);
  }
  return out;
}

bool NegationCouldMatchInside(std::string_view pattern, std::string_view dir) {
  dir = Trim(dir, '/');
  std::string_view p = pattern;
  if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
  p = Trim(p, ' ');
  if (p.empty() || dir.empty() || dir == ".") return true;
  if (p.front() == '\\') p.remove_prefix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  p = Trim(p, '/');
  if (p.empty() || p.starts_with("**/")) return true;
  // Without a wildcard the search gives npos and the whole pattern is kept. A pattern that starts
  // with a wildcard, such as "*.log", leaves nothing and is accepted for every folder below.
  const std::string_view q = Trim(p.substr(0, p.find_first_of("*?[")), '/');
  if (q.empty()) return true;
  if (q == dir) return true;
  // The check for "/" at the boundary keeps "build" from being taken as a parent of "builder/x".
  if (q.size() > dir.size() && q.starts_with(dir) && q[dir.size()] == '/') return true;
  if (dir.size() > q.size() && dir.starts_with(q) && dir[q.size()] == '/') return true;
  // Covers a pattern whose first element names a folder deeper in the tree, not just at the root.
  return q.substr(0, q.find('/')) == LastElement(dir);
}

}  // namespace internal

// Loads the project rules as generation 0, then the home directory's rules. The latter are
// compiled here only; ReloadProjectIgnores does not read them again. The cleaned root is computed
// from the member because the parameter has been moved from, so project_root_ has to be
// initialised before clean_root_.
IgnoreManager::IgnoreManager(std::string project_root, std::vector<std::string> extra_patterns,
                             bool ignore_hidden_directories, bool respect_git_ignore)
    : project_root_(std::move(project_root)),
      clean_root_(base::path::Clean(project_root_)),
      builtin_ignores_(BuiltinNames()),
      config_ignores_(std::move(extra_patterns)),
      ignore_hidden_directories_(ignore_hidden_directories),
      respect_git_ignore_(respect_git_ignore) {
  PublishRules(LoadProjectRules(0));
  if (auto path = GlobalIgnorePath()) {
    if (auto lines = LoadLines(*path, "Failed to parse global .quirnignore")) {
      global_ignore_ = gitignore::Matcher::Compile(*lines);
      global_negations_ = internal::NegatedPatterns(*lines);
    }
  }
}

// An ignore file that is absent or unreadable does not make this fail; its rules are simply left
// out.
Result<std::shared_ptr<IgnoreManager>> NewIgnoreManagerWithGitIgnore(
    std::string_view project_root, std::vector<std::string> extra_patterns,
    bool ignore_hidden_directories, bool respect_git_ignore) {
  return std::make_shared<IgnoreManager>(std::string(project_root), std::move(extra_patterns),
                                         ignore_hidden_directories, respect_git_ignore);
}

std::string IgnoreManager::QuirnIgnorePath() const {
  return base::path::Join(project_root_, ".quirnignore");
}

std::optional<std::string> IgnoreManager::GlobalIgnorePath() const {
  auto home = base::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  return base::path::Join(*home, ".quirnignore");
}

// Builds a complete snapshot before anyone can see it. Each matcher stays unset when its file
// could not be loaded, so users must test it first. The per-file matchers serve to name the source
// of a match, while the verdict comes from the merged one.
std::shared_ptr<const IgnoreManager::ProjectRules> IgnoreManager::LoadProjectRules(
    uint64_t generation) const {
  auto rules = std::make_shared<ProjectRules>();
  rules->generation = generation;
  std::vector<std::string> collected;
  if (respect_git_ignore_) {
    if (auto lines = LoadLines(base::path::Join(project_root_, ".gitignore"),
                               "Failed to parse .gitignore")) {
      rules->root_git_ignore = gitignore::Matcher::Compile(*lines);
      // The lines are moved only after the matcher has been compiled from them.
      collected = std::move(*lines);
    }
  }
  if (auto lines = LoadLines(QuirnIgnorePath(), "Failed to parse .quirnignore")) {
    rules->local_ignore = gitignore::Matcher::Compile(*lines);
    // .quirnignore goes after .gitignore because in gitignore rules the last matching line wins.
    // With "*.log" in .gitignore and "!keep.log" in .quirnignore, the merged list lets keep.log
    // through.
    collected.insert(collected.end(), lines->begin(), lines->end());
  }
  if (!collected.empty()) {
    rules->project_ignore = gitignore::Matcher::Compile(collected);
    rules->project_negations = internal::NegatedPatterns(collected);
  }
  return rules;
}

// Hands out shared ownership, so a snapshot outlives a reload for as long as a query holds it.
// Take it once per query; two calls could return different generations.
std::shared_ptr<const IgnoreManager::ProjectRules> IgnoreManager::Rules() const {
  std::lock_guard lock(rules_mu_);
  return project_rules_;
}

void IgnoreManager::PublishRules(std::shared_ptr<const ProjectRules> rules) {
  std::lock_guard lock(rules_mu_);
  project_rules_.swap(rules);
  // The former set is released outside the lock, by `rules` going out of
  // scope after it.
}

// Concurrent reloads are serialised by reload_mu_, so two of them cannot use the same generation
// number. Queries are not blocked while the files are read.
void IgnoreManager::ReloadProjectIgnores() {
  std::lock_guard reload(reload_mu_);
  const uint64_t generation = Rules()->generation + 1;
  PublishRules(LoadProjectRules(generation));
  log::Info("Reloaded project ignore files", {{"component", "ignore"}});
  // The cache is emptied after the new rules are published. In between, a query holds generation
  // n+1 while the cache is still at n, sees the mismatch and computes its verdict without the
  // cache.
  std::unique_lock lock(cache_mu_);
  cache_ = {};
  cache_generation_ = generation;
}

// Gives the path relative to the project root, "." for the root itself, or nothing when Rel fails.
// With root "/work/app", "/work/app/src/a.c" takes the short way to "src/a.c". "/work/app2/x"
// shares the prefix but not the boundary, and "/work/app/a/../b" is not clean, so both go through
// Rel.
std::optional<std::string> IgnoreManager::Relative(std::string_view path) const {
  // The common case without allocating twice: a clean path below a clean,
  // absolute root.
  if (!clean_root_.empty() && clean_root_.front() == '/' && path.starts_with(clean_root_)) {
    std::string_view rest = path.substr(clean_root_.size());
    if (rest.empty()) return std::string(".");
    // The root "/" already holds the separator, so the remainder has no leading slash to strip.
    if (clean_root_ == "/") {
      if (IsCleanRelative(rest)) return std::string(rest);
    } else if (rest.front() == '/' && IsCleanRelative(rest.substr(1))) {
      return std::string(rest.substr(1));
    }
  }
  auto rel = base::path::Rel(project_root_, path);
  if (!rel) return std::nullopt;
  return std::move(*rel);
}

// The outer loop runs over the names, so when several occur in a path the one earliest in the list
// is returned, not the one earliest in the path. The pointer refers into builtin_ignores_.
const std::string* IgnoreManager::BuiltinNameIn(std::string_view r) const {
  for (const std::string& name : builtin_ignores_) {
    if (AnyElement(r, [&](std::string_view e) { return e == name; })) return &name;
  }
  return nullptr;
}

// A pattern without "*" is a plain substring test over the whole path, so "dist" also hits
// "src/distance.c". One with "*" is matched against the last element alone, so "*.log" hits
// "logs/a.log". The first hit in configuration order is returned.
const std::string* IgnoreManager::ExtraPatternFor(std::string_view r) const {
  for (const std::string& p : config_ignores_) {
    if (p.find('*') == std::string::npos) {
      if (r.find(p) != std::string_view::npos) return &p;
    } else if (gitignore::WildMatch(p, LastElement(r), gitignore::WildFlags::kPathname)) {
      return &p;
    }
  }
  return nullptr;
}

// These rules depend on nothing that a reload changes, and no "!" line can undo them.
// ShouldTraverseDir relies on that to refuse a folder outright.
bool IgnoreManager::MatchesFixedRules(std::string_view r) const {
  if (r.find(".tmp.") != std::string_view::npos || r.ends_with(".swp") || r.ends_with("~")) {
    return true;
  }
  if (LastElement(r).starts_with('.') && r.ends_with(".tmp")) return true;
  // Despite the flag's name, any element counts, a file name too: with the flag set, "src/.env" is
  // ignored.
  if (ignore_hidden_directories_ && AnyElement(r, [](std::string_view e) {
        return e.starts_with('.') && e != "." && e != ".." &&
               std::find(kAllowedHiddenNames.begin(), kAllowedHiddenNames.end(), e) ==
                   kAllowedHiddenNames.end();
      })) {
    return true;
  }
  return BuiltinNameIn(r) != nullptr || ExtraPatternFor(r) != nullptr;
}

// The sources are joined by "or", so a negation only works within its own matcher: a "!" line in
// the project files cannot lift an exclusion made by the global file, nor the reverse.
bool IgnoreManager::CheckIgnorePatterns(std::string_view r, const ProjectRules& rules) const {
  if (MatchesFixedRules(r)) return true;
  if (rules.project_ignore && rules.project_ignore->Excluded(r)) return true;
  return global_ignore_ && global_ignore_->Excluded(r);
}

// Returns true for a path that is not valid UTF-8, and warns the first time it is seen. Once the
// set holds 10000 paths, new ones are still refused but neither stored nor logged, which bounds
// both memory and log output.
bool IgnoreManager::NotRecordable(std::string_view r) const {
  if (base::ValidUTF8(r)) return false;
  std::lock_guard lock(unrecordable_mu_);
  if (unrecordable_.size() < kMaxCacheEntries && unrecordable_.emplace(r).second) {
    log::Warn("Not recording path whose name is not valid UTF-8",
              {{"component", "ignore"}, {"path", std::string(r)}});
  }
  return true;
}

size_t IgnoreManager::UnrecordablePaths() const {
  std::lock_guard lock(unrecordable_mu_);
  return unrecordable_.size();
}

// A path that cannot be made relative to the root counts as not ignored. Matching runs without
// holding cache_mu_, so slow patterns do not hold up other queries.
bool IgnoreManager::ShouldIgnore(std::string_view path) const {
  auto r = Relative(path);
  if (!r) return false;
  if (NotRecordable(*r)) return true;
  const auto rules = Rules();
  {
    std::shared_lock lock(cache_mu_);
    if (cache_generation_ == rules->generation) {
      if (auto it = cache_.find(*r); it != cache_.end()) return it->second;
    }
  }
  const bool ignored = CheckIgnorePatterns(*r, *rules);
  std::unique_lock lock(cache_mu_);
  // A verdict of rules that a reload has replaced meanwhile is not kept.
  if (cache_generation_ == rules->generation) {
    // Another thread may have stored the same path since the shared lock was released, hence
    // assign as well as insert. There is no eviction by age: the insertion that brings the cache
    // to 10001 entries empties it.
    cache_.insert_or_assign(std::move(*r), ignored);
    if (cache_.size() > kMaxCacheEntries) cache_ = {};
  }
  return ignored;
}

size_t IgnoreManager::CachedVerdicts() const {
  std::shared_lock lock(cache_mu_);
  return cache_.size();
}

// Checks a folder both as "build" and as "build/", because a folder-only line such as "build/"
// needs the slash to match, while rules on the last element need the form without it. The root
// itself is not ignored.
bool IgnoreManager::ShouldIgnoreDir(std::string_view path) const {
  auto rel = Relative(path);
  if (!rel) return false;
  if (NotRecordable(*rel)) return true;
  const std::string r(Trim(*rel, '/'));
  if (r.empty() || r == ".") return false;
  const auto rules = Rules();
  return CheckIgnorePatterns(r, *rules) || CheckIgnorePatterns(r + "/", *rules);
}

bool IgnoreManager::AnyNegationCouldMatchInside(std::string_view dir,
                                                const ProjectRules& rules) const {
  for (const std::string& p : rules.project_negations) {
    if (internal::NegationCouldMatchInside(p, dir)) return true;
  }
  for (const std::string& p : global_negations_) {
    if (internal::NegationCouldMatchInside(p, dir)) return true;
  }
  return false;
}

bool IgnoreManager::ShouldTraverseDir(std::string_view path) const {
  auto rel = Relative(path);
  if (!rel) return false;
  if (NotRecordable(*rel)) return false;
  const std::string r(Trim(*rel, '/'));
  if (r.empty() || r == ".") return true;
  const std::string dir = r + "/";
  const auto rules = Rules();
  if (!CheckIgnorePatterns(r, *rules) && !CheckIgnorePatterns(dir, *rules)) return true;
  // The slash form matters here too: a configured pattern "out/" is a substring of "out/" but not
  // of "out".
  if (MatchesFixedRules(r) || MatchesFixedRules(dir)) return false;
  // Only the ignore files exclude the folder at this point, so a negation from either the project
  // or the global file is reason enough to enter.
  return AnyNegationCouldMatchInside(r, *rules);
}

// Appends the pattern as given, without a line feed after it, and reloads so that it takes effect
// at once. The file is created if it does not exist.
Status IgnoreManager::AddPattern(std::string_view pattern) {
  const std::string path = QuirnIgnorePath();
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return Fail(Wrap(base::PathError("open", path, errno), "failed to open .quirnignore"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(Wrap(base::PathError("stat", path, errno), "failed to stat .quirnignore"));
  }
  // The separator goes before the pattern: "a" followed by adding "b" becomes "a\nb". If the file
  // already ends in a line feed this leaves a blank line, which the readers skip.
  if (st.st_size > 0) {
    if (auto s = base::WriteFull(fd.get(), "\n", path); !s) {
      return Fail(Wrap(s.error(), "failed to write to .quirnignore"));
    }
  }
  if (auto s = base::WriteFull(fd.get(), pattern, path); !s) {
    return Fail(Wrap(s.error(), "failed to write to .quirnignore"));
  }
  fd.Reset();
  ReloadProjectIgnores();
  return Ok();
}

// Drops every line whose trimmed text equals `pattern`, duplicates included, and keeps all others
// byte for byte. The argument is not trimmed, so it must come without outer spaces. Comment lines
// cannot be removed this way.
Status IgnoreManager::RemovePattern(std::string_view pattern) {
  const std::string path = QuirnIgnorePath();
  auto content = base::ReadRegularFile(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read .quirnignore"));
  auto lines = ScanLines(*content);
  if (!lines) return Fail(Wrap(lines.error(), "failed to read .quirnignore"));

  std::string kept;
  kept.reserve(content->size());
  bool removed = false;
  for (const RawLine& line : *lines) {
    const std::string_view p = PatternLine(line);
    if (!p.empty() && p == pattern) {
      removed = true;
      continue;
    }
    kept.append(line.bytes);
  }
  // Returning here leaves the file untouched and skips the reload.
  if (!removed) return Failf("pattern '{}' not found in .quirnignore", pattern);

  struct stat st {};
  // The mode is read first because the file is replaced, and the new one should keep the old
  // permissions.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(base::PathError("stat", path, errno), "failed to write .quirnignore"));
  }
  base::AtomicWriteOptions options;
  // A name the temporary-file rule ignores, so the watcher records nothing.
  options.temp_prefix = ".quirnignore.tmp.";
  if (auto s = base::WriteFileAtomic(path, kept, st.st_mode & 07777, options); !s) {
    return Fail(Wrap(s.error(), "failed to write .quirnignore"));
  }
  ReloadProjectIgnores();
  return Ok();
}

// Reads the ignore files afresh instead of using the loaded rules, so an edit made since the last
// reload shows up here before it affects verdicts. A file that cannot be read or scanned has no
// key, while one with no patterns has an empty list.
std::map<std::string, std::vector<std::string>> IgnoreManager::ListPatterns() const {
  std::map<std::string, std::vector<std::string>> out;
  out["built-in"] = builtin_ignores_;
  out["config.json"] = config_ignores_;
  if (respect_git_ignore_) {
    if (auto lines = ReadIgnoreFile(base::path::Join(project_root_, ".gitignore"))) {
      out[".gitignore"] = std::move(*lines);
    }
  }
  if (auto lines = ReadIgnoreFile(QuirnIgnorePath())) out[".quirnignore"] = std::move(*lines);
  if (auto path = GlobalIgnorePath()) {
    if (auto lines = ReadIgnoreFile(*path)) out["~/.quirnignore"] = std::move(*lines);
  }
  return out;
}

// Names the rule that ignores a path, or returns an empty result. It tests the path only in the
// form without a trailing slash and leaves out the hidden-element and dotted ".tmp" rules;
// ExplainPath adds those.
IgnoreTestResult IgnoreManager::TestPath(std::string_view path) const {
  const std::string r = Relative(path).value_or(std::string(path));
  if (const std::string* name = BuiltinNameIn(r)) return {true, *name, "built-in"};
  if (r.find(".tmp.") != std::string::npos || r.ends_with(".swp") || r.ends_with("~")) {
    return {true, "temporary file pattern", "built-in"};
  }
  if (const std::string* p = ExtraPatternFor(r)) return {true, *p, "config.json"};
  const auto rules = Rules();
  // The merged matcher decides and the per-file ones only attribute. Asking them alone could blame
  // a .gitignore line that a .quirnignore negation has overridden. .quirnignore is asked first
  // because its lines come last in the merged list.
  if (rules->project_ignore && rules->project_ignore->Excluded(r)) {
    if (rules->local_ignore) {
      if (auto m = rules->local_ignore->Test(r); m.excluded) {
        return {true, std::string(m.line()), ".quirnignore"};
      }
    }
    if (rules->root_git_ignore) {
      if (auto m = rules->root_git_ignore->Test(r); m.excluded) {
        return {true, std::string(m.line()), ".gitignore"};
      }
    }
    return {true, "pattern in project ignore files", "project ignore files"};
  }
  if (global_ignore_) {
    if (auto m = global_ignore_->Test(r); m.excluded) {
      std::string line(m.line());
      if (line.empty()) line = "pattern in global ignore";
      return {true, std::move(line), "~/.quirnignore"};
    }
  }
  return {};
}

// Starts from the real verdict, so a path that ShouldIgnore or ShouldIgnoreDir lets through gets
// an empty result. The causes that TestPath does not cover are then tried in turn, ending with a
// general answer when no single line can be named.
IgnoreTestResult IgnoreManager::ExplainPath(std::string_view path, bool is_dir) const {
  if (!(is_dir ? ShouldIgnoreDir(path) : ShouldIgnore(path))) return {};
  if (IgnoreTestResult t = TestPath(path); t.Ignored) return t;
  const std::string r = Relative(path).value_or(std::string(path));
  if (LastElement(r).starts_with('.') && r.ends_with(".tmp")) {
    return {true, "temporary file pattern", "built-in"};
  }
  if (ignore_hidden_directories_ && AnyElement(r, [](std::string_view e) {
        return e.starts_with('.') && e != "." && e != ".." &&
               std::find(kAllowedHiddenNames.begin(), kAllowedHiddenNames.end(), e) ==
                   kAllowedHiddenNames.end();
      })) {
    return {true, "hidden path element", "built-in"};
  }
  // A folder-only pattern: name the line that matches the path as a folder.
  const auto rules = Rules();
  const std::string dir = r + "/";
  if (rules->project_ignore && rules->project_ignore->Excluded(dir)) {
    if (rules->local_ignore) {
      if (auto m = rules->local_ignore->Test(dir); m.excluded) {
        return {true, std::string(m.line()), ".quirnignore"};
      }
    }
    if (rules->root_git_ignore) {
      if (auto m = rules->root_git_ignore->Test(dir); m.excluded) {
        return {true, std::string(m.line()), ".gitignore"};
      }
    }
  }
  if (global_ignore_) {
    if (auto m = global_ignore_->Test(dir); m.excluded && !m.line().empty()) {
      return {true, std::string(m.line()), "~/.quirnignore"};
    }
  }
  return {true, "pattern in project ignore files", "project ignore files"};
}

}  // namespace quirn::service
