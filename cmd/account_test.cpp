// signup, login, logout and auth status: the built program against a fake
// of the platform, in a temporary HOME, with a fake browser on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/account.h"
#include "cmd/command_runner_for_test.h"
#include "cmd/platform_fake_for_test.h"
#include "pkg/base/json.h"
#include "tests/support/temp_home.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using webtest::ChildOutcome;
using webtest::FakeBrowser;
using webtest::FakePlatform;
using webtest::Json;
using webtest::LoopbackHTTPRequest;

// Counts overlapping hits too, since the search resumes one byte after the last one: "aa" in "aaa"
// gives 2. The phrases counted here cannot overlap themselves, so for them this is the plain
// number of occurrences.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads the code from the recorded request body, so a test sees what went over the wire and not
// what the terminal echoed. The two differ for a code typed with a dash.
std::string DeviceCodeOf(const LoopbackHTTPRequest& r) {
  return base::json::GetString(base::json::Parse(r.Body).value(), "device_code");
}

// The program runs as a child process, so a test reaches it through arguments, standard input,
// environment and the files in its home, and judges it by exit code, standard error, the saved
// file and the requests the fake recorded.
class AccountTest : public ::testing::Test {
 protected:
  // The login answer carries a refresh token but no access token, so a complete sign-in also needs
  // the refresh call accepted below. The expiry is computed from the current time to keep the
  // record valid whenever the test runs. One test calls this again in mid-run to put these answers
  // back.
  void SetUp() override {
    platform_.OnJson("POST", "/api/v1/device-login", 200,
                     R"({"refreshToken":"refresh-new","createdAt":"2025-06-10T14:05:09Z",)"
                     R"("expiresAt":")" + webtest::In(std::chrono::hours(24 * 30)) +
                         R"(","user":{"email":"dev@example.com"}})");
    platform_.AcceptRefresh();
  }

  // PathValue() is a whole "PATH=..." entry, so it goes into the list as it is. A test that needs
  // the bare value has to cut off the first five bytes.
  std::vector<std::string> Env() const {
    return {"QUIRN_API_URL=" + platform_.URL(), browser_.PathValue()};
  }
  ChildOutcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return webtest::RunWithInput(args, home_, Env(), input);
  }
  // Parses the credentials file directly instead of asking the auth package, so the checks do not
  // lean on the code that wrote it. Fields other than the ones copied here keep their defaults, so
  // a test must not compare them. No readable file gives nullopt.
  std::optional<auth::AuthData> Stored() {
    auto text = base::ReadFile(webtest::AuthFileIn(home_));
    if (!text) return std::nullopt;
    auto j = base::json::Parse(*text).value();
    auth::AuthData d;
    // Each section is filled only when the file has it, which lets a test tell a missing token
    // record from one with an empty token.
    if (j.contains("cloud_refresh")) {
      d.CloudRefresh = auth::CloudRefreshData{.Token = j["cloud_refresh"]["token"],
                                              .As = j["cloud_refresh"]["as"]};
    }
    if (j.contains("cloud_access")) {
      d.CloudAccess = auth::CloudAccessData{.Token = j["cloud_access"]["token"]};
    }
    return d;
  }

  testsupport::TempHome temp_home_;
  // Initialised from temp_home_, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::string home_ = temp_home_.path();
  FakePlatform platform_;
  FakeBrowser browser_;
};

// ---- login

