// The web API client against a fake of the platform on 127.0.0.1, in a
// temporary HOME with the stored sign-in of the auth package.
#include "pkg/web/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_home.h"

namespace quirn::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakePlatform;
using testsupport::Json;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;

// Gives the moment `d` from now as RFC 3339 text, the form the credential records hold. A negative
// duration lies in the past, so In(-std::chrono::hours(1)) reads as one hour ago.
std::string In(std::chrono::seconds d) { return base::FormatRFC3339(base::Now() + d); }

// Builds a complete stored sign-in in which only two things vary: the server it belongs to and how
// long the access token still lives. The refresh record is good for 30 days, so whether a request
// refreshes first depends on `access_in` alone. The token texts are fixed because tests compare
// them with the Authorization header.
auth::AuthData Credentials(const std::string& base_url, std::chrono::seconds access_in) {
  return auth::AuthData{
      .CloudRefresh = auth::CloudRefreshData{.Token = "refresh-1",
                                             .As = "dev@example.com",
                                             .CreatedAt = In(-std::chrono::hours(1)),
                                             .ExpiresAt = In(std::chrono::hours(24 * 30)),
                                             .LastValidAt = In(-std::chrono::hours(1))},
      .CloudAccess = auth::CloudAccessData{.Token = "access-1",
                                           .UpdatedAt = In(-std::chrono::hours(1)),
                                           .ExpiresAt = In(access_in)},
      .APIBaseURL = base_url};
}

// An agent sandbox token with these claims (signature not checked).
std::string AgentToken(const std::string& claims) {
  // Only the middle part depends on `claims`; the outer two are constants. The claims are encoded
  // without being parsed, so a text such as "not json" gives a token with the right three parts
  // whose payload still cannot be read.
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64RawUrlEncode(claims) + ".c2ln";
}

// Each test gets a fresh temporary home, a fresh fake platform and an environment that points at
// it. The fake records every request it receives for the whole test, so counts add up across
// steps, and tests either compare totals or subtract a count taken before. Members are built in
// the order declared and before SetUp runs, so the home and the server's address exist by the time
// the environment is set.
class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIRN_AGENT_TOKEN");
    ::setenv("QUIRN_API_URL", platform_.URL().c_str(), 1);
    auth::internal::ResetForTest();
    // The renewed token differs from the stored "access-1", so the Authorization header of a
    // request shows whether it was sent before or after a refresh.
    platform_.AcceptRefresh("access-2");
  }
  void TearDown() override {
    ::unsetenv("QUIRN_AGENT_TOKEN");
    ::unsetenv("QUIRN_API_URL");
    auth::internal::ResetForTest();
  }

  // Stores a sign-in issued by the fake platform. The default of one hour is far outside the
  // refresh window, so requests then go out with "access-1" unless the platform answers 401. A
  // failed ASSERT here leaves only this helper; the calling test carries on.
  void SignIn(std::chrono::seconds access_in = std::chrono::hours(1)) {
    ASSERT_TRUE(auth::SaveAuth(Credentials(platform_.URL(), access_in)));
  }
  // Signs in and builds a client over the real load and save functions, so a refresh goes through
  // the same file that tests read back. It uses EXPECT because ASSERT needs a function returning
  // void; on failure it records the message and returns null.
  std::shared_ptr<Client> NewSignedInClient() {
    SignIn();
    auto client = NewClient(auth::LoadAuth, auth::SaveAuth);
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
  // Counts the refresh calls since the test began, not since the last step.
  size_t Refreshes() { return platform_.Requests("POST", "/api/v1/device-refresh").size(); }

  const base::Context ctx_ = base::Context::Background();
  testsupport::TempHome home_;
  FakePlatform platform_;
};

// ---- credential, headers, refresh and retry

TEST_F(WebClientTest, EveryRequestCarriesTheSixHeaders) {
  auto client = NewSignedInClient();
  platform_.OnJson("GET", "/api/v1/projects", 200, "[]");
  ASSERT_TRUE(client->ListProjects(ctx_));
  const auto sent = platform_.Requests("GET", "/api/v1/projects");
  ASSERT_EQ(sent.size(), 1u);
  // The version is taken from the build, so a version change does not break the test; the rest of
  // the User-Agent text is spelled out literally below.
  const std::string version(buildinfo::Version());
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "quirn-cli/" + version + " (linux; amd64)");
  EXPECT_EQ(sent[0].Header("X-Ambrel-Client"), "cli");
  EXPECT_EQ(sent[0].Header("X-Client-Version"), version);
  EXPECT_EQ(Refreshes(), 0u);
}

TEST_F(WebClientTest, AnAgentTokenIsTheBearerAndIsNeverRefreshed) {
  // The tokens with two and four parts carry no readable claims, yet they must still be sent
  // unchanged. Reading claims and authenticating are separate: GetAgentContext gives nothing for
  // such tokens, while the client uses them as the bearer.
  for (const std::string& token :
       {AgentToken(R"({"session_id":"S","org_id":"O"})"), std::string("two.parts"),
        std::string("four.parts.of.it")}) {
    SCOPED_TRACE(token);
    ::setenv("QUIRN_AGENT_TOKEN", token.c_str(), 1);
    auto client = NewClient(auth::LoadAuth, auth::SaveAuth);  // nothing stored
    ASSERT_TRUE(client) << client.error().message();
    // A 401 is the answer that makes a client with stored credentials refresh and retry. With an
    // agent token it has to reach the caller directly as an APIError.
    platform_.OnJson("GET", "/api/v1/projects", 401, R"({"error":"Unauthorized"})");
    auto listed = (*client)->ListProjects(ctx_);
    ASSERT_FALSE(listed);
    const APIError* api = FindAPIError(listed.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 401);
    EXPECT_EQ(platform_.Requests("GET", "/api/v1/projects").back().Header("Authorization"),
              "Bearer " + token);
  }
  EXPECT_EQ(Refreshes(), 0u);
  // Three tokens and three requests: one each, so no 401 led to a retry.
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/projects").size(), 3u);
}

