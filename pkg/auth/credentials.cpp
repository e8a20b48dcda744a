/*
 * Keeps the user's sign-in on disk as JSON and decides from it whether the user is signed in and
 * which access token to hand out. Loading and saving convert between the file and AuthData, and
 * all later judgements rest on one expiry test with a safety margin. GetAccessToken takes its
 * loader and saver from the caller, adopts the stored base URL first, and asks the platform for a
 * new token only when the access token is stale and the refresh token still valid. The base URL
 * and the refusal flag share one mutex, while the IsAuthenticated memo has its own.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/auth/auth.h"
#include "pkg/auth/platform.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::auth {
namespace {

// A token handed out after the check has about this long left, so it does not run out in the
// middle of the request it was fetched for.
constexpr auto kExpiryMargin = std::chrono::minutes(5);

// The process-wide state. Several tasks of a daemon read and replace the
// base URL at once, so each piece is guarded.
std::mutex state_mu;
// Unset means not read yet. An empty string is a settled answer (no platform), so the environment
// is not consulted again.
std::optional<std::string> api_base_url;  // read from the environment on first use
// GetAuthState reads this flag. GetAccessToken does not, and still tries a refresh after a
// refusal.
bool refresh_rejected = false;

// Separate from state_mu because IsAuthenticated holds it while the caller's loader runs. With one
// mutex, a loader that asked for the base URL would block on a lock its own thread holds.
std::mutex memo_mu;
std::optional<bool> authenticated_memo;

// A missing or null member reads as an empty text, and only a member of another type is an error.
// Partial records need no special care later: an empty token counts as none and an empty expiry as
// expired.
Result<std::string> RequiredString(const base::json::Json& object, const char* key) {
  const base::json::Json* member = base::json::Find(object, key);
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) return Failf("member {} is not a text", base::json::EncodeString(key));
  return member->get<std::string>();
}

// A member object, absent when missing or null.
Result<const base::json::Json*> MemberObject(const base::json::Json& object, const char* key) {
  const base::json::Json* member = base::json::Find(object, key);
  if (member == nullptr || member->is_null()) return nullptr;
  if (!member->is_object()) {
    return Failf("member {} is not an object", base::json::EncodeString(key));
  }
  // Points into `object`, so the parsed document must outlive every use of it. DecodeAuth keeps
  // the document in a local until it returns.
  return member;
}

// Stops at the first member of the wrong type and gives no partial record. Unknown members are
// ignored, so a load followed by a save drops them. An empty object decodes to a record with
// nothing set, which is not the same as having no file.
Result<AuthData> DecodeAuth(std::string_view text) {
  QUIRN_ASSIGN_OR_RETURN(const base::json::Json j, base::json::Parse(text));
  if (!j.is_object()) return Fail("the file does not hold an object");
  AuthData data;
  QUIRN_ASSIGN_OR_RETURN(const base::json::Json* refresh, MemberObject(j, "cloud_refresh"));
  if (refresh != nullptr) {
    CloudRefreshData r;
    QUIRN_ASSIGN_OR_RETURN(r.Token, RequiredString(*refresh, "token"));
    QUIRN_ASSIGN_OR_RETURN(r.As, RequiredString(*refresh, "as"));
    QUIRN_ASSIGN_OR_RETURN(r.CreatedAt, RequiredString(*refresh, "createdAt"));
    QUIRN_ASSIGN_OR_RETURN(r.ExpiresAt, RequiredString(*refresh, "expiresAt"));
    QUIRN_ASSIGN_OR_RETURN(r.LastValidAt, RequiredString(*refresh, "lastValidAt"));
    data.CloudRefresh = std::move(r);
  }
  QUIRN_ASSIGN_OR_RETURN(const base::json::Json* access, MemberObject(j, "cloud_access"));
  if (access != nullptr) {
    CloudAccessData a;
    QUIRN_ASSIGN_OR_RETURN(a.Token, RequiredString(*access, "token"));
    QUIRN_ASSIGN_OR_RETURN(a.UpdatedAt, RequiredString(*access, "updatedAt"));
    QUIRN_ASSIGN_OR_RETURN(a.ExpiresAt, RequiredString(*access, "expiresAt"));
    data.CloudAccess = std::move(a);
  }
  QUIRN_ASSIGN_OR_RETURN(data.APIBaseURL, RequiredString(j, "api_base_url"));
  return data;
}

// The token is tested first, so an absent token never causes a logged complaint about its expiry
// time.
bool ValidToken(const std::string& token, const std::string& expires_at) {
  return !token.empty() && !internal::isTokenExpired(expires_at);
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

log::Logger AuthLog() { return log::Default().With("component", "auth"); }

std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty text is found at every position, so replacing it would lengthen the text without
    // end.
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

std::string AuthFilePath() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  return base::path::Join(*home, ".quirn/.auth.json");
}

// The ordered JSON type keeps the members in the order they are added here. Absent records and an
// empty base URL are left out rather than written as null; DecodeAuth reads both forms alike.
std::string EncodeAuth(const AuthData& c) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  if (c.CloudRefresh) {
    j["cloud_refresh"] = {{"token", c.CloudRefresh->Token},
                          {"as", c.CloudRefresh->As},
                          {"createdAt", c.CloudRefresh->CreatedAt},
                          {"expiresAt", c.CloudRefresh->ExpiresAt},
                          {"lastValidAt", c.CloudRefresh->LastValidAt}};
  }
  if (c.CloudAccess) {
    j["cloud_access"] = {{"token", c.CloudAccess->Token},
                         {"updatedAt", c.CloudAccess->UpdatedAt},
                         {"expiresAt", c.CloudAccess->ExpiresAt}};
  }
  if (!c.APIBaseURL.empty()) j["api_base_url"] = c.APIBaseURL;
  return base::json::EncodeIndent(j, "  ");
}

Result<std::optional<AuthData>> LoadAuth() {
  const std::string path = AuthFilePath();
  if (path.empty()) return Fail("failed to determine auth file path");
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means "no credentials". Any other read failure stays an error, and not
    // of the malformed kind, so GetAuthState does not delete a file it merely could not read.
    if (text.error().Is(base::ErrNotExist)) return std::optional<AuthData>();
    return Fail(Wrap(text.error(), "failed to read auth file"));
  }
  auto decoded = DecodeAuth(*text);
  if (!decoded) return Fail(WrapAs(ErrAuthFileMalformed, decoded.error(), ErrAuthFileMalformed.message()));
  return std::optional<AuthData>(std::move(*decoded));
}

Status SaveAuth(const AuthData& credentials) {
  const std::string path = AuthFilePath();
  if (path.empty()) return Fail("failed to determine auth file path");
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The folder may not exist at the first sign-in. It can be listed by other users; the 0600 mode
  // of the file is what keeps the tokens private.
  if (Status made = base::MakeDirs(dir, 0755); !made) {
    return Fail(Wrap(made.error(), "failed to create auth directory"));
  }
  // The temporary file is private from its creation, then renamed over.
  if (Status written = base::WriteFileAtomic(path, EncodeAuth(credentials), 0600); !written) {
    return Fail(Wrap(written.error(), "failed to write auth file"));
  }
  return Ok();
}

Status DeleteAuth() {
  const std::string path = AuthFilePath();
  if (path.empty()) return Fail("failed to determine auth file path");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(base::PathError("remove", path, errno), "failed to remove auth file"));
  }
  return Ok();
}

AuthState GetAuthState() {
  auto loaded = LoadAuth();
  if (!loaded) {
    if (loaded.error().Is(ErrAuthFileMalformed)) {
      if (Status removed = DeleteAuth(); !removed) {
        AuthLog().Warn("Failed to remove malformed auth file", {{"error", removed.error()}});
      }
    }
    return AuthState::kSignedOut;
  }
  const std::optional<AuthData>& c = *loaded;
  if (!c || !c->CloudRefresh || c->CloudRefresh->Token.empty()) return AuthState::kSignedOut;
  bool rejected;
  {
    // Copies the flag and lets go of the lock before the expiry test, which parses and may log.
    std::lock_guard lock(state_mu);
    rejected = refresh_rejected;
  }
  if (rejected || internal::isTokenExpired(c->CloudRefresh->ExpiresAt)) return AuthState::kExpired;
  return AuthState::kSignedIn;
}

bool IsAuthenticated(const Loader& load) {
  std::lock_guard lock(memo_mu);
  if (authenticated_memo) return *authenticated_memo;
  // Set before the load so that the early returns below are remembered as well: a failed or empty
  // load answers false from then on.
  authenticated_memo = false;
  // Calling an empty std::function would throw, so a missing loader counts as no credentials.
  auto loaded = load ? load() : Result<std::optional<AuthData>>(std::optional<AuthData>());
  log::Logger logger = AuthLog();
  if (!loaded) {
    logger.Debug("Failed to get auth data", {{"error", loaded.error()}});
    return false;
  }
  if (!*loaded) {
    logger.Debug("No auth data found");
    return false;
  }
  const AuthData& c = **loaded;
  if (c.CloudAccess && ValidToken(c.CloudAccess->Token, c.CloudAccess->ExpiresAt)) {
    logger.Info("Authentication successful (access token valid)");
    authenticated_memo = true;
  } else if (c.CloudRefresh && ValidToken(c.CloudRefresh->Token, c.CloudRefresh->ExpiresAt)) {
    logger.Info("Have valid refresh token");
    authenticated_memo = true;
  } else {
    logger.Warn("No valid authentication tokens found");
  }
  return *authenticated_memo;
}

std::string GetAccessToken(const Loader& load, const Saver& save) {
  if (!load) return "";
  auto loaded = load();
  if (!loaded || !*loaded) return "";
  const AuthData& c = **loaded;
  // Comes before any return of a token, so that the requests made with it go to the platform that
  // issued it. The URL is adopted even when no token can be had.
  if (!c.APIBaseURL.empty()) SetAPIBaseURL(c.APIBaseURL);
  if (c.CloudAccess && ValidToken(c.CloudAccess->Token, c.CloudAccess->ExpiresAt)) {
    return c.CloudAccess->Token;
  }
  if (!c.CloudRefresh || !ValidToken(c.CloudRefresh->Token, c.CloudRefresh->ExpiresAt)) return "";
  log::Logger logger = AuthLog();
  logger.Info("Access token expired, refreshing...");
  auto refreshed = RefreshAccessToken(*loaded);
  if (!refreshed) {
    logger.Error("Failed to refresh access token", {{"error", refreshed.error()}});
    return "";
  }
  if (save) {
    // A failed save is only logged, because the new token is usable anyway. The stored record then
    // stays stale and the next call refreshes again.
    if (Status saved = save(*refreshed); !saved) {
      logger.Error("Failed to save updated auth data", {{"error", saved.error()}});
    }
  }
  return refreshed->CloudAccess ? refreshed->CloudAccess->Token : "";
}

std::string AuthenticatedAs(const std::optional<AuthData>& credentials) {
  if (!credentials || !credentials->CloudRefresh) return "";
  return credentials->CloudRefresh->As;
}

std::string GetUserAgent() { return buildinfo::UserAgent(); }

// Also works before the first read: the environment is then never consulted. An empty `url` leaves
// the process without a platform.
void SetAPIBaseURL(std::string url) {
  std::lock_guard lock(state_mu);
  api_base_url = TrimTrailingSlashes(url);
}

std::string GetAPIBaseURL() {
  std::lock_guard lock(state_mu);
  // Runs with state_mu held, so initAPIBaseURL must not call back into GetAPIBaseURL or
  // SetAPIBaseURL.
  if (!api_base_url) api_base_url = internal::initAPIBaseURL();
  return *api_base_url;
}

// Makes GetAuthState answer kExpired although the stored expiry time still lies ahead.
void MarkRefreshRejected() {
  std::lock_guard lock(state_mu);
  refresh_rejected = true;
}

namespace internal {

bool isTokenExpired(std::string_view expires_at) {
  if (expires_at.empty()) return true;
  auto when = base::ParseRFC3339(expires_at);
  if (!when) {
    AuthLog().Error("Failed to parse expiry time",
                    {{"expiresAt", expires_at}, {"error", when.error()}});
    return true;
  }
  // The comparison is strict. At 10:00 a token that ends at 10:04 is expired, and one that ends at
  // exactly 10:05 still passes.
  return base::Now() + kExpiryMargin > *when;
}

// The variable is trimmed before it is tested, so a value of only slashes, such as "//", falls
// back to the built-in URL just like an unset one.
std::string initAPIBaseURL() {
  const char* env = std::getenv("QUIRN_API_URL");
  const std::string from_env = TrimTrailingSlashes(env != nullptr ? env : "");
  return from_env.empty() ? TrimTrailingSlashes(kBuiltInAPIBaseURL) : from_env;
}

void ResetForTest() {
  {
    std::lock_guard lock(state_mu);
    api_base_url.reset();
    refresh_rejected = false;
  }
  std::lock_guard lock(memo_mu);
  authenticated_memo.reset();
}

}  // namespace internal
}  // namespace quirn::auth
