// One path of the working tree as the daemon's tree writers judge it: what an
// episode's documents hold for it, what the disk holds, and whether the
// daemon may touch it at all. The writers compare contents by their SHA-256,
// so a file is written only when it would change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::service {

// Files larger than this are never read, written or removed by the tree
// writers (the file watcher's limit).
inline constexpr int64_t kMaxTreeFileSize = 1073741824;

// The rules every tree writer obeys besides the documents.
struct TreeRules {
  // True for an absolute path the ignore rules leave out. May be empty.
  std::function<bool(const std::string&)> Ignored;
  int64_t MaxFileSize = kMaxTreeFileSize;
};

// The content identity the writers compare: the SHA-256 of the bytes as 64
// lower-case hex digits (empty content too).
std::string ContentKey(std::string_view bytes);
// The same identity of a recorded hash: journal entries carry no hash for
// empty content, and blob references are SHA-256 digests already.
std::string RecordedKey(std::string_view content_hash);

// What an episode's documents hold for one path.
struct DocumentState {
  bool exists = false;  // a document is mapped to the path
  bool live = false;    // and its newest change is not a deletion
  bool blob = false;
  std::string content;   // a live text document's text
  std::string blob_ref;  // a live blob document's reference
  // ContentKey of a live document's bytes; empty when not live.
  std::string Key() const;
};
Result<DocumentState> ReadDocumentState(crdt::Manager& crdt, const std::string& episode,
                                        const std::string& path);

// Why the tree writers must leave `entry` (at <root>/<relative>) alone
// whatever the documents say: ignored, a link, a file with more than one
// link, over the size limit, a folder or something else that is not a file.
// Empty when it may be written or removed.
std::string WhyUntouchable(const std::string& root, const std::string& relative,
                           const treefs::TreeEntry& entry, const TreeRules& rules);

// The disk side of one path: what lies there and, for a regular file, its
// content identity (hashed on demand, at most once).
class DiskState {
 public:
  DiskState(std::string root, std::string relative, treefs::TreeEntry entry)
      : root_(std::move(root)), relative_(std::move(relative)), entry_(entry) {}
  const treefs::TreeEntry& entry() const { return entry_; }
  bool absent() const { return entry_.kind == treefs::TreeEntry::Kind::kAbsent; }
  // The file's ContentKey; empty when absent.
  Result<std::string> Key();
  // True when the disk holds what the document state says: the same bytes,
  // or nothing where the document is absent or deleted.
  Result<bool> Holds(const DocumentState& doc);
  // The same for a recorded state: a content key, or absence when empty.
  Result<bool> HoldsKey(const std::string& key);

 private:
  std::string root_, relative_;
  treefs::TreeEntry entry_;
  bool hashed_ = false;
  std::string key_;
};

Result<DiskState> InspectDisk(const std::string& root, const std::string& relative);

// The catch-up snapshot's rows by path (empty without a journal, or when it
// cannot be read).
using SnapshotRows = std::map<std::string, journal::CatchupSnapshotFile>;
SnapshotRows LoadSnapshotRows(journal::SQLiteJournal* journal);
// True when the row of `path` has the file's size, time and mode and the
// content `key`: the file is then taken to hold `key` without reading it.
// Used only to find files unchanged; every write rests on a real read.
bool SnapshotSays(const SnapshotRows& rows, const std::string& path, const treefs::TreeEntry& entry,
                  const std::string& key);

}  // namespace quirn::service
