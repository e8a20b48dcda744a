// `quirn login` and `quirn signup`: a page of the platform in the browser,
// then the device-login exchange, a refresh, and the credentials saved.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <thread>

#include "cmd/account.h"
#include "cmd/fd_line_reader.h"
#include "pkg/base/channel.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/timer.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

constexpr int kMaxLoginAttempts = 5;
constexpr std::string_view kHeaderIcon = "⚡";

void Header(std::string_view title) {
  cliPrintln(ui::SectionHeader(title, kHeaderIcon));
  cliPrintln();
}

std::string Upper(std::string_view text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 become where char is signed. Lower does the same for tolower.
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects text already trimmed by the caller, and ignores case, so "q", "Quit" and "EXIT" all
// match. No quit word is six bytes long, so none can be mistaken for a device code. Empty text
// does not match.
bool IsQuitWord(std::string_view trimmed) {
  const std::string word = Upper(trimmed);
  return word == "QUIT" || word == "Q" || word == "EXIT";
}

// "YYYY-MM-DD HH:MM:SS" of `t` in UTC.
std::string UTCClock(base::Time t) {
  // Fields are zero-padded to fixed widths, so seven minutes and two seconds past nine prints as
  // 09:07:02.
  const base::CivilTime c = base::ToCivil(t, false);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void PrintSourceOfTruth() {
  cliPrintln();
  cliPrintln(ui::Success("Quirn is the new source code"));
  cliPrintln();
}

// Refreshes the new sign-in at once and saves it with both records.
Result<auth::AuthData> RefreshAndSave(const auth::AuthData& signed_in) {
  auto refreshed = auth::RefreshAccessToken(signed_in);
  if (!refreshed) return Fail(Wrap(refreshed.error(), "failed to get access token"));
  // Saving comes only after a successful refresh, so a failed refresh returns before SaveAuth is
  // called here. Callers print their success message only once both steps have passed.
  if (Status saved = auth::SaveAuth(*refreshed); !saved) {
    return Fail(Wrap(saved.error(), "failed to save authentication data"));
  }
  return refreshed;
}

void PrintAlreadyLoggedIn() {
  const AuthInfo info = getAuthInfo();
  cliPrintln();
  cliPrintln(ui::Success("You're already logged in!"));
  cliPrintln();
  if (!info.Email.empty()) {
    log::UserMessage("  {} Logged in as: {}\n", ui::kIconArrow,
                     ui::BoldText(ui::RecordedText(info.Email)));
  }
  if (!info.CreatedAt.empty()) {
    // A creation time that does not parse as RFC 3339 is printed as stored and without the UTC
    // label, since no conversion took place.
    if (auto created = base::ParseRFC3339(info.CreatedAt); created) {
      log::UserMessage("  {} Logged in at: {} (UTC)\n", ui::kIconArrow,
                       ui::Info(UTCClock(*created)));
    } else {
      log::UserMessage("  {} Logged in at: {}\n", ui::kIconArrow, ui::Info(info.CreatedAt));
    }
  }
  PrintSourceOfTruth();
}

Status runLogin(const cli::Invocation& inv) {
  // Checked before the platform address, so a user who is already logged in gets a successful exit
  // even when no base URL is configured.
  if (auth::IsAuthenticated(auth::LoadAuth)) {
    PrintAlreadyLoggedIn();
    return Ok();
  }
  QUIRN_RETURN_IF_ERROR(requirePlatformConfigured());
  const std::string url = auth::GetAPIBaseURL() + "/account/settings?tab=cli";
  cliPrintln();
  Header("Quirn Login");
  cliPrintln("  Opening your browser to log in to Quirn...");
  cliPrintln();
  // A browser that fails to start is only a warning. The URL is printed in either case, so login
  // can go on by hand or from another machine.
  if (!openBrowser(url)) cliPrintln(ui::Warning("  Could not open browser automatically"));
  cliPrintln("  If your browser didn't open, please visit:");
  cliPrintln("  " + ui::BoldText(ui::RecordedText(url)));
  cliPrintln();

  // Malformed codes and codes the platform refuses draw on the same budget: three typos and two
  // refusals use up all five attempts. Quitting, a read failure or an error unrelated to the code
  // ends the loop at once.
  for (int attempt = 1; attempt <= kMaxLoginAttempts; ++attempt) {
    const bool last = attempt == kMaxLoginAttempts;
    cliPrintln("  Enter the 6-character code shown in your browser (or 'quit' to cancel):");
    cliPrint("  Code: ");
    auto line = readInputLine(inv.streams.in);
    if (!line) return Fail(Wrap(line.error(), "failed to read authentication code"));
    // The trimmed view points into the line just read, so it is valid only within this pass of the
    // loop. An empty line is not a quit word; it fails normalization and costs an attempt.
    const std::string_view typed = base::TrimSpace(*line);
    if (IsQuitWord(typed)) {
      cliPrintln();
      cliPrintln(ui::Info("Login cancelled."));
      cliPrintln();
      return Ok();
    }
    const auto [code, valid] = normalizeDeviceCode(typed);
    if (!valid) {
      if (last) return Fail("maximum login attempts exceeded");
      cliPrintln();
      cliPrintln(ui::Error("Invalid code format. The code should be 6 alphanumeric characters."));
      cliPrintln(ui::Muted("  Examples: Ab1c23 or Ab1-c23"));
      cliPrintln();
      continue;
    }
    cliPrintln();
    // Both substr calls rely on normalizeDeviceCode having returned exactly six bytes. The hyphen
    // is put back for display only, so Ab1c23 is shown as Ab1-c23 while the plain form is sent.
    log::UserMessage("  {} Code received: {}\n", ui::kIconSuccess,
                     ui::BoldText(code.substr(0, 3) + "-" + code.substr(3)));
    cliPrintln("  Authenticating...");
    cliPrintln();
    auto signed_in = auth::LoginWithDeviceCode(code);
    if (!signed_in) {
      // The match is case-sensitive, unlike the signup checks, which lowercase the message first.
      // A message containing "expired" leads to another prompt, while one such as "connection
      // refused" contains neither word and ends the command.
      const std::string& text = signed_in.error().message();
      // The platform's own wording decides whether typing again can help.
      if (text.find("invalid") == std::string::npos && text.find("expired") == std::string::npos) {
        return Fail(Wrap(signed_in.error(), "authentication failed"));
      }
      if (last) return Fail("maximum login attempts exceeded");
      cliPrintln(ui::Error("Authentication failed: " + ui::RecordedText(text)));
      cliPrintln();
      cliPrintln("  Please try entering the code again.");
      cliPrintln();
      continue;
    }
    QUIRN_ASSIGN_OR_RETURN(const auth::AuthData saved, RefreshAndSave(*signed_in));
    cliPrintln(ui::Success("Success! You're now logged in to Quirn!"));
    if (const std::string email = auth::AuthenticatedAs(saved); !email.empty()) {
      log::UserMessage("  {} Logged in as: {}\n", ui::kIconArrow,
                       ui::BoldText(ui::RecordedText(email)));
    }
    PrintSourceOfTruth();
    return Ok();
  }
  return Fail("maximum login attempts exceeded");
}

// What each signup task hands back: credentials or an error.
struct SignupResult {
  Result<auth::AuthData> outcome;
};

// The background context sets no time limit of its own; the limit comes from the Deadline in the
// default options, which runSignupWith applies.
Status runSignup(const cli::Invocation&) {
  return runSignupWith(base::Context::Background(), SignupOptions{});
}

}  // namespace

// Returns the code without its hyphen and true, or an empty string and false. Letter case is kept.
// Ab1-c23 is seven bytes with the hyphen at index 3, so it becomes Ab1c23; Ab-1c23 has its hyphen
// elsewhere, stays at seven bytes and is rejected. Length is counted in bytes, not characters.
std::pair<std::string, bool> normalizeDeviceCode(std::string_view text) {
  std::string code(text);
  if (code.size() == 7 && code[3] == '-') code.erase(3, 1);
  if (code.size() != 6) return {"", false};
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(code.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(code.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    // Decodes one code point and returns how many bytes it used. Malformed UTF-8 gives a negative
    // count, and stopping on zero or less also guarantees that the loop moves forward.
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0) return {"", false};
    // Accepts every Unicode letter category and decimal digits, not just ASCII. Spaces,
    // punctuation and a second hyphen fall to the default and reject the whole code.
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        break;
      default:
        return {"", false};
    }
    at += n;
  }
  return {code, true};
}

