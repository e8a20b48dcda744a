/*
 * Sends authenticated requests to the web API and turns the replies into JSON records or typed
 * errors. NewClient picks the server and the credentials: an agent token from the environment, or
 * a stored sign-in reached through the load and save callbacks. doRequest gets a token, sends, and
 * for a stored sign-in renews the token once after a 401. It returns replies of other statuses as
 * they are, so checkResponse or decodeResponse must run afterwards to turn them into errors.
 * Details travel attached to the Error, where FindAPIError and AsAmbiguousMatch get them back.
 */
#include "pkg/web/client.h"

#include <utf8proc.h>

#include <cstdlib>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/time.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"

namespace quirn::web {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
// A stored token is used only with more than this much time left, so that it does not run out
// while a request is under way.
constexpr auto kRefreshMargin = std::chrono::seconds(300);

log::Logger WebLog() { return log::Default().With("component", "web"); }

// An unset variable and an empty one look the same to callers, which test for empty text only.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Request paths are appended directly to the base URL, so a slash left at its end would be
// doubled. Text made only of slashes becomes empty and then counts as not set.
std::string TrimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Changes A to Z only, whatever the locale; other bytes, including those of multi-byte characters,
// pass through.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The access token to send now: the stored one while it has more than five
// minutes left, else a refreshed one (saved; a failed save is only logged).
Result<std::string> Refreshed(const std::optional<auth::AuthData>& credentials,
                              const auth::Saver& save, std::string_view save_failure) {
  // Goes to the refresh call without looking at the expiry; accessToken makes that check before it
  // comes here, and doRequest comes here after a 401 even if the expiry looked fine.
  auto refreshed = auth::RefreshAccessToken(credentials);
  if (!refreshed) return Fail(Wrap(refreshed.error(), "failed to refresh access token"));
  if (save) {
    if (Status saved = save(*refreshed); !saved) {
      WebLog().Warn(save_failure, {{"error", saved.error()}});
    }
  }
  return refreshed->CloudAccess ? refreshed->CloudAccess->Token : std::string();
}

Result<Json> ParseBody(std::string_view body) { return base::json::Parse(body); }

}  // namespace

// ---- errors

std::string APIError::Text() const {
  if (Details.empty()) return Message;
  return Message + ": " + Details;
}

// The message is built from e before e is moved into the attachment; the other order would read a
// moved-from value.
Error MakeAPIError(APIError e) {
  Error err(ErrAPI, e.Text());
  err.Attach(std::move(e));
  return err;
}

const APIError* FindAPIError(const Error& err) { return err.Find<APIError>(); }

std::string AmbiguousMatchError::Text() const {
  return fmt::format("'{}' matches multiple resources - please be more specific or use the exact ID",
                     Identifier);
}

Error MakeAmbiguousMatchError(AmbiguousMatchError e) {
  Error err(ErrAmbiguousMatch, e.Text());
  err.Attach(std::move(e));
  return err;
}

const AmbiguousMatchError* AsAmbiguousMatch(const Error& err) {
  return err.Detail<AmbiguousMatchError>();
}

// Falls back to the plain message for other errors, so it can be called on any error. The list
// counts from 1, and the plural is made by adding "s" to resource_type.
std::string FormatAmbiguousError(const Error& err, std::string_view resource_type) {
  const AmbiguousMatchError* ambiguous = AsAmbiguousMatch(err);
  if (ambiguous == nullptr) return err.message();
  std::string out =
      fmt::format("'{}' matches multiple {}s:\n\n", ambiguous->Identifier, resource_type);
  for (size_t i = 0; i < ambiguous->Matches.size(); ++i) {
    out += fmt::format("  {}. {}\n", i + 1, ambiguous->Matches[i]);
  }
  out += fmt::format("\nPlease use the {} ID or a more specific name.", resource_type);
  return out;
}

