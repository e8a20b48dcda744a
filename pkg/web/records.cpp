#include "pkg/web/records.h"

#include <fmt/format.h>

#include "pkg/base/json_record.h"

namespace quirn::web {
namespace {

// RecordReader with the platform's extra member kinds.
class Reader : public base::json::RecordReader {
 public:
  using RecordReader::RecordReader;

  void NullableText(std::string_view key, std::optional<std::string>& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_string()) return Keep(Errorf("{}: not a text", key));
    out = v->get<std::string>();
  }
  void Time(std::string_view key, Timestamp& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_string()) return Keep(Errorf("{}: not a time", key));
    auto t = ParseTimestamp(v->get<std::string>());
    if (!t) return Keep(Wrap(t.error(), std::string(key)));
    out = *t;
  }
  void NullableTime(std::string_view key, std::optional<Timestamp>& out) {
    if (!Member(key)) return;
    Timestamp t;
    Time(key, t);
    out = t;
  }
  void Object(std::string_view key, std::optional<Json>& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_object()) return Keep(Errorf("{}: not an object", key));
    out = *v;
  }
  template <typename T, typename Decode>
  void Record(std::string_view key, T& out, Decode decode) {
    const Json* v = Member(key);
    if (!v) return;
    auto decoded = decode(*v);
    if (!decoded) return Keep(Wrap(decoded.error(), std::string(key)));
    out = std::move(*decoded);
  }
  template <typename T, typename Decode>
  void NullableRecord(std::string_view key, std::optional<T>& out, Decode decode) {
    const Json* v = Member(key);
    if (!v) return;
    auto decoded = decode(*v);
    if (!decoded) return Keep(Wrap(decoded.error(), std::string(key)));
    out = std::move(*decoded);
  }
  template <typename T, typename Decode>
  void Records(std::string_view key, std::vector<T>& out, Decode decode) {
    std::optional<std::vector<T>> list;
    List(key, list, decode);
    if (list) out = std::move(*list);
  }

  Status Done() const {
    if (error()) return Fail(*error());
    return Ok();
  }
};

// A record is an object; null leaves it empty.
Status RequireObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return Ok();
  return Failf("cannot decode {} into {}", j.type_name(), what);
}

template <typename T, typename Decode>
Result<std::vector<T>> DecodeList(const Json& j, std::string_view what, Decode decode) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("cannot decode {} into a list of {}", j.type_name(), what);
  for (const Json& item : j) {
    QUIRN_ASSIGN_OR_RETURN(T decoded, decode(item));
    out.push_back(std::move(decoded));
  }
  return out;
}

Result<OrgMembership> DecodeOrgListItem(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "organization"));
  OrgMembership m;
  if (j.is_null()) return m;
  Reader r(j);
  r.Text("id", m.Org.ID);
  r.Text("display_name", m.Org.DisplayName);
  r.Text("email", m.Org.Email);
  r.Text("role", m.Role);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return m;
}

Result<CollabTranscript> DecodeTranscript(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "CollabTranscript"));
  CollabTranscript t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Text("id", t.ID);
  r.Text("session_id", t.SessionID);
  r.Text("segment_id", t.SegmentID);
  r.Text("speaker", t.Speaker);
  r.Text("display_name", t.DisplayName);
  r.Text("text", t.Text);
  r.Flag("is_final", t.IsFinal);
  r.Time("timestamp", t.At);
  r.Time("created_at", t.CreatedAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<MeetingSummaryInfo> DecodeSummaryInfo(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "MeetingSummaryInfo"));
  MeetingSummaryInfo s;
  if (j.is_null()) return s;
  Reader r(j);
  r.Int("topic_count", s.TopicCount);
  r.Strings("topic_names", s.TopicNames);
  r.Flag("has_diagram", s.HasDiagram);
  r.Text("summary_status", s.SummaryStatus);
  r.Text("narrative", s.Narrative);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return s;
}