TEST_F(AccountTest, LoginSendsTheCodeWithoutItsDashRefreshesAndSaves) {
  const ChildOutcome r = Run({"login"}, "Ab1-c23\n");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string page = platform_.URL() + "/account/settings?tab=cli";
  // The whole of standard error is compared, blank lines included, so any change of wording or
  // spacing in the login shows here. The echo keeps the dash as typed, while the request checked
  // further down carries the six characters without it.
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Quirn Login\n\n\n"
            "  Opening your browser to log in to Quirn...\n\n"
            "  If your browser didn't open, please visit:\n"
            "  " + page + "\n\n"
            "  Enter the 6-character code shown in your browser (or 'quit' to cancel):\n"
            "  Code: \n"
            "  ✓ Code received: Ab1-c23\n"
            "  Authenticating...\n\n"
            "Success! You're now logged in to Quirn!\n"
            "  → Logged in as: dev@example.com\n\n"
            "Quirn is the new source code\n\n");
  EXPECT_EQ(browser_.OpenedText(), page + "\n");
  const auto logins = platform_.Requests("POST", "/api/v1/device-login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(DeviceCodeOf(logins[0]), "Ab1c23");
  // The refresh is authorised with the token the login answer has just granted, which shows that
  // the two calls run in this order and that the new token is the one used.
  const auto refreshes = platform_.Requests("POST", "/api/v1/device-refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].Header("Authorization"), "Bearer refresh-new");

  // The file holds tokens, so only its owner may read or write it. The mask drops the file type
  // bits that st_mode also carries; without it the comparison with 0600 would fail for a regular
  // file.
  struct stat st {};
  ASSERT_EQ(::stat(webtest::AuthFileIn(home_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto stored = Stored();
  ASSERT_TRUE(stored && stored->CloudRefresh && stored->CloudAccess);
  EXPECT_EQ(stored->CloudRefresh->Token, "refresh-new");
  EXPECT_EQ(stored->CloudRefresh->As, "dev@example.com");
  EXPECT_EQ(stored->CloudAccess->Token, "access-new");
}

TEST_F(AccountTest, LoginEndsAsTheTypedLinesAndThePlatformDecide) {
  // One run of the command per case, all against the same fake, so the requests add up over the
  // table and the checks after the loop see all of them.
  struct Case {
    std::string name;
    std::string input;
    std::string login_error;  // empty: the login succeeds
    int exit_code;
    std::vector<std::string> shown;
    std::string error_line;  // the root's last line, empty for none
    int retries;             // "Invalid code format" lines
  };
  const std::vector<Case> cases = {
      {"capitals are sent as typed", "ABC123\n", "", 0, {"Code received: ABC-123"}, "", 0},
      {"q cancels", "q\n", "", 0, {"\nLogin cancelled.\n\n"}, "", 0},
      {"Quit cancels after a bad code", "12\nQuit\n", "", 0, {"Login cancelled."}, "", 1},
      {"five bad codes", "a\nb\nc\nd\ne\n", "", 1, {"  Examples: Ab1c23 or Ab1-c23\n"},
       "maximum login attempts exceeded", 4},
      {"a refusal with capital I ends at once", "Ab1c23\nAb1c23\n", "Invalid code", 1, {},
       "authentication failed: Invalid code", 0},
      {"a refusal naming expired asks again", "Ab1c23\nq\n", "code expired", 0,
       {"Authentication failed: code expired\n\n  Please try entering the code again.\n"}, "", 0},
      {"input that ends", "", "", 1, {}, "failed to read authentication code: EOF", 0},
      {"a last line without its line end", "Ab1c23", "", 1, {},
       "failed to read authentication code: EOF", 0},
  };
  for (const Case& c : cases) {
    // The first case signs in and leaves a credentials file. Without the removal the later runs
    // would find the user logged in already and never ask for a code.
    SCOPED_TRACE(c.name);
    ::unlink(webtest::AuthFileIn(home_).c_str());
    if (!c.login_error.empty()) {
      platform_.OnJson("POST", "/api/v1/device-login", 401,
                       base::json::Encode(base::json::Json{{"error", c.login_error}}));
    }
    const ChildOutcome r = Run({"login"}, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;
    for (const std::string& part : c.shown) EXPECT_THAT(r.stderr_text, HasSubstr(part));
    EXPECT_EQ(Count(r.stderr_text, "Invalid code format. The code should be 6 alphanumeric"),
              c.retries);
    if (!c.error_line.empty()) {
      EXPECT_THAT(r.stderr_text, ::testing::EndsWith(c.error_line + "\n"));
    }
    // Replaces the 401 a case may have set, so that the next case starts from the granting answer.
    // The requests recorded so far are kept, and the checks after the loop rely on that.
    SetUp();  // the platform's usual answers again
  }
  // The capitals case reached the platform as typed.
  bool capitals_sent = false;
  // The list also holds the codes of the other cases, so one match is enough. "ABC123" was
  // displayed as "ABC-123", and this shows that the display form is not what was sent.
  for (const auto& r : platform_.Requests("POST", "/api/v1/device-login")) {
    capitals_sent |= DeviceCodeOf(r) == "ABC123";
  }
  EXPECT_TRUE(capitals_sent);
  // Only the first run signed in.
  EXPECT_EQ(platform_.Requests("POST", "/api/v1/device-refresh").size(), 1u);
  // The removal at the start of the second case took away the first run's file, so a file found
  // here would have been written by a login that was cancelled or failed.
  EXPECT_FALSE(base::FileExists(webtest::AuthFileIn(home_)));
}

TEST_F(AccountTest, LoginWhenLoggedInShowsTheSignInTimeInUTC) {
  // The stored time has an offset of two hours, so 16:05:09+02:00 must be shown as 14:05:09. A
  // plain copy of the stored clock time would fail the comparison.
  auth::AuthData stored = webtest::SignedIn(platform_.URL());
  stored.CloudRefresh->CreatedAt = "2025-06-10T16:05:09+02:00";
  webtest::WriteCredentials(home_, stored);
  const ChildOutcome r = Run({"login"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "\nYou're already logged in!\n\n"
            "  → Logged in as: dev@example.com\n"
            "  → Logged in at: 2025-06-10 14:05:09 (UTC)\n\n"
            "Quirn is the new source code\n\n");
  EXPECT_TRUE(platform_.Received().empty());
  EXPECT_EQ(browser_.OpenedText(), "");
}

TEST_F(AccountTest, WithoutAPlatformLoginAndSignupOpenNothing) {
  for (const std::string command : {"login", "signup"}) {
    SCOPED_TRACE(command);
    // The environment list leaves out QUIRN_API_URL but keeps the fake browser on PATH, so a
    // browser started before the platform check would leave its record file behind.
    const ChildOutcome r = webtest::RunWithInput({command}, home_, {browser_.PathValue()}, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, "hosted platform not configured: set QUIRN_API_URL\n");
  }
  EXPECT_FALSE(base::FileExists(browser_.Opened()));
}

// ---- signup

class SignupTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    platform_.OnJson("POST", "/api/v1/device-auth-code/preauth", 200,
                     R"({"code":"SIGNCODE9","expiresAt":"2030-01-01T00:00:00Z"})");
  }
  // The platform's answer to the signup code: still in progress `pending`
  // times, then `final_status` with `final_body`; typed codes are refused.
  void SignupCompletesAfter(int pending, int final_status, std::string final_body) {
    // Polled and typed codes arrive at the same endpoint, so the handler tells them apart by the
    // code itself. Only polls with SIGNCODE9 move the counter. Of the typed codes, Good12 is the
    // one exception that is granted; the others get a 401.
    platform_.On("POST", "/api/v1/device-login",
                 [this, pending, final_status, final_body](const LoopbackHTTPRequest& r) {
                   if (DeviceCodeOf(r) != "SIGNCODE9") {
                     if (DeviceCodeOf(r) == "Good12") return Json(200, Granted());
                     return Json(401, R"({"error":"invalid device code"})");
                   }
                   // The counter is compared before it is raised: with `pending` 2, attempts 0 and
                   // 1 are told to wait, the third gets the final answer, and the counter then
                   // stands at 3.
                   if (signup_attempts_++ < pending) {
                     return Json(401, R"({"error":"Signup not yet complete"})");
                   }
                   return Json(final_status, final_body);
                 });
  }
  static std::string Granted() {
    return R"({"refreshToken":"refresh-new","createdAt":"2025-06-10T14:05:09Z","expiresAt":")" +
           webtest::In(std::chrono::hours(24 * 30)) + R"(","user":{"email":"new@example.com"}})";
  }
  // Atomic because the handler raises it while the fake is serving a request, and the test's own
  // thread reads and resets it.
  std::atomic<int> signup_attempts_{0};
};

TEST_F(SignupTest, PollsUntilTheAccountIsReadyThenSaves) {
  SignupCompletesAfter(2, 200, Granted());
  // Input must be held open here. At the end of input the code reader stops the whole signup with
  // "stdin closed", and polling would not get the chance to finish.
  webtest::QuirnChild child({"signup"}, home_, Env());
  const ChildOutcome r = child.Wait();  // standard input stays open
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string page = platform_.URL() + "/cli-signup?code=SIGNCODE9";
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Quirn Signup\n\n\n"
            "  Opening your browser to create a Quirn account...\n\n"
            "  If your browser didn't open, visit this URL:\n"
            "  " + page + "\n\n"
            "  Waiting for browser to finish signup... (Ctrl-C to cancel)\n\n"
            "Welcome to Quirn!\n"
            "  → Signed in as: new@example.com\n"
            "  Your workspace is ready.\n\n"
            "  Try quirn sharelocalhost to share a local dev server.\n\n");
  EXPECT_EQ(browser_.OpenedText(), page + "\n");
  // Two answers of "not yet complete" and the one that grants. A higher count would mean that
  // polling went on after success.
  EXPECT_EQ(signup_attempts_.load(), 3);
  const auto stored = Stored();
  ASSERT_TRUE(stored && stored->CloudAccess);
  EXPECT_EQ(stored->CloudAccess->Token, "access-new");
}