TEST_F(WebClientTest, GetAgentContextReadsTheClaims) {
  struct Case {
    std::string token;
    std::optional<AgentContext> want;
  };
  // A context needs exactly three parts, a middle part that decodes to JSON, and an organisation
  // given as a string. The failing rows each break one of these: the org_id missing, the number 7
  // in its place, text that is not JSON, characters outside base64, too few or too many parts, and
  // an empty variable.
  const std::vector<Case> cases = {
      {AgentToken(R"({"session_id":"S","org_id":"O","space_slug":"P","identity":"agent-7"})"),
       AgentContext{.SessionID = "S", .OrgID = "O", .SpaceSlug = "P", .Identity = "agent-7"}},
      {AgentToken(R"({"session_id":"S"})"), std::nullopt},  // no organisation
      {AgentToken(R"({"session_id":"S","org_id":7})"), std::nullopt},
      {AgentToken("not json"), std::nullopt},
      {"a.%%%.c", std::nullopt},
      {"a.b", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    ::setenv("QUIRN_AGENT_TOKEN", c.token.c_str(), 1);
    const std::optional<AgentContext> got = GetAgentContext();
    // This must be an ASSERT: `c.want` is dereferenced below whenever `got` has a value, which is
    // valid only if both agree.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->SessionID, c.want->SessionID);
      EXPECT_EQ(got->OrgID, c.want->OrgID);
      EXPECT_EQ(got->SpaceSlug, c.want->SpaceSlug);
      EXPECT_EQ(got->Identity, c.want->Identity);
    }
  }
}

TEST_F(WebClientTest, AnAccessTokenNearItsExpiryIsRefreshedFirst) {
  platform_.OnJson("GET", "/api/v1/projects", 200, "[]");
  // The two lifetimes lie on either side of the five-minute limit with a minute to spare, so the
  // time the test itself takes cannot move a case across it.
  for (const auto& [minutes, refreshed] : {std::pair{4, true}, std::pair{6, false}}) {
    SCOPED_TRACE(minutes);
    // Signing in again in each round matters: the first round leaves "access-2" in the store, and
    // the second expects to start from "access-1".
    SignIn(std::chrono::minutes(minutes));
    // Taken before the client exists, so the difference would also include a refresh made during
    // construction.
    const size_t before = Refreshes();
    auto client = NewClient(auth::LoadAuth, auth::SaveAuth);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->ListProjects(ctx_));
    EXPECT_EQ(Refreshes() - before, refreshed ? 1u : 0u);
    EXPECT_EQ(platform_.Requests("GET", "/api/v1/projects").back().Header("Authorization"),
              refreshed ? "Bearer access-2" : "Bearer access-1");
    // The refreshed token was saved for the next request.
    auto stored = auth::LoadAuth();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->CloudAccess->Token, refreshed ? "access-2" : "access-1");
  }
}

TEST_F(WebClientTest, A401IsRetriedOnceWithARenewedToken) {
  auto client = NewSignedInClient();
  // Shared with the handler by reference: the first request sees 0 and gets 401, and later ones
  // get 200. A POST is used so that the test can also see whether the body survives the retry.
  int answered = 0;
  platform_.On("POST", "/api/v1/projects/p1/share", [&](const LoopbackHTTPRequest&) {
    return Json(answered++ == 0 ? 401 : 200, "{}");
  });
  ASSERT_TRUE(client->ShareProject(ctx_, "p1", "org-9"));
  const auto sent = platform_.Requests("POST", "/api/v1/projects/p1/share");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer access-2");
  EXPECT_EQ(sent[0].Body, R"({"orgId":"org-9"})");
  // The retry must repeat the whole request; only the token changes.
  EXPECT_EQ(sent[1].Body, sent[0].Body);
  EXPECT_EQ(Refreshes(), 1u);

  // Refused twice: the second answer is the caller's.
  platform_.OnJson("GET", "/api/v1/projects", 401, R"({"error":"token revoked"})");
  // This call starts with the renewed token from the first half and is refused again. It refreshes
  // once, retries once and then gives up, which makes two requests to this path and brings the
  // refresh total from 1 to 2.
  auto listed = client->ListProjects(ctx_);
  ASSERT_FALSE(listed);
  ASSERT_NE(FindAPIError(listed.error()), nullptr);
  EXPECT_EQ(FindAPIError(listed.error())->StatusCode, 401);
  EXPECT_EQ(listed.error().message(), "token revoked");
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/projects").size(), 2u);
  EXPECT_EQ(Refreshes(), 2u);
}

TEST_F(WebClientTest, CredentialsRemovedAfterConstructionStopTheRequest) {
  auto client = NewSignedInClient();
  // The client was built while a sign-in existed. It keeps the load function and not the
  // credentials, so a logout during a run takes effect at the next request.
  ASSERT_TRUE(auth::DeleteAuth());
  auto listed = client->ListProjects(ctx_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "failed to refresh access token: no refresh token available");
  // Neither the listing nor a refresh call went out: the failure is found locally, before the
  // network is used.
  EXPECT_TRUE(platform_.Received().empty());
}

TEST_F(WebClientTest, NewClientRefusesWhatCannotSignIn) {
  // Nothing stored.
  auto none = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not authenticated: run 'quirn login' first");
  // A file that is not the record.
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/.quirn", 0755));
  // An unfinished JSON object makes loading fail, which is reported differently from having no
  // sign-in: the cause is passed on behind "failed to get auth data: " instead of advice to log
  // in.
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/.quirn/.auth.json", "{", 0600));
  auto malformed = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().message(), ::testing::StartsWith("failed to get auth data: "));
  // An access record without a refresh record.
  auth::AuthData access_only = Credentials(platform_.URL(), std::chrono::hours(1));
  // The access token left behind would be good for another hour, but a sign-in without a refresh
  // record still counts as not authenticated.
  access_only.CloudRefresh.reset();
  ASSERT_TRUE(auth::SaveAuth(access_only));
  auto no_refresh = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(no_refresh.error().message(), "not authenticated: run 'quirn login' first");
}

