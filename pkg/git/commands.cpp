/*
 * Runs the git program for the daemon: it checks for a repository, reads branch, HEAD and status,
 * stages and commits listed files, and reads, writes and lists notes and blame. The functions that
 * need git go through RunGit, and its result is judged by Succeeded before its output is used;
 * RunFailure then turns a bad run into an error. No state is kept between calls, so what one call
 * leaves for the next lies in the repository itself. The text of status and blame goes to parsers
 * that need no repository.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/git/git.h"
#include "pkg/log/log.h"

namespace quirn::git {
namespace {

log::Logger Logger() { return log::Default().With("component", "git"); }

// Runs git in the repository with the daemon's environment, standard input
// from `input` (else empty) and no time limit: a commit's hooks may take long.
Result<base::ProcessResult> RunGit(const std::string& repo_dir, std::vector<std::string> args,
                                   bool combined, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), "git");
  base::ProcessOptions options;
  options.dir = repo_dir;
  options.combined_output = combined;
  // Input is set even when the caller gives none, so git gets an empty standard input and not an
  // unset option.
  options.input = input.has_value() ? std::move(input) : std::optional<std::string>(std::string());
  return base::Run(base::Context::Background(), args, options);
}

// The failure of a finished run, or of a run that did not start.
Error RunFailure(const Result<base::ProcessResult>& run) {
  // Call this after Succeeded has returned false: a run that never started has no exit status to
  // read, so its own error is returned first.
  if (!run) return run.error();
  return run->ExitStatus().error();
}

bool Succeeded(const Result<base::ProcessResult>& run) { return run && run->Success(); }

// Output for error texts. A run that did not start yields an empty string, so callers need not
// check again.
std::string CapturedOutput(const Result<base::ProcessResult>& run) {
  return run ? run->stdout_text : std::string();
}

// For commands whose answer is a single value: git ends it with a line feed, which callers must
// not see in a branch name or hash.
Result<std::string> TrimmedOutput(const std::string& repo_dir, std::vector<std::string> args,
                                  std::string_view context) {
  auto run = RunGit(repo_dir, std::move(args), false);
  if (!Succeeded(run)) return Fail(Wrap(RunFailure(run), context));
  return std::string(base::TrimSpace(run->stdout_text));
}

}  // namespace

// Linked worktrees and submodules have a regular file named .git in place of a folder, so both
// kinds count. stat follows symbolic links, so a link to nothing gives false.
bool IsGitRepo(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/.git").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

// On a detached HEAD git answers with the word "HEAD", which is returned like a branch name.
Result<std::string> GetCurrentBranch(const std::string& repo_dir) {
  return TrimmedOutput(repo_dir, {"rev-parse", "--abbrev-ref", "HEAD"}, "get current branch");
}

// Fails in a repository that has no commit yet, since HEAD then resolves to nothing.
Result<std::string> GetLastCommitSHA(const std::string& repo_dir) {
  return TrimmedOutput(repo_dir, {"rev-parse", "HEAD"}, "get last commit SHA");
}

Result<std::string> GetGitStatus(const std::string& repo_dir) {
  auto run = RunGit(repo_dir, {"status", "--porcelain"}, false);
  if (!Succeeded(run)) return Fail(Wrap(RunFailure(run), "get git status"));
  // The text stays untrimmed: the first status column may be a blank, as in " M a.txt", and losing
  // it would shift the path that ParseGitStatus takes from the fourth byte on.
  return run->stdout_text;
}

// Folder entries keep their final slash, so the prefix test matches whole folder names: "build/"
// covers "build/out.o" but not "builder.c".
bool GitStatusResult::IsDirty(std::string_view path) const {
  if (dirtyFiles.contains(std::string(path))) return true;
  return std::any_of(dirtyDirs.begin(), dirtyDirs.end(),
                     [&](const std::string& dir) { return path.starts_with(dir); });
}

GitStatusResult ParseGitStatus(std::string_view text) {
  GitStatusResult result;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Two status columns, a blank and at least one byte of path make four bytes. This also skips
    // the empty piece after a final line feed.
    if (line.size() < 4) continue;
    std::string_view rest = base::TrimSpace(line.substr(3));
    // A rename or copy names the old and the new path.
    size_t arrow = rest.find(" -> ");
    // With exactly one arrow the entry is split and both paths count as dirty. With two, as in "a
    // -> b -> c", the split point is unclear, so the text is kept as one path.
    if (arrow != std::string_view::npos && rest.find(" -> ", arrow + 4) == std::string_view::npos) {
      result.dirtyFiles.insert(std::string(base::TrimSpace(rest.substr(0, arrow))));
      result.dirtyFiles.insert(std::string(base::TrimSpace(rest.substr(arrow + 4))));
      continue;
    }
    if (rest.empty()) continue;
    // Git shortens a wholly untracked folder to one entry with a final slash; its files are
    // matched by prefix in IsDirty.
    if (rest.back() == '/') {
      result.dirtyDirs.emplace_back(rest);
    } else {
      result.dirtyFiles.insert(std::string(rest));
    }
  }
  return result;
}

// Works in a fixed order: sort the paths into additions and removals, stage both, commit, then
// look up the new hash and branch. Steps already done are not undone on failure, so when git rm
// fails the additions remain staged.
Result<StageAndCommitResult> StageAndCommit(const std::string& repo_dir,
                                            const std::vector<FileChange>& changes,
                                            const std::string& message) {
  Logger().Info("StageAndCommit invoked",
                {{"projectRoot", repo_dir}, {"fileCount", static_cast<int64_t>(changes.size())}});
  if (changes.empty()) return Fail(Error("no files to commit"));
  if (message.empty()) return Fail(Error("commit message is required"));

  // Sets drop a path listed twice and give git the paths in sorted order.
  std::set<std::string> additions;
  std::set<std::string> removals;
  for (const FileChange& change : changes) {
    std::string path(base::TrimSpace(change.Path));
    if (path.empty()) continue;
    struct stat st {};
    // A deletion whose file is back on disk is staged as what is there now.
    bool gone = ::lstat((repo_dir + "/" + path).c_str(), &st) != 0;
    // Both conditions matter, since git rm is meant for files that have left the disk. lstat does
    // not follow links, so a symbolic link to nothing still counts as present and is added.
    if (change.ChangeType == "delete" && gone) {
      removals.insert(path);
    } else {
      additions.insert(path);
    }
  }

  if (!additions.empty()) {
    std::vector<std::string> paths(additions.begin(), additions.end());
    Logger().Debug("Running git add", {{"paths", fmt::format("{}", fmt::join(paths, " "))}});
    std::vector<std::string> args{"add", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = RunGit(repo_dir, args, true);
    if (!Succeeded(run)) {
      return Fail(Errorf("stage files with git add: {} (output: {})", RunFailure(run).message(),
                         CapturedOutput(run)));
    }
  }
  if (!removals.empty()) {
    std::vector<std::string> paths(removals.begin(), removals.end());
    Logger().Debug("Running git rm", {{"paths", fmt::format("{}", fmt::join(paths, " "))}});
    // With --cached the index alone changes and the working tree is left as it is.
    std::vector<std::string> args{"rm", "-r", "--cached", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = RunGit(repo_dir, args, true);
    if (!Succeeded(run)) {
      return Fail(Errorf("stage deletions with git rm: {} (output: {})", RunFailure(run).message(),
                         CapturedOutput(run)));
    }
  }

  Logger().Debug("Creating git commit", {{"message", message}});
  // The message goes through standard input: one argument is limited to
  // 128 KiB, which a commit of a few hundred exchanges reaches.
  auto commit = RunGit(repo_dir, {"commit", "-F", "-"}, true, message);
  // If all paths were blank, neither staging step ran, and git commit itself reports that there is
  // nothing to commit. Headings that start with # survive, because by default git strips such
  // lines only when an editor is opened.
  if (!Succeeded(commit)) {
    return Fail(Errorf("create commit: {} (output: {})", RunFailure(commit).message(),
                       CapturedOutput(commit)));
  }

  StageAndCommitResult result;
  // The commit exists from here on, even if a lookup below fails and the caller receives an error.
  auto sha = GetLastCommitSHA(repo_dir);
  if (!sha) return Fail(Wrap(sha.error(), "get new commit SHA"));
  result.CommitSHA = *sha;
  auto branch = GetCurrentBranch(repo_dir);
  if (!branch) return Fail(Wrap(branch.error(), "get current branch"));
  result.Branch = *branch;
  Logger().Info(
      "Created commit",
      {{"projectRoot", repo_dir}, {"commitSha", result.CommitSHA}, {"branch", result.Branch}});
  return result;
}

// The -f option replaces a note already on the object; without it, git refuses a second one.
Status WriteNote(const std::string& repo_dir, const std::string& notes_ref,
                 const std::string& object, const std::string& json_text) {
  if (notes_ref.empty()) return Fail(Error("git note ref is required"));
  if (object.empty()) return Fail(Error("git object is required"));
  // Standard input, not -m: a note of many exchanges outgrows one argument.
  auto run = RunGit(repo_dir, {"notes", "--ref", notes_ref, "add", "-f", "-F", "-", object}, true,
                    json_text);
  if (!Succeeded(run)) {
    return Fail(Errorf("write git note: {} (output: {})", RunFailure(run).message(),
                       base::TrimSpace(CapturedOutput(run))));
  }
  return Ok();
}

Result<std::optional<std::string>> ReadNote(const std::string& repo_dir,
                                            const std::string& notes_ref,
                                            const std::string& object) {
  // Output is combined because git reports a missing note on standard error, and the search below
  // looks in stdout_text.
  auto run = RunGit(repo_dir, {"notes", "--ref", notes_ref, "show", object}, true);
  if (!Succeeded(run)) {
    std::string output = CapturedOutput(run);
    // A missing note is an ordinary answer and gives an empty optional, while other failures, such
    // as an object that does not resolve, become errors.
    if (output.find("error: no note found for object") != std::string::npos) {
      return std::optional<std::string>();
    }
    return Fail(Errorf("read git note: {} (output: {})", RunFailure(run).message(),
                       base::TrimSpace(output)));
  }
  if (run->stdout_text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(run->stdout_text));
}

Result<std::string> ListNotes(const std::string& repo_dir, const std::string& notes_ref) {
  auto run = RunGit(repo_dir, {"notes", "--ref", notes_ref, "list"}, false);
  if (!run) return Fail(Wrap(run.error(), "list git notes"));
  // The streams are kept apart here, so the error text comes from stderr_text and the listing
  // holds standard output alone.
  if (!run->Success()) {
    return Fail(Errorf("list git notes: {} (output: {})", RunFailure(run).message(),
                       base::TrimSpace(run->stderr_text)));
  }
  return std::move(run->stdout_text);
}

// The --error-unmatch option makes git exit with a failure for an untracked path; without it, git
// would print nothing and succeed. A run that cannot start also gives false.
bool IsTracked(const std::string& repo_dir, const std::string& file_path) {
  // The path may come from a note fetched from elsewhere: never an option.
  return Succeeded(RunGit(repo_dir, {"ls-files", "--error-unmatch", "--", file_path}, false));
}

Result<BlameResult> BlameFile(const std::string& repo_dir, const std::string& file_path) {
  auto run = RunGit(repo_dir, {"blame", "-p", "--", file_path}, false);
  if (!run) return Fail(Wrap(run.error(), "git blame failed"));
  if (!run->Success()) {
    // When git exited by itself, its own message explains the failure best. A negative exit code
    // has no such message to rely on, so the run's error is used.
    if (run->exit_code >= 0) return Fail(Errorf("git blame failed: {}", run->stderr_text));
    return Fail(Wrap(RunFailure(run), "git blame failed"));
  }
  return ParseBlameOutput(file_path, run->stdout_text);
}

}  // namespace quirn::git
