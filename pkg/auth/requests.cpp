/*
 * Trades credentials with the platform over HTTP: a device code for a refresh token, a refresh
 * token for an access token, plus minting a preauth code and revoking at logout. Each of these
 * settles a base address first, appends its path and sends through Post, which leaves judging the
 * HTTP status to its caller. Replies that carry data go through DecodeObject and StringMember, so
 * a wrongly typed member fails the call. New credentials are returned, not stored here, and the
 * one lasting mark left in the process is MarkRefreshRejected after a refused refresh.
 */
#include <pwd.h>
#include <unistd.h>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/auth/auth.h"
#include "pkg/auth/platform.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/os_release.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/httpclient/url.h"

namespace quirn::auth {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kRevokeLimit = std::chrono::seconds(10);
constexpr auto kUnameLimit = std::chrono::seconds(5);

// The string members of a reply object; a member of another type fails the
// decoding, a missing or null one is empty.
Result<std::string> StringMember(const base::json::Json& object, std::string_view key) {
  const base::json::Json* member = base::json::Find(object, key);
  // Callers cannot tell null from absent: {"expiresAt":null} and {} both give "", while
  // {"expiresAt":5} fails below.
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) {
    // Names the member but not its value, so a token of the wrong type does not end up in an error
    // text.
    return Failf("member {} is not a text", base::json::EncodeString(key));
  }
  return member->get<std::string>();
}

// Valid JSON that is not an object, such as [] or null, is refused here, so that the member
// lookups that follow have an object to search.
Result<base::json::Json> DecodeObject(std::string_view body) {
  QUIRN_ASSIGN_OR_RETURN(base::json::Json j, base::json::Parse(body));
  if (!j.is_object()) return Fail("the reply is not an object");
  return j;
}

bool Success(int status) { return status >= 200 && status <= 299; }

// Stops before a URL is built: with an empty base the callers would otherwise send to a bare path
// such as "/api/v1/device-login".
Result<std::string> RequireBase(std::string base) {
  if (base.empty()) return Fail(ErrNotConfigured);
  return base;
}

// An empty result is not an error for the login: EncodeDeviceLoginRequest leaves the username out.
std::string LoginName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns the error number itself instead of setting errno, and gives 0 with a null
  // `found` when the uid has no entry. The name points into `buf`, so it has to be copied into the
  // returned string before this frame ends.
  const int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found);
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
    AuthLog().Debug("Failed to get username",
                    {{"error", rc != 0 ? base::ErrnoText(rc) : std::string("no such user")}});
    return "";
  }
  return found->pw_name;
}

std::string HostName() {
  char host[256] = {0};
  // gethostname may leave a cut-off name without a terminator. Offering 255 of the 256 zeroed
  // bytes keeps the last one as the terminator.
  if (::gethostname(host, sizeof host - 1) != 0) {
    AuthLog().Debug("Failed to get hostname", {{"error", base::ErrnoText(errno)}});
    return "";
  }
  return host;
}

std::string VersionFromUname() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUnameLimit);
  auto result = base::Run(ctx, {"uname", "-r"});
  cancel();
  // Two failures meet here: the command gave no result at all, or it ran and exited
  // unsuccessfully. The logged error is taken from whichever applies.
  if (!result || !result->Success()) {
    const Error err = !result ? result.error() : result->ExitStatus().error();
    AuthLog().Debug("Failed to get Linux version from uname", {{"error", err}});
    return "unknown";
  }
  return std::string(base::TrimSpace(result->stdout_text));
}

}  // namespace

Result<httpclient::Response> Post(const PlatformPost& post) {
  // Parsing up front lets a malformed URL be reported under CreateError; past this point failures
  // carry SendError.
  if (auto parsed = httpclient::ParseURL(post.URL); !parsed) {
    return Fail(Wrap(parsed.error(), post.CreateError));
  }
  httpclient::Request request{.Method = "POST", .URL = post.URL, .Headers = post.Headers,
                              .Body = post.Body, .Timeout = post.Timeout};
  request.Headers.Set("User-Agent", GetUserAgent());
  const httpclient::Client client({.Timeout = post.Timeout});
  auto response = client.Do(post.Ctx, request);
  if (!response) return Fail(Wrap(response.error(), post.SendError));
  return response;
}

