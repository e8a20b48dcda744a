/*
 * Turns the platform's JSON into records and writes some of them back as JSON with a fixed member
 * order. Most records have a kRecord table that pairs each key with a member; DecodeRecord walks
 * it and lets Reader::Get choose the reading from the member's type, which leads back to
 * DecodeRecord for nested records. Write and Value walk the same tables the other way, so a key
 * changed in a table changes both directions. Reading errors are kept in the Reader while the
 * fields are visited, and Done must be called before the record is returned. Organisation list
 * items are read by hand, since their keys fill two levels of a membership.
 */
#include "pkg/web/records.h"

#include <fmt/format.h>

#include <tuple>
#include <type_traits>

#include "pkg/base/json_fields.h"
#include "pkg/base/json_record.h"

namespace quirn::web {
namespace {

// RecordReader with the platform's extra member kinds.
class Reader : public base::json::RecordReader {
 public:
  using RecordReader::RecordReader;

  // An empty text still sets the optional, so a caller can tell "" from a member that was not
  // found, which leaves it untouched.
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
    // A text that does not parse leaves the old time in place and is kept as an error under its
    // key.
    auto t = ParseTimestamp(v->get<std::string>());
    if (!t) return Keep(Wrap(t.error(), std::string(key)));
    out = *t;
  }
  void NullableTime(std::string_view key, std::optional<Timestamp>& out) {
    // Member is asked first so that a missing time leaves the optional unset; going straight to
    // Time would store a default Timestamp. After a failed parse the default is stored too, but
    // the kept error stops the record at Done.
    if (!Member(key)) return;
    Timestamp t;
    Time(key, t);
    out = t;
  }
  // Checks only that the value is an object and copies it undecoded, for members whose keys have
  // no table.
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
    // The key is wrapped around the nested error, so a failure deep in a reply names each level on
    // the way down to it.
    if (!decoded) return Keep(Wrap(decoded.error(), std::string(key)));
    out = std::move(*decoded);
  }
  // Differs from Record in its target: a member that is not found leaves the optional unset, where
  // Record leaves a plain record with its defaults.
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
    // List fills an optional vector, so the items go through a local one. If it stays unset, out
    // keeps what it had, and a plain vector does not tell a missing list from an empty one.
    std::optional<std::vector<T>> list;
    List(key, list, decode);
    if (list) out = std::move(*list);
  }

  // The member's type picks its reading; a record member is decoded by its
  // own table.
  template <typename M>
  void Get(std::string_view key, M& out);

  // The reading methods return nothing and only keep errors, so a record read without this call
  // would pass as complete with members missing.
  Status Done() const {
    if (error()) return Fail(*error());
    return Ok();
  }
};

using base::json::F;
using base::json::IsOptional;
using base::json::IsOptionalVector;
using base::json::IsVector;

// A record's table and the name its decoding errors give it.
template <typename Fields>
struct Named {
  // Used in messages only; it has no part in matching keys.
  std::string_view name;
  Fields fields;
};

// The fallback for types without a table. Its empty tuple is what the static_assert in
// DecodeRecord looks for. The specialisations below have other types, deduced from their own
// fields, and each must be declared before the first use of kRecord for its type.
template <typename T>
constexpr Named<std::tuple<>> kRecord{};

// The order of the entries is the order in which Write puts out the members, so moving a line
// changes the JSON but not the decoding.
template <>
constexpr Named kRecord<CollabTranscript>{
    "CollabTranscript",
    std::tuple{
        F("id", &CollabTranscript::ID), F("session_id", &CollabTranscript::SessionID),
        F("segment_id", &CollabTranscript::SegmentID), F("speaker", &CollabTranscript::Speaker),
        F("display_name", &CollabTranscript::DisplayName), F("text", &CollabTranscript::Text),
        F("is_final", &CollabTranscript::IsFinal), F("timestamp", &CollabTranscript::At),
        F("created_at", &CollabTranscript::CreatedAt)}};