TEST_F(SignupTest, ThePlatformsEmailAndCodeReachTheTerminalEscaped) {
  // A title-setting OSC in the e-mail and a screen-clearing CSI as the code.
  platform_.OnJson("POST", "/api/v1/device-auth-code/preauth", 200,
                   R"({"code":"\u001b[2J","expiresAt":"2030-01-01T00:00:00Z"})");
  // Grants whatever code it is sent, so the first poll completes the signup and the e-mail with
  // control characters reaches the success message.
  platform_.On("POST", "/api/v1/device-login", [](const LoopbackHTTPRequest&) {
    return Json(200, R"({"refreshToken":"refresh-new","createdAt":"2025-06-10T14:05:09Z",)"
                     R"("expiresAt":")" +
                         webtest::In(std::chrono::hours(24 * 30)) +
                         R"(","user":{"email":"\u001b]0;pwned\u0007new@example.com"}})");
  });
  webtest::QuirnChild child({"signup"}, home_, Env());
  const ChildOutcome r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The search covers the whole output, so not even a colour sequence may appear in it. The code
  // is percent-encoded in the address, ESC as %1B and "[" as %5B, while the e-mail shows its
  // control bytes as visible text such as \x1b.
  EXPECT_EQ(r.stderr_text.find('\x1b'), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find('\x07'), std::string::npos);
  EXPECT_THAT(r.stderr_text, HasSubstr("/cli-signup?code=%1B%5B2J\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Signed in as: \\x1b]0;pwned\\x07new@example.com\n"));

  // The same e-mail once signed in.
  const ChildOutcome again = Run({"login"});
  // This run takes the e-mail from the saved record and not from a fresh answer, so stored text
  // has to be escaped when it is printed as well.
  EXPECT_EQ(again.stderr_text.find('\x1b'), std::string::npos) << again.stderr_text;
  EXPECT_THAT(again.stderr_text, HasSubstr("Logged in as: \\x1b]0;pwned\\x07new@example.com\n"));
}

