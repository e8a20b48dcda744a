// The records the hosted platform's API exchanges: projects, organisations,
// collab sessions (transcripts, meeting notes, topics), meeting search and
// tunnels. Members are read without regard to letter case; unknown members
// are ignored, missing ones stay empty; a member of the wrong type fails the
// decoding. Nullable members keep null apart from an empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/web/timestamp.h"

namespace quirn::web {

using base::json::Json;
using base::json::OrderedJson;

struct Project {
  std::string ID{};
  std::string AccountID{};
  std::string ProjectName{};
  std::string ProjectRootHash{};
  std::optional<std::string> RemoteURL{};
  int64_t EpisodeCount = 0;
  int64_t FileCount = 0;
  std::optional<std::string> SharedWithOrgID{};
  std::optional<std::string> SharedOrgName{};
  std::optional<std::string> OwnerName{};
  std::optional<std::string> OwnerEmail{};
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
};

struct Organization {
  std::string ID{};
  std::string DisplayName{};
  std::string Email{};
  double BalanceUSD = 0;
  std::string AccountType{};
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
};

struct OrgMembership {
  Organization Org{};
  std::string Role{};
};

struct ProjectRegistrationRequest {
  std::string Token{};
  std::string ProjectName{};
  std::string ProjectRootHash{};
  std::string OrgID{};
  std::string DeviceHostname{};  // left out when empty
  std::string RemoteURL{};       // left out when empty
};

struct ProjectRegistrationResponse {
  std::string ProjectID{};
  std::string WebURL{};
};

struct CollabTranscript {
  std::string ID{};
  std::string SessionID{};
  std::string SegmentID{};
  std::string Speaker{};
  std::string DisplayName{};
  std::string Text{};
  bool IsFinal = false;
  Timestamp At{};  // "timestamp"
  Timestamp CreatedAt{};
};

struct TranscriptsResponse {
  std::vector<CollabTranscript> Transcripts{};
  int64_t Count = 0;
  int64_t TotalCount = 0;
};

struct MeetingNotesResponse {
  std::string Content{};
  std::optional<Timestamp> UpdatedAt{};
};

struct MeetingSummaryInfo {
  int64_t TopicCount = 0;
  std::optional<std::vector<std::string>> TopicNames{};
  bool HasDiagram = false;
  std::string SummaryStatus{};
  std::string Narrative{};
};

struct MeetingSearchResult {
  std::string SessionID{};
  std::string Name{};
  Timestamp CreatedAt{};
  std::optional<Timestamp> EndedAt{};
  std::string SpaceName{};
  std::optional<Json> Participants{};  // an object of any members
  std::optional<MeetingSummaryInfo> SummaryInfo{};
  std::string Narrative{};
  std::string RecordingURL{};
  int64_t TranscriptCount = 0;
  double RelevanceScore = 0;
  std::string MatchedContent{};
};

struct MeetingSearchResponse {
  std::optional<std::vector<MeetingSearchResult>> Data{};
  bool HasMore = false;
};

struct TopicEvent {
  std::string ID{};
  std::string SessionID{};
  std::string SpaceID{};
  std::string Name{};
  std::string Summary{};
  std::string Status{};
  std::string CoverageStatus{};
  std::string ShareableURL{};
  std::string SessionName{};
  std::optional<std::vector<std::string>> SessionParticipants{};
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
};

struct TopicStats {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Covered = 0;
  int64_t HasNewInfo = 0;
  int64_t ReviewedApplied = 0;
  int64_t ReviewedDismissed = 0;
  int64_t NoContext = 0;
};

struct SpaceTopicsResponse {
  std::optional<std::vector<TopicEvent>> Events{};
  TopicStats Stats{};
};

// ---- tunnels (every time in Unix milliseconds)

struct TunnelUsage {
  int64_t Active = 0;
  int64_t Pending = 0;
  int64_t Total = 0;
  int64_t Limit = 0;  // 0: the platform sent no quota
};

struct Tunnel {
  std::string TunnelID{};
  std::string PublicURL{};
  std::string BrandedURL{};
  std::string ChiselEndpoint{};
  std::string Secret{};
  int64_t Port = 0;
  int64_t ChiselListenPort = 0;
  int64_t ExpiresAt = 0;
  TunnelUsage Usage{};

  // The URL to hand out: the branded one when there is one.
  const std::string& ShareURL() const { return BrandedURL.empty() ? PublicURL : BrandedURL; }
};

struct TunnelListEntry {
  std::string TunnelID{};
  std::string PublicURL{};
  std::string BrandedURL{};
  int64_t Port = 0;
  std::string SandboxID{};
  std::string Status{};
  int64_t StartedAt = 0;
  int64_t ExpiresAt = 0;  // 0 or less: none given

  const std::string& ShareURL() const { return BrandedURL.empty() ? PublicURL : BrandedURL; }
};

struct TunnelList {
  std::vector<TunnelListEntry> Tunnels{};
  TunnelUsage Usage{};
};

struct TunnelDeleteAllResult {
  int64_t Deleted = 0;
  int64_t Failed = 0;
};

struct FeedbackEntry {
  std::string ID{};
  int64_t RecordedAt = 0;
  std::string SenderLabel{};
  std::string ContentType{};
  std::string Transcript{};
  int64_t TranscribedAt = 0;
};

// ---- decoding (the value must be an object, or a list of objects)

Result<Project> DecodeProject(const Json& j);
Result<std::vector<Project>> DecodeProjects(const Json& j);
Result<std::vector<OrgMembership>> DecodeOrgList(const Json& j);
Result<TranscriptsResponse> DecodeTranscriptsResponse(const Json& j);
Result<MeetingNotesResponse> DecodeMeetingNotesResponse(const Json& j);
Result<MeetingSearchResponse> DecodeMeetingSearchResponse(const Json& j);
Result<TopicEvent> DecodeTopicEvent(const Json& j);
Result<std::vector<TopicEvent>> DecodeTopicEvents(const Json& j);
Result<SpaceTopicsResponse> DecodeSpaceTopicsResponse(const Json& j);
Result<TunnelUsage> DecodeTunnelUsage(const Json& j);
Result<Tunnel> DecodeTunnel(const Json& j);
Result<TunnelList> DecodeTunnelList(const Json& j);
Result<TunnelDeleteAllResult> DecodeTunnelDeleteAllResult(const Json& j);
Result<std::vector<FeedbackEntry>> DecodeFeedbackEntries(const Json& j);

// ---- encoding, as the --json outputs print the decoded records: every
// member in the order of the record, times in RFC 3339 with their offset,
// absent nullable members as null.

OrderedJson ToJSON(const CollabTranscript& t);
OrderedJson ToJSON(const std::vector<CollabTranscript>& list);
OrderedJson ToJSON(const MeetingNotesResponse& r);
OrderedJson ToJSON(const MeetingSearchResponse& r);
OrderedJson ToJSON(const TopicEvent& t);
OrderedJson ToJSON(const std::vector<TopicEvent>& list);
OrderedJson ToJSON(const SpaceTopicsResponse& r);
OrderedJson ToJSON(const ProjectRegistrationRequest& r);

}  // namespace quirn::web