// Reads the usage from the raw `data` text that checkResponse kept. Status 429 alone is not
// enough: a missing or undecodable `usage`, or a limit of 0, gives no value, and the caller is
// left with the plain error.
std::optional<TunnelUsage> TunnelUsageFromError(const Error& err) {
  const APIError* api = FindAPIError(err);
  if (api == nullptr || api->StatusCode != 429 || api->Data.empty()) return std::nullopt;
  auto data = ParseBody(api->Data);
  if (!data || !data->is_object()) return std::nullopt;
  const Json* usage = base::json::Find(*data, "usage");
  if (usage == nullptr) return std::nullopt;
  auto decoded = DecodeTunnelUsage(*usage);
  if (!decoded || decoded->Limit == 0) return std::nullopt;
  return *decoded;
}

// ---- agent token

std::optional<AgentContext> GetAgentContext() {
  const std::string token = Env("QUIRN_AGENT_TOKEN");
  if (token.empty()) return std::nullopt;
  log::Logger logger = WebLog();
  // Exactly two dots are required. In "aa.bb.cc" they are at 2 and 5, so the payload is the 2
  // characters from position 3. Without a first dot, second becomes npos too and no search starts
  // from a wrapped position.
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      token.find('.', second + 1) != std::string::npos) {
    logger.Debug("QUIRN_AGENT_TOKEN is not a valid JWT format");
    return std::nullopt;
  }
  auto payload = base::Base64RawUrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) {
    logger.Debug("Failed to decode agent token payload", {{"error", payload.error()}});
    return std::nullopt;
  }
  auto claims = ParseBody(*payload);
  // From here claims also carries the failure: a payload that is not an object and a member of the
  // wrong type both end up in the one check after the loop.
  if (claims && !claims->is_object()) claims = Fail("the claims are not an object");
  AgentContext agent;
  if (claims) {
    for (auto [key, into] : {std::pair<const char*, std::string*>{"session_id", &agent.SessionID},
                             {"org_id", &agent.OrgID},
                             {"space_slug", &agent.SpaceSlug},
                             {"identity", &agent.Identity}}) {
      const Json* member = base::json::Find(*claims, key);
      // An absent or null claim leaves its field empty; whether that matters is decided below,
      // where only the session and organisation ids are required.
      if (member == nullptr || member->is_null()) continue;
      if (!member->is_string()) {
        // Overwriting claims destroys the object that member points into, so the loop has to stop
        // right here.
        claims = Failf("{} is not a text", key);
        break;
      }
      *into = member->get<std::string>();
    }
  }
  if (!claims) {
    logger.Debug("Failed to parse agent token claims", {{"error", claims.error()}});
    return std::nullopt;
  }
  if (agent.SessionID.empty() || agent.OrgID.empty()) {
    logger.Debug("Agent token missing required claims",
                 {{"sessionId", agent.SessionID}, {"orgId", agent.OrgID}});
    return std::nullopt;
  }
  return agent;
}

// ---- the client

Client::Client(std::string base_url, std::string agent_token, auth::Loader load, auth::Saver save)
    : base_url_(std::move(base_url)),
      agent_token_(std::move(agent_token)),
      load_(std::move(load)),
      save_(std::move(save)),
      http_({.Timeout = kRequestLimit}) {}

