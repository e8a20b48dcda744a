/*
 * Runs the credential functions against a real file in a temporary home and a scripted platform on
 * the loopback address. Most tests save a record with chosen expiry times, call the public
 * functions with LoadAuth and SaveAuth, and then look at the returned token, the file and the
 * requests received. The fixture resets the process-wide state around each test, which matters
 * because the base URL, the refusal flag and the IsAuthenticated memo would otherwise carry over.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/auth/auth_fixture_for_test.h"
#include "pkg/base/json.h"

namespace quirn::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds a record whose token texts are fixed, so a test can tell a stored token ("access-old")
// from a refreshed one ("access-new") by its value. Without `access_expiry` there is no access
// record, and an empty `base` leaves the issuer out.
AuthData Stored(std::string refresh_expiry, std::optional<std::string> access_expiry,
                std::string base = "") {
  AuthData c{.CloudRefresh = CloudRefreshData{.Token = "refresh-secret",
                                              .As = "dev@example.com",
                                              .CreatedAt = "2026-01-01T00:00:00Z",
                                              .ExpiresAt = std::move(refresh_expiry),
                                              .LastValidAt = "2026-01-01T00:00:00Z"},
             .CloudAccess = std::nullopt,
             .APIBaseURL = std::move(base)};
  if (access_expiry) {
    c.CloudAccess = CloudAccessData{
        .Token = "access-old", .UpdatedAt = "2026-01-01T00:00:00Z", .ExpiresAt = *access_expiry};
  }
  return c;
}

// A platform whose refresh endpoint answers with `status` and, on success,
// a new access token.
class Platform {
 public:
  // The handler captures `status` by value because it runs after the constructor has returned.
  explicit Platform(int status = 200)
      : server_([status](const LoopbackHTTPRequest&) {
          // The failure body repeats the refresh token, while the error messages compared below
          // are fixed texts without it.
          if (status != 200) return Json(status, R"({"error":"no","echo":"refresh-secret"})");
          // The "extra" member stands for reply fields this client does not know; a refresh must
          // succeed in spite of it.
          return Json(200, R"({"accessToken":"access-new","createdAt":"2026-06-01T10:00:00Z",)"
                           R"("expiresAt":"2099-01-01T00:00:00Z","extra":1})");
        }) {}
  std::string URL() const { return server_.URL(""); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }

 private:
  LoopbackHTTPServer server_;
};

// With an empty home each function has to settle for "nothing there" without an error. Even
// deleting succeeds.
TEST_F(AuthTest, NoFileMeansSignedOut) {
  auto loaded = LoadAuth();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(GetAuthState(), AuthState::kSignedOut);
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "");
  EXPECT_FALSE(IsAuthenticated(LoadAuth));
  EXPECT_EQ(AuthenticatedAs(std::nullopt), "");
  EXPECT_TRUE(DeleteAuth());
  EXPECT_EQ(AuthFilePath(), AuthFile());
}

TEST_F(AuthTest, AMalformedFileIsReportedAndGetAuthStateDeletesIt) {
  ASSERT_TRUE(base::MakeDirs(home_ + "/.quirn", 0755));
  // The first text breaks the parser, the second is valid JSON but no object, and the others hold
  // a member of the wrong type, at the top level or inside the refresh record.
  for (const char* text : {"{", "[]", R"({"cloud_refresh":"token"})",
                           R"({"cloud_refresh":{"token":5}})", R"({"api_base_url":true})"}) {
    SCOPED_TRACE(text);
    // Written anew in each round, because GetAuthState has deleted the file of the round before.
    ASSERT_TRUE(base::WriteFileAtomic(AuthFile(), text, 0600));
    auto loaded = LoadAuth();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(ErrAuthFileMalformed));
    EXPECT_THAT(loaded.error().message(), StartsWith("auth file is malformed: "));
    EXPECT_EQ(GetAuthState(), AuthState::kSignedOut);
    EXPECT_FALSE(base::FileExists(AuthFile()));
  }
}

TEST_F(AuthTest, SaveWritesTheRecordOwnerOnly) {
  AuthData c = Stored("2099-01-01T00:00:00Z", "2099-01-01T01:00:00Z", "https://api.example");
  ASSERT_TRUE(SaveAuth(c));
  // Comparing the whole text pins the member order, the two-space indent and the missing final
  // newline, which a comparison of parsed values would not notice.
  EXPECT_EQ(base::ReadFile(AuthFile()).value(),
            "{\n"
            "  \"cloud_refresh\": {\n"
            "    \"token\": \"refresh-secret\",\n"
            "    \"as\": \"dev@example.com\",\n"
            "    \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
            "    \"expiresAt\": \"2099-01-01T00:00:00Z\",\n"
            "    \"lastValidAt\": \"2026-01-01T00:00:00Z\"\n"
            "  },\n"
            "  \"cloud_access\": {\n"
            "    \"token\": \"access-old\",\n"
            "    \"updatedAt\": \"2026-01-01T00:00:00Z\",\n"
            "    \"expiresAt\": \"2099-01-01T01:00:00Z\"\n"
            "  },\n"
            "  \"api_base_url\": \"https://api.example\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(AuthFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadAuth().value();
  ASSERT_TRUE(back && back->CloudAccess && back->CloudRefresh);
  // AuthData has no equality operator, so the two records are compared through their encoded text.
  EXPECT_EQ(EncodeAuth(*back), EncodeAuth(c));
  EXPECT_EQ(AuthenticatedAs(back), "dev@example.com");

  // No access record and no base URL: neither member is written.
  ASSERT_TRUE(SaveAuth(Stored("2099-01-01T00:00:00Z", std::nullopt)));
  const std::string text = base::ReadFile(AuthFile()).value();
  EXPECT_EQ(text.find("cloud_access"), std::string::npos);
  EXPECT_EQ(text.find("api_base_url"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  ASSERT_TRUE(DeleteAuth());
  EXPECT_FALSE(base::FileExists(AuthFile()));
}

TEST_F(AuthTest, AReaderNeverSeesAHalfWrittenFile) {
  // The two records differ in length, so a file overwritten in place could show a cut-off record
  // or the tail of the longer one.
  const AuthData a = Stored("2099-01-01T00:00:00Z", std::nullopt);
  const AuthData b = Stored("2099-01-01T00:00:00Z", "2099-01-01T01:00:00Z", "https://api.example");
  ASSERT_TRUE(SaveAuth(a));
  std::atomic<bool> done{false};
  std::atomic<int> malformed{0};
  std::thread reader([&] {
    while (!done) {
      auto loaded = LoadAuth();
      // A missing file counts as a failure too: replacing the file must not leave a moment without
      // one.
      if (!loaded || !loaded->has_value()) ++malformed;
    }
  });
  // Starts with `b` because `a` is already stored, so each save changes the content.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(SaveAuth(i % 2 == 0 ? b : a));
  // Must come before the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(malformed.load(), 0);
}

TEST_F(AuthTest, ExpiryDecidesBetweenTheStoredTokenAndARefresh) {
  Platform platform;
  struct Case {
    std::string access_expiry;
    bool refreshed;
  };
  // The margin is five minutes, so four minutes left means a refresh and six does not; a minute on
  // either side leaves room for a slow run. An empty or unreadable time counts as expired, like
  // one that has passed.
  const Case cases[] = {
      {In(4min), true}, {In(6min), false}, {"", true}, {"tomorrow", true}, {In(-1h), true}};
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access_expiry);
    ASSERT_TRUE(SaveAuth(Stored(In(240h), c.access_expiry, platform.URL())));
    const std::string token = GetAccessToken(LoadAuth, SaveAuth);
    EXPECT_EQ(token, c.refreshed ? "access-new" : "access-old");
    // The platform is shared by all rounds, so the expected total runs 1, 1, 2, 3, 4.
    if (c.refreshed) ++requests;
    EXPECT_EQ(platform.Received().size(), requests);
  }
  // Only "tomorrow" reaches the parser and is logged; the empty time is settled before parsing.
  EXPECT_EQ(logs_.Count("Failed to parse expiry time"), 1u);
  const auto parse_error = logs_.WithMessage("Failed to parse expiry time");
  EXPECT_EQ(parse_error.at(0).attrs.at("expiresAt"), "tomorrow");
  EXPECT_EQ(parse_error.at(0).level, log::Level::kError);
}

TEST_F(AuthTest, AnExpiredRefreshTokenWithAValidAccessToken) {
  // One minute left is inside the margin, so the refresh token counts as expired. The access token
  // alone satisfies IsAuthenticated and GetAccessToken, whereas GetAuthState looks only at the
  // refresh record.
  ASSERT_TRUE(SaveAuth(Stored(In(1min), In(1h))));
  EXPECT_TRUE(IsAuthenticated(LoadAuth));
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "access-old");
  EXPECT_EQ(GetAuthState(), AuthState::kExpired);
  // The first answer is kept, whatever is stored later.
  ASSERT_TRUE(DeleteAuth());
  EXPECT_TRUE(IsAuthenticated(LoadAuth));
}

TEST_F(AuthTest, ARefreshPostsTheRefreshTokenAndKeepsTheRefreshRecord) {
  Platform platform;
  // The added slash must vanish, or the request path checked below would begin with two.
  UsePlatform(platform.URL() + "/");
  // No base URL is stored here, so the process-wide one is used and the saved record must still
  // have none.
  const AuthData before = Stored(In(240h), In(1min));
  ASSERT_TRUE(SaveAuth(before));
  const auto started = base::Now();
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "access-new");

  const auto got = platform.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Target, "/api/v1/device-refresh");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer refresh-secret");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), GetUserAgent());
  EXPECT_THAT(GetUserAgent(), StartsWith("quirn-cli/"));
  EXPECT_THAT(GetUserAgent(), testing::EndsWith(" (linux; amd64)"));
  EXPECT_EQ(got[0].Body, "");

  const AuthData after = LoadAuth().value().value();
  ASSERT_TRUE(after.CloudRefresh && after.CloudAccess);
  EXPECT_EQ(after.CloudRefresh->Token, before.CloudRefresh->Token);
  EXPECT_EQ(after.CloudRefresh->As, before.CloudRefresh->As);
  EXPECT_EQ(after.CloudRefresh->CreatedAt, before.CloudRefresh->CreatedAt);
  EXPECT_EQ(after.CloudRefresh->ExpiresAt, before.CloudRefresh->ExpiresAt);
  EXPECT_EQ(after.APIBaseURL, before.APIBaseURL);
  EXPECT_EQ(after.CloudAccess->Token, "access-new");
  EXPECT_EQ(after.CloudAccess->UpdatedAt, "2026-06-01T10:00:00Z");
  EXPECT_EQ(after.CloudAccess->ExpiresAt, "2099-01-01T00:00:00Z");
  const std::string& last = after.CloudRefresh->LastValidAt;
  // Twenty characters is the length of "2026-06-01T10:00:00Z": whole seconds in UTC, with no
  // fraction or offset.
  EXPECT_EQ(last.size(), 20u) << last;
  EXPECT_TRUE(last.ends_with("Z")) << last;
  auto when = base::ParseRFC3339(last);
  ASSERT_TRUE(when);
  // The stored time has no fraction, so the start is rounded down as well. A start at 10:00:00.7
  // would otherwise lie after a stored 10:00:00.
  EXPECT_GE(*when, std::chrono::floor<std::chrono::seconds>(started));
}

TEST_F(AuthTest, ARefusedOrFailedRefresh) {
  {
    Platform refused(401);
    UsePlatform(refused.URL());
    ASSERT_TRUE(SaveAuth(Stored(In(240h), In(1min))));
    EXPECT_EQ(GetAuthState(), AuthState::kSignedIn);
    // Called directly to see the error, which GetAccessToken would turn into an empty string.
    auto r = RefreshAccessToken(LoadAuth().value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAuthenticationFailed));
    EXPECT_EQ(r.error().message(), "authentication failed");
    // The file still holds a refresh token that has not expired.
    EXPECT_EQ(GetAuthState(), AuthState::kExpired);
    EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "");
    // Saving happens only after a successful refresh, so a refused one leaves the old access
    // record in the file.
    EXPECT_EQ(LoadAuth().value()->CloudAccess->Token, "access-old");
  }
  internal::ResetForTest();
  Platform failing(500);
  UsePlatform(failing.URL());
  // Uses the file saved in the block above, whose refresh token is still far from its expiry.
  auto r = RefreshAccessToken(LoadAuth().value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token refresh failed with status 500");
  EXPECT_EQ(logs_.Count("Token refresh failed"), 1u);
  // A 500 says nothing about the token itself, so the state stays signed in, unlike after the 401.
  EXPECT_EQ(GetAuthState(), AuthState::kSignedIn);

  auto none = RefreshAccessToken(AuthData{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no refresh token available");
  // Still the one request from before: a record without a refresh token is turned down before
  // anything is sent.
  EXPECT_EQ(failing.Received().size(), 1u);
}

TEST_F(AuthTest, TheStoredBaseURLIsUsedAndAdoptedWithoutItsSlashes) {
  Platform issuer;
  Platform other;
  UsePlatform(other.URL());
  // The environment names `other` and the record names `issuer`. The record must win, both for the
  // refresh and for the process-wide URL afterwards.
  ASSERT_TRUE(SaveAuth(Stored(In(240h), In(1min), issuer.URL() + "//")));
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "access-new");
  EXPECT_EQ(issuer.Received().size(), 1u);
  EXPECT_EQ(issuer.Received().at(0).Target, "/api/v1/device-refresh");
  EXPECT_TRUE(other.Received().empty());
  EXPECT_EQ(GetAPIBaseURL(), issuer.URL());
}

TEST_F(AuthTest, NothingIsSentWithoutAConfiguredPlatform) {
  ASSERT_EQ(GetAPIBaseURL(), "");  // this build names no platform
  ASSERT_TRUE(SaveAuth(Stored(In(240h), In(1min))));
  auto r = RefreshAccessToken(LoadAuth().value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotConfigured));
  EXPECT_EQ(r.error().message(), "hosted platform not configured: set QUIRN_API_URL");
  EXPECT_EQ(GetAccessToken(LoadAuth, SaveAuth), "");
  // The failed attempt must leave the stored record as it was, so that it can be refreshed once a
  // platform is set.
  EXPECT_EQ(LoadAuth().value()->CloudAccess->Token, "access-old");
}

TEST_F(AuthTest, ManyTasksGetTheTokenWhileTheBaseURLChanges) {
  Platform platform;
  // The access token is good for an hour, so no refresh is needed and the changing URL cannot
  // affect the result. The point is to run the locked paths at the same time.
  ASSERT_TRUE(SaveAuth(Stored(In(240h), In(1h), platform.URL())));
  std::atomic<bool> done{false};
  std::atomic<int> empty{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (GetAccessToken(LoadAuth, SaveAuth).empty()) ++empty;
        (void)GetAPIBaseURL();
        (void)IsAuthenticated(LoadAuth);
        (void)GetAuthState();
      }
    });
  }
  std::thread setter([&] {
    // These addresses are never contacted. The loop ends only through `done`, which is therefore
    // set after the readers are joined and before this thread is.
    for (int j = 0; !done; ++j) SetAPIBaseURL("http://127.0.0.1:" + std::to_string(j) + "/");
  });
  for (auto& t : threads) t.join();
  done = true;
  setter.join();
  EXPECT_EQ(empty.load(), 0);
}

}  // namespace
}  // namespace quirn::auth