TEST_F(SignupTest, EndsWithWhatTheUserOrThePlatformSays) {
  struct Case {
    std::string name;
    std::string final_error;  // the signup code's answer; empty: always pending
    // Three situations share this field: nullopt leaves input open, an empty string closes it at
    // once, and other text is written before closing. Merging nullopt with the empty string would
    // lose the "stdin closed" case.
    std::optional<std::string> input;  // written, then input closed; none: held open
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a used code", "This code has already been used", std::nullopt,
       "This code has already been used"},
      {"an expired code", "Signup code expired", std::nullopt, "Signup code expired"},
      {"empty input", "", std::string(), "stdin closed"},
      {"exit typed", "", std::string("exit\n"), "signup cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signup_attempts_ = 0;
    if (c.final_error.empty()) {
      // A million pending answers at one poll every three seconds is far more than the 15-minute
      // deadline allows, so the empty final body is not reached and the user's input decides the
      // outcome.
      SignupCompletesAfter(1000000, 200, "");
    } else {
      SignupCompletesAfter(0, 401, base::json::Encode(base::json::Json{{"error", c.final_error}}));
    }
    webtest::QuirnChild child({"signup"}, home_, Env());
    if (c.input) {
      child.Write(*c.input);
      child.CloseInput();
    }
    const ChildOutcome r = child.Wait();
    EXPECT_EQ(r.exit_code, 1);
    // The error must follow the waiting line directly, so neither the poller nor the code reader
    // may print anything of its own before the signup ends.
    EXPECT_THAT(r.stderr_text, ::testing::EndsWith("(Ctrl-C to cancel)\n\n" + c.error + "\n"));
  }
  EXPECT_FALSE(base::FileExists(webtest::AuthFileIn(home_)));
}

