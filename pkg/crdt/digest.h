// Records and helpers of the document manager's digest methods.
//
// The digest records are the digest workflow's; they live here until that
// package has a home of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/base/time.h"

namespace quirn::digest {

using DigestStatus = std::string;
using AnalysisStatus = std::string;

struct DigestSession {
  std::string SessionID;
  std::string Title;
  int64_t ExchangeCount = 0;
  int64_t FileCount = 0;
  base::Time StartedAt = base::kZeroTime;
  base::Time EndedAt = base::kZeroTime;
  std::string Intent;
  std::string Scope;
  std::string AgentType;
  std::string TranscriptDocumentID;
  bool operator==(const DigestSession&) const = default;
};

// One file changed between a digest's two snapshots.
struct FileChange {
  std::string FilePath;
  std::string DocumentID;
  std::string ChangeType;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::vector<std::string> ExchangeIDs;
  std::vector<std::string> SessionIDs;
  bool operator==(const FileChange&) const = default;
};

struct DigestSummary {
  std::string Overview;
  std::vector<std::string> Technologies;
  std::string Scope;
  int64_t SessionCount = 0;
  int64_t ExchangeCount = 0;
  int64_t FileCount = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool operator==(const DigestSummary&) const = default;
};

struct ActorInfo {
  std::string Username;
  std::string Hostname;
  bool operator==(const ActorInfo&) const = default;
};

struct FlowAnalysis {
  bool HasChanges = false;
  std::string Before;
  std::string After;
  std::string Narrative;
  std::string Diagram;
  bool operator==(const FlowAnalysis&) const = default;
};

struct CodeExplanation {
  std::string Overview;
  std::string Components;
  std::string Algorithms;
  bool operator==(const CodeExplanation&) const = default;
};

struct DigestAnalysis {
  std::optional<FlowAnalysis> UserFlow;
  std::optional<FlowAnalysis> DataFlow;
  std::optional<CodeExplanation> CodeExplain;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
  AnalysisStatus Status;
  bool operator==(const DigestAnalysis&) const = default;
};

struct Digest {
  std::string DigestID;
  std::string EpisodeName;
  std::string Title;
  std::string Description;
  DigestStatus Status;
  std::string BaselineSnapshotID;
  std::string CurrentSnapshotID;
  std::vector<DigestSession> Sessions;
  std::vector<FileChange> FilesAdded;
  std::vector<FileChange> FilesModified;
  std::vector<FileChange> FilesDeleted;
  DigestSummary Summary;
  std::vector<std::string> KeyDecisions;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
  ActorInfo CreatedBy;
  std::optional<base::Time> ReviewedAt;
  std::optional<ActorInfo> ReviewedBy;
  std::string ReviewNote;
  std::string VideoID;
  std::optional<DigestAnalysis> Analysis;
  bool operator==(const Digest&) const = default;
};

struct ListDigestOpts {
  int64_t Limit = 0;  // 0 or less: 50
  int64_t Offset = 0;
  DigestStatus Status;  // empty: any status
};

}  // namespace quirn::digest

namespace quirn::crdt {

// One page of an episode's digests, newest first.
struct DigestPage {
  std::vector<digest::Digest> Digests;
  bool HasMore = false;
};

// The map that CreateDigest stores: every key always present, integers as
// integers, times as RFC 3339 texts with whole seconds. The review, video and
// analysis fields and the files' exchange ids are not part of it.
automerge::ValueMap DigestToMap(const digest::Digest& d);

// A stored digest map back into the record; none for no map. Numbers are
// taken as integers or floating-point values (cut toward zero), times that
// do not parse stay the zero time.
std::optional<digest::Digest> ParseDigestData(const automerge::ValueMap* map);

}  // namespace quirn::crdt
