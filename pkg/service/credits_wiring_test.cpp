// The credits client as the daemon sets it up: the default account
// services over the stored sign-in of a temporary HOME, and a fake backend
// on 127.0.0.1 named by QUIRN_SUPABASE_URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/auth/auth.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/credits/client.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/supabase_config.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace quirn::service {
namespace {

using ::testing::StartsWith;
using testsupport::LoopbackHTTPReply;
using testsupport::LoopbackHTTPServer;
using testsupport::ScopedEnv;

// Holds the credits client it is given.
class CreditsHolder final : public AskService {
 public:
  // Null until InitializeCreditsClient hands a client over, so the tests read it to tell success
  // from refusal.
  std::shared_ptr<CreditsClient> credits;
  void SetCreditsClient(std::shared_ptr<CreditsClient> c) override { credits = std::move(c); }
  std::shared_ptr<CreditsClient> GetCreditsClient() const override { return credits; }
  void SetClaudeClient(std::shared_ptr<ClaudeClient>, const std::string&) override {}
  // The remaining overrides only satisfy the interface; they return empty results and keep
  // nothing.
  Result<AskResponse> Query(const base::Context&, const AskRequest&) override {
    return AskResponse{};
  }
  std::vector<ToolTrace> tracesSince(const std::string&, const std::string&, int64_t) override {
    return {};
  }
  AskStatus Status() override { return {}; }
};

// Member order matters: backend_ must be running before url_ asks it for its address, and members
// are destroyed in reverse, so the server outlives the variable that names it.
class CreditsWiringTest : public ::testing::Test {
 protected:
  void SignIn() {
    // With 24 hours left on both tokens the stored access token counts as current, and the test
    // can expect that exact token in the Authorization header.
    const std::string later = base::FormatRFC3339(base::Now() + std::chrono::hours(24));
    ASSERT_TRUE(auth::SaveAuth(auth::AuthData{
        .CloudRefresh = auth::CloudRefreshData{.Token = "refresh-token", .ExpiresAt = later},
        .CloudAccess = auth::CloudAccessData{.Token = "access-token-1", .ExpiresAt = later}}));
  }

  testsupport::TempHome home_;
  LoopbackHTTPServer backend_{LoopbackHTTPReply{
      .Status = 200, .Body = R"({"success":true,"new_balance":3,"amount_charged":0.25})"}};
  ScopedEnv url_{"QUIRN_SUPABASE_URL", backend_.URL()};
  ScopedEnv key_{"QUIRN_SUPABASE_ANON_KEY", "anon-key"};
  // Null instead of a value, so that settings inherited from the surrounding shell do not decide
  // which backend is used.
  ScopedEnv old_url_{"AMBREL_SUPABASE_URL", nullptr};
  ScopedEnv old_key_{"AMBREL_SUPABASE_ANON_KEY", nullptr};
  ScopedEnv api_{"QUIRN_API_URL", nullptr};
};

TEST_F(CreditsWiringTest, TheSignedInUsersClientReachesTheBackend) {
  SignIn();
  const AccountServices account = DefaultLLMServices().Account;
  CreditsHolder ask;
  ASSERT_TRUE(llm::InitializeCreditsClient(account, &ask));
  ASSERT_NE(ask.credits, nullptr);
  // The cast proves that the default services supplied the real client and not some other
  // CreditsClient.
  EXPECT_NE(std::dynamic_pointer_cast<credits::Client>(ask.credits), nullptr);

  TokenUsage usage{.PromptTokens = 100,
                   .CompletionTokens = 20,
                   .Model = "claude-sonnet-4-5-20250929",
                   .Provider = "anthropic",
                   .HeliconeRequestID = "hel-1"};
  llm::RecordEnrichmentUsage(
      usage, "session-enrichment", account, [&] { return ask.credits; }, nullptr);
  // Read without waiting: the request must have arrived by the time RecordEnrichmentUsage returns.
  auto received = backend_.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Target, "/rest/v1/rpc/record_usage_and_deduct");
  EXPECT_EQ(received[0].Header("apikey"), "anon-key");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer access-token-1");
  const auto body = base::json::Json::parse(received[0].Body);
  // The operation name is rewritten on the way: "session-enrichment" arrives with an "llm_" prefix
  // and an underscore for the hyphen.
  EXPECT_EQ(body["p_resource_type"], "llm_session_enrichment");
  EXPECT_EQ(body["p_prompt_tokens"], 100);
  EXPECT_EQ(body["p_helicone_request_id"], "hel-1");
}

// The fixture still names a working backend here, so the missing sign-in is the only reason to
// refuse, and it must be noticed before any request goes out.
TEST_F(CreditsWiringTest, WithoutASignInThereIsNoClient) {
  CreditsHolder ask;
  EXPECT_EQ(llm::InitializeCreditsClient(DefaultLLMServices().Account, &ask).error().message(),
            "not authenticated");
  EXPECT_EQ(ask.credits, nullptr);
  EXPECT_TRUE(backend_.Received().empty());
}

TEST_F(CreditsWiringTest, WithoutABackendNothingIsSent) {
  SignIn();
  // These override the fixture's values for this test only; the sign-in stays valid, which leaves
  // the configuration as the sole obstacle.
  ScopedEnv no_url("QUIRN_SUPABASE_URL", nullptr);
  ScopedEnv no_key("QUIRN_SUPABASE_ANON_KEY", nullptr);
  // Both values can be set even without the variables; the case under test cannot arise then, so
  // the test is skipped rather than failed.
  if (!GetSupabaseConfig().URL.empty() && !GetSupabaseConfig().AnonKey.empty()) {
    GTEST_SKIP() << "this build names a backend of its own";
  }
  CreditsHolder ask;
  auto st = llm::InitializeCreditsClient(DefaultLLMServices().Account, &ask);
  ASSERT_FALSE(st);
  // Only the start is compared; the text in the brackets is left open.
  EXPECT_THAT(st.error().message(), StartsWith("supabase configuration not set ("));
  EXPECT_EQ(ask.credits, nullptr);
  EXPECT_TRUE(backend_.Received().empty());
}

}  // namespace
}  // namespace quirn::service