TEST_F(SignupTest, ARefusedTypedCodeSaysNothingAndTheNextLineIsRead) {
  SignupCompletesAfter(1000000, 200, "");
  webtest::QuirnChild child({"signup"}, home_, Env());
  ASSERT_TRUE(child.WaitForStderr("(Ctrl-C to cancel)"));
  // The blank line, the spaces and "not a code" are dropped without a request. "Bad-123" has the
  // right form, goes out as "Bad123" and is refused, after which the reader must still be
  // listening for the next line.
  child.Write("\n   \nnot a code\nBad-123\n");
  ASSERT_TRUE(platform_.WaitForRequests(3));  // preauth, the poll, the typed code
  child.Write("Good12\n");
  const ChildOutcome r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("(Ctrl-C to cancel)\n\nWelcome to Quirn!\n"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("invalid")));
  std::vector<std::string> typed;
  for (const auto& req : platform_.Requests("POST", "/api/v1/device-login")) {
    // Polls with the signup code run alongside the typed ones, and their number depends on timing,
    // so they are filtered out before the exact comparison.
    if (DeviceCodeOf(req) != "SIGNCODE9") typed.push_back(DeviceCodeOf(req));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"Bad123", "Good12"}));
}

// Calls runSignupWith in the test's own process, because the short deadline and the input
// descriptor can be passed only through SignupOptions. The environment changes therefore affect
// this process and are undone before the checks.
TEST_F(SignupTest, TheDeadlineEndsTheSignupAndBothTasks) {
  SignupCompletesAfter(1000000, 200, "");
  const std::string old_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("QUIRN_API_URL", platform_.URL().c_str(), 1);
  ::setenv("PATH", browser_.PathValue().substr(5).c_str(), 1);
  auth::internal::ResetForTest();
  ui::SetColorsEnabled(false);
  // With the write end open and nothing written, the reader sees neither data nor end of input.
  // The call can return only if the deadline also ends that wait; closing the write end early
  // would give "stdin closed" instead.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);  // held open: the reader waits on it
  Status outcome = Ok();
  const std::string printed = CaptureStderr([&] {
    outcome = runSignupWith(base::Context::Background(),
                            {.Deadline = std::chrono::milliseconds(300),
                             .PollInterval = std::chrono::milliseconds(50),
                             .InputFd = input[0]});
  });
  ::close(input[0]);
  ::close(input[1]);
  ::unsetenv("QUIRN_API_URL");
  ::setenv("PATH", old_path.c_str(), 1);
  auth::internal::ResetForTest();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "signup timed out — re-run quirn signup to start over");
  EXPECT_THAT(printed, HasSubstr("Waiting for browser to finish signup"));
  // A deadline of 300 ms with polls every 50 ms leaves room for several attempts, but a slow
  // machine may manage fewer, so just one is required.
  EXPECT_GE(signup_attempts_.load(), 1);
}

// ---- logout

TEST_F(AccountTest, LogoutRevokesAndDeletesAsConfirmed) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    bool deleted;
    std::string shown;
  };
  // Confirmation takes the full word "yes" in any case and with blanks around it; "y" is not
  // enough and keeps the sign-in, yet still exits with 0.
  const std::vector<Case> cases = {
      {"--force asks nothing", {"logout", "--force"}, "", true,
       "\nSuccessfully logged out from Quirn.\nThanks for using Quirn! See you again soon!\n\n"},
      {"-f too", {"logout", "-f"}, "", true, "Successfully logged out from Quirn."},
      {"YES with blanks confirms", {"logout"}, " YES \n", true, "Successfully logged out"},
      {"y keeps the sign-in", {"logout"}, "y\n", false,
       "\nAwesome! You're staying connected!\nKeep on building amazing things!\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since a confirmed logout deletes the file.
    webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
    // The fake keeps the requests of earlier cases, so the check below compares against this
    // count: one more after a confirmed logout, none after a declined one.
    const size_t revocations_before = platform_.Requests("POST", "/api/v1/device-logout").size();
    const ChildOutcome r = Run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.shown));
    EXPECT_EQ(base::FileExists(webtest::AuthFileIn(home_)), !c.deleted);
    // A bare "logout" has one argument and must ask; the cases with a force flag have two and must
    // not.
    const bool asked = c.args.size() == 1;
    EXPECT_EQ(r.stderr_text.find("Type 'yes' to confirm logout") != std::string::npos, asked);
    const auto revocations = platform_.Requests("POST", "/api/v1/device-logout");
    ASSERT_EQ(revocations.size(), revocations_before + (c.deleted ? 1 : 0));
    if (c.deleted) {
      EXPECT_EQ(revocations.back().Header("Authorization"), "Bearer refresh-1");
    }
  }
}

