// The hosted platform's web API client: the credential (the agent sandbox
// token of QUIRN_AGENT_TOKEN, else the stored sign-in, refreshed when its
// access token is within 5 minutes of its expiry and once more after a 401),
// the six headers of every request, and the platform's answers turned into
// records or typed errors. One client per command run; it never changes
// after construction, so several threads may send through it at once.
//
// The base URL is the one the stored sign-in was made with, so its tokens
// reach only the server that issued them; QUIRN_API_URL must then name the
// same server. Every identifier placed into a path is one escaped segment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/web/records.h"

namespace quirn::web {

// The kind of every error built from an APIError and of an ambiguity.
inline const ErrorKind ErrAPI{"web API error"};
inline const ErrorKind ErrAmbiguousMatch{"ambiguous match"};
// The stored sign-in was issued by another server than QUIRN_API_URL names:
// its tokens are not sent there. Callers show this reason as it stands.
inline const ErrorKind ErrSignInForOtherServer{"stored sign-in is for another server"};

// The most of a reply body read into memory: any listing or record, and the
// larger transcripts and voice memos. A longer body fails the call.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxLargeReplyBytes = 128 * 1024 * 1024;
// The most of an unrecognised error body kept as an error's details.
inline constexpr size_t kMaxErrorDetailBytes = 2048;

// A failed call: the HTTP status and what the error body said.
struct APIError {
  int StatusCode = 0;
  std::string Message{};
  std::string Details{};
  std::string Data{};  // the error body's `data` member as sent

  // Message, and ": <details>" when there are details.
  std::string Text() const;
};
// The error value carrying `e` (kind ErrAPI, text e.Text()).
Error MakeAPIError(APIError e);
// The APIError in `err` or the errors it wraps; null without one.
const APIError* FindAPIError(const Error& err);

struct AmbiguousMatchError {
  std::string Identifier{};
  std::vector<std::string> Matches{};  // "<name> (ID: <id>)" each

  std::string Text() const;
};
Error MakeAmbiguousMatchError(AmbiguousMatchError e);
// The ambiguity when `err` itself is one (an error wrapping one is not).
const AmbiguousMatchError* AsAmbiguousMatch(const Error& err);

// The claims of the agent sandbox token; their signature is not checked,
// since they only choose defaults (the platform judges the token itself).
struct AgentContext {
  std::string SessionID{};
  std::string OrgID{};
  std::string SpaceSlug{};
  std::string Identity{};
};
// Reads QUIRN_AGENT_TOKEN anew on each call; none without usable claims.
std::optional<AgentContext> GetAgentContext();

class Client {
 public:
  // Use NewClient.
  Client(std::string base_url, std::string agent_token, auth::Loader load, auth::Saver save);

  const std::string& BaseURL() const { return base_url_; }

  // ---- projects and organisations
  Result<std::vector<Project>> ListProjects(const base::Context& ctx) const;
  Result<Project> GetProject(const base::Context& ctx, const std::string& id) const;
  Result<ProjectRegistrationResponse> RegisterProject(
      const base::Context& ctx, const std::string& token, const std::string& project_name,
      const std::string& project_root_hash, const std::string& org_id,
      const std::string& device_hostname, const std::string& remote_url) const;
  Status DeleteProject(const base::Context& ctx, const std::string& id) const;
  Status ShareProject(const base::Context& ctx, const std::string& project_id,
                      const std::string& org_id) const;
  Status UnshareProject(const base::Context& ctx, const std::string& project_id) const;
  Result<std::vector<OrgMembership>> ListOrganizations(const base::Context& ctx) const;
  // Through the list: the first membership whose id is exactly `id`.
  Result<Organization> GetOrganization(const base::Context& ctx, const std::string& id) const;