TEST_F(WebClientTest, AStoredSignInIsUsedOnlyWithTheServerThatIssuedIt) {
  // A second server at another address. Both servers would answer the listing with 200, so an
  // empty request log on this one means that nothing was sent and not merely that a route was
  // missing.
  FakePlatform other;
  other.OnJson("GET", "/api/v1/projects", 200, "[]");
  platform_.OnJson("GET", "/api/v1/projects", 200, "[]");
  SignIn();
  // Another server in QUIRN_API_URL: refused before anything is sent.
  ::setenv("QUIRN_API_URL", other.URL().c_str(), 1);
  auto refused = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "stored sign-in is for " + platform_.URL() + "; to use " + other.URL() +
                ", run 'quirn logout', then 'quirn login' with QUIRN_API_URL set to it");
  // The stored token belongs to `platform_`, so not even one request may reach the other server;
  // the refusal has to come from NewClient itself.
  EXPECT_TRUE(other.Received().empty());

  // The same server written with another case and trailing slashes is fine,
  // and the stored address (without its slashes) is what requests use.
  std::string same = platform_.URL();
  // Upper-cases the scheme, the first four characters of the address. Together with the added
  // slashes this gives a text that differs from the stored one but names the same server.
  same.replace(0, 4, "HTTP");
  ::setenv("QUIRN_API_URL", (same + "//").c_str(), 1);
  auth::AuthData stored = Credentials(platform_.URL() + "//", std::chrono::hours(1));
  ASSERT_TRUE(auth::SaveAuth(stored));
  auto client = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_TRUE(client) << client.error().message();
  // The stored address was saved with "//" at its end, and the base URL must have lost it.
  // Otherwise joining it to a path that starts with a slash would produce a target with extra
  // slashes, which the check of Target below would catch.
  EXPECT_EQ((*client)->BaseURL(), platform_.URL());
  ASSERT_TRUE((*client)->ListProjects(ctx_));
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/projects").back().Target, "/api/v1/projects");

  // Without QUIRN_API_URL the stored server is used.
  ::unsetenv("QUIRN_API_URL");
  auth::internal::ResetForTest();
  auto from_stored = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_TRUE(from_stored);
  EXPECT_EQ((*from_stored)->BaseURL(), platform_.URL());
}

TEST_F(WebClientTest, NothingConfiguredIsSaidSo) {
  ::unsetenv("QUIRN_API_URL");
  auth::internal::ResetForTest();
  // A build may carry a platform address of its own. The error under test cannot arise there, so
  // the test is skipped rather than failed.
  if (!auth::GetAPIBaseURL().empty()) GTEST_SKIP() << "this build names a platform";
  // The sign-in is complete except for its server address. With the environment variable gone as
  // well, no source names a platform, and that must be reported instead of a missing login.
  ASSERT_TRUE(auth::SaveAuth(Credentials("", std::chrono::hours(1))));
  auto client = NewClient(auth::LoadAuth, auth::SaveAuth);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "hosted platform not configured: set QUIRN_API_URL");
  EXPECT_TRUE(client.error().Is(auth::ErrNotConfigured));
}

// ---- answers

httpclient::Response Reply(int status, std::string body, std::string reason = "") {
  httpclient::Response r;
  r.StatusCode = status;
  // Builds the status line as a server would send it, for example "502 Bad Gateway". checkResponse
  // quotes this line when the body explains nothing, which is why such texts show the number
  // twice: "HTTP 502: 502 Bad Gateway".
  r.Status = std::to_string(status) + " " +
             (reason.empty() ? std::string(httpclient::StatusText(status)) : reason);
  r.Body = std::move(body);
  return r;
}

TEST(CheckResponseTest, ErrorTextsByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string data;
  };
  // For 426, the download link is appended only to a message the platform sent; a link on its own
  // leaves the built-in text unchanged. For other statuses the body's `error` is the message and
  // `details` follows a colon. An empty `error` counts as unrecognised, so the raw body becomes
  // the details, and an empty body adds no colon. `data` is kept exactly as sent, including the
  // space after "usage":.
  const std::vector<Case> cases = {
      {426, "{}", "Your Quirn CLI is too old. Please upgrade to continue.", ""},
      {426, R"({"message":"Update now"})", "Update now", ""},
      {426, R"({"message":"Update now","upgradeUrl":"https://get.example/cli"})",
       "Update now\nDownload the latest version at: https://get.example/cli", ""},
      {426, R"({"upgradeUrl":"https://get.example/cli"})",
       "Your Quirn CLI is too old. Please upgrade to continue.", ""},
      {404, R"({"error":"Project not found","details":"no row p1"})",
       "Project not found: no row p1", ""},
      {429, R"({"error":"Too many","data":{"usage": {"limit":2}}})", "Too many",
       R"({"usage": {"limit":2}})"},
      {502, "<html>bad gateway</html>", "HTTP 502: 502 Bad Gateway: <html>bad gateway</html>", ""},
      {500, R"({"error":""})", R"(HTTP 500: 500 Internal Server Error: {"error":""})", ""},
      {400, "", "HTTP 400: 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Status checked = checkResponse(Reply(c.status, c.body));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.text);
    // Stops the case here if no APIError is attached, since the two lines below dereference the
    // pointer.
    ASSERT_NE(FindAPIError(checked.error()), nullptr);
    EXPECT_EQ(FindAPIError(checked.error())->StatusCode, c.status);
    EXPECT_EQ(FindAPIError(checked.error())->Data, c.data);
  }
  EXPECT_TRUE(checkResponse(Reply(204, "")));
}

