// Records and helpers of the document manager's snapshot methods.
//
// The snapshot records are the snapshot service's; they live here until that
// package has a home of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/base/time.h"

namespace quirn::snapshot {

// One document's heads (lower-case hex change hashes) at a snapshot.
struct DocumentHeadRef {
  std::string DocumentID;
  std::string FilePath;
  std::vector<std::string> Heads;
  std::string LastExchangeID;
  std::string LastSessionID;
  std::string DocType;
  bool operator==(const DocumentHeadRef&) const = default;
};

struct Snapshot {
  std::string SnapshotID;
  std::string EpisodeName;
  base::Time Timestamp = base::kZeroTime;
  std::string TriggerType;
  std::string SessionID;
  std::string GitCommitSHA;
  std::string Title;
  std::string ActorUsername;
  std::string ActorHost;
  std::vector<DocumentHeadRef> DocumentHeads;
  int64_t DocumentCount = 0;
  bool operator==(const Snapshot&) const = default;
};

// One file as it stood at a snapshot.
struct FileState {
  std::string FilePath;
  std::string DocumentID;
  std::string Content;
  std::vector<std::string> Heads;
  base::Time Timestamp = base::kZeroTime;
  bool operator==(const FileState&) const = default;
};

}  // namespace quirn::snapshot

namespace quirn::crdt {

// One page of an episode's snapshots, newest first.
struct SnapshotPage {
  std::vector<snapshot::Snapshot> Snapshots;
  bool HasMore = false;
};

// The map that CreateSnapshot stores; "documentCount" is not part of it.
automerge::ValueMap SnapshotToMap(const snapshot::Snapshot& s);

// A stored snapshot map back into the record; none for no map.
// DocumentCount is the number of entries, or the stored "documentCount"
// when there are none.
std::optional<snapshot::Snapshot> ParseSnapshotData(const automerge::ValueMap* map);

}  // namespace quirn::crdt