  // ---- collab sessions, topics, meetings
  // `limit` is sent when above 0, `before` when not empty.
  Result<TranscriptsResponse> GetTranscriptsPaginated(const base::Context& ctx,
                                                      const std::string& session_id,
                                                      int64_t limit,
                                                      const std::string& before) const;
  Result<MeetingNotesResponse> GetMeetingNotes(const base::Context& ctx,
                                               const std::string& session_id) const;
  Result<std::vector<TopicEvent>> GetSessionTopics(const base::Context& ctx,
                                                   const std::string& session_id) const;
  Result<TopicEvent> GetTopic(const base::Context& ctx, const std::string& topic_id) const;
  // Each filter is sent only when not empty.
  Result<SpaceTopicsResponse> GetSpaceTopics(const base::Context& ctx,
                                             const std::string& space_slug,
                                             const std::string& coverage_status,
                                             const std::string& session_id,
                                             const std::string& sort_order) const;
  // `q` is always sent; `limit` when above 0.
  Result<MeetingSearchResponse> SearchMeetings(const base::Context& ctx, const std::string& org_id,
                                               const std::string& query, int64_t limit) const;

  // ---- names typed by the user: a UUID, an exact name (Unicode case
  // folding), or a unique part of one (lower-cased); several give an
  // AmbiguousMatchError.
  Result<Project> ResolveProjectIdentifier(const base::Context& ctx,
                                           const std::string& identifier) const;
  Result<Organization> ResolveOrgIdentifier(const base::Context& ctx,
                                            const std::string& identifier) const;

  // ---- tunnels
  Result<Tunnel> CreateTunnel(const base::Context& ctx, int64_t port) const;
  Result<TunnelList> ListTunnels(const base::Context& ctx) const;
  // A tunnel already gone (404) is no error.
  Status DeleteTunnel(const base::Context& ctx, const std::string& tunnel_id) const;
  Result<TunnelDeleteAllResult> DeleteAllTunnels(const base::Context& ctx) const;
  Result<std::vector<FeedbackEntry>> ListFeedback(const base::Context& ctx,
                                                  const std::string& tunnel_id,
                                                  int64_t since) const;
  struct Audio {
    std::string Bytes;
    std::string ContentType;  // empty when the reply named none
  };
  Result<Audio> DownloadFeedbackAudio(const base::Context& ctx, const std::string& tunnel_id,
                                      const std::string& feedback_id) const;

  // One request: the token, the headers, one refresh and retry after a 401
  // with stored credentials. Any status is a reply. `body` is sent as JSON;
  // a reply body over `max_reply` bytes fails the request.
  Result<httpclient::Response> doRequest(const base::Context& ctx, const std::string& method,
                                         const std::string& path, const OrderedJson* body = nullptr,
                                         size_t max_reply = kMaxReplyBytes) const;

 private:
  Result<std::string> accessToken() const;
  Result<httpclient::Response> send(const base::Context& ctx, const std::string& method,
                                    const std::string& url, const std::string& token,
                                    const OrderedJson* body, size_t max_reply) const;

  const std::string base_url_;
  const std::string agent_token_;
  const auth::Loader load_;
  const auth::Saver save_;
  const httpclient::Client http_;
};

// The client of one command run. With an agent token no stored sign-in is
// read. Errors: "failed to get auth data: %w", "not authenticated: run
// 'quirn login' first", the stored-sign-in mismatch with QUIRN_API_URL, and
// ErrNotConfigured while no platform is named at all.
Result<std::shared_ptr<Client>> NewClient(auth::Loader load, auth::Saver save);

// No error for a 2xx status; else the APIError (the upgrade message for 426).
Status checkResponse(const httpclient::Response& response);

// What a reply holds for its caller to decode: the envelope's `data`, or
// the whole body when it is no envelope; none for an envelope without data.
struct DecodedBody {
  Json Value{};
  bool FromData = false;  // decoding errors then read "failed to decode data field"
};
Result<std::optional<DecodedBody>> decodeResponse(const httpclient::Response& response);

// The numbered list of an ambiguity for `resource_type` ("project"); any
// other error's own text.
std::string FormatAmbiguousError(const Error& err, std::string_view resource_type);

// The tunnel counters of a 429 refusal found in `err` or its causes; none
// without one or when its limit is 0.
std::optional<TunnelUsage> TunnelUsageFromError(const Error& err);

namespace internal {
// `id` escaped as one path segment; "invalid identifier: %q" for an empty
// one, "." and "..".
Result<std::string> PathSegment(std::string_view id);
// Whether two base URLs name one server (scheme and host, without regard to
// case).
bool SameServer(std::string_view a, std::string_view b);
// Unicode case folding and lower-casing as the name resolution compares.
std::string CaseFold(std::string_view text);
std::string ToLower(std::string_view text);
}  // namespace internal

}  // namespace quirn::web