Status openBrowser(const std::string& url) {
  auto started = base::StartDetached({"xdg-open", url});
  if (!started) return Fail(started.error());
  return Ok();
}

// Returns empty fields when loading fails, when nothing is stored or when the CloudRefresh record
// is absent. The checks must stay in this order, as each makes the next dereference valid. Callers
// test for an empty Email rather than for an error.
AuthInfo getAuthInfo() {
  auto loaded = auth::LoadAuth();
  if (!loaded || !*loaded || !(*loaded)->CloudRefresh) return {};
  return {(*loaded)->CloudRefresh->As, (*loaded)->CloudRefresh->CreatedAt};
}

// Must pass before a browser URL is built, because both commands append their path straight to the
// base URL.
Status requirePlatformConfigured() {
  if (auth::GetAPIBaseURL().empty()) return Fail(auth::ErrNotConfigured);
  return Ok();
}

Result<std::string> readInputLine(std::istream& in) {
  std::string line;
  // getline sets eof when input ends before a newline, so a last line without one is reported as
  // end of input and its text is dropped. Only a bad stream counts as a read error.
  if (!std::getline(in, line) || in.eof()) {
    if (in.bad()) return Fail("read error");
    return Fail(ErrEndOfInput);
  }
  return line;
}

// Separates errors that end polling from those worth another try. Case is folded first, so "Code
// Expired" counts as fatal.
bool isFatalSignupError(const Error& err) {
  const std::string text = Lower(err.message());
  return text.find("expired") != std::string::npos ||
         text.find("already been used") != std::string::npos;
}

