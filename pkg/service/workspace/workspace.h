// The working tree made to mirror an episode's documents in one pass, at
// every start of the episode services, and the writes after an integration.
//
// The tree is the user's: a pass writes a path only when the file would
// change, only where the disk still holds what the record says it held, and
// never a path that is ignored, over the size limit, a link, a file with more
// than one link or not a regular file.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/types/write_announcer.h"
#include "pkg/service/workspace/tree_state.h"

namespace quirn::service {

// What the pass reads and announces its writes to.
struct WorkspaceSources {
  std::string ProjectRoot;
  std::shared_ptr<crdt::Manager> CRDT;
  std::shared_ptr<journal::SQLiteJournal> Journal;    // may be null
  std::shared_ptr<blob::Cache> BlobCache;             // may be null
  std::shared_ptr<service::WriteAnnouncer> SkipList;  // may be null
  TreeRules Rules;
};

struct WorkspacePass {
  // The episode whose files the tree holds: at a switch the one being left,
  // at a start after a crash in the middle of a switch the other one. Where
  // the disk holds that episode's document of a path, the new episode's
  // document replaces it (a path the new episode lacks is removed); a file
  // that holds neither is left alone. Empty: no such episode.
  std::string Leaving;
  // A start that is not a switch: the tree may hold changes that no document
  // has yet (made while no daemon ran, or not yet attributed when it
  // stopped). A path is then written only where the disk holds the journal's
  // newest record of it, that record reached the document and the document
  // has moved on since; anything else is left for the catch-up run. A path
  // nothing was recorded for is written only when the file is missing (a
  // fresh clone).
  bool KeepOfflineEdits = false;
};

// Writes the newest content of the documents of `episode` where the tree
// lacks it, by the rules of `pass`. Returns the live document paths the pass
// dealt with: the service manager's record of materialised files.
Result<std::set<std::string>> MaterializeWorkspace(const WorkspaceSources& sources,
                                                   const std::string& episode,
                                                   const WorkspacePass& pass);

// One file an integration changed in the running episode: its content
// before (nothing when the episode lacked it) and after (nothing for a
// deletion).
struct AppliedTreeChange {
  std::string FilePath;
  std::optional<std::string> Before;
  std::optional<std::string> After;
};

// What happened to one applied file in the tree.
struct AppliedTreeWrite {
  std::string FilePath;
  // "written", "removed", "unchanged" (the disk held it already), or
  // "left alone" (the path is not the daemon's to write; see Reason).
  std::string Outcome;
  // Where the disk's own content went first, when it held neither side.
  std::string BackupPath;
  std::string Reason;
};

// Writes only the files an integration changed: where the disk holds the
// content from before, the new content replaces it; where it holds something
// else, that is copied to <root>/.quirn/backups first.
std::vector<AppliedTreeWrite> MaterializeApplied(const WorkspaceSources& sources,
                                                 const std::vector<AppliedTreeChange>& changes);

// Where a tree writer copies a file's own content before replacing it,
// relative to the project root.
inline constexpr std::string_view kBackupFolder = ".quirn/backups";

// A file that a switch or an integration would overwrite or remove in the
// tree, and where what the disk holds of it now is kept: the name of the
// episode whose history records it, or kBackupFolder.
struct TreeLoss {
  std::string FilePath;
  std::string KeptIn;
};

// What the disk would lose: only files that exist and would change.
struct TreePreview {
  std::vector<TreeLoss> Overwritten;
  std::vector<TreeLoss> Removed;
};

// {"Overwritten": [{"FilePath", "KeptIn"}…], "Removed": […]}, both always
// lists.
base::json::OrderedJson ToJson(const TreePreview& preview);

// What a switch from `leaving` to `next` would overwrite or remove. The
// switch records first whatever the tree holds that `leaving` lacks, so all
// of it is kept in `leaving`. Nothing is read but the documents and the disk.
Result<TreePreview> PreviewSwitch(const WorkspaceSources& sources, const std::string& leaving,
                                  const std::string& next);

// What MaterializeApplied would overwrite or remove for `changes`: a file
// that holds the content from before is kept in `episode` (the running one,
// whose history has it), any other content in kBackupFolder.
TreePreview PreviewApplied(const WorkspaceSources& sources,
                           const std::vector<AppliedTreeChange>& changes,
                           const std::string& episode);

// Copies `content` to <root>/.quirn/backups/<base name>.<UTC time>.backup
// (a numbered name when taken) through a temporary name, flushed, with
// `mode`; never replaces an existing backup. Returns the backup's path.
Result<std::string> WriteBackup(const std::string& root, const std::string& relative,
                                std::string_view content, mode_t mode, base::Time now);

}  // namespace quirn::service