TEST(DecodeResponseTest, EnvelopesAndBareBodies) {
  // Turns the outcomes of decodeResponse into one text that is easy to compare: the value with
  // where it came from, or "(none)" for a successful envelope without data. Errors pass through
  // unchanged.
  auto value = [](const httpclient::Response& r) -> Result<std::string> {
    QUIRN_ASSIGN_OR_RETURN(const std::optional<DecodedBody> body, decodeResponse(r));
    if (!body) return std::string("(none)");
    // Encoding writes object members in key order and not in the order received, so a body sent as
    // success, id is expected below as id, success.
    return base::json::Encode(body->Value) + (body->FromData ? " from data" : " bare");
  };
  EXPECT_EQ(value(Reply(200, R"([{"id":"p1"}])")).value(), R"([{"id":"p1"}] bare)");
  EXPECT_EQ(value(Reply(200, R"({"success":true,"data":[1]})")).value(), "[1] from data");
  EXPECT_EQ(value(Reply(200, R"({"success":true})")).value(), "(none)");
  // An object whose members do not fit the envelope is the record itself.
  EXPECT_EQ(value(Reply(200, R"({"success":"yes","id":"p1"})")).value(),
            R"({"id":"p1","success":"yes"} bare)");
  // An object whose members fit the envelope is taken as one, and a missing `success` counts as
  // false. So {"id":"p1"} is a failed request and not a bare record, and the same goes for null.
  // Only a list, or an object that contradicts the envelope's types, passes as bare.
  for (const std::string body : {R"({"success":false})", R"({"id":"p1"})", "null"}) {
    auto failed = value(Reply(200, body));
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().message(), "Request failed");
    // The HTTP call itself succeeded, so the error carries status 200; callers cannot take an
    // APIError to mean an error status.
    EXPECT_EQ(FindAPIError(failed.error())->StatusCode, 200);
  }
  EXPECT_EQ(value(Reply(200, R"({"success":false,"error":"quota"})")).error().message(), "quota");
  EXPECT_THAT(value(Reply(200, "not json")).error().message(),
              ::testing::StartsWith("failed to decode response: "));
  // An error status is never decoded.
  EXPECT_EQ(value(Reply(404, R"({"error":"gone"})")).error().message(), "gone");
}

// ---- endpoints

struct EndpointCase {
  std::string name;
  // Every call is reduced to a Status so that methods with different result types fit in one
  // table.
  std::function<Status(const Client&)> call;
  std::string method;
  // Query parameters are expected in alphabetical order whatever the order of the method's
  // arguments: `before` comes ahead of `limit`, and `limit` ahead of `q`. A space becomes %20 in a
  // path but + in a query.
  std::string target;  // path and query as sent
  std::string body;    // "" for none
};

