// The projects, organisations, collab-session, topic and meeting endpoints,
// and the resolution of typed names.
#include <cctype>

#include "pkg/base/uuid.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/web/client.h"

namespace quirn::web {
namespace {

// Attaches the component field to what the endpoints log. Nothing is stored here: the logger is
// derived from the default one on each call.
log::Logger WebLog() { return log::Default().With("component", "web"); }

// The record a reply holds, decoded by `decode`; an envelope without data
// gives the empty record.
template <typename T, typename Decode>
Result<T> Decoded(const httpclient::Response& response, Decode decode) {
  // An error from decodeResponse is handed back as it is, so only failures of `decode` itself get
  // the wrapping text below.
  QUIRN_ASSIGN_OR_RETURN(const std::optional<DecodedBody> body, decodeResponse(response));
  // A missing body counts as success. A list endpoint then returns an empty vector and GetProject
  // a Project with default members, so an Ok result does not prove that the platform sent a
  // record.
  if (!body) return T{};
  auto record = decode(body->Value);
  if (!record) {
    // FromData selects the wording, so the message tells whether the data field or the whole reply
    // was being decoded.
    return Fail(Wrap(record.error(),
                     body->FromData ? "failed to decode data field" : "failed to decode response"));
  }
  return record;
}

// "<path>?<members>" with the members form-encoded in key order; the path
// alone without members.
std::string WithQuery(std::string path, const httpclient::QueryValues& members) {
  // The emptiness test is made on the encoded text, so no bare "?" is left at the end. The path
  // "/a" with limit 20 becomes "/a?limit=20". The path must not carry a query of its own, because
  // the "?" is added without looking for an earlier one.
  const std::string query = httpclient::EncodeQuery(members);
  if (!query.empty()) path += "?" + query;
  return path;
}

// The UUID forms a typed identifier may take: 36 characters with hyphens,
// 32 hex digits, braced, or after "urn:uuid:".
bool IsUUID(std::string_view text) {
  auto hex = [](std::string_view s) {
    for (char c : s) {
      // The cast matters for bytes above 127: where char is signed they would be negative, and
      // isxdigit is undefined for such values.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  // The form without hyphens is settled here, since the last line accepts only 36 characters.
  if (text.size() == 32) return hex(text);
  // 38 characters are 36 plus two braces, and substr(1, 36) drops both. What remains is 36 long,
  // so it skips the prefix test and goes to the final check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  // 45 characters are the 9 of "urn:uuid:" plus 36. The prefix is lowered in a copy first, so
  // "URN:UUID:" is accepted as well.
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return false;
    text = text.substr(9);
  }
  // Text of any other length fails on the size test, so a short project name never reaches
  // IsValidUuid.
  return text.size() == 36 && base::IsValidUuid(text);
}

}  // namespace

// Sends no paging or filter members and returns the list that the one reply holds.
// ResolveProjectIdentifier searches this list, so a project absent from it cannot be found by
// name.
Result<std::vector<Project>> Client::ListProjects(const base::Context& ctx) const {
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v1/projects"));
  QUIRN_ASSIGN_OR_RETURN(std::vector<Project> projects,
                         Decoded<std::vector<Project>>(response, DecodeProjects));
  WebLog().Debug("Listed projects", {{"count", static_cast<int64_t>(projects.size())}});
  return projects;
}

Result<Project> Client::GetProject(const base::Context& ctx, const std::string& id) const {
  // The id becomes a path segment before anything is sent, so an id that PathSegment refuses ends
  // the call without a request. The other methods that put caller text into a path start with the
  // same step.
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v1/projects/" + segment));
  QUIRN_ASSIGN_OR_RETURN(Project project, Decoded<Project>(response, DecodeProject));
  // The logged id and name come from the decoded reply and not from the argument, so both are at
  // their defaults when the reply had no data.
  WebLog().Debug("Retrieved project", {{"id", project.ID}, {"name", project.ProjectName}});
  return project;
}

// Does not go through Decoded, because this reply states its outcome in a success member next to
// the project fields. A call can therefore fail in the request, in the status, in the parsing or
// by the platform's own answer, and each of these gives an error.
Result<ProjectRegistrationResponse> Client::RegisterProject(
    const base::Context& ctx, const std::string& token, const std::string& project_name,
    const std::string& project_root_hash, const std::string& org_id,
    const std::string& device_hostname, const std::string& remote_url) const {
  // Passed to doRequest by address, so it must stay alive until that call returns. The kRecord
  // table for the request decides which empty texts are left out.
  const OrderedJson body = ToJSON(ProjectRegistrationRequest{.Token = token,
                                                             .ProjectName = project_name,
                                                             .ProjectRootHash = project_root_hash,
                                                             .OrgID = org_id,
                                                             .DeviceHostname = device_hostname,
                                                             .RemoteURL = remote_url});
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "POST", "/api/v1/projects/register", &body));
  // The status is checked before the body is parsed, so an error reply is reported as such and not
  // as a malformed registration.
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  auto reply = base::json::Parse(response.Body);
  // Valid JSON of the wrong shape is turned into an error in the same variable, so one wrap below
  // serves both cases. A body of [] gives "cannot decode array into the registration reply" inside
  // "failed to parse registration response".
  if (reply && !reply->is_object() && !reply->is_null()) {
    reply = Failf("cannot decode {} into the registration reply", reply->type_name());
  }
  if (!reply) return Fail(Wrap(reply.error(), "failed to parse registration response"));
  // A JSON null is read as an object without members, so the lookups below have an object to work
  // on. The variable r is a reference to this object or to the parsed reply, so both must live as
  // long as r is used.
  const Json empty = Json::object();
  const Json& r = reply->is_null() ? empty : *reply;
  // A good HTTP status is not enough: only a true success member leads to a registered project.
  if (base::json::GetBool(r, "success")) {
    ProjectRegistrationResponse registered{.ProjectID = base::json::GetString(r, "project_id"),
                                           .WebURL = base::json::GetString(r, "web_url")};
    WebLog().Info("Registered project", {{"projectID", registered.ProjectID}});
    return registered;
  }
  // The platform's text is appended when there is one. With success false and error "bad token"
  // the caller sees "registration failed: bad token"; without a text the colon is left out too.
  const std::string error = base::json::GetString(r, "error");
  if (error.empty()) return Fail("registration failed");
  return Failf("registration failed: {}", error);
}