// Has three outcomes: credentials when signup is done, an empty optional while it is still
// pending, and an error for anything else. The caller has to test the result and then the optional
// inside it.
Result<std::optional<auth::AuthData>> tryDeviceLogin(const base::Context& ctx,
                                                     const std::string& code) {
  auto signed_in = auth::LoginWithDeviceCode(ctx, code);
  if (signed_in) return std::optional<auth::AuthData>(std::move(*signed_in));
  if (Lower(signed_in.error().message()).find("signup not yet complete") != std::string::npos) {
    return std::optional<auth::AuthData>();
  }
  log::Debug("Device login attempt failed",
             {{"component", "auth"}, {"error", signed_in.error()}});
  return Fail(signed_in.error());
}

Result<auth::AuthData> pollForSignupCompletion(const base::Context& ctx, const std::string& code,
                                               std::chrono::milliseconds interval) {
  // The ticker is built on this timer service, so the service is declared first and destroyed
  // last.
  base::TimerService timers;
  base::Ticker ticker(timers, interval);
  for (;;) {
    // The first attempt runs at once, before any tick, so a signup that is already complete does
    // not wait out an interval.
    auto attempt = tryDeviceLogin(ctx, code);
    if (attempt && *attempt) return std::move(**attempt);
    if (!attempt) {
      // The context is checked before the error text, so a request cut short by cancellation or
      // the deadline returns the context's own error instead of being retried.
      if (ctx.Done()) return Fail(ctx.Err().error());
      if (isFatalSignupError(attempt.error())) return Fail(attempt.error());
    }
    // Pending, or a failure that the next tick may not repeat (the network).
    if (auto tick = ticker.C().Receive(ctx); !tick) return Fail(tick.error());
  }
}

Result<auth::AuthData> readSignupCodeFromStdin(const base::Context& ctx, int fd) {
  FdLineReader reader(fd);
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto line = reader.ReadLine(ctx);
    if (!line) {
      // A read also fails when the context ends, so that case is told apart before the failure is
      // reported as closed input.
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail("stdin closed");
    }
    const std::string_view typed = base::TrimSpace(*line);
    // Blank and malformed lines are skipped silently and without an attempt limit, because polling
    // continues alongside and this input is only a second way to finish.
    if (typed.empty()) continue;
    if (IsQuitWord(typed)) return Fail("signup cancelled");
    const auto [code, valid] = normalizeDeviceCode(typed);
    if (!valid) continue;
    // A refused code says nothing: the browser may still finish the signup.
    if (auto signed_in = auth::LoginWithDeviceCode(ctx, code); signed_in) return signed_in;
  }
}