// Revoking on the platform is an attempt only. When it fails, a notice is printed, the local file
// is still deleted and the exit code stays 0, so a user without a network can sign out.
TEST_F(AccountTest, LogoutWithThePlatformUnreachableStillSignsOut) {
  // A port nothing listens on.
  webtest::WriteCredentials(home_, webtest::SignedIn("http://127.0.0.1:9"));
  const ChildOutcome r =
      webtest::RunWithInput({"logout", "--force"}, home_, {"QUIRN_API_URL=http://127.0.0.1:9"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "\nCould not revoke token on server (continuing with local logout)\n\n"
            "Successfully logged out from Quirn.\n"
            "Thanks for using Quirn! See you again soon!\n\n");
  EXPECT_FALSE(base::FileExists(webtest::AuthFileIn(home_)));
}

TEST_F(AccountTest, LogoutWhenNotSignedInRemovesALeftoverFile) {
  auth::AuthData expired = webtest::SignedIn(platform_.URL(), -std::chrono::hours(1));
  // With the refresh record expired the user counts as not signed in although the file exists.
  // Logout then deletes the file without asking for confirmation and without a call to the
  // platform.
  expired.CloudRefresh->ExpiresAt = webtest::In(-std::chrono::hours(1));
  webtest::WriteCredentials(home_, expired);
  const ChildOutcome r = Run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "\nGood news! You're not logged in!\nNothing to log out from - All is well!\n\n");
  EXPECT_FALSE(base::FileExists(webtest::AuthFileIn(home_)));
  EXPECT_TRUE(platform_.Received().empty());
}

// End of input is treated as neither yes nor no: the command fails and the credentials stay, so a
// script that forgets --force does not sign the user out.
TEST_F(AccountTest, LogoutConfirmationThatEndsFails) {
  webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
  const ChildOutcome r = Run({"logout"}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text,
              ::testing::EndsWith("stay connected: failed to read confirmation: EOF\n"));
  EXPECT_TRUE(base::FileExists(webtest::AuthFileIn(home_)));
}

// ---- auth status

TEST_F(AccountTest, AuthStatusShowsTheAgentTokenAlone) {
  // Valid credentials are stored on purpose: the agent token in the environment must win, with no
  // line about the stored user.
  webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
  const ChildOutcome r =
      webtest::RunWithInput({"auth", "status"}, home_, {"QUIRN_AGENT_TOKEN=a.b.c"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Authentication Status\n\n\n  → Using agent token (QUIRN_AGENT_TOKEN)\n\n");
}

TEST_F(AccountTest, AuthStatusShowsTheUserAndBothExpiries) {
  auth::AuthData stored = webtest::SignedIn(platform_.URL(), -std::chrono::minutes(10));
  // The refresh record is still valid and the access record is not, which must still show as
  // authenticated.
  stored.CloudRefresh->ExpiresAt = "2099-07-01T09:30:00+02:00";
  stored.CloudAccess->ExpiresAt = "2025-06-10T16:05:09+02:00";
  webtest::WriteCredentials(home_, stored);
  const ChildOutcome r = Run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 0);
  // Expiries keep the offset they were stored with, so 16:05:09+02:00 appears as 16:05, unlike the
  // sign-in time of the login command, which is turned into UTC. The distance to 2099 shrinks as
  // time passes, so it is computed here from 07:30Z, the same instant as 09:30+02:00.
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Authentication Status\n\n\n"
            "  Authenticated: Yes\n"
            "  User: dev@example.com\n"
            "  Refresh token expires: 2099-07-01 (" +
                formatRelativeTime(base::ParseRFC3339("2099-07-01T07:30:00Z").value()) + ")\n"
            "  Access token expires: 2025-06-10 16:05 (expired)\n\n");
}

TEST_F(AccountTest, AuthStatusSignedOut) {
  const ChildOutcome r = Run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Authentication Status\n\n\n  Authenticated: No\n\n"
            "  Run 'quirn login' to authenticate\n\n");
}

