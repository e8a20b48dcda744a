// The user's sign-in to the hosted platform: the stored credentials
// ~/.quirn/.auth.json (owner-only), the process-wide API base URL every call
// to the platform is built on, the sign-in tests, the access-token refresh,
// and the device side of the device login.
//
// The platform's address comes from QUIRN_API_URL, else the build
// (QUIRN_API_DEFAULT_URL at configure time, empty by default), else the
// address stored with the credentials. With none of them every request of
// this package fails at once with ErrNotConfigured and sends nothing.
// Tokens and device codes are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::auth {

inline const ErrorKind ErrAuthFileMalformed{"auth file is malformed"};
// The refresh token was refused (HTTP 401); the text is the message.
inline const ErrorKind ErrAuthenticationFailed{"authentication failed"};
inline const ErrorKind ErrNotConfigured{"hosted platform not configured: set QUIRN_API_URL"};

struct CloudRefreshData {
  std::string Token{};
  std::string As{};  // the signed-in user's e-mail address
  std::string CreatedAt{};
  std::string ExpiresAt{};
  std::string LastValidAt{};  // the last successful refresh
};

struct CloudAccessData {
  std::string Token{};
  std::string UpdatedAt{};  // createdAt of the refresh reply that gave it
  std::string ExpiresAt{};
};

struct AuthData {
  std::optional<CloudRefreshData> CloudRefresh{};
  std::optional<CloudAccessData> CloudAccess{};
  std::string APIBaseURL{};  // the platform that issued the sign-in
};

enum class AuthState { kSignedOut = 0, kExpired = 1, kSignedIn = 2 };

using Loader = std::function<Result<std::optional<AuthData>>()>;
using Saver = std::function<Status(const AuthData&)>;

// ~/.quirn/.auth.json; empty when the home directory cannot be found.
std::string AuthFilePath();
// No file: no credentials and no error. A file that is not the record:
// "auth file is malformed: <reason>" (ErrAuthFileMalformed).
Result<std::optional<AuthData>> LoadAuth();
// Replaces the file whole with mode 0600 (a reader sees the old or the new
// content), creating its folder.
Status SaveAuth(const AuthData& credentials);
// A missing file is no error.
Status DeleteAuth();
// The file's JSON text as SaveAuth writes it.
std::string EncodeAuth(const AuthData& credentials);

// Signed out without a refresh token; expired when the refresh token is
// within 5 minutes of its expiry or the server refused it in this process.
// Deletes a malformed file.
AuthState GetAuthState();
// Whether a valid access or refresh token is stored; the first answer is
// kept for the life of the process.
bool IsAuthenticated(const Loader& load);
// A current access token, refreshed and saved when it is within 5 minutes
// of its expiry; empty when none can be had. Adopts the credentials' API
// base URL as the process-wide one.
std::string GetAccessToken(const Loader& load, const Saver& save);
// One refresh request to the platform that issued the credentials; the new
// credentials keep the refresh record (with lastValidAt now) and get a new
// access record. Saves nothing.
Result<AuthData> RefreshAccessToken(const std::optional<AuthData>& credentials);
// The refresh record's e-mail address; empty without one.
std::string AuthenticatedAs(const std::optional<AuthData>& credentials);

// "quirn-cli/<version> (linux; amd64)".
std::string GetUserAgent();
// The process-wide API base URL: QUIRN_API_URL without trailing slashes,
// else the built-in one, until replaced.
void SetAPIBaseURL(std::string url);
std::string GetAPIBaseURL();

// ---- device login

struct PreauthCode {
  std::string Code{};
  std::string ExpiresAt{};
};

struct DeviceMetadata {
  std::string Hostname{};
  std::string OS{};
  std::string OSVersion{};
  std::string OSDisplayName{};
  std::string Architecture{};
  std::string Username{};
  std::string Client{};
  std::string ClientVersion{};
};

// A signup code for a new account.
Result<PreauthCode> MintPreauthDeviceCode();
// Exchanges a device code for credentials holding only a refresh record and
// the API base URL in force now. A 401 gives the server's error text.
Result<AuthData> LoginWithDeviceCode(const std::string& device_code);
// The same, ended early (with the context's error) when `ctx` ends first.
Result<AuthData> LoginWithDeviceCode(const base::Context& ctx, const std::string& device_code);
// Revokes a refresh token at the platform that issued it (`api_base_url`,
// trailing slashes dropped; the process-wide URL when empty). Any reply
// counts as success; an empty token sends nothing.
Status RevokeToken(const std::string& refresh_token, std::string_view api_base_url);
// Host, user and OS facts of this machine; never fails.
DeviceMetadata GetDeviceMetadata();

namespace internal {
// Expired when empty, unparsable (logged) or within 5 minutes.
bool isTokenExpired(std::string_view expires_at);
// QUIRN_API_URL without trailing slashes, else the built-in URL.
std::string initAPIBaseURL();
// The body of a device login request as sent.
std::string EncodeDeviceLoginRequest(const std::string& device_code, const DeviceMetadata& device);
// The "VERSION=" value of an os-release file, else uname -r, else
// "unknown".
std::string getLinuxVersion(const std::string& os_release_path);
// Forgets the process-wide state: the base URL is read anew, the refusal
// flag and the IsAuthenticated memo cleared.
void ResetForTest();
}  // namespace internal

}  // namespace quirn::auth