template <>
constexpr Named kRecord<MeetingSummaryInfo>{
    "MeetingSummaryInfo", std::tuple{F("topic_count", &MeetingSummaryInfo::TopicCount),
                                     F("topic_names", &MeetingSummaryInfo::TopicNames),
                                     F("has_diagram", &MeetingSummaryInfo::HasDiagram),
                                     F("summary_status", &MeetingSummaryInfo::SummaryStatus),
                                     F("narrative", &MeetingSummaryInfo::Narrative)}};

template <>
constexpr Named kRecord<MeetingSearchResult>{
    "MeetingSearchResult", std::tuple{F("session_id", &MeetingSearchResult::SessionID),
                                      F("name", &MeetingSearchResult::Name),
                                      F("created_at", &MeetingSearchResult::CreatedAt),
                                      F("ended_at", &MeetingSearchResult::EndedAt),
                                      F("space_name", &MeetingSearchResult::SpaceName),
                                      F("participants", &MeetingSearchResult::Participants),
                                      F("summary_info", &MeetingSearchResult::SummaryInfo),
                                      F("narrative", &MeetingSearchResult::Narrative),
                                      F("recording_url", &MeetingSearchResult::RecordingURL),
                                      F("transcript_count", &MeetingSearchResult::TranscriptCount),
                                      F("relevance_score", &MeetingSearchResult::RelevanceScore),
                                      F("matched_content", &MeetingSearchResult::MatchedContent)}};

template <>
constexpr Named kRecord<TopicStats>{
    "TopicStats",
    std::tuple{F("total", &TopicStats::Total), F("pending", &TopicStats::Pending),
               F("covered", &TopicStats::Covered), F("has_new_info", &TopicStats::HasNewInfo),
               F("reviewed_applied", &TopicStats::ReviewedApplied),
               F("reviewed_dismissed", &TopicStats::ReviewedDismissed),
               F("no_context", &TopicStats::NoContext)}};

// The tunnel tables use camel case keys where most others use underscores. The keys are matched as
// spelled, so they must not be made uniform.
template <>
constexpr Named kRecord<TunnelListEntry>{
    "TunnelListEntry",
    std::tuple{
        F("tunnelId", &TunnelListEntry::TunnelID), F("publicUrl", &TunnelListEntry::PublicURL),
        F("brandedUrl", &TunnelListEntry::BrandedURL), F("port", &TunnelListEntry::Port),
        F("sandboxId", &TunnelListEntry::SandboxID), F("status", &TunnelListEntry::Status),
        F("startedAt", &TunnelListEntry::StartedAt), F("expiresAt", &TunnelListEntry::ExpiresAt)}};

template <>
constexpr Named kRecord<FeedbackEntry>{
    "FeedbackEntry",
    std::tuple{F("id", &FeedbackEntry::ID), F("recordedAt", &FeedbackEntry::RecordedAt),
               F("senderLabel", &FeedbackEntry::SenderLabel),
               F("contentType", &FeedbackEntry::ContentType),
               F("transcript", &FeedbackEntry::Transcript),
               F("transcribedAt", &FeedbackEntry::TranscribedAt)}};

template <>
constexpr Named kRecord<Project>{
    "Project",
    std::tuple{
        F("id", &Project::ID), F("account_id", &Project::AccountID),
        F("project_name", &Project::ProjectName), F("project_root_hash", &Project::ProjectRootHash),
        F("remote_url", &Project::RemoteURL), F("episode_count", &Project::EpisodeCount),
        F("file_count", &Project::FileCount), F("shared_with_org_id", &Project::SharedWithOrgID),
        F("shared_org_name", &Project::SharedOrgName), F("owner_name", &Project::OwnerName),
        F("owner_email", &Project::OwnerEmail), F("created_at", &Project::CreatedAt),
        F("updated_at", &Project::UpdatedAt)}};

// totalCount is in camel case although the records it is served with use underscores.
template <>
constexpr Named kRecord<TranscriptsResponse>{
    "TranscriptsResponse", std::tuple{F("transcripts", &TranscriptsResponse::Transcripts),
                                      F("count", &TranscriptsResponse::Count),
                                      F("totalCount", &TranscriptsResponse::TotalCount)}};

template <>
constexpr Named kRecord<MeetingNotesResponse>{
    "MeetingNotesResponse", std::tuple{F("content", &MeetingNotesResponse::Content),
                                       F("updated_at", &MeetingNotesResponse::UpdatedAt)}};