// Leaves the passed credentials untouched and returns a full replacement, which the caller has to
// keep for the new access token to be of use.
Result<AuthData> RefreshAccessToken(const std::optional<AuthData>& credentials) {
  if (!credentials || !credentials->CloudRefresh || credentials->CloudRefresh->Token.empty()) {
    return Fail("no refresh token available");
  }
  const std::string& token = credentials->CloudRefresh->Token;
  const std::string stored = TrimTrailingSlashes(credentials->APIBaseURL);
  // The address stored with the credentials wins over the configured one, so the token goes back
  // to the platform that the login used. Trailing slashes were trimmed because the path appended
  // next starts with one.
  QUIRN_ASSIGN_OR_RETURN(const std::string base,
                         RequireBase(stored.empty() ? GetAPIBaseURL() : stored));
  const std::string url = base + "/api/v1/device-refresh";
  log::Logger logger = AuthLog();
  logger.Debug("Refreshing access token", {{"url", url}});
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      Post({.URL = url,
            .Headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}},
            .Body = "",
            .Timeout = kRequestLimit}));
  // Only this status sets the process-wide flag. A 500 or a lost reply fails the call but leaves
  // the flag alone, since neither says that the token was refused.
  if (response.StatusCode == 401) {
    MarkRefreshRejected();
    return Fail(ErrAuthenticationFailed);
  }
  if (!Success(response.StatusCode)) {
    logger.Error("Token refresh failed", {{"status", response.StatusCode},
                                          {"responseBody", Redact(response.Body, {token})}});
    return Failf("token refresh failed with status {}", response.StatusCode);
  }
  auto decoded = DecodeObject(response.Body);
  if (!decoded) return Fail(Wrap(decoded.error(), "failed to decode response"));
  CloudAccessData access;
  auto read = [&](std::string_view key, std::string& into) -> Status {
    auto value = StringMember(*decoded, key);
    if (!value) return Fail(Wrap(value.error(), "failed to decode response"));
    into = std::move(*value);
    return Ok();
  };
  QUIRN_RETURN_IF_ERROR(read("accessToken", access.Token));
  QUIRN_RETURN_IF_ERROR(read("createdAt", access.UpdatedAt));
  QUIRN_RETURN_IF_ERROR(read("expiresAt", access.ExpiresAt));
  // The reply supplies just the access token; the refresh token is carried over. The address is
  // copied as it was stored, not as resolved above, so an empty one stays empty and keeps
  // following GetAPIBaseURL.
  AuthData next{.CloudRefresh = credentials->CloudRefresh,
                .CloudAccess = std::move(access),
                .APIBaseURL = credentials->APIBaseURL};
  // A decoded success reply shows that the refresh token still works, so its time moves to the
  // local clock's now. The optional is known to be set from the check at the top.
  next.CloudRefresh->LastValidAt = base::FormatRFC3339(base::Now());
  logger.Info("Successfully refreshed access token");
  return next;
}

// Sends no Authorization header, as it needs neither a refresh token nor an access token.
Result<PreauthCode> MintPreauthDeviceCode() {
  QUIRN_ASSIGN_OR_RETURN(const std::string base, RequireBase(GetAPIBaseURL()));
  const std::string url = base + "/api/v1/device-auth-code/preauth";
  log::Logger logger = AuthLog();
  logger.Debug("Minting preauth device code", {{"url", url}});
  QUIRN_ASSIGN_OR_RETURN(const httpclient::Response response,
                         Post({.URL = url,
                               .Headers = {{"Accept", "application/json"}},
                               .Body = "",
                               .Timeout = kRequestLimit}));
  // Must come before the general status check, which would turn a 429 into a bare status number
  // instead of advice to wait.
  if (response.StatusCode == 429) {
    return Fail("too many signup attempts — please wait a minute and try again");
  }
  if (!Success(response.StatusCode)) {
    logger.Error("Preauth device code mint failed",
                 {{"status", response.StatusCode}, {"responseBody", response.Body}});
    return Failf("preauth device code mint failed with status {}", response.StatusCode);
  }
  auto decoded = DecodeObject(response.Body);
  if (!decoded) return Fail(Wrap(decoded.error(), "failed to decode response"));
  auto code = StringMember(*decoded, "code");
  auto expires = StringMember(*decoded, "expiresAt");
  if (!code) return Fail(Wrap(code.error(), "failed to decode response"));
  if (!expires) return Fail(Wrap(expires.error(), "failed to decode response"));
  return PreauthCode{.Code = std::move(*code), .ExpiresAt = std::move(*expires)};
}

Result<AuthData> LoginWithDeviceCode(const std::string& device_code) {
  return LoginWithDeviceCode(base::Context::Background(), device_code);
}

