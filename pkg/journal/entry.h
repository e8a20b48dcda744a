// Journal entries, the filter that queries them, and the records of the
// journal's side tables (catch-up snapshot and runs, Slack threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::journal {

// The journal's not-found error, returned itself (never wrapped).
inline const ErrorKind ErrEntryNotFound{"journal entry not found"};
// Returned by an IterateCatchupSnapshot callback to end the walk early.
inline const ErrorKind ErrCatchupIterationStop{"catchup snapshot iteration stop"};

// The component that wrote an entry.
using EventSource = std::string;
// What kind of event an entry records.
using EventType = std::string;

inline constexpr std::string_view kSourceFilesystem = "filesystem";
inline constexpr std::string_view kSourceFilesystemCatchup = "filesystem-catchup";
inline constexpr std::string_view kSourceBaselinePopulation = "baseline-population";
inline constexpr std::string_view kSourceService = "service";
inline constexpr std::string_view kSourceRestore = "restore";
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceEnrichmentService = "enrichment_service";

inline constexpr std::string_view kTypeFileChange = "file_change";
inline constexpr std::string_view kTypeLifecycle = "lifecycle";
inline constexpr std::string_view kTypeRestore = "restore";
inline constexpr std::string_view kTypeProvenanceHint = "provenance_hint";
inline constexpr std::string_view kTypeDecisionEnrichment = "decision_enrichment";
inline constexpr std::string_view kTypeSessionEnrichment = "session_enrichment";

// One journal event. Empty texts mean absent; they are stored as NULL and
// read back empty.
struct Entry {
  std::string ID;
  // A zero time is replaced by the time of the append. Stored in whole
  // microseconds; read back in UTC.
  base::Time Timestamp = base::kZeroTime;
  EventSource Source;
  EventType Type;
  std::string FilePath;
  std::string ContentHash;
  std::string ChangeType;
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string Operation;
  std::string ParentID;
  std::string RestoreID;
  int64_t RestoreVersion = 0;  // 0 means none
  // Raw JSON bytes; empty when there is none.
  std::string Payload;
  std::string CorrelationID;
  bool Matched = false;
  std::optional<base::Time> ProcessedAt;
  std::string SourceEpisode;
  std::string SourceExchange;
  std::string MessageID;

  bool operator==(const Entry&) const = default;
};

// The entry as JSON: every key always present, times as RFC 3339 text,
// the payload embedded as the JSON value it holds (null when empty). Fails
// when the payload is not valid JSON.
Result<base::json::OrderedJson> EntryToJson(const Entry& entry);
// Reads an entry from JSON, ignoring unknown keys and letter case of keys.
Result<Entry> EntryFromJson(const base::json::OrderedJson& value);
Result<Entry> ParseEntryJson(std::string_view text);

// Both bounds inclusive; a zero time leaves that side open.
struct TimeRange {
  base::Time Start = base::kZeroTime;
  base::Time End = base::kZeroTime;
};

// Restricts a query. Unset fields (empty text or list, no value) add nothing;
// set ones are joined with AND.
struct Filter {
  std::vector<std::string> IDs;
  EventSource Source;
  EventType Type;
  std::string FilePath;
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string ChangeType;
  std::string SourceEpisode;   // carried only: adds no condition
  std::string SourceExchange;  // carried only: adds no condition
  std::optional<bool> Matched;
  std::optional<bool> Processed;
  std::optional<journal::TimeRange> TimeRange;
  std::string Operation;
  std::string ParentID;
  std::string RestoreID;
  // Comma-separated columns of events, each optionally ASC or DESC; empty
  // means "timestamp ASC".
  std::string OrderBy;
  int64_t Limit = 0;   // at most this many when > 0
  int64_t Offset = 0;  // skip this many when > 0
};

// One row of catchup_snapshot_files: the last known state of a project file.
struct CatchupSnapshotFile {
  std::string Path;
  std::string ContentHash;
  int64_t Size = 0;
  base::Time MTime = base::kZeroTime;
  uint32_t Mode = 0;
  std::string LastJournalID;
  base::Time UpdatedAt = base::kZeroTime;

  bool operator==(const CatchupSnapshotFile&) const = default;
};

// The single metadata row of the catch-up snapshot.
struct CatchupSnapshotMeta {
  int64_t Version = 0;
  std::string ManifestHash;
  base::Time UpdatedAt = base::kZeroTime;
  base::Time InitializedAt = base::kZeroTime;

  bool operator==(const CatchupSnapshotMeta&) const = default;
};

using CatchupSessionStatus = std::string;

// One offline catch-up run.
struct CatchupSession {
  std::string SessionID;
  base::Time StartedAt = base::kZeroTime;
  std::optional<base::Time> EndedAt;
  std::string Reason;
  std::string Hostname;
  std::string Username;
  CatchupSessionStatus Status;
  std::string Summary;
  int64_t FileTotal = 0;
  int64_t CreateCount = 0;
  int64_t ModifyCount = 0;
  int64_t DeleteCount = 0;
  int64_t RenameCount = 0;
  std::string Error;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;

  bool operator==(const CatchupSession&) const = default;
};

// The Slack thread of one agent session. Times are whole seconds.
struct SlackThread {
  std::string SessionID;
  std::string ThreadTS;
  std::string HeaderMessageTS;
  std::string ChannelID;
  int64_t LastVersion = 0;
  base::Time FirstPostedAt = base::kZeroTime;
  base::Time LastUpdatedAt = base::kZeroTime;
  base::Time CreatedAt = base::kZeroTime;

  bool operator==(const SlackThread&) const = default;
};

// The Slack thread of one watched document. Times are whole seconds.
struct SlackDocThread {
  std::string FilePath;
  std::string ThreadTS;
  std::string ChannelID;
  std::string CurrentContentHash;
  int64_t UpdateCount = 0;
  std::string LastSessionID;
  base::Time FirstPostedAt = base::kZeroTime;
  base::Time LastUpdatedAt = base::kZeroTime;
  base::Time CreatedAt = base::kZeroTime;

  bool operator==(const SlackDocThread&) const = default;
};

}  // namespace quirn::journal
