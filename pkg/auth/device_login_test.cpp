/*
 * Checks the device side of the login against a scripted platform: the exact requests sent, how
 * each kind of reply becomes credentials or an error message, and what happens with no platform
 * set. Each Platform takes a handler that picks the reply from the request, and the test then
 * reads back what was received. The last tests cover the detection of the OS version and a whole
 * session from login to revocation, whose log must hold none of the secrets.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/auth/auth_fixture_for_test.h"
#include "pkg/base/json.h"

namespace quirn::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The outcome of an operation without its value.
template <typename T>
Status Outcome(const Result<T>& r) {
  // Login, signup and revocation return different types; as a plain Status their results fit in
  // one expression or list. The error is passed on whole, so its message can still be compared.
  if (!r) return Fail(r.error());
  return Ok();
}

// A platform that answers each path as the test scripts it.
class Platform {
 public:
  using Answer = std::function<LoopbackHTTPResponse(const LoopbackHTTPRequest&)>;
  explicit Platform(Answer answer) : server_(std::move(answer)) {}
  std::string URL() const { return server_.URL(""); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }

 private:
  LoopbackHTTPServer server_;
};

TEST_F(AuthTest, TheLoginRequestCarriesTheDeviceFacts) {
  Platform platform([](const LoopbackHTTPRequest&) {
    return Json(200, R"({"refreshToken":"refresh-secret","createdAt":"2026-06-01T10:00:00Z",)"
                     R"("expiresAt":"2026-09-01T10:00:00Z","user":{"email":"dev@example.com"}})");
  });
  UsePlatform(platform.URL());
  auto c = LoginWithDeviceCode("ABCD-1234");
  ASSERT_TRUE(c) << c.error().message();
  // Host, user and OS version differ between machines, so the expected body is built from the same
  // facts the login reads.
  const DeviceMetadata d = GetDeviceMetadata();
  std::string want = R"({"device_code":"ABCD-1234")";
  auto add = [&](const char* key, const std::string& value) {
    // Empty facts are skipped, as the encoder does. The body is compared as text, so the calls
    // below must follow the order in which the members are sent.
    if (!value.empty()) want += std::string(",\"") + key + "\":" + base::json::EncodeString(value);
  };
  add("hostname", d.Hostname);
  add("os", "linux");
  add("os_version", d.OSVersion);
  add("os_display_name", "Linux");
  add("architecture", "amd64");
  add("username", d.Username);
  add("client", "quirn-cli");
  add("client_version", d.ClientVersion);
  want += "}";
  const auto got = platform.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "/api/v1/device-login");
  EXPECT_EQ(got[0].Body, want);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), GetUserAgent());

  ASSERT_TRUE(c->CloudRefresh);
  // A login gives no access token; the first GetAccessToken has to fetch one with the refresh
  // token.
  EXPECT_FALSE(c->CloudAccess);
  EXPECT_EQ(c->CloudRefresh->Token, "refresh-secret");
  EXPECT_EQ(c->CloudRefresh->As, "dev@example.com");
  // The reply has no such field: the record starts with the reply's createdAt as its last valid
  // time.
  EXPECT_EQ(c->CloudRefresh->LastValidAt, "2026-06-01T10:00:00Z");
  EXPECT_EQ(c->CloudRefresh->ExpiresAt, "2026-09-01T10:00:00Z");
  EXPECT_EQ(c->APIBaseURL, platform.URL());
  EXPECT_FALSE(base::FileExists(AuthFile()));  // the caller saves
}

TEST_F(AuthTest, TheRequestLeavesOutEmptyFactsButTheCode) {
  const DeviceMetadata none{};
  // The code is the one member written even when empty.
  EXPECT_EQ(internal::EncodeDeviceLoginRequest("", none), R"({"device_code":""})");
  const DeviceMetadata some{.OS = "linux", .OSVersion = "", .Username = "a<b>&c"};
  EXPECT_EQ(internal::EncodeDeviceLoginRequest("X", some),
            R"({"device_code":"X","os":"linux","username":"a\u003cb\u003e\u0026c"})");
}

TEST_F(AuthTest, LoginAndSignupReplies) {
  struct Case {
    const char* path;  // which operation
    LoopbackHTTPResponse reply;
    const char* error;  // empty: success
  };
  // On a 401 the server's own error text is shown, and a fixed sentence replaces it when the body
  // is empty, is not JSON or holds an empty text. For other failures the body is not used: "oops"
  // does not appear in the message. A 200 with a body that cannot be read is an error too, as is a
  // code that is a number.
  const Case cases[] = {
      {"login", Json(401, R"({"error":"signup not yet complete"})"), "signup not yet complete"},
      {"login", Json(401, ""), "invalid or expired device code"},
      {"login", Json(401, "<html>no</html>"), "invalid or expired device code"},
      {"login", Json(401, R"({"error":""})"), "invalid or expired device code"},
      {"login", Json(429, ""), "device login failed with status 429"},
      {"login", Json(500, "oops"), "device login failed with status 500"},
      {"login", Json(200, "not json"), "failed to decode response: "},
      {"preauth", Json(429, ""), "too many signup attempts — please wait a minute and try again"},
      {"preauth", Json(503, ""), "preauth device code mint failed with status 503"},
      {"preauth", Json(200, R"({"code":7})"), "failed to decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.reply.Status) + " " + c.reply.Body);
    // Copied so that the handler owns its reply and does not refer to the table.
    const LoopbackHTTPResponse reply = c.reply;
    Platform platform([reply](const LoopbackHTTPRequest&) { return reply; });
    UsePlatform(platform.URL());
    const Status st = std::string_view(c.path) == "login"
                          ? Outcome(LoginWithDeviceCode("CODE"))
                          : Outcome(MintPreauthDeviceCode());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::StartsWith(c.error));
    // Decoding errors go on with the parser's own words, so only their beginning is fixed. The
    // other messages must match to the end.
    if (std::string_view(c.error).ends_with(": ")) continue;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST_F(AuthTest, APreauthCodeAndALoginWithoutUser) {
  Platform platform([](const LoopbackHTTPRequest& r) {
    if (r.Path() == "/api/v1/device-auth-code/preauth") {
      // A 201 has to count as success here, not only a 200.
      return Json(201, R"({"code":"SIGN-UP","expiresAt":"2026-06-01T10:10:00Z"})");
    }
    // The times are not even dates, which shows that the login stores them as they come. Without a
    // user the e-mail address is left empty.
    return Json(200, R"({"refreshToken":"r","createdAt":"c","expiresAt":"e"})");
  });
  // The slashes must be gone from both the request paths and the base URL stored with the
  // credentials.
  UsePlatform(platform.URL() + "///");
  auto code = MintPreauthDeviceCode();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->Code, "SIGN-UP");
  EXPECT_EQ(code->ExpiresAt, "2026-06-01T10:10:00Z");
  auto c = LoginWithDeviceCode("SIGN-UP");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->CloudRefresh->As, "");
  EXPECT_EQ(c->APIBaseURL, platform.URL());
  const auto got = platform.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Body, "");
}

TEST_F(AuthTest, RevocationAcceptsAnyReplyAndGoesToTheIssuer) {
  // Answers 500 on purpose: the request reached the platform, and that is enough for a revocation
  // to succeed.
  Platform issuer([](const LoopbackHTTPRequest&) { return Json(500, "down"); });
  Platform elsewhere([](const LoopbackHTTPRequest&) { return Json(200, ""); });
  UsePlatform(elsewhere.URL());
  // The process-wide URL points elsewhere, so this passes only if the given issuer is preferred.
  EXPECT_TRUE(RevokeToken("refresh-secret", issuer.URL() + "//"));
  const auto got = issuer.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "/api/v1/device-logout");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer refresh-secret");
  EXPECT_EQ(got[0].Header("User-Agent"), GetUserAgent());
  EXPECT_TRUE(elsewhere.Received().empty());

  // Credentials without an issuer go to the process-wide platform.
  EXPECT_TRUE(RevokeToken("refresh-secret", ""));
  EXPECT_EQ(elsewhere.Received().size(), 1u);
  // No token: nothing is sent.
  EXPECT_TRUE(RevokeToken("", issuer.URL()));
  EXPECT_EQ(issuer.Received().size(), 1u);

  int port = 0;
  {
    // The server stops at the end of this block, which leaves a port where nothing listens. No
    // reply at all is the case that makes a revocation fail.
    Platform gone([](const LoopbackHTTPRequest&) { return Json(200, ""); });
    // Searches from the end, because the scheme of the URL has a colon as well.
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  const Status down = RevokeToken("t", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), testing::StartsWith("failed to revoke token on server: "));
}

TEST_F(AuthTest, NothingConfiguredSendsNothing) {
  // Runs but is never announced through UsePlatform, so the base URL stays empty and each call
  // must fail before it connects.
  Platform platform([](const LoopbackHTTPRequest&) { return Json(200, "{}"); });
  for (const Status& st :
       {Outcome(LoginWithDeviceCode("CODE")),
        Outcome(MintPreauthDeviceCode()), RevokeToken("t", "")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "hosted platform not configured: set QUIRN_API_URL");
  }
  EXPECT_TRUE(platform.Received().empty());
}

TEST_F(AuthTest, TheOSVersionComesFromOSReleaseElseUname) {
  const std::string release = home_ + "/os-release";
  struct Case {
    const char* text;
    const char* want;
  };
  // The first text shows that VERSION_ID is not mistaken for VERSION. In the second the first
  // VERSION line wins although it is empty. The third has neither quotes nor a final newline.
  const Case cases[] = {
      {"NAME=\"Debian\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12 (bookworm)"},
      {"VERSION=\"\"\nVERSION=\"13\"\n", ""},
      {"VERSION=plain", "plain"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(release, c.text, 0644));
    EXPECT_EQ(internal::getLinuxVersion(release), c.want) << c.text;
  }
  // An empty version is left out of the request.
  EXPECT_THAT(internal::EncodeDeviceLoginRequest("X", {.OS = "linux", .OSVersion = ""}),
              Not(HasSubstr("os_version")));

  // No such line, or no file: uname -r, and "unknown" when it fails.
  ASSERT_TRUE(base::WriteFileAtomic(release, "NAME=x\n", 0644));
  // The kernel release is not known in advance, so the two ways of reaching uname are compared
  // with each other.
  EXPECT_EQ(internal::getLinuxVersion(release), internal::getLinuxVersion(home_ + "/none"));
  const std::string bin = home_ + "/bin";
  ASSERT_TRUE(base::MakeDirs(bin, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/uname", "#!/bin/sh\nexit 3\n", 0755));
  const char* old_path = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid after the setenv below.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  // Kept in a variable so that PATH is restored before the result is checked.
  const std::string failed = internal::getLinuxVersion(home_ + "/none");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(failed, "unknown");
  EXPECT_EQ(logs_.Count("Failed to get Linux version from uname"), 1u);
}

// Every record of a whole session, failed replies included, is free of the
// tokens and the device code, even when the server echoes them back.
TEST_F(AuthTest, NoSecretReachesTheLog) {
  const std::vector<std::string> secrets = {"DEVICE-CODE-42", "refresh-secret-9", "access-secret-7"};
  // Declared before the platform, whose handler refers to it, and so destroyed after it.
  int refreshes = 0;
  Platform platform([&refreshes](const LoopbackHTTPRequest& r) {
    // The bad code contains "DEVICE-CODE-42", so the search at the end also catches a logged copy
    // of this echoed reply.
    if (r.Path() == "/api/v1/device-login" && r.Body.find("BAD-CODE") != std::string::npos) {
      return Json(500, R"({"error":"code BAD-CODE-DEVICE-CODE-42 rejected"})");
    }
    if (r.Path() == "/api/v1/device-login") {
      return Json(200, R"({"refreshToken":"refresh-secret-9","createdAt":"2026-06-01T10:00:00Z",)"
                       R"("expiresAt":"2099-01-01T00:00:00Z","user":{"email":"dev@example.com"}})");
    }
    // The counter moves only when the path matches. The first refresh sees 0 and gets the 502 that
    // echoes the token; the second sees 1 and falls through to the success below.
    if (r.Path() == "/api/v1/device-refresh" && refreshes++ == 0) {
      return Json(502, "upstream said: Bearer refresh-secret-9 is fine");
    }
    if (r.Path() == "/api/v1/device-refresh") {
      return Json(200, R"({"accessToken":"access-secret-7","createdAt":"c","expiresAt":"2099-01-01T00:00:00Z"})");
    }
    return Json(200, "");
  });
  UsePlatform(platform.URL());
  ASSERT_FALSE(LoginWithDeviceCode("BAD-CODE-DEVICE-CODE-42"));
  auto c = LoginWithDeviceCode("DEVICE-CODE-42");
  ASSERT_TRUE(c);
  ASSERT_TRUE(SaveAuth(*c));
  // Nothing is saved after the failure, so the record still has no access token and the next call
  // refreshes again.
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "");  // the 502
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "access-secret-7");
  EXPECT_TRUE(IsAuthenticated(LoadAuth));
  EXPECT_TRUE(RevokeToken(c->CloudRefresh->Token, c->APIBaseURL));
  // Without records the search below would pass without having looked at anything.
  ASSERT_GT(logs_.Size(), 5u);
  for (log::Level level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn,
                           log::Level::kError}) {
    for (const auto& record : logs_.AtLevel(level)) {
      std::string text = record.message;
      // Attributes are searched along with the message, since that is where errors and reply texts
      // are put.
      for (const auto& [k, v] : record.attrs) text += " " + k + "=" + v;
      for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
  // Shows that both failed replies were logged, so the search did cover the records most likely to
  // carry an echoed secret.
  EXPECT_EQ(logs_.Count("Device login failed"), 1u);
  EXPECT_EQ(logs_.Count("Token refresh failed"), 1u);
}

}  // namespace
}  // namespace quirn::auth