TEST_F(WebClientTest, EveryEndpointSendsItsMethodPathQueryAndBody) {
  auto client = NewSignedInClient();
  const base::Context ctx = ctx_;
  // Drops the value of a Result and keeps only success or the error. Methods that already return a
  // Status are called without it.
  auto ok = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  // Optional arguments appear only when given: an empty cursor, a limit of 0, and an empty host or
  // remote leave no trace, while `q` is sent even when empty. JSON bodies are compared as text, so
  // the order of their members is part of the expectation.
  const std::vector<EndpointCase> cases = {
      {"ListProjects", [&](const Client& c) { return ok(c.ListProjects(ctx)); }, "GET",
       "/api/v1/projects", ""},
      {"GetProject", [&](const Client& c) { return ok(c.GetProject(ctx, "p 1")); }, "GET",
       "/api/v1/projects/p%201", ""},
      {"RegisterProject",
       [&](const Client& c) { return ok(c.RegisterProject(ctx, "tok", "api", "h", "o", "", "")); },
       "POST", "/api/v1/projects/register",
       R"({"token":"tok","project_name":"api","project_root_hash":"h","org_id":"o"})"},
      {"RegisterProject with host and remote",
       [&](const Client& c) {
         return ok(c.RegisterProject(ctx, "tok", "api", "h", "o", "box", "ambrel://s/p"));
       },
       "POST", "/api/v1/projects/register",
       R"({"token":"tok","project_name":"api","project_root_hash":"h","org_id":"o",)"
       R"("device_hostname":"box","remote_url":"ambrel://s/p"})"},
      {"DeleteProject", [&](const Client& c) { return c.DeleteProject(ctx, "p1"); }, "DELETE",
       "/api/v1/projects/p1", ""},
      {"ShareProject", [&](const Client& c) { return c.ShareProject(ctx, "p1", "o1"); }, "POST",
       "/api/v1/projects/p1/share", R"({"orgId":"o1"})"},
      {"UnshareProject", [&](const Client& c) { return c.UnshareProject(ctx, "p1"); }, "DELETE",
       "/api/v1/projects/p1/share", ""},
      {"ListOrganizations", [&](const Client& c) { return ok(c.ListOrganizations(ctx)); }, "GET",
       "/api/v1/user/organizations", ""},
      {"GetTranscriptsPaginated",
       [&](const Client& c) {
         // The colons of the cursor must arrive as %3A, while the dots and dashes of the timestamp
         // stay as they are.
         return ok(c.GetTranscriptsPaginated(ctx, "s1", 50, "2025-06-10T10:00:00.5Z"));
       },
       "GET", "/api/v1/collab/sessions/s1/transcripts?before=2025-06-10T10%3A00%3A00.5Z&limit=50",
       ""},
      {"GetTranscriptsPaginated without limit or cursor",
       [&](const Client& c) { return ok(c.GetTranscriptsPaginated(ctx, "s1", 0, "")); }, "GET",
       "/api/v1/collab/sessions/s1/transcripts", ""},
      {"GetMeetingNotes", [&](const Client& c) { return ok(c.GetMeetingNotes(ctx, "s1")); },
       "GET", "/api/v1/collab/sessions/s1/meeting-notes", ""},
      {"GetSessionTopics", [&](const Client& c) { return ok(c.GetSessionTopics(ctx, "s1")); },
       "GET", "/api/v1/collab/sessions/s1/topics", ""},
      {"GetTopic", [&](const Client& c) { return ok(c.GetTopic(ctx, "t1")); }, "GET",
       "/api/v1/topics/t1", ""},
      {"GetSpaceTopics",
       [&](const Client& c) { return ok(c.GetSpaceTopics(ctx, "team", "pending", "s1", "asc")); },
       "GET", "/api/v1/spaces/team/topics?coverage_status=pending&session_id=s1&sort_order=asc",
       ""},
      {"GetSpaceTopics with a sort order only",
       [&](const Client& c) { return ok(c.GetSpaceTopics(ctx, "team", "", "", "desc")); }, "GET",
       "/api/v1/spaces/team/topics?sort_order=desc", ""},
      {"SearchMeetings",
       [&](const Client& c) { return ok(c.SearchMeetings(ctx, "o1", "auth flow & more", 10)); },
       "GET", "/api/v1/organizations/o1/meetings/search?limit=10&q=auth+flow+%26+more", ""},
      {"SearchMeetings with an empty query",
       [&](const Client& c) { return ok(c.SearchMeetings(ctx, "o1", "", 0)); }, "GET",
       "/api/v1/organizations/o1/meetings/search?q=", ""},
      {"CreateTunnel", [&](const Client& c) { return ok(c.CreateTunnel(ctx, 3000)); }, "POST",
       "/api/v2/tunnels", R"({"port":3000})"},
      {"ListTunnels", [&](const Client& c) { return ok(c.ListTunnels(ctx)); }, "GET",
       "/api/v2/tunnels", ""},
      {"DeleteTunnel", [&](const Client& c) { return c.DeleteTunnel(ctx, "tn1"); }, "DELETE",
       "/api/v2/tunnels/tn1", ""},
      {"DeleteAllTunnels", [&](const Client& c) { return ok(c.DeleteAllTunnels(ctx)); }, "DELETE",
       "/api/v2/tunnels", ""},
      {"ListFeedback", [&](const Client& c) { return ok(c.ListFeedback(ctx, "tn1", 1700000000123)); },
       "GET", "/api/v2/tunnels/tn1/feedback?since=1700000000123", ""},
      {"DownloadFeedbackAudio",
       [&](const Client& c) { return ok(c.DownloadFeedbackAudio(ctx, "tn1", "m1")); }, "GET",
       "/api/v2/tunnels/tn1/feedback/m1/audio", ""},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every route answers with an envelope without data: an empty record.
    platform_.On(c.method, c.target.substr(0, c.target.find('?')),
                 [](const LoopbackHTTPRequest& r) {
                   // Registration reads its fields from the top level of the reply and not from a
                   // `data` member, so the empty envelope used for the other routes would not
                   // resemble its answer.
                   if (r.Path() == "/api/v1/projects/register") {
                     return Json(200, R"({"success":true,"project_id":"p1","web_url":"u"})");
                   }
                   return Json(200, R"({"success":true})");
                 });
    const size_t before = platform_.Received().size();
    Status called = c.call(*client);
    EXPECT_TRUE(called) << called.error().message();
    const auto received = platform_.Received();
    // Exactly one more request per call: an unexpected refresh, a retry or a second lookup would
    // show up here. It is an ASSERT because the checks below look at the last request received.
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().Method, c.method);
    EXPECT_EQ(received.back().Target, c.target);
    EXPECT_EQ(received.back().Body, c.body);
  }
}

TEST_F(WebClientTest, RecordsAreDecodedFromTheEnvelopeOrTheBareBody) {
  auto client = NewSignedInClient();
  platform_.OnJson("GET", "/api/v1/projects", 200,
                   R"({"success":true,"data":[{"id":"p1","project_name":"api","remote_url":null,)"
                   R"("shared_with_org_id":"o1","episode_count":3,"created_at":"2025-06-10T16:05:09+02:00",)"
                   R"("unknown":{"x":1}}]})");
  auto projects = client->ListProjects(ctx_);
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->size(), 1u);
  // The reply covers several decoding rules at once: an explicit null and an absent member both
  // leave an optional empty, an unknown member is ignored, and the time keeps its +02:00 offset
  // instead of being converted.
  const Project& p = projects->front();
  EXPECT_EQ(p.ProjectName, "api");
  EXPECT_FALSE(p.RemoteURL.has_value());
  EXPECT_EQ(p.SharedWithOrgID, std::optional<std::string>("o1"));
  EXPECT_FALSE(p.SharedOrgName.has_value());
  EXPECT_EQ(p.EpisodeCount, 3);
  EXPECT_EQ(FormatRFC1123(p.CreatedAt), "Tue, 10 Jun 2025 16:05:09 +0200");

  platform_.OnJson("GET", "/api/v1/user/organizations", 200,
                   R"([{"id":"o1","display_name":"Acme","email":"a@x","role":"owner"}])");
  auto orgs = client->ListOrganizations(ctx_);
  ASSERT_TRUE(orgs);
  ASSERT_EQ(orgs->size(), 1u);
  // The reply is one flat object per membership; decoding puts the organisation's own members into
  // Org and leaves the role beside it.
  EXPECT_EQ(orgs->front().Org.DisplayName, "Acme");
  EXPECT_EQ(orgs->front().Role, "owner");

  // A member of the wrong type fails the decoding, naming the data field.
  platform_.OnJson("GET", "/api/v1/projects", 200,
                   R"({"success":true,"data":[{"id":"p1","episode_count":"three"}]})");
  auto wrong = client->ListProjects(ctx_);
  ASSERT_FALSE(wrong);
  // The message names the member at fault behind the "data field" prefix, which appears because
  // the value came from an envelope. One bad member fails the whole list; no shortened list is
  // returned.
  EXPECT_EQ(wrong.error().message(), "failed to decode data field: episode_count: not an integer");

  // A successful envelope without data leaves the list empty.
  platform_.OnJson("GET", "/api/v1/projects", 200, R"({"success":true})");
  ASSERT_TRUE(client->ListProjects(ctx_));
  EXPECT_TRUE(client->ListProjects(ctx_)->empty());
}