// `ctx` governs the HTTP request only. The metadata is gathered before that and may itself take up
// to kUnameLimit when the version has to come from uname.
Result<AuthData> LoginWithDeviceCode(const base::Context& ctx, const std::string& device_code) {
  QUIRN_ASSIGN_OR_RETURN(const std::string base, RequireBase(GetAPIBaseURL()));
  const std::string body = internal::EncodeDeviceLoginRequest(device_code, GetDeviceMetadata());
  const std::string url = base + "/api/v1/device-login";
  log::Logger logger = AuthLog();
  logger.Debug("Exchanging device code for refresh token", {{"url", url}});
  QUIRN_ASSIGN_OR_RETURN(
      const httpclient::Response response,
      Post({.URL = url,
            .Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
            .Body = body,
            .Timeout = kRequestLimit,
            .Ctx = ctx}));
  if (response.StatusCode == 401) {
    // The server's own explanation is preferred. A body that does not decode, or an "error" that
    // is missing, empty or not a string, falls through to the fixed text, so a decoding problem
    // never hides the rejection.
    if (auto decoded = DecodeObject(response.Body); decoded) {
      if (auto text = StringMember(*decoded, "error"); text && !text->empty()) return Fail(*text);
    }
    return Fail("invalid or expired device code");
  }
  if (!Success(response.StatusCode)) {
    logger.Error("Device login failed", {{"status", response.StatusCode},
                                         {"responseBody", Redact(response.Body, {device_code})}});
    return Failf("device login failed with status {}", response.StatusCode);
  }
  auto decoded = DecodeObject(response.Body);
  if (!decoded) return Fail(Wrap(decoded.error(), "failed to decode response"));
  CloudRefreshData refresh;
  std::string email;
  // Each pair ties a reply member to the field it fills; the first member of a wrong type ends the
  // login before any credentials are returned.
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"refreshToken", &refresh.Token},
                           {"createdAt", &refresh.CreatedAt},
                           {"expiresAt", &refresh.ExpiresAt}}) {
    auto value = StringMember(*decoded, key);
    if (!value) return Fail(Wrap(value.error(), "failed to decode response"));
    *into = std::move(*value);
  }
  // The user is optional: absent or null leaves the email empty and the login still succeeds, but
  // any other non-object fails it.
  if (const base::json::Json* user = base::json::Find(*decoded, "user");
      user != nullptr && !user->is_null()) {
    if (!user->is_object()) return Fail("failed to decode response: member \"user\" is not an object");
    auto value = StringMember(*user, "email");
    if (!value) return Fail(Wrap(value.error(), "failed to decode response"));
    email = std::move(*value);
  }
  refresh.As = email;
  // Starts as the server's creation time, copied as text; RefreshAccessToken later replaces it
  // with local time.
  refresh.LastValidAt = refresh.CreatedAt;
  logger.Info("Successfully authenticated with device code", {{"user", email}});
  // The access token stays unset until RefreshAccessToken fetches one. Storing the resolved base
  // ties later refreshes to this platform even if the configured address changes.
  return AuthData{.CloudRefresh = std::move(refresh), .CloudAccess = std::nullopt,
                  .APIBaseURL = base};
}

Status RevokeToken(const std::string& refresh_token, std::string_view api_base_url) {
  // With no token there is nothing to revoke, so this succeeds without a request, even when no
  // address is configured.
  if (refresh_token.empty()) return Ok();
  const std::string stored = TrimTrailingSlashes(api_base_url);
  QUIRN_ASSIGN_OR_RETURN(const std::string base,
                         RequireBase(stored.empty() ? GetAPIBaseURL() : stored));
  const std::string url = base + "/api/v1/device-logout";
  log::Logger logger = AuthLog();
  logger.Debug("Revoking refresh token on server", {{"url", url}});
  auto response = Post({.URL = url,
                        .Headers = {{"Authorization", "Bearer " + refresh_token}},
                        .Body = "",
                        .Timeout = kRevokeLimit,
                        .CreateError = "failed to create logout request",
                        .SendError = "failed to revoke token on server"});
  if (!response) return Fail(response.error());
  logger.Info("Revoked refresh token on server");
  return Ok();
}

// Host name, user name and OS version are looked up afresh on each call; failed lookups yield ""
// or "unknown" instead of an error, so metadata cannot block a login.
DeviceMetadata GetDeviceMetadata() {
  return DeviceMetadata{.Hostname = HostName(),
                        .OS = "linux",
                        .OSVersion = internal::getLinuxVersion("/etc/os-release"),
                        .OSDisplayName = "Linux",
                        .Architecture = "amd64",
                        .Username = LoginName(),
                        .Client = "quirn-cli",
                        .ClientVersion = std::string(buildinfo::Version())};
}

namespace internal {

// The device code is written even when empty, the other members only when they have text: with
// Username "" the body has no "username" key at all. The ordered object keeps the keys in the
// sequence of the table below.
std::string EncodeDeviceLoginRequest(const std::string& device_code, const DeviceMetadata& d) {
  base::json::OrderedJson j;
  j["device_code"] = device_code;
  const std::pair<const char*, const std::string*> optional[] = {
      {"hostname", &d.Hostname},          {"os", &d.OS},
      {"os_version", &d.OSVersion},       {"os_display_name", &d.OSDisplayName},
      {"architecture", &d.Architecture},  {"username", &d.Username},
      {"client", &d.Client},              {"client_version", &d.ClientVersion}};
  for (const auto& [key, value] : optional) {
    if (!value->empty()) j[key] = *value;
  }
  return base::json::Encode(j);
}

// The file wins over the kernel release. An empty VERSION line returns "", which drops os_version
// from the login request, whereas "unknown" from a failed uname is sent.
std::string getLinuxVersion(const std::string& os_release_path) {
  // The first "VERSION=" line counts, even an empty one.
  if (auto values = base::OSReleaseValues(os_release_path, "VERSION"); values && !values->empty()) {
    return values->front();
  }
  return VersionFromUname();
}

}  // namespace internal
}  // namespace quirn::auth