Result<std::shared_ptr<Client>> NewClient(auth::Loader load, auth::Saver save) {
  const std::string from_env = TrimTrailingSlashes(Env("QUIRN_API_URL"));
  const std::string agent_token = Env("QUIRN_AGENT_TOKEN");
  // An agent token takes precedence over a stored sign-in, and here QUIRN_API_URL chooses the
  // server freely. The null callbacks are never called, because doRequest goes to them only when
  // the agent token is empty.
  if (!agent_token.empty()) {
    WebLog().Debug("Using agent sandbox token for web API auth");
    const std::string base =
        from_env.empty() ? TrimTrailingSlashes(auth::GetAPIBaseURL()) : from_env;
    if (base.empty()) return Fail(auth::ErrNotConfigured);
    return std::make_shared<Client>(base, agent_token, nullptr, nullptr);
  }
  if (!load) return Fail("not authenticated: run 'quirn login' first");
  auto loaded = load();
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to get auth data"));
  // Without refresh data the sign-in could not be renewed once its access token ran out, so it
  // counts as not signed in.
  if (!*loaded || !(*loaded)->CloudRefresh) {
    return Fail("not authenticated: run 'quirn login' first");
  }
  // The sign-in's tokens go only to the server that issued them.
  const std::string stored = TrimTrailingSlashes((*loaded)->APIBaseURL);
  std::string base;
  if (!stored.empty()) {
    // QUIRN_API_URL may differ from the stored URL in path or letter case, but then the stored one
    // is still used. Another scheme or host is refused rather than ignored.
    if (!from_env.empty() && !internal::SameServer(from_env, stored)) {
      return Fail(Error(ErrSignInForOtherServer,
                        fmt::format("stored sign-in is for {}; to use {}, run 'quirn logout', "
                                    "then 'quirn login' with QUIRN_API_URL set to it",
                                    stored, from_env)));
    }
    base = stored;
  } else {
    base = from_env.empty() ? TrimTrailingSlashes(auth::GetAPIBaseURL()) : from_env;
  }
  if (base.empty()) return Fail(auth::ErrNotConfigured);
  // The callbacks are kept so that each request loads the sign-in afresh instead of using the copy
  // read above.
  return std::make_shared<Client>(base, "", std::move(load), std::move(save));
}

// Returns the stored token only if it is non-empty and its expiry parses and lies more than the
// margin ahead. With exactly 300 seconds left it is renewed, as it is when the expiry text cannot
// be read.
Result<std::string> Client::accessToken() const {
  auto loaded = load_();
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to get auth data"));
  if (*loaded && (*loaded)->CloudAccess && !(*loaded)->CloudAccess->Token.empty()) {
    const auth::CloudAccessData& access = *(*loaded)->CloudAccess;
    if (auto expires = base::ParseRFC3339(access.ExpiresAt);
        expires && *expires > base::Now() + kRefreshMargin) {
      return access.Token;
    }
  }
  WebLog().Debug("Access token expired or missing, refreshing...");
  return Refreshed(*loaded, save_, "Failed to save updated auth data");
}

// Makes a single attempt and leaves the status to the caller. The reply buffer is local, so a
// retry does not add to the text of the first answer.
Result<httpclient::Response> Client::send(const base::Context& ctx, const std::string& method,
                                          const std::string& url, const std::string& token,
                                          const OrderedJson* body, size_t max_reply) const {
  httpclient::Request request{.Method = method, .URL = url};
  if (body != nullptr) request.Body = base::json::Encode(*body);
  const std::string version(buildinfo::Version());
  request.Headers.Set("Authorization", "Bearer " + token);
  request.Headers.Set("Content-Type", "application/json");
  request.Headers.Set("Accept", "application/json");
  request.Headers.Set("User-Agent", auth::GetUserAgent());
  request.Headers.Set("X-Ambrel-Client", "cli");
  request.Headers.Set("X-Client-Version", version);
  // Read piece by piece so that a reply larger than any record is refused
  // before it fills memory.
  std::string reply;
  auto response = http_.Stream(
      ctx, request, [&](const httpclient::Response&, std::string_view data) -> Result<bool> {
        // reply never grows past max_reply, so the unsigned subtraction cannot wrap. With a limit
        // of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3 ends the transfer with an
        // error.
        if (data.size() > max_reply - reply.size()) {
          return Failf("reply body larger than {} MiB", max_reply / (1024 * 1024));
        }
        reply.append(data);
        return true;
      });
  if (!response) return response;
  // The pieces went to the callback, so the collected text is put into the response for
  // checkResponse and decodeResponse to read.
  response->Body = std::move(reply);
  return response;
}

