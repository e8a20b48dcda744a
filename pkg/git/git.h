// The git operations provenance needs: status, staging and committing, HEAD
// and branch queries, notes and blame through the git program, and the
// exchanges note of a commit read straight from the repository's objects.
// Nothing is kept between calls; every operation takes the repository
// folder (the project root).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::git {

// No note for the searched object in a notes tree.
inline const ErrorKind ErrNoteNotFound{"note not found"};

// The notes refs provenance writes to.
inline constexpr std::string_view kExchangesNotesRef = "refs/notes/ambrel/exchanges";
inline constexpr std::string_view kMetadataNotesRef = "refs/notes/ambrel/metadata";

// One path to stage; only the change type "delete" is acted on.
struct FileChange {
  std::string Path;  // relative to the repository root
  std::string ChangeType;
};

struct StageAndCommitResult {
  std::string CommitSHA;
  std::string Branch;  // "HEAD" on a detached head
};

// What `git status --porcelain` lists, relative to the repository root.
struct GitStatusResult {
  std::set<std::string> dirtyFiles;
  std::vector<std::string> dirtyDirs;  // untracked folders, each ending in "/"

  // The path is listed, or lies under a listed folder.
  bool IsDirty(std::string_view path) const;
};

struct BlameLine {
  int64_t LineNumber = 0;  // 1-based, in the current file
  std::string CommitSHA;
  int64_t OriginalLine = 0;  // the line's number in that commit
  std::string Author;
  std::string AuthorEmail;
  base::Time Timestamp = base::kZeroTime;  // author time
  std::string Summary;
  std::string Content;
};

struct BlameResult {
  std::string FilePath;
  std::vector<BlameLine> Lines;
};

// True when <dir>/.git is a folder or a regular file (a worktree or
// submodule link); false on any other outcome.
bool IsGitRepo(const std::string& dir);

Result<std::string> GetCurrentBranch(const std::string& repo_dir);
Result<std::string> GetLastCommitSHA(const std::string& repo_dir);
// The whole porcelain status output, untrimmed.
Result<std::string> GetGitStatus(const std::string& repo_dir);
GitStatusResult ParseGitStatus(std::string_view text);

// Stages exactly the listed paths (a "delete" whose file is gone with
// `git rm --cached`, everything else with `git add`) and commits them.
Result<StageAndCommitResult> StageAndCommit(const std::string& repo_dir,
                                            const std::vector<FileChange>& changes,
                                            const std::string& message);

// Attaches `json_text` (already encoded) as the object's note under
// `notes_ref`, replacing a note it has. The text goes through standard input,
// so its size is not bounded by the kernel's limit for one argument.
Status WriteNote(const std::string& repo_dir, const std::string& notes_ref,
                 const std::string& object, const std::string& json_text);
// The note's bytes as git prints them; nothing when the object has none.
Result<std::optional<std::string>> ReadNote(const std::string& repo_dir,
                                            const std::string& notes_ref,
                                            const std::string& object);

// What `git notes --ref <notes_ref> list` prints: one "<note> <object>"
// line per annotated object, ordered by the object's name.
Result<std::string> ListNotes(const std::string& repo_dir, const std::string& notes_ref);

// True when git tracks the path (`ls-files --error-unmatch` succeeds); false
// on any other outcome, git missing or no repository included.
bool IsTracked(const std::string& repo_dir, const std::string& file_path);

Result<BlameResult> BlameFile(const std::string& repo_dir, const std::string& file_path);
Result<BlameResult> ParseBlameOutput(const std::string& file_path, std::string_view output);

// The commit's exchanges note read through the repository's objects, without
// running git; nothing when the ref, the note or its content is absent.
Result<std::optional<std::string>> ProvenanceFromNotes(const std::string& repo_dir,
                                                       const std::string& commit_id);

}  // namespace quirn::git
