// Snapshots: where every document of an episode stood at one moment, as each
// document's heads, so a file can be read as it stood then and two moments
// compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::snapshot {

// What caused a snapshot.
using SnapshotTrigger = std::string;
inline constexpr std::string_view kTriggerExchange = "exchange";
inline constexpr std::string_view kTriggerExchangeIdle = "exchange_idle";
inline constexpr std::string_view kTriggerGitCommit = "git_commit";
inline constexpr std::string_view kTriggerManual = "manual";

// One document's heads (lower-case hex change hashes) at a snapshot.
struct DocumentHeadRef {
  std::string DocumentID{};
  std::string FilePath{};
  std::vector<std::string> Heads{};
  std::string LastExchangeID{};
  std::string LastSessionID{};
  std::string DocType{};
  bool operator==(const DocumentHeadRef&) const = default;
};

struct Snapshot {
  std::string SnapshotID{};
  std::string EpisodeName{};
  base::Time Timestamp = base::kZeroTime;
  SnapshotTrigger TriggerType{};
  std::string SessionID{};
  std::string GitCommitSHA{};
  std::string Title{};
  std::string ActorUsername{};
  std::string ActorHost{};
  std::vector<DocumentHeadRef> DocumentHeads{};
  // As the store reports it when read back; 0 on a record just made.
  int64_t DocumentCount = 0;
  bool operator==(const Snapshot&) const = default;
};

// One file as it stood at a snapshot.
struct FileState {
  std::string FilePath{};
  std::string DocumentID{};
  std::string Content{};
  std::vector<std::string> Heads{};
  base::Time Timestamp = base::kZeroTime;
  bool operator==(const FileState&) const = default;
};

// One page of an episode's snapshots in the store's listing order.
struct SnapshotPage {
  std::vector<Snapshot> Snapshots{};
  bool HasMore = false;
};

struct CreateOptions {
  std::string EpisodeName{};  // empty: the service's active episode, else "main"
  SnapshotTrigger TriggerType{};
  std::string SessionID{};
  std::string GitCommitSHA{};
  std::string Title{};
  std::string ActorUsername{};
  std::string ActorHost{};
};

// Only Limit and Offset reach the store; the other fields are carried for
// callers that filter a listing themselves.
struct ListSnapshotOpts {
  int64_t Limit = 0;
  int64_t Offset = 0;
  SnapshotTrigger TriggerType{};
  std::string SessionID{};
  base::Time Before = base::kZeroTime;
  base::Time After = base::kZeroTime;
};

// A document present in both snapshots with other heads.
struct FileDiff {
  std::string FilePath{};
  std::string DocumentID{};  // the target snapshot's
  std::vector<std::string> BaseHeads{};
  std::vector<std::string> NewHeads{};
  bool operator==(const FileDiff&) const = default;
};

struct SnapshotDiff {
  Snapshot BaseSnapshot{};
  Snapshot TargetSnapshot{};
  std::vector<DocumentHeadRef> FilesAdded{};
  std::vector<DocumentHeadRef> FilesRemoved{};
  std::vector<FileDiff> FilesModified{};
};

// The JSON forms the RPC methods carry. Optional texts (and a zero
// documentCount) are left out when empty; times are RFC 3339.
base::json::OrderedJson ToJson(const DocumentHeadRef& ref);
base::json::OrderedJson ToJson(const Snapshot& s);
base::json::OrderedJson ToJson(const FileState& f);
base::json::OrderedJson ToJson(const FileDiff& d);
base::json::OrderedJson ToJson(const SnapshotDiff& d);

}  // namespace quirn::snapshot