TEST_F(WebClientTest, RepliesAreReadUpToTheirBound) {
  auto client = NewSignedInClient();
  // A listing larger than any record fails before it fills memory.
  const std::string huge(kMaxReplyBytes + 1, ' ');
  platform_.On("GET", "/api/v1/projects",
               [&](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{.Body = huge}; });
  auto listed = client->ListProjects(ctx_);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), HasSubstr("reply body larger than 16 MiB"));
  // A transcript may be larger.
  platform_.On("GET", "/api/v1/collab/sessions/s1/transcripts", [&](const LoopbackHTTPRequest&) {
    // The reply is valid JSON followed by more than 16 MiB of white space, which JSON allows after
    // a value. It is too big for a listing but far below the 128 MiB that transcripts may use.
    return LoopbackHTTPResponse{.Body = R"({"success":true,"data":{"transcripts":[]}})" + huge};
  });
  auto transcripts = client->GetTranscriptsPaginated(ctx_, "s1", 0, "");
  // Only the size limit is under test, so another failure is tolerated as long as its text does
  // not complain about the size.
  if (!transcripts) {
    EXPECT_THAT(transcripts.error().message(), Not(HasSubstr("larger than")));
  }
  // An error page is kept by its first 2 KiB.
  platform_.On("GET", "/api/v1/projects", [&](const LoopbackHTTPRequest&) {
    // 3 << 20 is 3 MiB, which is under the limit for a reply. The body is therefore read in full,
    // and only what the error keeps of it is cut.
    return LoopbackHTTPResponse{.Status = 502, .Body = "<html>" + std::string(3 << 20, 'y')};
  });
  auto refused = client->ListProjects(ctx_);
  ASSERT_FALSE(refused);
  const APIError* api = FindAPIError(refused.error());
  ASSERT_NE(api, nullptr);
  // "<html>" takes 6 of the 2048 bytes, which leaves 2042 for the filler. The ellipsis is added
  // after the cut, so the kept text is slightly longer than the limit.
  EXPECT_EQ(api->Details, "<html>" + std::string(kMaxErrorDetailBytes - 6, 'y') + "…");
}

TEST_F(WebClientTest, RegistrationReadsItsOwnReply) {
  auto client = NewSignedInClient();
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // A refusal inside a 200 reply gets the prefix "registration failed", followed by the reason if
  // there is one. An error status such as 403 takes the common path for failed calls and shows the
  // platform's text without the prefix.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"project_id":"p1","web_url":"https://w/p1"})", ""},
      {200, R"({"success":false})", "registration failed"},
      {200, R"({"success":false,"error":"name taken"})", "registration failed: name taken"},
      {200, "oops", ""},
      {403, R"({"error":"not a member"})", "not a member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.OnJson("POST", "/api/v1/projects/register", c.status, c.body);
    auto registered = client->RegisterProject(ctx_, "t", "api", "h", "o", "", "");
    // The unparsable body has an empty `error` in the table because its message is only checked by
    // its beginning. This branch has to come before the next one, which would take the empty text
    // to mean success.
    if (c.body == "oops") {
      ASSERT_FALSE(registered);
      EXPECT_THAT(registered.error().message(),
                  ::testing::StartsWith("failed to parse registration response: "));
    } else if (c.error.empty()) {
      ASSERT_TRUE(registered);
      EXPECT_EQ(registered->ProjectID, "p1");
      EXPECT_EQ(registered->WebURL, "https://w/p1");
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().message(), c.error);
    }
  }
}

// ---- names

TEST_F(WebClientTest, ProjectNamesResolveExactlyThenByPart) {
  auto client = NewSignedInClient();
  // Each call replaces the listing, so one client can be asked about several sets of projects; it
  // has to fetch the list anew for every lookup.
  auto serve = [&](const std::string& projects) {
    platform_.OnJson("GET", "/api/v1/projects", 200, projects);
  };
  serve(R"([{"id":"1","project_name":"api-gateway"},{"id":"2","project_name":"api"}])");
  // "API" is also part of "api-gateway", which is listed first. The exact match still wins,
  // because exact names are tried over the whole list before parts of names are.
  EXPECT_EQ(client->ResolveProjectIdentifier(ctx_, "API")->ID, "2");
  EXPECT_EQ(client->ResolveProjectIdentifier(ctx_, "gate")->ID, "1");
  auto missing = client->ResolveProjectIdentifier(ctx_, "web");
  EXPECT_EQ(missing.error().message(), "no project found matching 'web'");
  EXPECT_EQ(FormatAmbiguousError(missing.error(), "project"), "no project found matching 'web'");

  serve(R"([{"id":"a1","project_name":"api-alpha"},{"id":"b2","project_name":"api-beta"}])");
  auto ambiguous = client->ResolveProjectIdentifier(ctx_, "api");
  ASSERT_FALSE(ambiguous);
  // The pointer is found only when the error itself is the ambiguity. FormatAmbiguousError depends
  // on the same rule, so wrapping the error before formatting it loses the numbered list, as shown
  // further down.
  ASSERT_NE(AsAmbiguousMatch(ambiguous.error()), nullptr);
  EXPECT_EQ(ambiguous.error().message(),
            "'api' matches multiple resources - please be more specific or use the exact ID");
  EXPECT_EQ(FormatAmbiguousError(ambiguous.error(), "project"),
            "'api' matches multiple projects:\n\n"
            "  1. api-alpha (ID: a1)\n"
            "  2. api-beta (ID: b2)\n\n"
            "Please use the project ID or a more specific name.");
  // An error that only wraps an ambiguity is not one.
  const Error wrapped = Wrap(ambiguous.error(), "resolve");
  EXPECT_EQ(FormatAmbiguousError(wrapped, "project"), wrapped.message());
  // An empty name is part of every name.
  EXPECT_FALSE(client->ResolveProjectIdentifier(ctx_, ""));
  serve(R"([{"id":"only","project_name":"solo"}])");
  // With a single project the empty name has just one match, so it resolves by the ordinary rule
  // for parts; with two projects it was ambiguous.
  EXPECT_EQ(client->ResolveProjectIdentifier(ctx_, "")->ID, "only");
  // Unicode names fold.
  serve(R"([{"id":"u1","project_name":"Straße"},{"id":"u2","project_name":"ÄPFEL-app"}])");
  // Not an exact name: the match is by part, after both sides are lower-cased, and that has to
  // work for letters outside ASCII too.
  EXPECT_EQ(client->ResolveProjectIdentifier(ctx_, "äpfel")->ID, "u2");
}