Status runSignupWith(const base::Context& parent, const SignupOptions& options) {
  if (auth::GetAuthState() == auth::AuthState::kSignedIn) {
    const AuthInfo info = getAuthInfo();
    cliPrintln();
    cliPrintln(ui::Info("You're already signed in to Quirn."));
    if (!info.Email.empty()) {
      log::UserMessage("  {} as: {}\n", ui::kIconArrow, ui::BoldText(ui::RecordedText(info.Email)));
    }
    cliPrintln();
    cliPrintln("  Run " + ui::BoldText("quirn logout") + " first if you want to switch accounts.");
    cliPrintln();
    return Ok();
  }
  QUIRN_RETURN_IF_ERROR(requirePlatformConfigured());
  // The same minted code goes into the browser URL and to the poller, which is how the terminal
  // recognizes the signup made in the browser.
  auto minted = auth::MintPreauthDeviceCode();
  if (!minted) return Fail(Wrap(minted.error(), "failed to start signup"));
  // The code is the platform's text: escaped into the URL, and the URL shown
  // with any control character escaped.
  const std::string url = fmt::format("{}/cli-signup?code={}", auth::GetAPIBaseURL(),
                                      httpclient::QueryEscape(minted->Code));
  cliPrintln();
  Header("Quirn Signup");
  cliPrintln("  Opening your browser to create a Quirn account...");
  cliPrintln();
  if (!openBrowser(url)) cliPrintln(ui::Warning("  Could not open browser automatically"));
  cliPrintln("  If your browser didn't open, visit this URL:");
  cliPrintln("  " + ui::BoldText(ui::RecordedText(url)));
  cliPrintln();
  cliPrintln("  Waiting for browser to finish signup... (Ctrl-C to cancel)");
  cliPrintln();

  auto [ctx, cancel] = base::WithTimeout(parent, options.Deadline);
  // Room for both results, so neither task ever waits to deliver.
  auto results = std::make_shared<base::Channel<SignupResult>>(2);
  const std::string code = minted->Code;
  // Captures are by value, with the channel held through a shared pointer, so the task does not
  // depend on this function's locals. The reader is set up the same way.
  std::jthread poller([ctx, results, code, interval = options.PollInterval] {
    results->TryPush(SignupResult{pollForSignupCompletion(ctx, code, interval)});
  });
  std::jthread reader([ctx, results, fd = options.InputFd] {
    results->TryPush(SignupResult{readSignupCodeFromStdin(ctx, fd)});
  });
  // Whichever task delivers first decides the outcome, error or not: typing "quit" ends the signup
  // although the poller is still running. The loser's later result stays in the channel's second
  // slot and is ignored.
  auto first = results->Receive(ctx);
  // Both tasks end with the context: the poller's request and the reader's
  // wait on standard input are cut short, so neither outlives the command.
  cancel();
  // The joins must follow cancel. Joined earlier, the reader could hold the command until a line
  // arrived or the deadline passed, even after the browser had finished.
  poller.join();
  reader.join();
  // Failure has two layers: here no result arrived before the context ended, while the check on
  // outcome below handles a task that did deliver, but with an error.
  if (!first) {
    if (first.error().Is(base::ErrDeadlineExceeded)) {
      return Failf("signup timed out — re-run {} to start over", ui::BoldText("quirn signup"));
    }
    return Fail(first.error());
  }
  if (!first->outcome) return Fail(first->outcome.error());
  QUIRN_ASSIGN_OR_RETURN(const auth::AuthData saved, RefreshAndSave(*first->outcome));
  cliPrintln(ui::Success("Welcome to Quirn!"));
  if (const std::string email = auth::AuthenticatedAs(saved); !email.empty()) {
    log::UserMessage("  {} Signed in as: {}\n", ui::kIconArrow,
                     ui::BoldText(ui::RecordedText(email)));
  }
  cliPrintln("  Your workspace is ready.");
  cliPrintln();
  cliPrintln("  Try " + ui::BoldText("quirn sharelocalhost") + " to share a local dev server.");
  cliPrintln();
  return Ok();
}

// Both handlers have internal linkage, so this registration is how the command tree reaches them.
void AddLoginCommands(cli::Command& root) {
  root.AddCommand({
      .use = "login",
      .short_help = "Log in to Quirn",
      .long_help = "Log in to Quirn to enable cloud sync and collaboration features.",
      .example = "\n# Log in\nquirn login\n\n# Log in using development server\n"
                 "QUIRN_API_URL=http://localhost:3000 quirn login",
      .run = runLogin,
  });
  root.AddCommand({
      .use = "signup",
      .short_help = "Create a new Quirn account from the terminal",
      .long_help = "Create a Quirn account and workspace without leaving the terminal.\n\n"
                   "Opens your browser to a Clerk-hosted signup form, then automatically\n"
                   "finishes when you complete it. The terminal is the source of truth — when\n"
                   "the browser tab returns \"Workspace ready\", control flows back here and you\n"
                   "can run any quirn command.",
      .example = "\n# Create a new Quirn account\nquirn signup\n\n# Sign up against the dev server\n"
                 "QUIRN_API_URL=http://localhost:3000 quirn signup",
      .run = runSignup,
  });
}

}  // namespace quirn::cmd