template <>
constexpr Named kRecord<MeetingSearchResponse>{
    "MeetingSearchResponse", std::tuple{F("data", &MeetingSearchResponse::Data),
                                        F("has_more", &MeetingSearchResponse::HasMore)}};

template <>
constexpr Named kRecord<TopicEvent>{
    "TopicEvent",
    std::tuple{F("id", &TopicEvent::ID), F("session_id", &TopicEvent::SessionID),
               F("space_id", &TopicEvent::SpaceID), F("name", &TopicEvent::Name),
               F("summary", &TopicEvent::Summary), F("status", &TopicEvent::Status),
               F("coverage_status", &TopicEvent::CoverageStatus),
               F("shareable_url", &TopicEvent::ShareableURL),
               F("session_name", &TopicEvent::SessionName),
               F("session_participants", &TopicEvent::SessionParticipants),
               F("created_at", &TopicEvent::CreatedAt), F("updated_at", &TopicEvent::UpdatedAt)}};

template <>
constexpr Named kRecord<SpaceTopicsResponse>{
    "SpaceTopicsResponse",
    std::tuple{F("events", &SpaceTopicsResponse::Events), F("stats", &SpaceTopicsResponse::Stats)}};

template <>
constexpr Named kRecord<TunnelUsage>{
    "TunnelUsage",
    std::tuple{F("active", &TunnelUsage::Active), F("pending", &TunnelUsage::Pending),
               F("total", &TunnelUsage::Total), F("limit", &TunnelUsage::Limit)}};

template <>
constexpr Named kRecord<Tunnel>{
    "Tunnel", std::tuple{F("tunnelId", &Tunnel::TunnelID), F("publicUrl", &Tunnel::PublicURL),
                         F("brandedUrl", &Tunnel::BrandedURL),
                         F("chiselEndpoint", &Tunnel::ChiselEndpoint), F("secret", &Tunnel::Secret),
                         F("port", &Tunnel::Port), F("chiselListenPort", &Tunnel::ChiselListenPort),
                         F("expiresAt", &Tunnel::ExpiresAt), F("usage", &Tunnel::Usage)}};

template <>
constexpr Named kRecord<TunnelList>{
    "TunnelList", std::tuple{F("tunnels", &TunnelList::Tunnels), F("usage", &TunnelList::Usage)}};

template <>
constexpr Named kRecord<TunnelDeleteAllResult>{
    "TunnelDeleteAllResult", std::tuple{F("deleted", &TunnelDeleteAllResult::Deleted),
                                        F("failed", &TunnelDeleteAllResult::Failed)}};

// Only written, never decoded here. The two fields marked kOmitEmpty vanish when empty, while the
// rest are always present: without hostname and remote URL the body has four members, and an empty
// OrgID still goes out as org_id with "".
template <>
constexpr Named kRecord<ProjectRegistrationRequest>{
    "ProjectRegistrationRequest",
    std::tuple{
        F("token", &ProjectRegistrationRequest::Token),
        F("project_name", &ProjectRegistrationRequest::ProjectName),
        F("project_root_hash", &ProjectRegistrationRequest::ProjectRootHash),
        F("org_id", &ProjectRegistrationRequest::OrgID),
        F("device_hostname", &ProjectRegistrationRequest::DeviceHostname, base::json::kOmitEmpty),
        F("remote_url", &ProjectRegistrationRequest::RemoteURL, base::json::kOmitEmpty)}};

// A record is an object; null leaves it empty.
Status RequireObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return Ok();
  // type_name gives the JSON kind, so a list where a project is expected reads "cannot decode
  // array into Project".
  return Failf("cannot decode {} into {}", j.type_name(), what);
}

template <typename T, typename Decode>
Result<std::vector<T>> DecodeList(const Json& j, std::string_view what, Decode decode) {
  std::vector<T> out;
  // A null list is an empty one and not an error, whereas any other value that is not an array
  // fails.
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("cannot decode {} into a list of {}", j.type_name(), what);
  for (const Json& item : j) {
    // The first bad item ends the whole decoding, and the items before it are dropped. A null item
    // is no failure: the decoders used here return an empty record for it, so [null, {}] gives two
    // entries.
    QUIRN_ASSIGN_OR_RETURN(T decoded, decode(item));
    out.push_back(std::move(decoded));
  }
  return out;
}