Result<httpclient::Response> Client::doRequest(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const OrderedJson* body,
                                               size_t max_reply) const {
  // A non-empty agent token is sent as it is; otherwise accessToken may first make a refresh call
  // of its own.
  std::string token = agent_token_;
  if (token.empty()) {
    QUIRN_ASSIGN_OR_RETURN(token, accessToken());
  }
  const std::string url = base_url_ + path;
  if (auto parsed = httpclient::ParseURL(url); !parsed) {
    return Fail(Wrap(parsed.error(), "failed to create request"));
  }
  WebLog().Debug("Making API request", {{"method", method}, {"url", url}});
  auto response = send(ctx, method, url, token, body, max_reply);
  if (!response) return Fail(Wrap(response.error(), "request failed"));
  // An agent token cannot be renewed here, since such a client has no loader, so its 401 goes back
  // to the caller like other statuses.
  if (!agent_token_.empty() || response->StatusCode != 401) return response;

  // The stored access token was refused: renew it once and ask again.
  WebLog().Debug("Got 401, refreshing token and retrying...");
  // Loaded again, because accessToken may have refreshed and saved new credentials since this
  // request began.
  auto loaded = load_();
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to get auth data for retry"));
  QUIRN_ASSIGN_OR_RETURN(const std::string renewed,
                         Refreshed(*loaded, save_, "Failed to save refreshed auth data"));
  // The second answer is returned whatever its status, so another 401 does not start a loop.
  auto retried = send(ctx, method, url, renewed, body, max_reply);
  if (!retried) return Fail(Wrap(retried.error(), "retry request failed"));
  return retried;
}

namespace {

// The first kMaxErrorDetailBytes of a body, cut at a character's start,
// with "…" when there was more.
std::string ErrorExcerpt(std::string_view body) {
  if (body.size() <= kMaxErrorDetailBytes) return std::string(body);
  // cut is the first byte left out. If it is a UTF-8 continuation byte (binary 10xxxxxx), the cut
  // moves back to the byte that starts the character: a limit falling on the third byte of a
  // 3-byte character moves back by 2 and drops it whole.
  size_t cut = kMaxErrorDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "…";
}

}  // namespace

// Turns a status outside 200 to 299 into an APIError, trying the 426 form first, then the JSON
// error body, then an excerpt of the raw text.
Status checkResponse(const httpclient::Response& response) {
  const int status = response.StatusCode;
  if (status >= 200 && status <= 299) return Ok();
  if (status == 426) {
    std::string message = "Your Quirn CLI is too old. Please upgrade to continue.";
    if (auto body = ParseBody(response.Body); body && body->is_object()) {
      const Json* text = base::json::Find(*body, "message");
      const Json* url = base::json::Find(*body, "upgradeUrl");
      // The server's text replaces the default only when it is a non-empty string, and the
      // download address is added only to such a text, not to the default.
      if (text != nullptr && text->is_string() && !text->get<std::string>().empty()) {
        message = text->get<std::string>();
        if (url != nullptr && url->is_string() && !url->get<std::string>().empty()) {
          message += "\nDownload the latest version at: " + url->get<std::string>();
        }
      }
    }
    return Fail(MakeAPIError({.StatusCode = status, .Message = message}));
  }
  // An error body: its `error`, `details` and, kept as sent, `data`.
  if (auto body = ParseBody(response.Body); body && body->is_object()) {
    const Json* error = base::json::Find(*body, "error");
    const Json* details = base::json::Find(*body, "details");
    // One member of the wrong type disqualifies the whole body: {"error":"x","details":5} is
    // reported through the excerpt below and not as "x".
    const bool fits = (error == nullptr || error->is_null() || error->is_string()) &&
                      (details == nullptr || details->is_null() || details->is_string());
    if (fits && error != nullptr && error->is_string() && !error->get<std::string>().empty()) {
      APIError api{.StatusCode = status, .Message = error->get<std::string>()};
      if (details != nullptr && details->is_string()) api.Details = details->get<std::string>();
      // Taken from the raw text instead of the parsed value, so `data` stays exactly as sent for
      // TunnelUsageFromError to parse later.
      if (auto members = base::json::RawMembers(response.Body); members) {
        if (const std::string_view* data = base::json::FindRaw(*members, "data")) {
          api.Data = std::string(*data);
        }
      }
      return Fail(MakeAPIError(std::move(api)));
    }
  }
  // Anything else (an HTML error page, say) is shown by its start only.
  return Fail(MakeAPIError({.StatusCode = status,
                            .Message = fmt::format("HTTP {}: {}", status, response.Status),
                            .Details = ErrorExcerpt(response.Body)}));
}

