// The working tree made to mirror an episode's documents in one pass, at
// every start of the episode services.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "pkg/base/error.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/watcher/skip_list.h"

namespace quirn::service {

// What the pass reads and announces its writes to.
struct WorkspaceSources {
  std::string ProjectRoot;
  std::shared_ptr<crdt::Manager> CRDT;
  std::shared_ptr<journal::SQLiteJournal> Journal;  // may be null
  std::shared_ptr<blob::Cache> BlobCache;           // may be null
  std::shared_ptr<service::SkipList> SkipList;      // may be null
};

// Writes the newest content of every document of `episode` into the tree
// and removes the paths of `previous` that no document holds any more. With
// `keep_offline_edits` (a start that is not a switch), a path whose file is
// no longer what the journal last recorded is left for the catch-up run.
// Returns the document paths the pass dealt with: the service manager's
// record of materialised files.
Result<std::set<std::string>> MaterializeWorkspace(const WorkspaceSources& sources,
                                                   const std::string& episode,
                                                   const std::set<std::string>* previous,
                                                   bool keep_offline_edits);

}  // namespace quirn::service
