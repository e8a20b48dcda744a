// `quirn logout`, `quirn auth status` and the sign-in guard.
#include <cctype>
#include <cstdlib>

#include "cmd/account.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "pkg/web/timestamp.h"

namespace quirn::cmd {
namespace {

void Header(std::string_view title) {
  cliPrintln(ui::SectionHeader(title, "⚡"));
  cliPrintln();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Status runLogout(const cli::Invocation& inv) {
  if (!auth::IsAuthenticated(auth::LoadAuth)) {
    // An expired or unusable file goes too.
    (void)auth::DeleteAuth();
    cliPrintln();
    cliPrintln(ui::Success("Good news! You're not logged in!"));
    cliPrintln(ui::Info("Nothing to log out from - All is well!"));
    cliPrintln();
    return Ok();
  }
  if (!inv.Bool("force")) {
    cliPrintln();
    Header("Quirn Logout");
    cliPrintln("  You're currently logged in to Quirn.");
    cliPrintln("  Are you sure you want to log out?");
    cliPrintln();
    cliPrint("  Type 'yes' to confirm logout, or anything else to stay connected: ");
    auto answer = readInputLine(inv.streams.in);
    if (!answer) return Fail(Wrap(answer.error(), "failed to read confirmation"));
    if (Lower(base::TrimSpace(*answer)) != "yes") {
      cliPrintln();
      cliPrintln(ui::Success("Awesome! You're staying connected!"));
      cliPrintln(ui::Info("Keep on building amazing things!"));
      cliPrintln();
      return Ok();
    }
  }
  // Revocation is best effort: the local sign-in goes whatever the platform says.
  if (auto loaded = auth::LoadAuth(); loaded && *loaded && (*loaded)->CloudRefresh) {
    const auth::AuthData& stored = **loaded;
    if (Status revoked = auth::RevokeToken(stored.CloudRefresh->Token, stored.APIBaseURL);
        !revoked) {
      cliPrintln();
      cliPrintln(ui::Warning("Could not revoke token on server (continuing with local logout)"));
    }
  }
  Status deleted = auth::DeleteAuth();
  cliPrintln();
  if (!deleted) {
    cliPrintln(ui::Error("Oops! Something went wrong during logout:"));
    log::UserMessage("  {}\n", deleted.error().message());
    cliPrintln();
    return deleted;
  }
  cliPrintln(ui::Success("Successfully logged out from Quirn."));
  cliPrintln(ui::Info("Thanks for using Quirn! See you again soon!"));
  cliPrintln();
  return Ok();
}

std::string Date(const base::CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

Status runAuthStatus(const cli::Invocation&) {
  cliPrintln();
  const char* agent_token = std::getenv("QUIRN_AGENT_TOKEN");
  if (agent_token != nullptr && agent_token[0] != '\0') {
    Header("Authentication Status");
    log::UserMessage("  {} {}\n", ui::kIconArrow,
                     ui::BoldText("Using agent token (QUIRN_AGENT_TOKEN)"));
  } else if (auth::IsAuthenticated(auth::LoadAuth)) {
    Header("Authentication Status");
    log::UserMessage("  {} {}\n", "Authenticated:", ui::Success("Yes"));
    auto loaded = auth::LoadAuth();
    if (!loaded) {
      cliPrintln();
      log::UserMessage("  {} {}\n", ui::kIconWarning,
                       ui::Muted("Could not load auth details: " + loaded.error().message()));
    } else if (*loaded) {
      const auth::AuthData& stored = **loaded;
      if (stored.CloudRefresh && !stored.CloudRefresh->As.empty()) {
        log::UserMessage("  {} {}\n", "User:", ui::BoldText(stored.CloudRefresh->As));
      }
      // Each time is shown in the zone its text was stored in.
      if (stored.CloudRefresh && !stored.CloudRefresh->ExpiresAt.empty()) {
        if (auto at = web::ParseTimestamp(stored.CloudRefresh->ExpiresAt); at) {
          log::UserMessage("  {} {} {}\n", "Refresh token expires:", Date(web::Civil(*at)),
                           ui::Muted("(" + formatRelativeTime(at->At) + ")"));
        }
      }
      if (stored.CloudAccess && !stored.CloudAccess->ExpiresAt.empty()) {
        if (auto at = web::ParseTimestamp(stored.CloudAccess->ExpiresAt); at) {
          const base::CivilTime c = web::Civil(*at);
          log::UserMessage("  {} {} {}\n", "Access token expires:",
                           fmt::format("{} {:02}:{:02}", Date(c), c.hour, c.minute),
                           ui::Muted("(" + formatRelativeTime(at->At) + ")"));
        }
      }
    }
  } else {
    Header("Authentication Status");
    log::UserMessage("  {} {}\n", "Authenticated:", ui::Error("No"));
    cliPrintln();
    cliPrintln(ui::Muted("  Run 'quirn login' to authenticate"));
  }
  cliPrintln();
  return Ok();
}

// "in 1 <unit>" or "in <n> <unit>s".
std::string In(int64_t count, std::string_view unit) {
  if (count == 1) return fmt::format("in 1 {}", unit);
  return fmt::format("in {} {}s", count, unit);
}

}  // namespace

std::string formatRelativeTime(base::Time time, base::Time now) {
  using std::chrono::duration_cast;
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto d = time - now;
  constexpr auto kDay = hours(24);
  if (d < decltype(d)::zero()) return "expired";
  if (d < minutes(1)) return "in less than a minute";
  if (d < hours(1)) return In(duration_cast<minutes>(d).count(), "minute");
  if (d < kDay) return In(duration_cast<hours>(d).count(), "hour");
  if (d < kDay * 30) return In(duration_cast<hours>(d).count() / 24, "day");
  if (d < kDay * 365) return In(d / (kDay * 30), "month");
  return In(d / (kDay * 365), "year");
}

std::string formatRelativeTime(base::Time time) { return formatRelativeTime(time, base::Now()); }

Status requireSignedIn(std::string_view name) {
  const auth::AuthState state = auth::GetAuthState();
  if (state == auth::AuthState::kSignedIn) return Ok();
  const std::string command = ui::BoldText(fmt::format("quirn {}", name));
  cliPrintln();
  if (state == auth::AuthState::kExpired) {
    cliPrintln(ui::Warning("Your Quirn session expired."));
    cliPrintln();
    log::UserMessage("  To use {} again, run {}.\n", command, ui::BoldText("quirn login"));
  } else {
    cliPrintln(ui::Info("You're not signed in to Quirn."));
    cliPrintln();
    log::UserMessage("  To use {}, sign in first:\n", command);
    cliPrintln();
    log::UserMessage("    {} {}\n", ui::BoldText("quirn signup"),
                     ui::Muted("— create an account + workspace"));
    log::UserMessage("    {}  {}\n", ui::BoldText("quirn login"),
                     ui::Muted("— I already have a Quirn account"));
  }
  cliPrintln();
  return Fail(errSilent);
}

void AddLogoutCommands(cli::Command& root) {
  cli::Command& logout = root.AddCommand({
      .use = "logout",
      .short_help = "Log out from Quirn",
      .long_help = "Log out from Quirn by removing authentication credentials.",
      .example = "\n# Log out\nquirn logout\n\n# Log out without a confirmation prompt\n"
                 "quirn logout --force",
      .run = runLogout,
  });
  logout.Flags().Bool("force", 'f', false, "Skip confirmation prompt");

  cli::Command& group = root.AddCommand({
      .use = "auth",
      .short_help = "Manage authentication",
      .long_help = "Manage Quirn authentication - check status, view token info.",
  });
  group.AddCommand({
      .use = "status",
      .short_help = "Show authentication status",
      .long_help = "Display your current authentication status including user info and token "
                   "expiry times.",
      .example = "\n# Check authentication status\nquirn auth status",
      .run = runAuthStatus,
  });
}

}  // namespace quirn::cmd