Status Client::DeleteProject(const base::Context& ctx, const std::string& id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "DELETE", "/api/v1/projects/" + segment));
  // The reply body is not decoded, so the status is the only sign of the outcome. The log line
  // comes after this check and is written only for a deletion that passed it.
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  WebLog().Info("Deleted project", {{"id", id}});
  return Ok();
}

// The project goes into the path and the organisation into the body, which is why only project_id
// is turned into a segment.
Status Client::ShareProject(const base::Context& ctx, const std::string& project_id,
                            const std::string& org_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(project_id));
  // The key here is orgId, while the registration request writes org_id. The two bodies do not
  // share a spelling, so neither key can be copied to the other.
  const OrderedJson body = {{"orgId", org_id}};
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "POST", "/api/v1/projects/" + segment + "/share", &body));
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  WebLog().Info("Shared project with organization",
                {{"projectID", project_id}, {"orgID", org_id}});
  return Ok();
}

// Deletes the same share resource that ShareProject posts to. No organisation is passed, so the
// project alone identifies what is removed.
Status Client::UnshareProject(const base::Context& ctx, const std::string& project_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(project_id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "DELETE", "/api/v1/projects/" + segment + "/share"));
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  WebLog().Info("Unshared project", {{"projectID", project_id}});
  return Ok();
}

Result<std::vector<OrgMembership>> Client::ListOrganizations(const base::Context& ctx) const {
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v1/user/organizations"));
  QUIRN_ASSIGN_OR_RETURN(std::vector<OrgMembership> orgs,
                         Decoded<std::vector<OrgMembership>>(response, DecodeOrgList));
  WebLog().Debug("Retrieved user organizations", {{"count", static_cast<int64_t>(orgs.size())}});
  return orgs;
}