TEST_F(WebClientTest, UUIDsAreLookedUpDirectly) {
  auto client = NewSignedInClient();
  const std::string id = "3f2c1b6e-8d1a-4c2e-9b7f-0a1b2c3d4e5f";
  platform_.OnJson("GET", "/api/v1/projects/" + id, 200,
                   R"({"success":true,"data":{"id":")" + id + R"("}})");
  // Only the route for this one id has an answer, so success shows that the record was fetched
  // directly and not picked from a listing.
  EXPECT_EQ(client->ResolveProjectIdentifier(ctx_, id)->ID, id);
  // An unknown UUID fails with the platform's answer; names are not tried.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // The same id in four spellings: with dashes, as 32 bare digits, in braces and with the urn
  // prefix. Each must be recognised as a UUID; if one were taken for a name, the lookup would end
  // in "no project found matching" and carry no APIError.
  for (const std::string& form :
       {unknown, std::string("00000000000040008000000000000000"), "{" + unknown + "}",
        "urn:uuid:" + unknown}) {
    SCOPED_TRACE(form);
    auto missing = client->ResolveProjectIdentifier(ctx_, form);
    ASSERT_FALSE(missing);
    ASSERT_NE(FindAPIError(missing.error()), nullptr);
    EXPECT_EQ(FindAPIError(missing.error())->StatusCode, 404);
  }
  // Covers the whole test so far: neither the known id nor any of the four unknown forms fell back
  // to fetching the list.
  EXPECT_TRUE(platform_.Requests("GET", "/api/v1/projects").empty());

  platform_.OnJson("GET", "/api/v1/user/organizations", 200,
                   R"([{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Acme Corp"}])");
  // Organisations have no lookup by id of their own; the list is searched for exactly the text
  // given. The upper-case form is still recognised as a UUID, so names are not tried and it fails
  // as "not found", although the same id in lower case succeeds below.
  auto upper = client->ResolveOrgIdentifier(ctx_, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "organization AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE not found");
  EXPECT_EQ(client->ResolveOrgIdentifier(ctx_, "acme CORP")->ID,
            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(client->ResolveOrgIdentifier(ctx_, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")->DisplayName,
            "Acme Corp");
  EXPECT_EQ(client->ResolveOrgIdentifier(ctx_, "globex").error().message(),
            "no organization found matching 'globex'");
}

// ---- identifiers in paths

TEST_F(WebClientTest, IdentifiersAreOneEscapedSegment) {
  auto client = NewSignedInClient();
  platform_.On("GET", "/api/v1/topics/..%2Fprojects%2Fp1",
               [](const LoopbackHTTPRequest&) { return Json(200, R"({"success":true})"); });
  // The slashes must be escaped, or the dots would lead out of the topics path to a project. As
  // one segment, the whole text stays an odd topic id.
  ASSERT_TRUE(client->GetTopic(ctx_, "../projects/p1"));
  EXPECT_EQ(platform_.Received().back().Target, "/api/v1/topics/..%2Fprojects%2Fp1");
  // Unescaped, ? would start a query and # a fragment, cutting the id short. The results are
  // ignored because only the targets sent are of interest.
  for (const std::string id : {"a?b#c", "x y"}) {
    (void)client->GetTopic(ctx_, id);
  }
  const auto received = platform_.Received();
  EXPECT_EQ(received[received.size() - 2].Target, "/api/v1/topics/a%3Fb%23c");
  EXPECT_EQ(received.back().Target, "/api/v1/topics/x%20y");

  const size_t before = platform_.Received().size();
  // Escaping cannot help with these: dots are ordinary characters in a URL, and an empty id would
  // leave just the collection's path, where DELETE removes every tunnel. They are refused before a
  // request is built.
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    Status deleted = client->DeleteTunnel(ctx_, id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "invalid identifier: \"" + id + "\"");
  }
  // The feedback id is checked as well as the tunnel id: here the first is valid and the second is
  // not.
  EXPECT_FALSE(client->DownloadFeedbackAudio(ctx_, "tn1", ".."));
  EXPECT_EQ(platform_.Received().size(), before);
}

// ---- tunnels