// ---- the pieces

TEST(AccountPiecesTest, NormalizeDeviceCode) {
  // Length is counted in bytes: "é" takes two in UTF-8, so "é1c23" makes six with only five
  // characters. A dash is accepted just after the third byte of seven, so both "Ab-c23" and
  // "Ab1c-23" fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ab1c23", "Ab1c23"}, {"Ab1-c23", "Ab1c23"}, {"ABC123", "ABC123"},
      {"é1c23", "é1c23"},  // six bytes of letters and digits
      {"Ab-c23", ""},       {"Ab1c-23", ""},       {"Ab1c2", ""},
      {"Ab1c234", ""},      {"Ab1 23", ""},         {"Ab1_23", ""},
      {"", ""},
  };
  for (const auto& [typed, want] : cases) {
    SCOPED_TRACE(typed);
    const auto [code, valid] = normalizeDeviceCode(typed);
    EXPECT_EQ(code, want);
    EXPECT_EQ(valid, !want.empty());
  }
}

TEST(AccountPiecesTest, FormatRelativeTimeLooksAhead) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // One fixed `now` serves both sides of every case. Reading the clock again inside the call would
  // push exact limits such as one minute just below their step.
  const base::Time now = base::Now();
  // Units are cut off, not rounded: 90 minutes is 1 hour. A month counts as 30 days and a year as
  // 365, so 364 days give 364 / 30 = 12 months and one day more gives 1 year.
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {seconds(-1), "expired"},
      {seconds(59), "in less than a minute"},
      {minutes(1), "in 1 minute"},
      {minutes(59), "in 59 minutes"},
      {minutes(90), "in 1 hour"},
      {hours(5), "in 5 hours"},
      {hours(24), "in 1 day"},
      {hours(29 * 24 + 23), "in 29 days"},
      {hours(30 * 24), "in 1 month"},
      {hours(364 * 24), "in 12 months"},
      {hours(365 * 24), "in 1 year"},
      {hours(730 * 24), "in 2 years"},
  };
  for (const auto& [ahead, want] : cases) {
    EXPECT_EQ(formatRelativeTime(now + ahead, now), want) << ahead.count();
  }
}

// Calls the guard in the test's own process, so the auth package is reset on both sides of a test
// to keep one test's state out of the next. Colours are off because the printed text is compared
// exactly.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::internal::ResetForTest();
    ui::SetColorsEnabled(false);
  }
  void TearDown() override { auth::internal::ResetForTest(); }
  testsupport::TempHome home_;
};

TEST_F(GuardTest, RequireSignedInGuidesAndStopsQuietly) {
  Status outcome = Ok();
  std::string printed = CaptureStderr([&] { outcome = requireSignedIn("sharelocalhost"); });
  ASSERT_FALSE(outcome);
  // The guidance is already printed when the guard returns, and errSilent is how a caller
  // recognises that the failure has been explained.
  EXPECT_TRUE(outcome.error().Is(errSilent));
  EXPECT_EQ(printed,
            "\nYou're not signed in to Quirn.\n\n"
            "  To use quirn sharelocalhost, sign in first:\n\n"
            "    quirn signup — create an account + workspace\n"
            "    quirn login  — I already have a Quirn account\n\n");

  // Only the refresh expiry is moved into the past. That is enough to choose the session-expired
  // text, which points to login alone and leaves out signup.
  auth::AuthData expired = webtest::SignedIn("http://127.0.0.1:9");
  expired.CloudRefresh->ExpiresAt = webtest::In(-std::chrono::minutes(1));
  webtest::WriteCredentials(home_.path(), expired);
  printed = CaptureStderr([&] { outcome = requireSignedIn("sharelocalhost"); });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().Is(errSilent));
  EXPECT_EQ(printed,
            "\nYour Quirn session expired.\n\n"
            "  To use quirn sharelocalhost again, run quirn login.\n\n");

  // There is no reset between the three calls, so the guard has to notice the rewritten file by
  // itself. Nothing is expected to listen at this address, so a valid stored record must pass
  // without an answer from the platform.
  webtest::WriteCredentials(home_.path(), webtest::SignedIn("http://127.0.0.1:9"));
  printed = CaptureStderr([&] { outcome = requireSignedIn("sharelocalhost"); });
  EXPECT_TRUE(outcome);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace quirn::cmd