Result<MeetingSearchResult> DecodeSearchResult(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "MeetingSearchResult"));
  MeetingSearchResult m;
  if (j.is_null()) return m;
  Reader r(j);
  r.Text("session_id", m.SessionID);
  r.Text("name", m.Name);
  r.Time("created_at", m.CreatedAt);
  r.NullableTime("ended_at", m.EndedAt);
  r.Text("space_name", m.SpaceName);
  r.Object("participants", m.Participants);
  r.NullableRecord("summary_info", m.SummaryInfo, DecodeSummaryInfo);
  r.Text("narrative", m.Narrative);
  r.Text("recording_url", m.RecordingURL);
  r.Int("transcript_count", m.TranscriptCount);
  r.Number("relevance_score", m.RelevanceScore);
  r.Text("matched_content", m.MatchedContent);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return m;
}

Result<TopicStats> DecodeTopicStats(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TopicStats"));
  TopicStats s;
  if (j.is_null()) return s;
  Reader r(j);
  r.Int("total", s.Total);
  r.Int("pending", s.Pending);
  r.Int("covered", s.Covered);
  r.Int("has_new_info", s.HasNewInfo);
  r.Int("reviewed_applied", s.ReviewedApplied);
  r.Int("reviewed_dismissed", s.ReviewedDismissed);
  r.Int("no_context", s.NoContext);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return s;
}

Result<TunnelListEntry> DecodeTunnelListEntry(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TunnelListEntry"));
  TunnelListEntry t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Text("tunnelId", t.TunnelID);
  r.Text("publicUrl", t.PublicURL);
  r.Text("brandedUrl", t.BrandedURL);
  r.Int("port", t.Port);
  r.Text("sandboxId", t.SandboxID);
  r.Text("status", t.Status);
  r.Int("startedAt", t.StartedAt);
  r.Int("expiresAt", t.ExpiresAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<FeedbackEntry> DecodeFeedbackEntry(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "FeedbackEntry"));
  FeedbackEntry f;
  if (j.is_null()) return f;
  Reader r(j);
  r.Text("id", f.ID);
  r.Int("recordedAt", f.RecordedAt);
  r.Text("senderLabel", f.SenderLabel);
  r.Text("contentType", f.ContentType);
  r.Text("transcript", f.Transcript);
  r.Int("transcribedAt", f.TranscribedAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return f;
}

// Members in byte order, as an object of any members is written.
OrderedJson ToOrdered(const Json& j) {
  if (j.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : j.items()) out[key] = ToOrdered(value);
    return out;
  }
  if (j.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const Json& item : j) out.push_back(ToOrdered(item));
    return out;
  }
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) return j.get<double>();
  return nullptr;
}

OrderedJson Time(const Timestamp& t) { return FormatRFC3339Nano(t); }
OrderedJson NullableTime(const std::optional<Timestamp>& t) {
  return t ? OrderedJson(FormatRFC3339Nano(*t)) : OrderedJson(nullptr);
}

OrderedJson ToJSON(const MeetingSummaryInfo& s) {
  OrderedJson j = OrderedJson::object();
  j["topic_count"] = s.TopicCount;
  j["topic_names"] = base::json::StringsOrNull(s.TopicNames);
  j["has_diagram"] = s.HasDiagram;
  j["summary_status"] = s.SummaryStatus;
  j["narrative"] = s.Narrative;
  return j;
}

OrderedJson ToJSON(const MeetingSearchResult& m) {
  OrderedJson j = OrderedJson::object();
  j["session_id"] = m.SessionID;
  j["name"] = m.Name;
  j["created_at"] = Time(m.CreatedAt);
  j["ended_at"] = NullableTime(m.EndedAt);
  j["space_name"] = m.SpaceName;
  j["participants"] = m.Participants ? ToOrdered(*m.Participants) : OrderedJson(nullptr);
  j["summary_info"] = m.SummaryInfo ? ToJSON(*m.SummaryInfo) : OrderedJson(nullptr);
  j["narrative"] = m.Narrative;
  j["recording_url"] = m.RecordingURL;
  j["transcript_count"] = m.TranscriptCount;
  j["relevance_score"] = m.RelevanceScore;
  j["matched_content"] = m.MatchedContent;
  return j;
}