// Gives the record and a flag that is true when it came out of an envelope. An envelope that
// reports success without `data` gives an empty optional, which differs from a record whose value
// is null.
Result<std::optional<DecodedBody>> decodeResponse(const httpclient::Response& response) {
  QUIRN_RETURN_IF_ERROR(checkResponse(response));
  auto body = ParseBody(response.Body);
  if (!body) return Fail(Wrap(body.error(), "failed to decode response"));
  // The envelope is an object whose members have the envelope's types;
  // anything else is the bare record.
  bool envelope = body->is_null();
  if (body->is_object()) {
    // An absent or null member counts as fitting, so only a present member of another type rules
    // the envelope out: {"success":true} is an envelope, {"success":1} a bare record.
    auto typed = [&](const char* key, bool (Json::*is)() const noexcept) {
      const Json* member = base::json::Find(*body, key);
      return member == nullptr || member->is_null() || ((*member).*is)();
    };
    envelope = typed("success", &Json::is_boolean) && typed("message", &Json::is_string) &&
               typed("error", &Json::is_string);
  }
  if (!envelope) return std::optional<DecodedBody>(DecodedBody{std::move(*body), false});
  const std::string error = base::json::GetString(*body, "error");
  // A failure can arrive with a 2xx status, since checkResponse has already passed; the APIError
  // then carries that status, so callers cannot tell such a failure by its code.
  if (!base::json::GetBool(*body, "success")) {
    return Fail(MakeAPIError({.StatusCode = response.StatusCode,
                              .Message = error.empty() ? "Request failed" : error}));
  }
  const Json* data = base::json::Find(*body, "data");
  if (data == nullptr) return std::optional<DecodedBody>();
  return std::optional<DecodedBody>(DecodedBody{*data, true});
}

namespace internal {

// In a URL path "." and ".." stand for the current and the parent level, so such an id would
// address another resource, and an empty one would leave its segment blank. These are refused
// before escaping.
Result<std::string> PathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return Failf("invalid identifier: {}", base::Quote(id));
  }
  return httpclient::PathEscape(id);
}

// Compares scheme and host without regard to case and ignores the path. If either text does not
// parse, the two texts have to match as a whole, again ignoring ASCII case.
bool SameServer(std::string_view a, std::string_view b) {
  auto ua = httpclient::ParseURL(a);
  auto ub = httpclient::ParseURL(b);
  if (!ua || !ub) return AsciiLower(a) == AsciiLower(b);
  return AsciiLower(ua->Scheme) == AsciiLower(ub->Scheme) &&
         AsciiLower(ua->Host) == AsciiLower(ub->Host);
}

namespace {
// The options come in as an int because combining the library's flags with | yields one; the cast
// turns it back.
std::string MapText(std::string_view text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(options));
  // A negative result is an error code, for example for invalid UTF-8. There is no buffer to free
  // then, and the text is lowered by its ASCII letters only.
  if (n < 0) return AsciiLower(text);
  std::string out(reinterpret_cast<char*>(mapped), static_cast<size_t>(n));
  // The library allocates the result with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(mapped);
  return out;
}
}  // namespace

// Meant for comparing, not for display: folding can change the length, as "ß" becomes "ss", while
// ToLower keeps it as one character.
std::string CaseFold(std::string_view text) {
  return MapText(text, UTF8PROC_CASEFOLD | UTF8PROC_STABLE);
}

// Maps one code point to one code point and, unlike CaseFold, does not give up on the whole text
// at a bad byte: that byte is copied and the rest is still lowered.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0) {  // a byte that is not UTF-8 stays as it is
      out += text[static_cast<size_t>(at)];
      ++at;
      continue;
    }
    // Four bytes hold the longest UTF-8 form of a code point.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<char*>(encoded), static_cast<size_t>(len));
    // Advances by the bytes read, not the bytes written, as the two can differ: "Ⱥ" takes 2 bytes
    // and its lower case form 3.
    at += n;
  }
  return out;
}

}  // namespace internal
}  // namespace quirn::web
