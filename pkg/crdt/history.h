// Records of the document manager's history, version and diff methods.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::crdt {

// One version in a file's history.
struct History {
  std::string ExchangeID;
  base::Time Timestamp;
  std::string ChangeType;
  std::string Message;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  // The version's place in the document, 0 being the oldest: the index that
  // GetDocumentAtVersionIndex takes. Kept here because the newest-first order
  // is by time, and copied file times can put versions out of document order.
  // Not part of the JSON form.
  int64_t VersionIndex = 0;
  // The version's change hash: the same in every episode whose document was
  // copied from this one, so it tells where two histories part. Not part of
  // the JSON form.
  std::string Hash;
};

struct FileHistoryResult {
  std::vector<crdt::History> History;  // newest first
  int64_t TotalCount = 0;              // all versions, whatever the limit
};

// A file's newest version and the count of all its versions. The version is
// shared: an unchanged file's comes back without being read again.
struct LatestFileVersion {
  std::string FilePath;
  int64_t TotalCount = 0;
  std::shared_ptr<const crdt::History> Newest;  // never null
};

// One side of a diff.
struct DiffVersion {
  int64_t VersionIndex = 0;  // as asked (-1 for the newest)
  int64_t ActualIndex = 0;   // the version it named, 0 being the oldest
  std::vector<std::string> Heads;
  std::string ExchangeID;
  std::string ChangeType;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string Timestamp;
  std::string Content;
};

// One change to the text of a file: an insertion ("splice_text", Value at
// Index), a deletion ("delete_seq", Length from Index) or a mark set on
// [Index, Index + Length) ("mark", Marks from name to value).
struct TextPatch {
  std::string Action;
  int64_t Index = 0;
  std::string Value;
  int64_t Length = 0;
  std::map<std::string, base::json::OrderedJson> Marks;
  std::vector<base::json::OrderedJson> Path;  // map keys as texts, positions as numbers
};

struct DiffResponse {
  std::string DocumentID;
  std::string FilePath;
  std::optional<DiffVersion> Before;
  std::optional<DiffVersion> After;
  std::vector<TextPatch> Patches;
};

struct DiffProvenance {
  std::vector<std::string> ExchangeIDs;
  std::vector<std::string> SessionIDs;
};

struct DiffWithProvenanceResponse {
  std::string DocumentID;
  std::string FilePath;
  std::vector<TextPatch> Patches;
  DiffProvenance Provenance;
};

// JSON forms, keys in field order. Decoding ignores unknown keys, reads null
// as the zero value and fails on a member of the wrong kind.
base::json::OrderedJson ToJson(const History& h);
base::json::OrderedJson ToJson(const DiffVersion& v);
base::json::OrderedJson ToJson(const TextPatch& p);
base::json::OrderedJson ToJson(const DiffResponse& r);
base::json::OrderedJson ToJson(const DiffProvenance& p);
base::json::OrderedJson ToJson(const DiffWithProvenanceResponse& r);
Result<DiffVersion> DecodeDiffVersion(const base::json::OrderedJson& j);
Result<TextPatch> DecodeTextPatch(const base::json::OrderedJson& j);
Result<DiffResponse> DecodeDiffResponse(const base::json::OrderedJson& j);
Result<DiffWithProvenanceResponse> DecodeDiffWithProvenanceResponse(
    const base::json::OrderedJson& j);

}  // namespace quirn::crdt
