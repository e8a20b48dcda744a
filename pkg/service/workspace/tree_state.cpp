/*
 * Reduces a document and a disk path to comparable string keys, so that the tree writers can tell
 * whether the two agree. ReadDocumentState and InspectDisk gather the two sides, and
 * DiskState::Holds compares them. An empty key means nothing should be there, while an empty file
 * has the hash of zero bytes. WhyUntouchable and SnapshotSays work from the inspected entry and
 * never read file contents.
 */
#include "pkg/service/workspace/tree_state.h"

#include <cctype>

#include "pkg/automerge/value.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"

namespace quirn::service {
namespace {

std::string TextField(const crdt::ValueMap& doc, std::string_view key) {
  const std::string* text = automerge::FindAs<std::string>(doc, key);
  return text ? *text : std::string();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ContentKey(std::string_view bytes) { return base::Sha256Hex(bytes); }

std::string RecordedKey(std::string_view content_hash) {
  // Without this, a recorded empty file would get the empty key and look like an absent one.
  if (content_hash.empty()) return ContentKey("");
  return Lower(content_hash);
}

std::string DocumentState::Key() const {
  if (!live) return "";
  return blob ? Lower(blob_ref) : ContentKey(content);
}

Result<DocumentState> ReadDocumentState(crdt::Manager& crdt, const std::string& episode,
                                        const std::string& path) {
  DocumentState state;
  QUIRN_ASSIGN_OR_RETURN(std::string id, crdt.GetDocumentIDForFileInEpisode(episode, path));
  // An unmapped path is a normal result, not an error: all flags stay false.
  if (id.empty()) return state;
  QUIRN_ASSIGN_OR_RETURN(crdt::ValueMap doc, crdt.GetDocumentByID(episode, id));
  state.exists = true;
  const std::string change_type = TextField(doc, "lastChangeType");
  // Returns with exists true but live false, so callers can tell a deleted path from one never
  // recorded.
  if (change_type == "delete" || change_type == "remove") return state;
  state.live = true;
  if (TextField(doc, "docType") == "blob") {
    state.blob = true;
    state.blob_ref = TextField(doc, "blobRef");
    // An empty reference would make Key() return the empty key, so a live blob would compare as
    // absent.
    if (state.blob_ref.empty()) return Fail("blob document missing blobRef");
  } else {
    state.content = TextField(doc, "content");
  }
  return state;
}

std::string WhyUntouchable(const std::string& root, const std::string& relative,
                           const treefs::TreeEntry& entry, const TreeRules& rules) {
  switch (entry.kind) {
    case treefs::TreeEntry::Kind::kLink:
      return "a symbolic link";
    case treefs::TreeEntry::Kind::kFolder:
      return "a folder";
    case treefs::TreeEntry::Kind::kOther:
      return "not a regular file";
    case treefs::TreeEntry::Kind::kUnderLink:
      return "below a symbolic link or a file";
    case treefs::TreeEntry::Kind::kFile:
      if (entry.links > 1) return "a file with more than one link";
      if (entry.size > rules.MaxFileSize) return "larger than the size limit";
      break;
    case treefs::TreeEntry::Kind::kAbsent:
      break;
  }
  // Absent paths get here too, so an ignored path is refused even before a file exists there.
  // Calling an empty std::function would throw, hence the first test.
  if (rules.Ignored && rules.Ignored(base::path::Join(root, relative))) return "ignored";
  return "";
}

Result<std::string> DiskState::Key() {
  if (absent()) return std::string();
  if (hashed_) return key_;
  QUIRN_ASSIGN_OR_RETURN(std::optional<std::string> hash,
                         treefs::HashWorkspaceFileBeneath(root_, relative_));
  // Set only once hashing has succeeded, so a failed read is tried again on the next call.
  hashed_ = true;
  key_ = hash.value_or("");
  return key_;
}

Result<bool> DiskState::Holds(const DocumentState& doc) { return HoldsKey(doc.Key()); }

Result<bool> DiskState::HoldsKey(const std::string& key) {
  // Absence is answered from the inspected entry, without hashing.
  if (key.empty()) return absent();
  if (absent()) return false;
  QUIRN_ASSIGN_OR_RETURN(std::string mine, Key());
  return mine == key;
}

Result<DiskState> InspectDisk(const std::string& root, const std::string& relative) {
  QUIRN_ASSIGN_OR_RETURN(treefs::TreeEntry entry, treefs::InspectWorkspacePath(root, relative));
  return DiskState(root, relative, entry);
}

SnapshotRows LoadSnapshotRows(journal::SQLiteJournal* journal) {
  SnapshotRows rows;
  if (journal == nullptr) return rows;
  Status st = journal->IterateCatchupSnapshot(
      base::Context::Background(), [&](const journal::CatchupSnapshotFile& row) -> Status {
        rows.emplace(row.Path, row);
        return Ok();
      });
  // Rows gathered before a failure are dropped; SnapshotSays then returns false and callers
  // compare real hashes.
  if (!st) rows.clear();
  return rows;
}

bool SnapshotSays(const SnapshotRows& rows, const std::string& path, const treefs::TreeEntry& entry,
                  const std::string& key) {
  if (entry.kind != treefs::TreeEntry::Kind::kFile || key.empty()) return false;
  auto it = rows.find(path);
  if (it == rows.end()) return false;
  const journal::CatchupSnapshotFile& row = it->second;
  // Only permission bits count: modes 0100644 and 0644 both reduce to 0644 and match.
  return row.Size == entry.size && base::UnixMicros(row.MTime) == entry.mtime_micros &&
         (row.Mode & 0777) == (entry.mode & 0777) && RecordedKey(row.ContentHash) == key;
}

}  // namespace quirn::service