template <typename T>
Result<T> DecodeRecord(const Json& j) {
  // Stops the build when a type without a table is decoded. This also catches a member of a kind
  // that Reader::Get does not list, such as a 32-bit integer, which would fall through to the
  // record branch.
  static_assert(std::tuple_size_v<decltype(kRecord<T>.fields)> > 0, "a record needs a table");
  QUIRN_RETURN_IF_ERROR(RequireObject(j, kRecord<T>.name));
  T out;
  // Returns before a Reader is made, so the Reader only ever gets an object.
  if (j.is_null()) return out;
  Reader r(j);
  // Only keys in the table are looked up, so further members in a reply do not affect the record.
  base::json::ForEachField(out, kRecord<T>.fields,
                           [&](const auto& field, auto& member) { r.Get(field.key, member); });
  // One check after all fields is enough, because a failed field does not stop the walk and its
  // error stays in the Reader.
  QUIRN_RETURN_IF_ERROR(r.Done());
  return out;
}

// Defined after DecodeRecord because the two call each other. The order of the branches counts:
// the exact optional types come before the general optional ones. If the list of strings came
// after IsOptionalVector, its items would be decoded as records, and the static_assert would stop
// the build.
template <typename M>
void Reader::Get(std::string_view key, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    Text(key, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    Flag(key, out);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    Int(key, out);
  } else if constexpr (std::is_same_v<M, double>) {
    Number(key, out);
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    Time(key, out);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    NullableText(key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Timestamp>>) {
    NullableTime(key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Json>>) {
    Object(key, out);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    Strings(key, out);
  } else if constexpr (IsVector<M>::value) {
    // A plain vector holds records here; one of plain strings would not build, because std::string
    // has no table.
    Records(key, out, DecodeRecord<typename M::value_type>);
  } else if constexpr (IsOptionalVector<M>::value) {
    List(key, out, DecodeRecord<typename M::value_type::value_type>);
  } else if constexpr (IsOptional<M>::value) {
    NullableRecord(key, out, DecodeRecord<typename M::value_type>);
  } else {
    Record(key, out, DecodeRecord<M>);
  }
}

// The platform sends one flat object, while OrgMembership nests the organisation. The first three
// keys therefore go into m.Org and role into the membership itself, which a table of direct
// members does not express.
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

// Gives DecodeList a named function to call for each item.
Result<FeedbackEntry> DecodeFeedbackEntry(const Json& j) { return DecodeRecord<FeedbackEntry>(j); }

// Members in byte order, as an object of any members is written.
OrderedJson ToOrdered(const Json& j) {
  if (j.is_object()) {
    OrderedJson out = OrderedJson::object();
    // Recursion brings nested objects into the same order: {"b":1,"a":{"d":2,"c":3}} is written as
    // {"a":{"c":3,"d":2},"b":1}. Arrays keep their own order.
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
  // Must stay ahead of the signed test, which is also true for unsigned numbers. Read as int64_t,
  // 18446744073709551615 would come out as -1.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) return j.get<double>();
  return nullptr;
}

// Declared ahead because Write calls it for each member and it calls Write for nested records.
template <typename M>
OrderedJson Value(const M& v);

// Every member in the order of the table; a field marked kOmitEmpty is left
// out when its text is empty.
template <typename T>
OrderedJson Write(const T& record) {
  OrderedJson j = OrderedJson::object();
  base::json::ForEachField(record, kRecord<T>.fields, [&](const auto& field, const auto& value) {
    // The omission applies to std::string members only. A zero, a false or an unset optional is
    // written even if its field carries the mark.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
      if (field.empty == base::json::kOmitEmpty && value.empty()) return;
    }
    j[std::string(field.key)] = Value(value);
  });
  return j;
}

// Chooses the JSON form from the static type, as Reader::Get does for reading. The special cases
// stand before the general ones: a Timestamp must become text before the class branch can take it
// for a record.
template <typename M>
OrderedJson Value(const M& v) {
  if constexpr (std::is_same_v<M, Timestamp>) {
    return FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    return base::json::StringsOrNull(v);
  } else if constexpr (std::is_same_v<M, std::optional<Json>>) {
    // Has to precede the general optional branch, which would pass the Json on as a record without
    // a table.
    return v ? ToOrdered(*v) : OrderedJson(nullptr);
  } else if constexpr (IsOptional<M>::value) {
    // An unset optional is written as null and its key stays in the object, so readers see the
    // same set of members each time.
    return v ? Value(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<M>::value) {
    // Starts as an array, so an empty vector is written as [] and not as null.
    OrderedJson list = OrderedJson::array();
    for (const auto& item : v) list.push_back(Value(item));
    // std::string is a class as well and is excluded here so that it reaches the last branch with
    // the numbers and flags.
    return list;
  } else if constexpr (std::is_class_v<M> && !std::is_same_v<M, std::string>) {
    return Write(v);
  } else {
    return v;
  }
}

}  // namespace

Result<Project> DecodeProject(const Json& j) { return DecodeRecord<Project>(j); }

Result<std::vector<Project>> DecodeProjects(const Json& j) {
  return DecodeList<Project>(j, "Project", DecodeProject);
}

// The items use the hand-written decoder, and "organization" is the name used if the reply is not
// a list.
Result<std::vector<OrgMembership>> DecodeOrgList(const Json& j) {
  return DecodeList<OrgMembership>(j, "organization", DecodeOrgListItem);
}

Result<TranscriptsResponse> DecodeTranscriptsResponse(const Json& j) {
  return DecodeRecord<TranscriptsResponse>(j);
}

Result<MeetingNotesResponse> DecodeMeetingNotesResponse(const Json& j) {
  return DecodeRecord<MeetingNotesResponse>(j);
}

Result<MeetingSearchResponse> DecodeMeetingSearchResponse(const Json& j) {
  return DecodeRecord<MeetingSearchResponse>(j);
}

Result<TopicEvent> DecodeTopicEvent(const Json& j) { return DecodeRecord<TopicEvent>(j); }

Result<std::vector<TopicEvent>> DecodeTopicEvents(const Json& j) {
  return DecodeList<TopicEvent>(j, "TopicEvent", DecodeTopicEvent);
}

Result<SpaceTopicsResponse> DecodeSpaceTopicsResponse(const Json& j) {
  return DecodeRecord<SpaceTopicsResponse>(j);
}

// Offers the usage record on its own, with the same table that nested usage members are read by.
Result<TunnelUsage> DecodeTunnelUsage(const Json& j) { return DecodeRecord<TunnelUsage>(j); }

Result<Tunnel> DecodeTunnel(const Json& j) { return DecodeRecord<Tunnel>(j); }

Result<TunnelList> DecodeTunnelList(const Json& j) { return DecodeRecord<TunnelList>(j); }

Result<TunnelDeleteAllResult> DecodeTunnelDeleteAllResult(const Json& j) {
  return DecodeRecord<TunnelDeleteAllResult>(j);
}

Result<std::vector<FeedbackEntry>> DecodeFeedbackEntries(const Json& j) {
  return DecodeList<FeedbackEntry>(j, "FeedbackEntry", DecodeFeedbackEntry);
}

// These overloads are the way out of the unnamed namespace: Value deduces the record type, finds
// its table and writes nested records the same way.
OrderedJson ToJSON(const CollabTranscript& t) { return Value(t); }
OrderedJson ToJSON(const std::vector<CollabTranscript>& list) { return Value(list); }
OrderedJson ToJSON(const MeetingNotesResponse& r) { return Value(r); }
OrderedJson ToJSON(const MeetingSearchResponse& r) { return Value(r); }
OrderedJson ToJSON(const TopicEvent& t) { return Value(t); }
OrderedJson ToJSON(const std::vector<TopicEvent>& list) { return Value(list); }
OrderedJson ToJSON(const SpaceTopicsResponse& r) { return Value(r); }
// Gives RegisterProject its request body, with the empty optional texts already left out.
OrderedJson ToJSON(const ProjectRegistrationRequest& r) { return Value(r); }

}  // namespace quirn::web
