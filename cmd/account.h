// The account commands (signup, login, logout, auth status) and the sign-in
// guard of the commands that need the hosted platform.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/cmd.h"
#include "pkg/auth/auth.h"
#include "pkg/base/context.h"
#include "pkg/base/time.h"

namespace quirn::cmd {

void AddLoginCommands(cli::Command& root);
void AddLogoutCommands(cli::Command& root);

// "Ab1-c23" and "Ab1c23" give "Ab1c23" and true: six letters or decimal
// digits (Unicode), the dash after the third byte of seven dropped, case
// kept. Anything else gives "" and false.
std::pair<std::string, bool> normalizeDeviceCode(std::string_view text);

// Starts xdg-open on the URL without waiting for it.
Status openBrowser(const std::string& url);

// The stored refresh record's e-mail and creation time; both empty without
// one.
struct AuthInfo {
  std::string Email;
  std::string CreatedAt;
};
AuthInfo getAuthInfo();

// A signup code tried once: credentials; none while the signup is not yet
// complete; or the platform's error.
Result<std::optional<auth::AuthData>> tryDeviceLogin(const base::Context& ctx,
                                                     const std::string& code);
// Whether a device-login error ends the signup's polling.
bool isFatalSignupError(const Error& err);
// Tries the code at once and then every `interval` until credentials come,
// a fatal error, or the end of `ctx`.
Result<auth::AuthData> pollForSignupCompletion(const base::Context& ctx, const std::string& code,
                                               std::chrono::milliseconds interval);
// Reads typed codes from `fd` until one signs in: "signup cancelled" for
// quit, q or exit, "stdin closed" at the end of input, the context's error
// when it ends (the wait on `fd` ends with it).
Result<auth::AuthData> readSignupCodeFromStdin(const base::Context& ctx, int fd);

// The settings of one signup run; the defaults are the command's.
struct SignupOptions {
  std::chrono::milliseconds Deadline = std::chrono::minutes(15);
  std::chrono::milliseconds PollInterval = std::chrono::seconds(3);
  int InputFd = 0;
};
Status runSignupWith(const base::Context& ctx, const SignupOptions& options);

// How far in the future `time` lies, seen at `now`: "in 3 days", "expired".
std::string formatRelativeTime(base::Time time, base::Time now);
std::string formatRelativeTime(base::Time time);

// Nothing when signed in; otherwise the guidance for `name` (the command as
// typed after the program name), then errSilent.
Status requireSignedIn(std::string_view name);

// One line up to its line feed from a buffered reader; the end of input,
// also after part of a line, fails with "EOF".
Result<std::string> readInputLine(std::istream& in);

// Fails with the platform's not-configured error while no platform address
// is known.
Status requirePlatformConfigured();

}  // namespace quirn::cmd
