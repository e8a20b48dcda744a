/*
 * Runs the `llm` functions and the usage-record builder against in-memory doubles and checks what
 * reaches each collaborator, which message comes back and what is logged. The doubles keep their
 * arguments in public vectors, so a test configures one, makes one call and compares the recorded
 * calls. Most collaborators are passed in directly; the tests of the default services work on the
 * process-wide analytics state or on the sign-in stored under a temporary home. Environment
 * variables are shared by the whole process, so each test that needs one sets it through a guard
 * that restores it on scope exit.
 */
#include "pkg/service/llm_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/analytics/analytics.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "tests/support/temp_home.h"

namespace quirn::service {
namespace {

using base::Context;

// Stores each attempt before deciding its outcome, so `calls` counts refused attempts as well as
// accepted ones.
class RecordingCredits final : public CreditsClient {
 public:
  std::vector<std::pair<std::string, UsageRecord>> calls;
  // While this holds a text, every call returns it as the error; empty means success.
  std::optional<std::string> fail;
  Status RecordUsageAndDeduct(const Context&, const std::string& token,
                              const UsageRecord& record) override {
    calls.emplace_back(token, record);
    if (fail) return Fail(*fail);
    return Ok();
  }
};

// Plays back the command and version of its last Init, because a refresh reads them to decide what
// to pass to the next Init.
class RecordingAnalytics final : public Analytics {
 public:
  std::vector<AnalyticsSettings> inits;
  std::vector<std::string> workspaces;
  std::vector<std::pair<std::string, AnalyticsProperties>> events;
  Status Init(const AnalyticsSettings& s) override {
    inits.push_back(s);
    return Ok();
  }
  // Calling back() on an empty vector is undefined, so the state before the first Init is answered
  // with an empty string.
  std::string CLICommand() const override { return inits.empty() ? "" : inits.back().CLICommand; }
  std::string Version() const override { return inits.empty() ? "" : inits.back().Version; }
  void SetWorkspacePath(const std::string& p) override { workspaces.push_back(p); }
  void Track(const Context&, const std::string& e, const AnalyticsProperties& p) override {
    events.emplace_back(e, p);
  }
};

class RecordingAsk final : public AskService {
 public:
  std::shared_ptr<CreditsClient> credits;
  std::shared_ptr<ClaudeClient> client;
  std::string model;
  // Counts the hand-overs, which tells a refresh that left the client alone from one that set the
  // same client again.
  int client_sets = 0;
  void SetCreditsClient(std::shared_ptr<CreditsClient> c) override { credits = std::move(c); }
  std::shared_ptr<CreditsClient> GetCreditsClient() const override { return credits; }
  void SetClaudeClient(std::shared_ptr<ClaudeClient> c, const std::string& m) override {
    client = std::move(c);
    model = m;
    ++client_sets;
  }
  Result<AskResponse> Query(const Context&, const AskRequest&) override { return AskResponse{}; }
  std::vector<ToolTrace> tracesSince(const std::string&, const std::string&, int64_t) override {
    return {};
  }
  AskStatus Status() override { return {}; }
};

// Sets or unsets one environment variable for a scope and puts the earlier state back at its end.
// Only the pointer to the name is kept, so the name must outlive the guard; the tests pass string
// literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, since setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    // A null value asks for the variable to be absent, which differs from setting it to an empty
    // string.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An absent `old_` means the variable did not exist and is removed again; one that existed
    // with an empty value is restored as empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// TotalTokens stays 0 while prompt and completion are 100 and 20, so a total of 120 in a record
// can only come from adding the two.
TokenUsage Usage() {
  return TokenUsage{.PromptTokens = 100,
                    .CompletionTokens = 20,
                    .TotalTokens = 0,
                    .Model = "claude-sonnet",
                    .Provider = "anthropic",
                    .HeliconeRequestID = "hel-1"};
}

TEST(UsageRecordTest, TotalIsPromptPlusCompletionAndResourceTypeFollowsTheFlow) {
  // The last two rows show the fallback: an unlisted flow and an empty one both give the exchange
  // type.
  const std::pair<std::string, std::string> flows[] = {
      {"digest-analysis", "llm_digest_analysis"},
      {"session-enrichment", "llm_session_enrichment"},
      {"exchange-enrichment", "llm_exchange_enrichment"},
      {"ask", "llm_exchange_enrichment"},
      {"", "llm_exchange_enrichment"}};
  for (const auto& [flow, type] : flows) {
    UsageRecord r = BuildUsageRecord(Usage(), flow);
    EXPECT_EQ(r.ResourceType, type) << flow;
    EXPECT_EQ(r.TotalTokens, 120);
  }
  // Comparing the dumped text pins the key names and their order, and shows that a cost of zero is
  // still written.
  EXPECT_EQ(ToJson(BuildUsageRecord(Usage(), "digest-analysis")).dump(),
            R"({"resource_type":"llm_digest_analysis","llm_provider":"anthropic",)"
            R"("llm_model":"claude-sonnet","prompt_tokens":100,"completion_tokens":20,)"
            R"("total_tokens":120,"total_cost_usd":0.0,"ambrel_flow":"digest-analysis",)"
            R"("helicone_request_id":"hel-1"})");
}

TEST(RecordEnrichmentUsageTest, WithoutATokenNothingIsCalledAndOneWarningIsLogged) {
  testing::LogCapture logs;
  auto credits = std::make_shared<RecordingCredits>();
  RecordingAnalytics analytics;
  // The token is empty although a working credits client is on offer, so the empty `calls` shows
  // that the missing token alone stops the report.
  AccountServices account{.GetAccessToken = [] { return std::string(); }};
  llm::RecordEnrichmentUsage(
      Usage(), "exchange-enrichment", account, [&] { return credits; }, &analytics);
  EXPECT_TRUE(credits->calls.empty());
  EXPECT_TRUE(analytics.events.empty());
  auto warnings = logs.AtLevel(log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Cannot record enrichment usage: not authenticated");
  EXPECT_EQ(warnings[0].attrs.count("component"), 0u);
}

TEST(RecordEnrichmentUsageTest, RecordsAndReportsSuccessAndFailure) {
  auto credits = std::make_shared<RecordingCredits>();
  RecordingAnalytics analytics;
  AccountServices account{.GetAccessToken = [] { return std::string("tok"); }};
  llm::RecordEnrichmentUsage(
      Usage(), "session-enrichment", account, [&] { return credits; }, &analytics);
  ASSERT_EQ(credits->calls.size(), 1u);
  EXPECT_EQ(credits->calls[0].first, "tok");
  EXPECT_EQ(credits->calls[0].second.TotalTokens, 120);
  EXPECT_EQ(credits->calls[0].second.ResourceType, "llm_session_enrichment");
  ASSERT_EQ(analytics.events.size(), 1u);
  EXPECT_EQ(analytics.events[0].first, "credits_recorded");
  EXPECT_EQ(analytics.events[0].second.at("prompt_tokens"), 100);

  // Capturing starts after the successful report, so the failure message counted below belongs to
  // the refused one.
  testing::LogCapture logs;
  credits->fail = "insufficient balance";
  llm::RecordEnrichmentUsage(
      Usage(), "ask", account, [&] { return credits; }, &analytics);
  ASSERT_EQ(analytics.events.size(), 2u);
  EXPECT_EQ(analytics.events[1].first, "credits_recording_failed");
  // The failure event carries the total under "tokens" (100 + 20), whereas the success event was
  // checked for "prompt_tokens".
  EXPECT_EQ(analytics.events[1].second.at("tokens"), 120);
  EXPECT_EQ(analytics.events[1].second.at("error"), "insufficient balance");
  EXPECT_EQ(logs.WithMessage("Failed to record enrichment usage").size(), 1u);

  // The Ask service lost its credits client meanwhile: nothing is sent.
  llm::RecordEnrichmentUsage(
      Usage(), "ask", account, [] { return nullptr; }, &analytics);
  // The two calls are the accepted one and the refused one; the third report found a null client
  // and added none.
  EXPECT_EQ(credits->calls.size(), 2u);
}

TEST(RefreshAnalyticsTest, DisabledByEnvironmentLeavesAnalyticsAlone) {
  RecordingAnalytics analytics;
  {
    // The inner block ends this setting before the next one begins.
    ScopedEnv disabled("QUIRN_ANALYTICS_DISABLED", "1");
    llm::RefreshAnalytics(&analytics, "/p");
    EXPECT_TRUE(analytics.inits.empty());
    EXPECT_TRUE(analytics.workspaces.empty());
  }
  // Only the exact value "1" disables analytics, so "true" still lets the refresh run.
  ScopedEnv other("QUIRN_ANALYTICS_DISABLED", "true");
  llm::RefreshAnalytics(&analytics, "/p");
  ASSERT_EQ(analytics.inits.size(), 1u);
  // This double had no earlier Init to report, so the refresh falls back to its own command name
  // and the build's version.
  EXPECT_EQ(analytics.inits[0].CLICommand, "ambrel-service");
  EXPECT_EQ(analytics.inits[0].Version, std::string(buildinfo::Version()));
  EXPECT_TRUE(analytics.inits[0].APIKey.empty() && analytics.inits[0].Host.empty());
  EXPECT_THAT(analytics.workspaces, ::testing::ElementsAre("/p"));
  llm::RefreshAnalytics(nullptr, "/p");  // no analytics: nothing
}

TEST(RefreshAnalyticsTest, TheDefaultServicesReachTheProcessWideAnalytics) {
  testsupport::TempHome home;
  // Unsets the variable, so that a value inherited from the shell running the tests cannot turn
  // the refresh into a no-op.
  ScopedEnv enabled("QUIRN_ANALYTICS_DISABLED", nullptr);
  const LLMServices services = DefaultLLMServices();
  ASSERT_NE(services.ProductAnalytics, nullptr);
  // Seeds the state through the analytics package itself. The refresh then goes through the
  // service object, and finding the same command and version afterwards shows that both reach one
  // shared state and that a refresh keeps values already set.
  ASSERT_TRUE(analytics::Init({.CLICommand = "quirn service run-daemon", .Version = "1.0.0"}));
  llm::RefreshAnalytics(services.ProductAnalytics.get(), "/work/project");
  const analytics::Snapshot now = analytics::Current();
  EXPECT_EQ(now.CLICommand, "quirn service run-daemon");
  EXPECT_EQ(now.Version, "1.0.0");
  EXPECT_EQ(now.WorkspacePath, "/work/project");
  EXPECT_FALSE(now.Enabled);  // no key in this build
  // The workspace path outlives this test in the process-wide state, so it is cleared for the
  // tests that follow.
  analytics::SetWorkspacePath("");
}

// Each failing case copies the working account `ok` and replaces one callback, so the message can
// be traced to that one step.
TEST(InitializeCreditsClientTest, NamesWhatIsMissing) {
  ScopedEnv url("QUIRN_SUPABASE_URL", "https://db.example.test");
  ScopedEnv key("QUIRN_SUPABASE_ANON_KEY", "anon");
  AuthData stored{.CloudRefresh = auth::CloudRefreshData{.Token = "refresh"},
                  .CloudAccess = auth::CloudAccessData{.Token = "access"}};
  // Held by shared pointer because the account is copied below: all copies that keep this LoadAuth
  // advance the same counter.
  auto loads = std::make_shared<int>(0);
  AccountServices ok{
      .LoadAuth = [stored, loads]() -> Result<std::optional<AuthData>> {
        ++*loads;
        AuthData a = stored;
        // The number is appended to a fresh copy, so the reads give "access1", then "access2",
        // rather than piling up digits.
        a.CloudAccess->Token += std::to_string(*loads);  // the second read sees the refresh
        return std::optional<AuthData>(a);
      },
      .GetAccessToken = [] { return std::string("tok"); },
      .NewClientWithAuth = [](const std::string& u, const std::string& k,
                              const AuthData& a) -> Result<std::shared_ptr<CreditsClient>> {
        EXPECT_EQ(u, "https://db.example.test");
        EXPECT_EQ(k, "anon");
        // Getting an access token may refresh and save the sign-in, so the client must be built
        // from credentials read again afterwards. "access2" proves the second read was used.
        EXPECT_EQ(a.CloudAccess->Token, "access2");
        return std::make_shared<RecordingCredits>();
      }};

  // The callbacks of a default account are empty, and invoking an empty std::function throws; the
  // missing loader has to be noticed first and reported as no sign-in.
  EXPECT_EQ(llm::InitializeCreditsClient(AccountServices{}, nullptr).error().message(),
            "not authenticated");
  AccountServices none = ok;
  none.LoadAuth = []() -> Result<std::optional<AuthData>> { return std::nullopt; };
  EXPECT_EQ(llm::InitializeCreditsClient(none, nullptr).error().message(), "not authenticated");
  AccountServices no_refresh = ok;
  // Stored data without a refresh token counts as not signed in, just like no data at all.
  no_refresh.LoadAuth = []() -> Result<std::optional<AuthData>> {
    return std::optional<AuthData>(AuthData{});
  };
  EXPECT_EQ(llm::InitializeCreditsClient(no_refresh, nullptr).error().message(),
            "not authenticated");
  AccountServices broken = ok;
  // A sign-in that cannot be read is kept apart from one that is absent: the cause is passed on
  // behind a prefix.
  broken.LoadAuth = []() -> Result<std::optional<AuthData>> { return Fail("bad json"); };
  EXPECT_EQ(llm::InitializeCreditsClient(broken, nullptr).error().message(),
            "failed to load auth data: bad json");
  AccountServices no_token = ok;
  no_token.GetAccessToken = [] { return std::string(); };
  EXPECT_EQ(llm::InitializeCreditsClient(no_token, nullptr).error().message(),
            "no access token available");

  // The shared counter goes back to 0 before the full run, so that its second read is the one
  // numbered 2.
  RecordingAsk ask;
  *loads = 0;
  ASSERT_TRUE(llm::InitializeCreditsClient(ok, &ask));
  EXPECT_TRUE(ask.credits != nullptr);
}

// The default account side reads the stored sign-in: none in a fresh HOME.
TEST(InitializeCreditsClientTest, TheDefaultAccountIsTheStoredSignIn) {
  testsupport::TempHome home;
  const LLMServices services = DefaultLLMServices();
  ASSERT_TRUE(services.Account.LoadAuth && services.Account.GetAccessToken);
  EXPECT_EQ(llm::InitializeCreditsClient(services.Account, nullptr).error().message(),
            "not authenticated");
  // The same `services` object now gets past the sign-in check, so its loader reads the store when
  // called and not when the services were built.
  ASSERT_TRUE(auth::SaveAuth(AuthData{
      .CloudRefresh = auth::CloudRefreshData{.Token = "r", .ExpiresAt = "2000-01-01T00:00:00Z"}}));
  // The refresh token has expired, so no access token can be had.
  EXPECT_EQ(llm::InitializeCreditsClient(services.Account, nullptr).error().message(),
            "no access token available");
}

TEST(InitializeCreditsClientTest, UnsetBackendNamesTheSettings) {
  // Both variables are set, yet the placeholder project address is treated as no configuration.
  ScopedEnv url("QUIRN_SUPABASE_URL", "https://your-project.supabase.co");
  ScopedEnv key("QUIRN_SUPABASE_ANON_KEY", "anon");
  // NewClientWithAuth can be left out because the configuration check fails before a client is
  // built.
  AccountServices account{.LoadAuth = []() -> Result<std::optional<AuthData>> {
                            return std::optional<AuthData>(
                                AuthData{.CloudRefresh = auth::CloudRefreshData{.Token = "r"}});
                          },
                          .GetAccessToken = [] { return std::string("tok"); }};
  auto st = llm::InitializeCreditsClient(account, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("supabase configuration not set ("));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("QUIRN_SUPABASE_URL"));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("QUIRN_SUPABASE_ANON_KEY"));
  EXPECT_THAT(st.error().message(), ::testing::Not(::testing::HasSubstr(".go")));
}

// Returns whatever `choice` holds and checks on each request that the caller passes the Ask
// time-out and the default Ask model as fallback.
class FixedFactory final : public LLMClientFactory {
 public:
  ClaudeClientChoice choice;
  ClaudeClientChoice NewClaudeClient(std::chrono::nanoseconds timeout,
                                     const std::string& fallback) override {
    EXPECT_EQ(timeout, std::chrono::seconds(45));
    EXPECT_EQ(fallback, "claude-haiku-4-5-20251001");
    return choice;
  }
  void UpdateConfig(const Config*) override {}
  Result<AnthropicCredentials> ResolveAnthropicConfig() override {
    return Fail(ErrAnthropicCredentialsNotConfigured);
  }
};

// The reply is irrelevant here; the tests compare the pointers to see which client was handed
// over.
class StubClient final : public ClaudeClient {
 public:
  Result<std::string> Complete(const Context&, const std::string&) override { return "ok"; }
};

TEST(RefreshAskClaudeClientTest, FallsBackToTheCommandLineClient) {
  auto factory = std::make_shared<FixedFactory>();
  auto cli = std::make_shared<StubClient>();
  std::string cli_model;
  LLMServices services{
      .ClientFactory = factory,
      .NewCLIClaudeClient = [&](const std::string& program, const std::string& model,
                                std::chrono::nanoseconds) {
        EXPECT_EQ(program, "claude");
        cli_model = model;
        return std::static_pointer_cast<ClaudeClient>(cli);
      }};
  RecordingAsk ask;
  testing::LogCapture logs;

  // The blank model trims to nothing, so the default Ask model goes both to the command-line
  // client and to the Ask service.
  factory->choice = {nullptr, "  ", Error(ErrAnthropicCredentialsNotConfigured)};
  llm::RefreshAskClaudeClient(services, ask);
  EXPECT_EQ(ask.client, cli);
  EXPECT_EQ(ask.model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(cli_model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(
      logs.WithMessage("Anthropic credentials not configured; continuing with CLI client").size(),
      1u);
  // Missing credentials are an expected state with a message of their own, not a failed refresh.
  EXPECT_TRUE(logs.WithMessage("Failed to refresh API Claude client").empty());

  auto api = std::make_shared<StubClient>();
  // With an API client available it is preferred, and its model arrives trimmed: " claude-opus "
  // becomes "claude-opus".
  factory->choice = {api, " claude-opus ", std::nullopt};
  llm::RefreshAskClaudeClient(services, ask);
  EXPECT_EQ(ask.client, api);
  EXPECT_EQ(ask.model, "claude-opus");

  // Any other factory error is logged as a failure, but the command-line client still takes over
  // from the API client set before.
  factory->choice = {nullptr, "", Error("proxy unreachable")};
  llm::RefreshAskClaudeClient(services, ask);
  EXPECT_EQ(logs.WithMessage("Failed to refresh API Claude client").size(), 1u);
  EXPECT_EQ(ask.client, cli);

  // Without a factory or a command-line builder there is no client to give, so the Ask service
  // keeps the one it has and the count stays at the three earlier refreshes.
  LLMServices no_factory;
  llm::RefreshAskClaudeClient(no_factory, ask);
  EXPECT_EQ(ask.client_sets, 3);
}

}  // namespace
}  // namespace quirn::service
