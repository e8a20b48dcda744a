// The records of the decision timeline: a request for a time window and a
// view, and a response with one entry per agent session, agent exchange,
// group of manual changes, snapshot or digest. They travel as JSON objects
// keyed by their field names, every field always present.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/enrichment/records.h"

namespace quirn::types {

// The kind of a timeline entry.
using DecisionType = std::string;
inline constexpr std::string_view kDecisionSession = "session";
inline constexpr std::string_view kDecisionExchange = "exchange";
inline constexpr std::string_view kDecisionManual = "manual";
inline constexpr std::string_view kDecisionSnapshot = "snapshot";
inline constexpr std::string_view kDecisionDigest = "digest";

// The shape of the timeline; every value other than these reads as
// "sessions".
using ViewMode = std::string;
inline constexpr std::string_view kViewSessions = "sessions";
inline constexpr std::string_view kViewSessionsOnly = "sessions-only";
inline constexpr std::string_view kViewFlat = "flat";

struct TimelineRequest {
  base::Time Since = base::kZeroTime;  // zero: no bound
  base::Time Until = base::kZeroTime;  // zero: no bound
  std::string FilePattern{};           // carried, not applied
  std::string AgentType{};             // empty: all
  int64_t Limit = 0;                   // 0 or less: no limit
  bool IncludeManual = false;
  types::ViewMode ViewMode{};
  bool ExpandSessions = false;
  bool IncludeSnapshots = false;
  bool IncludeDigests = false;
  std::string FocusDigestID{};
  bool operator==(const TimelineRequest&) const = default;
};

// One file an exchange or manual group changed. Not the document manager's
// record of the same name.
struct FileChange {
  std::string FilePath{};
  std::string ChangeType{};
  int64_t Version = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool operator==(const FileChange&) const = default;
};

struct ImpactSummary {
  int64_t FilesCreated = 0;
  int64_t FilesModified = 0;
  int64_t FilesDeleted = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::string Summary{};
  bool operator==(const ImpactSummary&) const = default;
};

// Its JSON keys are snake case ("decision_id", ...).
struct CollabDecision {
  std::string DecisionID{};
  std::string Title{};
  std::string Rationale{};
  enrichment::OptionalStrings Owners{};
  std::string DueDate{};
  double Confidence = 0;
  enrichment::OptionalStrings SourceQuotes{};
  bool operator==(const CollabDecision&) const = default;
};

// A list that was never made (nullopt, written as null) differs from an
// empty one (written as []).
struct TimelineEntry {
  DecisionType Type{};
  base::Time Timestamp = base::kZeroTime;
  std::string SessionID{};
  std::shared_ptr<const enrichment::SessionEnrichment> SessionEnrichment{};
  int64_t ExchangeCount = 0;
  std::chrono::nanoseconds Duration{0};
  std::optional<std::vector<TimelineEntry>> Exchanges{};
  std::string ExchangeID{};
  std::string AgentType{};
  std::string AgentModel{};
  std::string ActorHost{};
  std::string ActorUsername{};
  std::string UserPrompt{};
  std::string AgentReply{};
  std::string InferredIntent{};
  std::string CollabSessionID{};
  std::string CollabSessionName{};
  std::optional<std::vector<CollabDecision>> CollabDecisions{};
  enrichment::OptionalStrings CollabParticipants{};
  std::string SnapshotID{};
  std::string TriggerType{};
  std::string SnapshotTitle{};
  int64_t DocumentCount = 0;
  std::string GitCommitSHA{};
  std::string DigestID{};
  std::string DigestTitle{};
  std::string DigestDescription{};
  std::string DigestStatus{};
  int64_t DigestSessionCount = 0;
  enrichment::OptionalStrings DigestSessionIDs{};
  std::string BelongsToDigestID{};
  std::string BelongsToDigestTitle{};
  std::string BelongsToDigestStatus{};
  std::optional<std::vector<FileChange>> FileChanges{};
  ImpactSummary Impact{};
  std::shared_ptr<const enrichment::DecisionEnrichment> Enrichment{};
};

struct TimelineResponse {
  std::optional<std::vector<TimelineEntry>> Entries{};  // newest first
  int64_t TotalCount = 0;                               // entries before the limit was applied
  bool HasMore = false;                                 // the limit cut entries off
};

// The decision timeline as its readers hold it.
class Timeline {
 public:
  virtual ~Timeline() = default;
  virtual Result<TimelineResponse> GetTimeline(const base::Context& ctx,
                                               const TimelineRequest& request) = 0;
};

// JSON form: field names as keys in field order, every field present, times
// through base::json::EncodeTime, Duration in integer nanoseconds.
base::json::OrderedJson ToJson(const TimelineRequest& request);
base::json::OrderedJson ToJson(const FileChange& change);
base::json::OrderedJson ToJson(const ImpactSummary& impact);
base::json::OrderedJson ToJson(const CollabDecision& decision);
base::json::OrderedJson ToJson(const TimelineEntry& entry);
base::json::OrderedJson ToJson(const TimelineResponse& response);

// Readers match keys without regard to letter case, ignore unknown keys and
// read a missing or null member as the zero value; a member of the wrong
// kind is an error.
Result<TimelineRequest> DecodeTimelineRequest(const base::json::Json& value);
Result<TimelineEntry> DecodeTimelineEntry(const base::json::Json& value);
Result<TimelineResponse> DecodeTimelineResponse(const base::json::Json& value);

}  // namespace quirn::types