// Makes no request for a single organisation: it reads the user's memberships and picks the one
// whose ID equals id exactly. An organisation outside that list is "not found" even if it exists,
// and the membership's role is dropped from the result.
Result<Organization> Client::GetOrganization(const base::Context& ctx,
                                             const std::string& id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<OrgMembership> orgs, ListOrganizations(ctx));
  for (const OrgMembership& m : orgs) {
    // The result has to be a copy, since the list it comes from ends with this call.
    if (m.Org.ID == id) return m.Org;
  }
  return Failf("organization {} not found", id);
}

Result<TranscriptsResponse> Client::GetTranscriptsPaginated(const base::Context& ctx,
                                                            const std::string& session_id,
                                                            int64_t limit,
                                                            const std::string& before) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(session_id));
  httpclient::QueryValues query;
  // Unset members are left out instead of being sent empty, and a limit of zero or less means that
  // no limit is sent. With before "abc" and limit 50 the path ends in "?before=abc&limit=50"; with
  // neither it ends in "/transcripts".
  if (!before.empty()) query["before"] = {before};
  if (limit > 0) query["limit"] = {std::to_string(limit)};
  // nullptr fills the body argument of a GET so that the last argument can be given. Transcripts
  // pass kMaxLargeReplyBytes there, where most calls keep the default.
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET", WithQuery("/api/v1/collab/sessions/" + segment + "/transcripts", query),
                nullptr, kMaxLargeReplyBytes));
  QUIRN_ASSIGN_OR_RETURN(TranscriptsResponse page,
                         Decoded<TranscriptsResponse>(response, DecodeTranscriptsResponse));
  // count is the number of transcripts in this page, while total is the figure that the reply
  // itself gives.
  WebLog().Debug("Retrieved transcripts (paginated)",
                 {{"sessionId", session_id},
                  {"count", static_cast<int64_t>(page.Transcripts.size())},
                  {"total", page.TotalCount}});
  return page;
}

Result<MeetingNotesResponse> Client::GetMeetingNotes(const base::Context& ctx,
                                                     const std::string& session_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(session_id));
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET", "/api/v1/collab/sessions/" + segment + "/meeting-notes"));
  QUIRN_ASSIGN_OR_RETURN(MeetingNotesResponse notes,
                         Decoded<MeetingNotesResponse>(response, DecodeMeetingNotesResponse));
  // Logs the length of the notes in bytes and not their text.
  WebLog().Debug("Retrieved meeting notes",
                 {{"sessionId", session_id},
                  {"contentLen", static_cast<int64_t>(notes.Content.size())}});
  return notes;
}

Result<std::vector<TopicEvent>> Client::GetSessionTopics(const base::Context& ctx,
                                                         const std::string& session_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(session_id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v1/collab/sessions/" + segment + "/topics"));
  QUIRN_ASSIGN_OR_RETURN(std::vector<TopicEvent> topics,
                         Decoded<std::vector<TopicEvent>>(response, DecodeTopicEvents));
  WebLog().Debug("Retrieved session topics",
                 {{"sessionId", session_id}, {"count", static_cast<int64_t>(topics.size())}});
  return topics;
}

Result<TopicEvent> Client::GetTopic(const base::Context& ctx, const std::string& topic_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(topic_id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v1/topics/" + segment));
  QUIRN_ASSIGN_OR_RETURN(TopicEvent topic, Decoded<TopicEvent>(response, DecodeTopicEvent));
  WebLog().Debug("Retrieved topic", {{"topicId", topic_id}});
  return topic;
}

Result<SpaceTopicsResponse> Client::GetSpaceTopics(const base::Context& ctx,
                                                   const std::string& space_slug,
                                                   const std::string& coverage_status,
                                                   const std::string& session_id,
                                                   const std::string& sort_order) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(space_slug));
  httpclient::QueryValues query;
  // Each filter is sent only when it has text, so empty arguments leave the choice to the
  // platform. The values are passed on unchecked, and an unknown status or order is for the
  // platform to judge.
  if (!coverage_status.empty()) query["coverage_status"] = {coverage_status};
  if (!session_id.empty()) query["session_id"] = {session_id};
  if (!sort_order.empty()) query["sort_order"] = {sort_order};
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET", WithQuery("/api/v1/spaces/" + segment + "/topics", query)));
  QUIRN_ASSIGN_OR_RETURN(SpaceTopicsResponse topics,
                         Decoded<SpaceTopicsResponse>(response, DecodeSpaceTopicsResponse));
  // Events may be unset, which is logged as 0. The returned record keeps the difference between an
  // unset and an empty list.
  WebLog().Debug("Retrieved space topics",
                 {{"spaceSlug", space_slug},
                  {"count", static_cast<int64_t>(topics.Events ? topics.Events->size() : 0)}});
  return topics;
}

