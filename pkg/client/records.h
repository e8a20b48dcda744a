// The records the typed client calls send and receive. Parameter records
// know which keys they leave out; result records are decoded without regard
// to letter case, ignoring keys they do not know.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/episode/integrator.h"
#include "pkg/episode/metadata.h"
#include "pkg/episode/snapshot.h"

namespace quirn::client {

using Json = base::json::Json;

// ---- parameter records ----

struct JournalListRequest {
  // In this record an empty list or string is also the unset state, so a filter left alone and one
  // deliberately set to empty are the same value.
  std::vector<std::string> IDs;
  std::string Source;
  std::string Type;
  std::string FilePath;
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string Operation;
  std::string ParentID;
  std::string RestoreID;
  // Three states: unset, false and true. A plain bool would merge "do not filter on this" with
  // "want the unmatched ones".
  std::optional<bool> Matched;
  std::optional<bool> Processed;
  // Both bounds are text here, unlike the base::Time bounds of ExchangeFilter, so the caller
  // supplies them already formatted.
  std::string Start;
  std::string End;
  std::string OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// The flags start false, so a caller that wants a dry run has to set DryRun itself.
struct RebuildCRDTRequest {
  std::string File;
  bool DryRun = false;
  bool Verify = false;
  bool ClearExisting = false;
};

// The time bounds have no unset state of their own: one never assigned equals kZeroTime, and so
// does one set to that value on purpose.
struct ExchangeFilter {
  base::Time Since = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  std::string AgentType;
  std::string SessionID;
  int64_t Limit = 0;
};

// There is a lower time bound but no upper one; a caller that needs sessions up to some moment has
// to filter the returned list.
struct SessionFilter {
  base::Time Since = base::kZeroTime;
  std::string AgentType;
  std::string EpisodeID;
  int64_t Limit = 0;
};

// Since and Until are strings, so a base::Time taken from an ExchangeFilter must be formatted
// before it goes in here.
struct TimelineRequest {
  std::string Since;
  std::string Until;
  std::string FilePattern;
  std::string AgentType;
  int64_t Limit = 0;
  bool IncludeManual = false;
  std::string ViewMode;
  bool ExpandSessions = false;
  bool IncludeSnapshots = false;
  bool IncludeDigests = false;
  std::string FocusDigestID;
};

// AskRequest holds this by value, so a request without filters still carries an AskFilters, one
// with empty lists and strings, rather than none.
struct AskFilters {
  std::vector<std::string> Tags;
  std::vector<std::string> Authors;
  std::vector<std::string> AgentTypes;
  std::string Since;
  std::string Until;
  bool IncludeManual = false;
};

struct AskRequest {
  std::string SessionID;
  std::string Query;
  int64_t Limit = 0;
  AskFilters Filters;
  std::string Episode;
};

// A key in TargetOverrides has at most one target, and std::map walks its keys in sorted order,
// whatever order they were added in.
struct RestoreExchangeRequest {
  std::string ExchangeID;
  std::vector<std::string> Files;
  std::map<std::string, std::string> TargetOverrides;
};

struct SyncToGitRequest {
  bool DryRun = false;
  std::string CustomMessage;
};

// The record checks nothing: the snapshot ids and SinceLast can all be set together, and no
// combination is refused at this level.
struct DigestCreateOptions {
  std::string Title;
  std::string Description;
  std::vector<std::string> SessionIDs;
  std::string BaselineSnapshotID;
  std::string CurrentSnapshotID;
  bool SinceLast = false;
};

// Each overload yields a Json value that fits the params argument of RPCClient::Call. The members
// are written by hand-kept code, not found by reflection, so a field added to a request is not
// sent until its overload writes it.
Json ToJson(const JournalListRequest& r);
Json ToJson(const RebuildCRDTRequest& r);
Json ToJson(const ExchangeFilter& r);
Json ToJson(const SessionFilter& r);
Json ToJson(const TimelineRequest& r);
Json ToJson(const AskFilters& r);
Json ToJson(const AskRequest& r);
Json ToJson(const RestoreExchangeRequest& r);
Json ToJson(const SyncToGitRequest& r);
Json ToJson(const DigestCreateOptions& r);

// ---- result records ----

struct HistoryEntry {
  // A member the daemon leaves out keeps the initializer given here, so an empty string or
  // kZeroTime may mean "not sent" as well as a real value.
  std::string ExchangeID;
  std::string ChangeType;
  base::Time Timestamp = base::kZeroTime;
  std::string Message;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  // The version's number in the document, 1 for the oldest: what show, diff
  // and restore take. 0 when the daemon does not send it.
  int64_t Version = 0;
};

// The entries name no document of their own; DocumentID here applies to all of them.
// GlobalHistoryEntry differs in carrying its own path.
struct HistoryResponse {
  std::string DocumentID;
  std::vector<HistoryEntry> History;
  // The file's number of versions when History is a page of them (a call
  // with a limit); 0 when the daemon sent every version.
  int64_t TotalCount = 0;
};

struct TextMark {
  std::string Name;
  int64_t Start = 0;
  int64_t End = 0;
  // Kept as undecoded JSON since its type is not fixed by this record; test the type before
  // reading it as a string, number or bool.
  Json Value;
};

// Version is text, not the 1-based number in HistoryEntry::Version, so one cannot be passed where
// the other is wanted.
struct DocumentResponse {
  std::string DocumentID;
  std::string Content;
  std::string Version;
  std::vector<TextMark> Marks;
  std::string DocType;
  std::string BlobRef;
  int64_t BlobSize = 0;
};

// Timestamp stays a string here, while HistoryEntry has a base::Time; parse it before comparing
// the two.
struct DiffVersion {
  int64_t VersionIndex = 0;
  int64_t ActualIndex = 0;
  std::vector<std::string> Heads;
  std::string ExchangeID;
  std::string ChangeType;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string Timestamp;
  std::string Content;
};

struct TextPatch {
  std::string Action;
  int64_t Index = 0;
  std::string Value;
  int64_t Length = 0;
  Json Marks;
  // The elements stay raw JSON so that one path can mix strings and integers; check each element's
  // type before reading it.
  std::vector<Json> Path;
};

struct DiffResponse {
  std::string DocumentID;
  std::string FilePath;
  DiffVersion Before;
  DiffVersion After;
  std::vector<TextPatch> Patches;
};

// Repeats the fields of HistoryEntry and adds FilePath, because entries of several files share one
// list. The two types are unrelated in C++, so a field added to one must be added to the other by
// hand.
struct GlobalHistoryEntry {
  std::string FilePath;
  int64_t Version = 0;
  base::Time Timestamp = base::kZeroTime;
  std::string ChangeType;
  std::string Message;
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
};

struct GlobalHistoryResponse {
  std::vector<GlobalHistoryEntry> Entries;
  int64_t TotalCount = 0;
  bool HasMore = false;
  // Files that match the query before its offset and limit; 0 from a
  // daemon that does not count them.
  int64_t FileCount = 0;
};

// A page of the global history: `Limit` files (0: all) after the first
// `Offset`, only paths that hold `Filter` in any case.
struct GlobalHistoryQuery {
  int64_t Limit = 0;
  // For example, with 10 matching files, Limit 2 and Offset 4 select the fifth and sixth, while
  // GlobalHistoryResponse::FileCount still says 10.
  int64_t Offset = 0;
  std::string Filter;
};

// Also the base of JournalEntryDetail, so a field added here appears in the detail record too, and
// its name must not clash with one there.
struct JournalEntrySummary {
  std::string ID;
  base::Time Timestamp = base::kZeroTime;
  std::string Source;
  std::string Type;
  std::string FilePath;
  std::string ContentHash;
  std::string ChangeType;
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string ActorHost;
  std::string ActorUsername;
  std::string Operation;
  std::string ParentID;
  std::string RestoreID;
  // A whole number written with a fraction is accepted: 2.0 in the JSON gives 2 here. A string
  // such as "3" in an integer member makes the decoding fail.
  int64_t RestoreVersion = 0;
  bool Matched = false;
  // Empty when the daemon sends no such member, which keeps "not processed" apart from a
  // processing time that happens to equal kZeroTime.
  std::optional<base::Time> ProcessedAt;
};

struct JournalListResult {
  std::vector<JournalEntrySummary> Entries;
  int64_t TotalCount = 0;
  bool HasMore = false;
};

// Inherits rather than nests the summary because the daemon sends one flat object: "ID" and
// "payloadSize" stand side by side in the same JSON.
struct JournalEntryDetail : JournalEntrySummary {
  int64_t PayloadSize = 0;
  // DecodeResult fills only this text. Payload stays empty until someone decodes the base64 into
  // it, so code that builds a detail record must do that step as well.
  std::string PayloadBase64;
  std::string PayloadText;
  std::vector<uint8_t> Payload;  // decoded from PayloadBase64; not a JSON member
};

// Error belongs to one progress item inside a successful reply, so it has to be looked at even
// when the call itself did not fail.
struct RebuildCRDTProgress {
  std::string FilePath;
  std::string Phase;
  int64_t EventCount = 0;
  std::string Message;
  std::string Error;
};

struct RebuildCRDTResponse {
  std::vector<RebuildCRDTProgress> Progress;
};

// AverageScore is read as its own member and not computed from TotalScore, so a reply that lacks
// it gives 0 whatever the total is.
struct CorrelationStats {
  int64_t Matched = 0;
  int64_t Unmatched = 0;
  int64_t Conflicts = 0;
  int64_t TotalScore = 0;
  double AverageScore = 0;
  int64_t Backlog = 0;
  bool EngineAvailable = false;
};

// The shared exchange record as the daemon writes it.
struct Exchange {
  std::string ExchangeID;
  std::string SessionID;
  std::string AgentType;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  base::Time StartTime = base::kZeroTime;
  base::Time EndTime = base::kZeroTime;
  int64_t FileCount = 0;
};

struct ExchangeFile {
  std::string FilePath;
  std::string ChangeType;
  int64_t Version = 0;
  base::Time Timestamp = base::kZeroTime;
};

struct ExchangeResponse {
  // The type needs its qualifier because the member has the same name: inside this struct a plain
  // Exchange means the member, not the type.
  client::Exchange Exchange;
};

struct ExchangeFilesResponse {
  std::vector<ExchangeFile> Files;
};

// The list sits inside a record because RPCClient::Call passes on objects only. Call also turns a
// null result into an empty object, which decodes to an empty list here and cannot be told from a
// daemon with no exchanges.
struct ExchangeListResponse {
  std::vector<Exchange> Exchanges;
};

// SessionExportResponse is an alias of this struct, not a copy: a field added here changes both,
// and functions cannot be overloaded on the two names.
struct ExchangeExportResponse {
  std::string FilePath;
  std::string Format;
};
using SessionExportResponse = ExchangeExportResponse;

struct SessionEnrichment {
  std::string SessionID;
  std::string EpisodeID;
  int64_t Version = 0;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  std::string Scope;
  std::vector<std::string> Technologies;
  std::vector<std::string> KeyDecisions;
  std::vector<std::string> Challenges;
  std::string AgentType;
  std::string AgentModel;
  std::vector<std::string> ExchangeIDs;
  // Read on its own, not taken from ExchangeIDs.size(); the two differ whenever the daemon sends
  // one without the other.
  int64_t ExchangeCount = 0;
  base::Time StartedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
  base::Time LastExchangeAt = base::kZeroTime;
  base::Time LastEnrichedAt = base::kZeroTime;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
};

struct SessionListResponse {
  std::vector<SessionEnrichment> Sessions;
};

struct SessionResponse {
  SessionEnrichment Enrichment;
  std::vector<Exchange> Exchanges;
};

struct SessionMarkdownResponse {
  std::string SessionID;
  std::string Markdown;
};

struct TimelineFileChange {
  std::string FilePath;
  std::string ChangeType;
  int64_t Version = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
};

struct TimelineImpactSummary {
  int64_t FilesCreated = 0;
  int64_t FilesModified = 0;
  int64_t FilesDeleted = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::string Summary;
};

// The daemon writes `decision_id`, `due_date` and `source_quotes`; both
// spellings are read.
struct CollabDecision {
  std::string DecisionID;
  std::string Title;
  std::string Rationale;
  std::vector<std::string> Owners;
  std::string DueDate;
  // A missing confidence reads as 0, the same as a daemon that reports none at all.
  double Confidence = 0;
  std::vector<std::string> SourceQuotes;
};

struct DecisionEnrichment {
  std::string ExchangeID;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  std::vector<std::string> Tags;
  std::string Phase;
  std::string Complexity;
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
};

// One flat record serves the different kinds of entry, with Type as the discriminator. Look at
// Type first: a field that does not apply to the kind at hand just holds its default, and nothing
// here reports that as an error.
struct TimelineEntry {
  std::string Type;
  base::Time Timestamp = base::kZeroTime;
  std::string SessionID;
  // Qualified for the same reason as in ExchangeResponse: the member hides the type's name.
  std::optional<client::SessionEnrichment> SessionEnrichment;
  int64_t ExchangeCount = 0;
  // For example, 1.5 seconds is 1500000000. An int64_t of nanoseconds reaches about 292 years.
  int64_t Duration = 0;  // nanoseconds
  // Entries nest in entries of the same type. This compiles because std::vector may be declared
  // with a type that is still incomplete; a std::optional or a plain TimelineEntry member could
  // not be used here.
  std::vector<TimelineEntry> Exchanges;
  std::string ExchangeID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  std::string InferredIntent;
  std::string CollabSessionID;
  std::string CollabSessionName;
  std::vector<CollabDecision> CollabDecisions;
  std::vector<std::string> CollabParticipants;
  std::string SnapshotID;
  std::string TriggerType;
  std::string SnapshotTitle;
  int64_t DocumentCount = 0;
  std::string GitCommitSha;
  std::string DigestID;
  std::string DigestTitle;
  std::string DigestDescription;
  std::string DigestStatus;
  int64_t DigestSessionCount = 0;
  std::vector<std::string> DigestSessionIDs;
  std::string BelongsToDigestID;
  std::string BelongsToDigestTitle;
  std::string BelongsToDigestStatus;
  std::vector<TimelineFileChange> FileChanges;
  // Empty when the daemon sent no impact, which is different from an impact whose counts are all
  // 0. Test it before dereferencing.
  std::optional<TimelineImpactSummary> Impact;
  std::optional<DecisionEnrichment> Enrichment;
};

struct TimelineResponse {
  std::vector<TimelineEntry> Entries;
  int64_t TotalCount = 0;
  bool HasMore = false;
};

struct AskEnrichment {
  std::string Summary;
  std::vector<std::string> Tags;
};

struct AskCodeMatch {
  std::string FilePath;
  int64_t LineNumber = 0;
  std::string Snippet;
  std::vector<std::string> ContextLines;
};

struct AskResult {
  std::string Type;
  std::string ExchangeID;
  std::string SessionID;
  base::Time Timestamp = base::kZeroTime;
  std::string Title;
  std::string Summary;
  std::string AgentReply;
  std::string UserPrompt;
  std::vector<TimelineFileChange> Files;
  // Optional, so that a result without enrichment is not mistaken for one with an empty summary
  // and no tags.
  std::optional<AskEnrichment> Enrichment;
  double Score = 0;
  std::vector<AskCodeMatch> CodeMatches;
};

struct AskTrace {
  int64_t Step = 0;
  std::string Tool;
  std::string Arguments;
  std::string ResultSummary;
};

struct AskResponse {
  std::string SessionID;
  std::string Answer;
  std::vector<AskResult> Results;
  std::vector<AskTrace> Traces;
  bool HasMore = false;
  std::string Episode;
  std::string Mode;
};

// A reply without NextOffset leaves it 0, so a loop that pages through traces must stop on 0 or it
// would begin again at the start.
struct AskTracesPage {
  std::vector<AskTrace> Traces;
  int64_t NextOffset = 0;
};

struct AskStatus {
  std::string Episode;
  std::string Mode;
};

// Success starts false, so a reply that omits it counts as a failed restore rather than as a good
// one.
struct RestoreFileResponse {
  bool Success = false;
  std::string FilePath;
  std::string TargetPath;
  std::string BackupPath;
  int64_t RestoredSize = 0;
  std::string RestoreID;
  int64_t RestoreVersion = 0;
  std::string JournalEntryID;
  std::string Operation;
  bool Deleted = false;  // the version restored is a deletion: the file was removed
};

// Error is kept for each file, so one file can carry an error while others in the same reply do
// not. Callers have to go through the whole list instead of relying on the call's own status.
struct RestoreExchangeFileResult {
  std::string FilePath;
  std::string TargetPath;
  std::string BackupPath;
  std::string RestoreID;
  int64_t RestoreVersion = 0;
  std::string JournalEntryID;
  std::string Operation;
  std::string Error;
};

struct RestoreExchangeResponse {
  std::string ExchangeID;
  std::string RestoreID;
  std::vector<RestoreExchangeFileResult> Files;
};

struct PopulateBaselineResult {
  int64_t FilesPopulated = 0;
  int64_t Skipped = 0;
};

// Active is a name and not an index. Look it up in Episodes and be ready for no match, for
// instance when the daemon sends no list.
struct EpisodeListResponse {
  std::string Active;
  std::vector<episode::Metadata> Episodes;
};

// A file a switch or an integration would overwrite or remove on disk, and
// where what the disk holds of it now is kept: the name of the episode
// whose history records it, or the backup folder ".quirn/backups".
struct TreeLoss {
  std::string FilePath;
  std::string KeptIn;
};

// The answer of episode.switch.preview (From, To) and of
// episode.integrate.preview (Planned, Skipped, SkippedFiles); both name
// what the tree would lose.
struct EpisodePreview {
  std::string From;
  std::string To;
  std::vector<episode::AppliedFile> Planned;
  std::vector<std::string> Skipped;
  std::vector<episode::SkippedFile> SkippedFiles;
  std::vector<TreeLoss> Overwritten;
  std::vector<TreeLoss> Removed;
};

// Error travels inside the result, apart from the RPC error that makes RPCClient::Call fail, so a
// call that succeeds can still hold a message here. NoChanges likewise has to be checked before
// CommitSha is used.
struct SyncToGitResponse {
  bool NoChanges = false;
  std::string Message;
  std::string CommitSha;
  std::string Branch;
  std::string CommitMessage;
  int64_t FileCount = 0;
  int64_t ExchangeCount = 0;
  int64_t ManualChangeCount = 0;
  int64_t SyncedEntryCount = 0;
  int64_t SyncedToExistingCount = 0;
  std::string LastSyncCommit;
  std::string Error;
};

struct SnapshotCreateResponse {
  std::string SnapshotID;
  std::string EpisodeName;
  std::string Timestamp;
  std::string TriggerType;
  int64_t DocumentCount = 0;
};

// Carries a count of the documents where SnapshotDetail carries their heads. The other fields are
// written out in both structs, so a change to one has to be repeated in the other.
struct SnapshotSummary {
  std::string SnapshotID;
  std::string EpisodeName;
  std::string Timestamp;
  std::string TriggerType;
  std::string SessionID;
  std::string GitCommitSha;
  std::string Title;
  std::string ActorUsername;
  std::string ActorHost;
  int64_t DocumentCount = 0;
};

struct SnapshotListResponse {
  std::vector<SnapshotSummary> Snapshots;
  bool HasMore = false;
};

struct SnapshotDocumentHead {
  std::string DocumentID;
  std::string FilePath;
  std::vector<std::string> Heads;
  std::string LastExchangeID;
  std::string LastSessionID;
  std::string DocType;
};

struct SnapshotDetail {
  std::string SnapshotID;
  std::string EpisodeName;
  std::string Timestamp;
  std::string TriggerType;
  std::string SessionID;
  std::string GitCommitSha;
  std::string Title;
  std::string ActorUsername;
  std::string ActorHost;
  std::vector<SnapshotDocumentHead> DocumentHeads;
};

// Found starts false and Snapshot empty, so an empty reply reads as "not found". Test Snapshot
// itself before dereferencing it, since the two members are decoded separately and nothing ties
// them together.
struct SnapshotGetResponse {
  bool Found = false;
  std::optional<SnapshotDetail> Snapshot;
};

struct SnapshotFileState {
  std::string FilePath;
  std::string DocumentID;
  std::string Content;
  std::vector<std::string> Heads;
  std::string Timestamp;
};

struct SnapshotFileDiff {
  std::string FilePath;
  std::string DocumentID;
  std::vector<std::string> BaseHeads;
  std::vector<std::string> NewHeads;
};

// Added and removed files have a single set of heads each; a modified file has two, the base's and
// the new one, and so needs its own type. Both snapshot summaries are optional and are tested one
// by one.
struct SnapshotDiffResponse {
  bool Found = false;
  std::optional<SnapshotSummary> BaseSnapshot;
  std::optional<SnapshotSummary> TargetSnapshot;
  std::vector<SnapshotDocumentHead> FilesAdded;
  std::vector<SnapshotDocumentHead> FilesRemoved;
  std::vector<SnapshotFileDiff> FilesModified;
};

struct DigestCreateResponse {
  std::string DigestID;
  std::string EpisodeName;
  std::string Title;
  std::string Status;
  int64_t SessionCount = 0;
  std::string CreatedAt;
};

// The times are strings here, so sorting by them compares text, not instants.
struct DigestSummary {
  std::string DigestID;
  std::string EpisodeName;
  std::string Title;
  std::string Status;
  int64_t SessionCount = 0;
  int64_t FileCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// Total is sent by the daemon and may exceed Digests.size() when the list is one page of more; use
// HasMore, not the size, to decide whether to go on.
struct DigestListResponse {
  std::vector<DigestSummary> Digests;
  int64_t Total = 0;
  bool HasMore = false;
};

struct DigestSession {
  std::string SessionID;
  std::string Title;
  int64_t ExchangeCount = 0;
  int64_t FileCount = 0;
  std::string StartedAt;
  std::string EndedAt;
  std::string Intent;
  std::string Scope;
  std::string AgentType;
};

struct DigestFileChange {
  std::string FilePath;
  std::string DocumentID;
  std::string ChangeType;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::vector<std::string> ExchangeIDs;
  std::vector<std::string> SessionIDs;
};

struct DigestSummaryInfo {
  std::string Overview;
  std::vector<std::string> Technologies;
  std::string Scope;
  int64_t SessionCount = 0;
  int64_t ExchangeCount = 0;
  int64_t FileCount = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
};

struct DigestActorInfo {
  std::string Username;
  std::string Hostname;
};

struct DigestFlowAnalysis {
  bool HasChanges = false;
  std::string Before;
  std::string After;
  std::string Narrative;
  std::string Diagram;
};

struct DigestCodeExplanation {
  std::string Overview;
  std::string Components;
  std::string Algorithms;
};

// The three parts are independent: any of them can be absent while the others are present, so each
// needs its own test.
struct DigestAnalysis {
  std::optional<DigestFlowAnalysis> UserFlow;
  std::optional<DigestFlowAnalysis> DataFlow;
  std::optional<DigestCodeExplanation> CodeExplain;
  std::string GeneratedAt;
  std::string GeneratedBy;
  std::string Status;
};

struct DigestDetail {
  std::string DigestID;
  std::string EpisodeName;
  std::string Title;
  std::string Description;
  std::string Status;
  std::string BaselineSnapshotID;
  std::string CurrentSnapshotID;
  std::vector<DigestSession> Sessions;
  std::vector<DigestFileChange> FilesAdded;
  std::vector<DigestFileChange> FilesModified;
  std::vector<DigestFileChange> FilesDeleted;
  // Absent and all-zero are different answers; the counts inside are not derived from Sessions or
  // the file lists above.
  std::optional<DigestSummaryInfo> Summary;
  std::vector<std::string> KeyDecisions;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<DigestActorInfo> CreatedBy;
  std::string ReviewNote;
  std::optional<DigestAnalysis> Analysis;
};

// Follows the pattern of SnapshotGetResponse: a missing digest is an ordinary reply with Found
// false, not a failed call.
struct DigestGetResponse {
  bool Found = false;
  std::optional<DigestDetail> Digest;
};

struct TraceLineRange {
  int64_t Start = 0;
  int64_t End = 0;
};

struct TracedFile {
  std::string FilePath;
  std::string CommitSha;
  // Test this flag rather than an empty CommitSha, which may also be a member the daemon did not
  // send.
  bool Uncommitted = false;
  std::vector<TraceLineRange> Ranges;
};

struct TraceResult {
  std::string ExchangeID;
  std::string SessionID;
  std::string UserPrompt;
  std::vector<TracedFile> Files;
};

struct FileState {
  std::string Path;
  int64_t Version = 0;
  std::string Hash;
  int64_t Size = 0;
  base::Time ModTime = base::kZeroTime;
  std::string ChangeType;
  std::string ExchangeID;
  std::string AgentType;
  std::string SessionID;
  std::string UserPrompt;
  std::string AgentReply;
};

struct StateStats {
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  // On a mutable map operator[] adds a zero entry for an unknown type; use find() to look without
  // changing the counts.
  std::map<std::string, int64_t> FileTypes;
  int64_t Directories = 0;
  int64_t NewFiles = 0;
  int64_t ModifiedFiles = 0;
  int64_t DeletedFiles = 0;
  int64_t UnchangedFiles = 0;
};

struct ProjectStateResponse {
  std::string ExchangeID;
  base::Time Timestamp = base::kZeroTime;
  std::vector<FileState> Files;
  StateStats Stats;
};

// Decodes a result's JSON text into a record; the error names the member
// whose type did not match.
template <class T>
Result<T> DecodeResult(std::string_view text);

}  // namespace quirn::client