OrderedJson ToJSON(const TopicStats& s) {
  OrderedJson j = OrderedJson::object();
  j["total"] = s.Total;
  j["pending"] = s.Pending;
  j["covered"] = s.Covered;
  j["has_new_info"] = s.HasNewInfo;
  j["reviewed_applied"] = s.ReviewedApplied;
  j["reviewed_dismissed"] = s.ReviewedDismissed;
  j["no_context"] = s.NoContext;
  return j;
}

}  // namespace

Result<Project> DecodeProject(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "Project"));
  Project p;
  if (j.is_null()) return p;
  Reader r(j);
  r.Text("id", p.ID);
  r.Text("account_id", p.AccountID);
  r.Text("project_name", p.ProjectName);
  r.Text("project_root_hash", p.ProjectRootHash);
  r.NullableText("remote_url", p.RemoteURL);
  r.Int("episode_count", p.EpisodeCount);
  r.Int("file_count", p.FileCount);
  r.NullableText("shared_with_org_id", p.SharedWithOrgID);
  r.NullableText("shared_org_name", p.SharedOrgName);
  r.NullableText("owner_name", p.OwnerName);
  r.NullableText("owner_email", p.OwnerEmail);
  r.Time("created_at", p.CreatedAt);
  r.Time("updated_at", p.UpdatedAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return p;
}

Result<std::vector<Project>> DecodeProjects(const Json& j) {
  return DecodeList<Project>(j, "Project", DecodeProject);
}

Result<std::vector<OrgMembership>> DecodeOrgList(const Json& j) {
  return DecodeList<OrgMembership>(j, "organization", DecodeOrgListItem);
}

Result<TranscriptsResponse> DecodeTranscriptsResponse(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TranscriptsResponse"));
  TranscriptsResponse t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Records("transcripts", t.Transcripts, DecodeTranscript);
  r.Int("count", t.Count);
  r.Int("totalCount", t.TotalCount);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<MeetingNotesResponse> DecodeMeetingNotesResponse(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "MeetingNotesResponse"));
  MeetingNotesResponse m;
  if (j.is_null()) return m;
  Reader r(j);
  r.Text("content", m.Content);
  r.NullableTime("updated_at", m.UpdatedAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return m;
}

Result<MeetingSearchResponse> DecodeMeetingSearchResponse(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "MeetingSearchResponse"));
  MeetingSearchResponse m;
  if (j.is_null()) return m;
  Reader r(j);
  r.List("data", m.Data, DecodeSearchResult);
  r.Flag("has_more", m.HasMore);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return m;
}

Result<TopicEvent> DecodeTopicEvent(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TopicEvent"));
  TopicEvent t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Text("id", t.ID);
  r.Text("session_id", t.SessionID);
  r.Text("space_id", t.SpaceID);
  r.Text("name", t.Name);
  r.Text("summary", t.Summary);
  r.Text("status", t.Status);
  r.Text("coverage_status", t.CoverageStatus);
  r.Text("shareable_url", t.ShareableURL);
  r.Text("session_name", t.SessionName);
  r.Strings("session_participants", t.SessionParticipants);
  r.Time("created_at", t.CreatedAt);
  r.Time("updated_at", t.UpdatedAt);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<std::vector<TopicEvent>> DecodeTopicEvents(const Json& j) {
  return DecodeList<TopicEvent>(j, "TopicEvent", DecodeTopicEvent);
}

Result<SpaceTopicsResponse> DecodeSpaceTopicsResponse(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "SpaceTopicsResponse"));
  SpaceTopicsResponse s;
  if (j.is_null()) return s;
  Reader r(j);
  r.List("events", s.Events, DecodeTopicEvent);
  r.Record("stats", s.Stats, DecodeTopicStats);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return s;
}

Result<TunnelUsage> DecodeTunnelUsage(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TunnelUsage"));
  TunnelUsage u;
  if (j.is_null()) return u;
  Reader r(j);
  r.Int("active", u.Active);
  r.Int("pending", u.Pending);
  r.Int("total", u.Total);
  r.Int("limit", u.Limit);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return u;
}