Result<MeetingSearchResponse> Client::SearchMeetings(const base::Context& ctx,
                                                     const std::string& org_id,
                                                     const std::string& query,
                                                     int64_t limit) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(org_id));
  // q is part of the request even when the query is empty; limit joins it only when it is
  // positive.
  httpclient::QueryValues members{{"q", {query}}};
  if (limit > 0) members["limit"] = {std::to_string(limit)};
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET",
                WithQuery("/api/v1/organizations/" + segment + "/meetings/search", members)));
  QUIRN_ASSIGN_OR_RETURN(MeetingSearchResponse found,
                         Decoded<MeetingSearchResponse>(response, DecodeMeetingSearchResponse));
  WebLog().Debug("Meeting search results",
                 {{"orgId", org_id},
                  {"query", query},
                  {"count", static_cast<int64_t>(found.Data ? found.Data->size() : 0)}});
  return found;
}

// Tries the strictest reading first: a UUID, then a whole name without regard to case, then a part
// of a name. The order keeps a project reachable when its name is part of another: with "Atlas"
// and "Atlas-web", typing "atlas" gives the first, while "atl" matches both and is ambiguous.
Result<Project> Client::ResolveProjectIdentifier(const base::Context& ctx,
                                                 const std::string& identifier) const {
  // Text in a UUID form is looked up by id only. A project whose name has that form is not
  // searched for, and a failed lookup is returned without trying names.
  if (IsUUID(identifier)) return GetProject(ctx, identifier);
  auto projects = ListProjects(ctx);
  if (!projects) return Fail(Wrap(projects.error(), "failed to list projects"));
  // The first project in list order wins when several names fold to the same text, so this pass
  // never reports an ambiguity.
  const std::string folded = internal::CaseFold(identifier);
  for (const Project& p : *projects) {
    if (internal::CaseFold(p.ProjectName) == folded) return p;
  }
  const std::string lowered = internal::ToLower(identifier);
  // Holds pointers into *projects, so that list must not be changed or released before the result
  // has been copied out.
  std::vector<const Project*> found;
  for (const Project& p : *projects) {
    if (internal::ToLower(p.ProjectName).find(lowered) != std::string::npos) found.push_back(&p);
  }
  if (found.size() == 1) return *found.front();
  if (found.empty()) return Failf("no project found matching '{}'", identifier);
  // Each candidate is listed with its ID, because a name may occur twice and the ID is what the
  // caller can type to decide between them.
  AmbiguousMatchError ambiguous{.Identifier = identifier};
  for (const Project* p : found) {
    ambiguous.Matches.push_back(fmt::format("{} (ID: {})", p->ProjectName, p->ID));
  }
  return Fail(MakeAmbiguousMatchError(std::move(ambiguous)));
}

// Follows the same three steps as ResolveProjectIdentifier, with DisplayName as the name. A change
// to the matching order belongs in both.
Result<Organization> Client::ResolveOrgIdentifier(const base::Context& ctx,
                                                  const std::string& identifier) const {
  // Both branches read the membership list, so an organisation can be resolved only if the user
  // belongs to it.
  if (IsUUID(identifier)) return GetOrganization(ctx, identifier);
  auto orgs = ListOrganizations(ctx);
  if (!orgs) return Fail(Wrap(orgs.error(), "failed to list organizations"));
  const std::string folded = internal::CaseFold(identifier);
  for (const OrgMembership& m : *orgs) {
    if (internal::CaseFold(m.Org.DisplayName) == folded) return m.Org;
  }
  const std::string lowered = internal::ToLower(identifier);
  // Points at the Org inside each membership of *orgs, which must stay unchanged until the match
  // is copied or the candidates are formatted.
  std::vector<const Organization*> found;
  for (const OrgMembership& m : *orgs) {
    if (internal::ToLower(m.Org.DisplayName).find(lowered) != std::string::npos) {
      found.push_back(&m.Org);
    }
  }
  if (found.size() == 1) return *found.front();
  if (found.empty()) return Failf("no organization found matching '{}'", identifier);
  AmbiguousMatchError ambiguous{.Identifier = identifier};
  for (const Organization* o : found) {
    ambiguous.Matches.push_back(fmt::format("{} (ID: {})", o->DisplayName, o->ID));
  }
  return Fail(MakeAmbiguousMatchError(std::move(ambiguous)));
}