TEST_F(WebClientTest, TunnelOperations) {
  auto client = NewSignedInClient();
  // Deleting may be repeated: a tunnel that is already gone gives the same success as one removed
  // now. Other failures, such as the 500 below, still reach the caller.
  for (const int status : {404, 200, 204}) {
    platform_.OnJson("DELETE", "/api/v2/tunnels/gone", status, "{}");
    EXPECT_TRUE(client->DeleteTunnel(ctx_, "gone")) << status;
  }
  platform_.OnJson("DELETE", "/api/v2/tunnels/gone", 500, R"({"error":"busy"})");
  EXPECT_EQ(client->DeleteTunnel(ctx_, "gone").error().message(), "busy");

  platform_.OnJson("GET", "/api/v2/tunnels/tn1/feedback", 200, R"({"success":true,"data":[]})");
  auto memos = client->ListFeedback(ctx_, "tn1", 0);
  ASSERT_TRUE(memos);
  EXPECT_TRUE(memos->empty());

  platform_.On("GET", "/api/v2/tunnels/tn1/feedback/m1/audio", [](const LoopbackHTTPRequest&) {
    // The length is passed explicitly so that the body is exactly these four bytes. Audio is
    // returned as received, with no envelope decoding, and the reply names no content type.
    return LoopbackHTTPResponse{.Status = 200, .Body = std::string("\x1a\x45\xdf\xa3", 4)};
  });
  auto audio = client->DownloadFeedbackAudio(ctx_, "tn1", "m1");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->Bytes, std::string("\x1a\x45\xdf\xa3", 4));
  EXPECT_EQ(audio->ContentType, "");

  platform_.OnJson("POST", "/api/v2/tunnels", 200,
                   R"({"success":true,"data":{"tunnelId":"tn1","publicUrl":"https://p",)"
                   R"("brandedUrl":"","secret":"s","chiselListenPort":9001,)"
                   R"("expiresAt":1749564309000,"usage":{"total":1,"limit":3}}})");
  auto created = client->CreateTunnel(ctx_, 3000);
  ASSERT_TRUE(created);
  // The branded address is empty in the reply, so the share address falls back to the public one.
  EXPECT_EQ(created->ShareURL(), "https://p");
  EXPECT_EQ(created->ChiselListenPort, 9001);
  EXPECT_EQ(created->Usage.Limit, 3);
}

TEST_F(WebClientTest, TheQuotaIsReadFromARefusedCreation) {
  auto client = NewSignedInClient();
  struct Case {
    int status;
    std::string body;
    std::optional<TunnelUsage> usage;
  };
  // Counters are returned only for a 429 with a limit above 0. The last row has usable counters
  // but status 500, so they are ignored; the second has the right status but a limit of 0.
  const std::vector<Case> cases = {
      {429,
       R"({"error":"limit reached","data":{"usage":{"active":2,"pending":0,"total":2,"limit":2}}})",
       TunnelUsage{.Active = 2, .Pending = 0, .Total = 2, .Limit = 2}},
      {429, R"({"error":"limit reached","data":{"usage":{"active":2,"total":2,"limit":0}}})",
       std::nullopt},
      {429, R"({"error":"limit reached"})", std::nullopt},
      {500, R"({"error":"down","data":{"usage":{"total":2,"limit":2}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.OnJson("POST", "/api/v2/tunnels", c.status, c.body);
    auto created = client->CreateTunnel(ctx_, 3000);
    ASSERT_FALSE(created);
    // CreateTunnel wraps the platform's error, so TunnelUsageFromError has to search the causes
    // and not just the outermost error.
    EXPECT_THAT(created.error().message(), ::testing::StartsWith("create tunnel: "));
    const std::optional<TunnelUsage> usage = TunnelUsageFromError(created.error());
    ASSERT_EQ(usage.has_value(), c.usage.has_value());
    if (usage) {
      EXPECT_EQ(usage->Active, c.usage->Active);
      EXPECT_EQ(usage->Total, c.usage->Total);
      EXPECT_EQ(usage->Limit, c.usage->Limit);
    }
  }
}

TEST_F(WebClientTest, TwoThreadsMaySendThroughOneClient) {
  auto client = NewSignedInClient();
  platform_.OnJson("GET", "/api/v2/tunnels", 200, R"({"success":true,"data":{"tunnels":[]}})");
  platform_.OnJson("DELETE", "/api/v2/tunnels/tn1", 204, "");
  // The thread uses `client` by reference, so it must be joined before the test ends and the local
  // is destroyed.
  std::thread poller([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(client->ListTunnels(ctx_));
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(client->DeleteTunnel(ctx_, "tn1"));
  poller.join();
  // 20 listings and 20 deletions. The access token is valid for an hour, so a refresh or a retry
  // on either thread would push the count above 40.
  EXPECT_EQ(platform_.Received().size(), 40u);
}

// ---- times

TEST(TimestampTest, KeepsTheOffsetItWasWrittenIn) {
  struct Case {
    std::string text;
    std::string rfc1123;
    std::string rfc3339;
  };
  // "Z" and "+00:00" are the same moment but stay distinguishable in the first format, as "UTC"
  // and "+0000"; the second format writes both as "Z". Fractions appear only in the second,
  // without trailing zeros: .250000 becomes .25.
  const std::vector<Case> cases = {
      {"2025-06-10T14:05:09Z", "Tue, 10 Jun 2025 14:05:09 UTC", "2025-06-10T14:05:09Z"},
      {"2025-06-10T16:05:09+02:00", "Tue, 10 Jun 2025 16:05:09 +0200",
       "2025-06-10T16:05:09+02:00"},
      {"2025-06-09T23:30:00.250000-05:30", "Mon, 09 Jun 2025 23:30:00 -0530",
       "2025-06-09T23:30:00.25-05:30"},
      {"2024-02-29T00:00:00+00:00", "Thu, 29 Feb 2024 00:00:00 +0000", "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(FormatRFC1123(*t), c.rfc1123);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.rfc3339);
  }
  // A Timestamp that was never set prints as the first day of year 1, not as an empty text or as
  // 1970.
  EXPECT_EQ(FormatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseTimestamp("yesterday"));
}

}  // namespace
}  // namespace quirn::web