Result<Tunnel> DecodeTunnel(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "Tunnel"));
  Tunnel t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Text("tunnelId", t.TunnelID);
  r.Text("publicUrl", t.PublicURL);
  r.Text("brandedUrl", t.BrandedURL);
  r.Text("chiselEndpoint", t.ChiselEndpoint);
  r.Text("secret", t.Secret);
  r.Int("port", t.Port);
  r.Int("chiselListenPort", t.ChiselListenPort);
  r.Int("expiresAt", t.ExpiresAt);
  r.Record("usage", t.Usage, DecodeTunnelUsage);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<TunnelList> DecodeTunnelList(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TunnelList"));
  TunnelList t;
  if (j.is_null()) return t;
  Reader r(j);
  r.Records("tunnels", t.Tunnels, DecodeTunnelListEntry);
  r.Record("usage", t.Usage, DecodeTunnelUsage);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return t;
}

Result<TunnelDeleteAllResult> DecodeTunnelDeleteAllResult(const Json& j) {
  QUIRN_RETURN_IF_ERROR(RequireObject(j, "TunnelDeleteAllResult"));
  TunnelDeleteAllResult d;
  if (j.is_null()) return d;
  Reader r(j);
  r.Int("deleted", d.Deleted);
  r.Int("failed", d.Failed);
  QUIRN_RETURN_IF_ERROR(r.Done());
  return d;
}

Result<std::vector<FeedbackEntry>> DecodeFeedbackEntries(const Json& j) {
  return DecodeList<FeedbackEntry>(j, "FeedbackEntry", DecodeFeedbackEntry);
}

OrderedJson ToJSON(const CollabTranscript& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.ID;
  j["session_id"] = t.SessionID;
  j["segment_id"] = t.SegmentID;
  j["speaker"] = t.Speaker;
  j["display_name"] = t.DisplayName;
  j["text"] = t.Text;
  j["is_final"] = t.IsFinal;
  j["timestamp"] = Time(t.At);
  j["created_at"] = Time(t.CreatedAt);
  return j;
}

OrderedJson ToJSON(const std::vector<CollabTranscript>& list) {
  OrderedJson j = OrderedJson::array();
  for (const CollabTranscript& t : list) j.push_back(ToJSON(t));
  return j;
}

OrderedJson ToJSON(const MeetingNotesResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["content"] = r.Content;
  j["updated_at"] = NullableTime(r.UpdatedAt);
  return j;
}

OrderedJson ToJSON(const MeetingSearchResponse& r) {
  OrderedJson j = OrderedJson::object();
  if (r.Data) {
    OrderedJson rows = OrderedJson::array();
    for (const MeetingSearchResult& m : *r.Data) rows.push_back(ToJSON(m));
    j["data"] = std::move(rows);
  } else {
    j["data"] = nullptr;
  }
  j["has_more"] = r.HasMore;
  return j;
}

OrderedJson ToJSON(const TopicEvent& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.ID;
  j["session_id"] = t.SessionID;
  j["space_id"] = t.SpaceID;
  j["name"] = t.Name;
  j["summary"] = t.Summary;
  j["status"] = t.Status;
  j["coverage_status"] = t.CoverageStatus;
  j["shareable_url"] = t.ShareableURL;
  j["session_name"] = t.SessionName;
  j["session_participants"] = base::json::StringsOrNull(t.SessionParticipants);
  j["created_at"] = Time(t.CreatedAt);
  j["updated_at"] = Time(t.UpdatedAt);
  return j;
}

OrderedJson ToJSON(const std::vector<TopicEvent>& list) {
  OrderedJson j = OrderedJson::array();
  for (const TopicEvent& t : list) j.push_back(ToJSON(t));
  return j;
}

OrderedJson ToJSON(const SpaceTopicsResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["events"] = r.Events ? ToJSON(*r.Events) : OrderedJson(nullptr);
  j["stats"] = ToJSON(r.Stats);
  return j;
}

OrderedJson ToJSON(const ProjectRegistrationRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["token"] = r.Token;
  j["project_name"] = r.ProjectName;
  j["project_root_hash"] = r.ProjectRootHash;
  j["org_id"] = r.OrgID;
  if (!r.DeviceHostname.empty()) j["device_hostname"] = r.DeviceHostname;
  if (!r.RemoteURL.empty()) j["remote_url"] = r.RemoteURL;
  return j;
}

}  // namespace quirn::web