// ---- tunnels

Result<Tunnel> Client::CreateTunnel(const base::Context& ctx, int64_t port) const {
  // The port is sent as a JSON number and is not range-checked here.
  const OrderedJson body = {{"port", port}};
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "POST", "/api/v2/tunnels", &body));
  // Kept in a variable, and not unpacked by the macro, so that the error can be given the name of
  // the operation. A failure of doRequest has already returned by then and lacks that prefix.
  auto tunnel = Decoded<Tunnel>(response, DecodeTunnel);
  if (!tunnel) return Fail(Wrap(tunnel.error(), "create tunnel"));
  return tunnel;
}

Result<TunnelList> Client::ListTunnels(const base::Context& ctx) const {
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "GET", "/api/v2/tunnels"));
  auto list = Decoded<TunnelList>(response, DecodeTunnelList);
  if (!list) return Fail(Wrap(list.error(), "list tunnels"));
  return list;
}

Status Client::DeleteTunnel(const base::Context& ctx, const std::string& tunnel_id) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(tunnel_id));
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "DELETE", "/api/v2/tunnels/" + segment));
  // A tunnel the platform no longer knows is as good as deleted.
  if (response.StatusCode == 204 || response.StatusCode == 404) return Ok();
  // Reached by every status except 204 and 404. Because a 404 has already been accepted, deleting
  // the same tunnel twice succeeds both times.
  return checkResponse(response);
}

// Addresses the collection without an id. The outcome is in the decoded record with its deleted
// and failed members, so an Ok result alone does not mean that every tunnel is gone.
Result<TunnelDeleteAllResult> Client::DeleteAllTunnels(const base::Context& ctx) const {
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         doRequest(ctx, "DELETE", "/api/v2/tunnels"));
  auto result = Decoded<TunnelDeleteAllResult>(response, DecodeTunnelDeleteAllResult);
  if (!result) return Fail(Wrap(result.error(), "delete all tunnels"));
  return result;
}

Result<std::vector<FeedbackEntry>> Client::ListFeedback(const base::Context& ctx,
                                                        const std::string& tunnel_id,
                                                        int64_t since) const {
  QUIRN_ASSIGN_OR_RETURN(const std::string segment, internal::PathSegment(tunnel_id));
  // since is sent whatever its value, so 0 goes out as "since=0", unlike the limits above, which
  // are left out when not positive.
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET",
                WithQuery("/api/v2/tunnels/" + segment + "/feedback",
                          {{"since", {std::to_string(since)}}})));
  auto entries = Decoded<std::vector<FeedbackEntry>>(response, DecodeFeedbackEntries);
  if (!entries) return Fail(Wrap(entries.error(), "list feedback"));
  return entries;
}

Result<Client::Audio> Client::DownloadFeedbackAudio(const base::Context& ctx,
                                                    const std::string& tunnel_id,
                                                    const std::string& feedback_id) const {
  // Both ids are turned into segments before the request, so a bad feedback id also stops the call
  // early.
  QUIRN_ASSIGN_OR_RETURN(const std::string tunnel, internal::PathSegment(tunnel_id));
  QUIRN_ASSIGN_OR_RETURN(const std::string memo, internal::PathSegment(feedback_id));
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      doRequest(ctx, "GET", "/api/v2/tunnels/" + tunnel + "/feedback/" + memo + "/audio", nullptr,
                kMaxLargeReplyBytes));
  // The body is returned as raw bytes and never decoded, so this check is what keeps the body of
  // an error reply from being handed out as audio.
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  return Audio{.Bytes = response.Body, .ContentType = response.Headers.Get("Content-Type")};
}

}  // namespace quirn::web
