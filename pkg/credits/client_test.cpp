// The credits client against a fake backend on 127.0.0.1: the procedures'
// wire form, the reading of their replies, and what reaches the log.
#include "pkg/credits/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/log/log_capture_for_test.h"
#include "tests/support/loopback_http.h"

namespace quirn::credits {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::LoopbackHTTPReply;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

// Distinctive texts on purpose: the log test searches what was captured for them as substrings, so
// a short or common value could match by chance.
constexpr const char* kAnonKey = "anon-key-of-the-backend";
constexpr const char* kStoredToken = "stored-access-token";

// Holds both a refresh and an access record, which is the state NewClientWithAuth accepts; tests
// that need a lesser state remove a part from this one.
auth::AuthData SignedIn() {
  auth::AuthData a;
  a.CloudRefresh = auth::CloudRefreshData{.Token = "refresh-token"};
  a.CloudAccess = auth::CloudAccessData{.Token = kStoredToken};
  return a;
}

// Builds a new client on every call, holding kStoredToken, so a token passed to one client does
// not carry over to the next. Tests about shared state keep a single client instead.
std::shared_ptr<Client> ClientFor(const LoopbackHTTPServer& server) {
  return NewClientWithAuth(server.URL(), kAnonKey, SignedIn()).value();
}

// Fills every field, so that a field missing from or added to the wire form shows up. StartedAt
// has nanoseconds while the other times are whole seconds, which covers both ways of writing a
// time: 1760000000123456789 becomes 08:53:20.123456789Z and 1760000002 becomes 08:53:22Z.
UsageRecord Record() {
  UsageRecord r;
  r.ResourceType = "llm_exchange_enrichment";
  r.LLMProvider = "anthropic";
  r.LLMModel = "claude-sonnet-4-5-20250929";
  r.PromptTokens = 1200;
  r.CompletionTokens = 340;
  r.TotalTokens = 1540;
  r.TotalCostUSD = 0.5;
  r.AmbrelFlow = "exchange-enrichment";
  r.ProjectRootHash = "abc";
  r.EpisodeID = "main";
  r.ExchangeID = "s:1";
  r.HeliconeRequestID = "hel-9";
  r.StartedAt = base::FromUnixNanos(1760000000123456789);
  r.CompletedAt = base::FromUnixSeconds(1760000002);
  r.CreatedAt = base::FromUnixSeconds(1760000003);
  return r;
}

TEST(NewClientWithAuthTest, NeedsAnAccessRecordAndABackend) {
  EXPECT_EQ(NewClientWithAuth("http://x", "k", std::nullopt).error().message(),
            "not authenticated");
  // A refresh record alone does not count as signed in, because the session token comes from the
  // access record.
  auth::AuthData refresh_only = SignedIn();
  refresh_only.CloudAccess.reset();
  EXPECT_EQ(NewClientWithAuth("http://x", "k", refresh_only).error().message(),
            "not authenticated");
  for (const auto& [url, key] : {std::pair<std::string, std::string>{"", "k"}, {"http://x", ""}}) {
    EXPECT_EQ(NewClientWithAuth(url, key, SignedIn()).error().message(),
              "failed to create Supabase client: url and key are required");
  }
}

TEST(RecordUsageAndDeductTest, PostsExactlyTheEightParametersWithTheFourHeaders) {
  LoopbackHTTPServer backend(LoopbackHTTPReply{
      .Status = 200, .Body = R"({"success":true,"new_balance":9.5,"amount_charged":0.5})"});
  // The empty access token leaves the stored one in place, which is why the Authorization header
  // below is expected to carry kStoredToken.
  ASSERT_TRUE(ClientFor(backend)->RecordUsageAndDeduct(base::Context::Background(), "", Record()));
  // Sets nothing but the model, to show what default values look like on the wire.
  UsageRecord unset;
  unset.LLMModel = "m";
  ASSERT_TRUE(ClientFor(backend)->RecordUsageAndDeduct(base::Context::Background(), "", unset));

  auto received = backend.Received();
  ASSERT_EQ(received.size(), 2u);
  const LoopbackHTTPRequest& r = received[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/rest/v1/rpc/record_usage_and_deduct");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Profile"), "public");
  EXPECT_EQ(r.Header("apikey"), kAnonKey);
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kStoredToken);
  // Compared as text rather than parsed, so the order of the parameters is fixed too. The total
  // tokens, cost, flow, project hash, episode, exchange and creation time set by Record() must not
  // appear.
  EXPECT_EQ(r.Body, R"({"p_resource_type":"llm_exchange_enrichment","p_llm_provider":"anthropic",)"
                    R"("p_llm_model":"claude-sonnet-4-5-20250929","p_prompt_tokens":1200,)"
                    R"("p_completion_tokens":340,"p_helicone_request_id":"hel-9",)"
                    R"("p_started_at":"2025-10-09T08:53:20.123456789Z",)"
                    R"("p_completed_at":"2025-10-09T08:53:22Z"})");
  // Unset times are the zero time of year 1; an empty proxy id is still sent.
  const Json unset_body = Json::parse(received[1].Body);
  EXPECT_EQ(unset_body["p_started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(unset_body["p_completed_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(unset_body["p_helicone_request_id"], "");
  // The count proves that empty texts, zero token counts and unset times are sent rather than
  // dropped.
  EXPECT_EQ(unset_body.size(), 8u);
}

TEST(RecordUsageAndDeductTest, RepliesAndWhatTheLogKeepsOfThem) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: recorded; a prefix when it ends in ": "
  };
  // The order matters, since the checks after the loop pick log records by position. The cases
  // cover a reply that succeeds, one that claims success with a bad number, one that refuses, and
  // one that is empty or not a JSON object. The 401 case shows that the error text comes from the
  // body, with unknown_error standing in when there is no "error" member.
  const Case cases[] = {
      {"recorded", 200, R"({"success":true,"new_balance":4.25,"amount_charged":0.75})", ""},
      {"integral numbers", 200, R"({"success":true,"new_balance":4,"amount_charged":1})", ""},
      {"no amount charged", 200, R"({"success":true,"new_balance":4.25})",
       "invalid response format: missing or invalid amount_charged"},
      {"balance as text", 200, R"({"success":true,"new_balance":"4.25","amount_charged":1})",
       "invalid response format: missing or invalid new_balance"},
      {"success as text", 200, R"({"success":"true","new_balance":4,"amount_charged":1})",
       "failed to record usage (unknown_error): unknown error occurred"},
      {"refused without reasons", 200, R"({"success":false})",
       "failed to record usage (unknown_error): unknown error occurred"},
      {"refused with reasons", 200,
       R"({"success":false,"error":"insufficient_balance","message":"Balance too low"})",
       "failed to record usage (insufficient_balance): Balance too low"},
      {"PostgREST error", 401, R"({"code":"PGRST301","message":"JWT expired"})",
       "failed to record usage (unknown_error): JWT expired"},
      {"empty reply", 200, "", "no response from stored procedure"},
      {"a list", 200, R"([{"success":true}])", "failed to parse response: "},
      {"not JSON", 502, "<html>bad gateway</html>", "failed to parse response: "},
  };
  // Starts before the loop so that the counts below span all the cases.
  log::testing::LogCapture logs;
  std::vector<std::string> errors;
  for (const Case& c : cases) {
    LoopbackHTTPServer backend(LoopbackHTTPReply{.Status = c.status, .Body = c.body});
    Status st = ClientFor(backend)->RecordUsageAndDeduct(base::Context::Background(),
                                                         "fresh-access-token", Record());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    errors.push_back(st.error().message());
    // Parse failures end in the JSON library's own wording, so those cases compare just the
    // prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(st.error().message(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(logs.Count("Usage recorded and balance deducted"), 2u);
  EXPECT_EQ(logs.Count("Invalid amount_charged in response"), 1u);
  EXPECT_EQ(logs.Count("Invalid new_balance in response"), 1u);
  // Success as text, both refusals and the PostgREST error. A "success" that is not a JSON boolean
  // is treated as a refusal, even with valid numbers beside it.
  EXPECT_EQ(logs.Count("Usage recording failed"), 4u);
  EXPECT_EQ(logs.Count("Failed to parse RPC response"), 2u);
  // Logged before the outcome is known, hence once per case, the empty reply included. ASSERT
  // stops the test here if cases went missing, before records are indexed below.
  ASSERT_EQ(logs.Count("Recording usage and deducting balance"), std::size(cases));
  const auto refused = logs.WithMessage("Usage recording failed");
  // Index 2 is the third refusal in table order: success as text is 0, refused without reasons is
  // 1, refused with reasons is 2.
  EXPECT_EQ(refused[2].attrs.at("error_code"), "insufficient_balance");
  EXPECT_EQ(refused[2].attrs.at("model"), "claude-sonnet-4-5-20250929");
  EXPECT_THAT(refused[2].attrs.at("response"), HasSubstr("Balance too low"));
  EXPECT_THAT(logs.WithMessage("RecordUsageAndDeduct RPC response")[0].attrs.at("response"),
              HasSubstr("4.25"));
  // Neither the key nor a token, in any record or error.
  std::vector<std::string> texts = errors;
  // Debug records are gathered apart from the three higher levels handled next; keys and values
  // are joined so that one search covers both.
  for (const log::testing::Captured& c : logs.AtLevel(log::Level::kDebug)) {
    texts.push_back(c.message);
    for (const auto& [k, v] : c.attrs) texts.push_back(k + "=" + v);
  }
  for (log::Level level : {log::Level::kInfo, log::Level::kWarn, log::Level::kError}) {
    for (const log::testing::Captured& c : logs.AtLevel(level)) {
      texts.push_back(c.message);
      for (const auto& [k, v] : c.attrs) texts.push_back(k + "=" + v);
    }
  }
  for (const std::string& t : texts) {
    EXPECT_THAT(t, Not(HasSubstr(kAnonKey)));
    EXPECT_THAT(t, Not(HasSubstr(kStoredToken)));
    EXPECT_THAT(t, Not(HasSubstr("fresh-access-token")));
    // Catches a logged Authorization header even if its token had been cut or masked.
    EXPECT_THAT(t, Not(HasSubstr("Bearer")));
  }
}

TEST(RecordUsageAndDeductTest, NoReplyAtAllIsNoResponse) {
  LoopbackHTTPServer backend(LoopbackHTTPReply{.Answer = false});
  auto client = ClientFor(backend);
  // The server takes the request but never answers, so the 200 ms deadline is what ends the call.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  Status st = client->RecordUsageAndDeduct(ctx, "", Record());
  cancel();
  EXPECT_EQ(st.error().message(), "no response from stored procedure");
  // The second way to get no reply: the connection itself fails. This relies on nothing listening
  // on port 9 of the loopback address, as the context passed here has no deadline.
  auto refused = NewClientWithAuth("http://127.0.0.1:9", kAnonKey, SignedIn()).value();
  EXPECT_EQ(
      refused->RecordUsageAndDeduct(base::Context::Background(), "", Record()).error().message(),
      "no response from stored procedure");
}

// Sixteen threads share one client and keep replacing its token. Replacing the token and reading
// it back for the request must happen as one step under the client's mutex.
TEST(CreditsClientTest, ConcurrentRecordsEachCarryOneWholeToken) {
  LoopbackHTTPServer backend(LoopbackHTTPReply{
      .Status = 200, .Body = R"({"success":true,"new_balance":1,"amount_charged":0})"});
  auto client = ClientFor(backend);
  // Different lengths and letters, so a token read halfway through a replacement would match
  // neither value. At these sizes the text also lives on the heap, where an unguarded copy could
  // read freed memory.
  const std::vector<std::string> tokens = {std::string(900, 'a'), std::string(700, 'b')};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(
          client->RecordUsageAndDeduct(base::Context::Background(), tokens[i % 2], Record()));
    });
  }
  // All calls must have finished before the server's requests are counted.
  for (std::thread& t : threads) t.join();
  auto received = backend.Received();
  ASSERT_EQ(received.size(), 16u);
  std::set<std::string> seen;
  for (const LoopbackHTTPRequest& r : received) {
    const std::string auth = r.Header("Authorization");
    EXPECT_TRUE(auth == "Bearer " + tokens[0] || auth == "Bearer " + tokens[1]) << auth.size();
    seen.insert(auth);
  }
  // Even indexes send the first token and odd ones the second, so both must turn up; arrival order
  // is left open.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(CreditsClientTest, BalanceAndHistory) {
  // The handler reads this by reference, so assigning a new text changes the next answer. It is
  // declared before the server in order to outlive it.
  std::string reply;
  LoopbackHTTPServer backend([&](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Status = 200, .Body = reply};
  });
  auto client = ClientFor(backend);
  const auto ctx = base::Context::Background();

  reply = R"({"success":true,"balance_usd":12.5,"lifetime_spent_usd":7,)"
          R"("lifetime_purchased_usd":20,"monthly_spent_usd":1.25})";
  Balance b = client->GetBalanceDetails(ctx, "").value();
  EXPECT_EQ(b.BalanceUSD, 12.5);
  EXPECT_EQ(b.LifetimeSpentUSD, 7);
  EXPECT_EQ(b.LifetimePurchasedUSD, 20);
  EXPECT_EQ(b.MonthlySpentUSD, 1.25);
  EXPECT_EQ(client->GetBalance(ctx, "").value(), 12.5);
  // A balance equal to the amount asked for is enough; one cent more, 12.51 against 12.5, is not.
  BalanceCheck at_equality = client->CheckSufficientBalance(ctx, "", 12.5).value();
  EXPECT_TRUE(at_equality.Sufficient);
  EXPECT_EQ(at_equality.BalanceUSD, 12.5);
  EXPECT_FALSE(client->CheckSufficientBalance(ctx, "", 12.51)->Sufficient);
  // The last request came from CheckSufficientBalance, so this also shows that the check uses the
  // balance details procedure.
  auto received = backend.Received();
  EXPECT_EQ(received.back().Target, "/rest/v1/rpc/get_balance_details");
  EXPECT_EQ(received.back().Body, "");  // no parameters, no body

  reply = R"({"success":true,"balance_usd":12.5,"lifetime_spent_usd":7,)"
          R"("lifetime_purchased_usd":20})";
  EXPECT_EQ(client->GetBalanceDetails(ctx, "").error().message(),
            "invalid response format: missing or invalid monthly_spent_usd");
  // The same reply that GetBalanceDetails rejects still works here, since GetBalance needs
  // balance_usd alone.
  EXPECT_EQ(client->GetBalance(ctx, "").value(), 12.5);
  reply = R"({"success":false,"message":"no wallet"})";
  EXPECT_EQ(client->GetBalance(ctx, "").error().message(), "failed to get balance: no wallet");
  EXPECT_EQ(client->GetBalanceDetails(ctx, "").error().message(),
            "failed to get balance details: no wallet");
  // The check passes on GetBalance's error unchanged, without a prefix of its own.
  EXPECT_EQ(client->CheckSufficientBalance(ctx, "", 1).error().message(),
            "failed to get balance: no wallet");

  // Mixes good members with wrong types, an unreadable time, an entry that is no object and an
  // empty object.
  reply = R"({"success":true,"records":[)"
          R"({"resource_type":"llm_ask","llm_provider":"anthropic","llm_model":"m",)"
          R"("prompt_tokens":"12","completion_tokens":7.9,"total_tokens":20,)"
          R"("total_cost_usd":0.25,"ambrel_flow":"ask","episode_id":5,)"
          R"("completed_at":"2025-10-09T08:53:22Z","created_at":"yesterday"},)"
          R"("not an object",{}]})";
  std::vector<UsageRecord> history = client->GetUsageHistory(ctx, "", 0).value();
  EXPECT_EQ(backend.Received().back().Target, "/rest/v1/rpc/get_usage_history");
  EXPECT_EQ(backend.Received().back().Body, R"({"p_limit":20})");
  // Three entries give two records: the text entry is skipped, while the empty object becomes a
  // record of defaults.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].ResourceType, "llm_ask");
  EXPECT_EQ(history[0].PromptTokens, 0);  // a string is no number
  // 7.9 is cut toward zero, not rounded to 8.
  EXPECT_EQ(history[0].CompletionTokens, 7);
  EXPECT_EQ(history[0].TotalTokens, 20);
  EXPECT_EQ(history[0].TotalCostUSD, 0.25);
  EXPECT_EQ(history[0].AmbrelFlow, "ask");
  // The reply has the number 5 here; a number is not turned into text.
  EXPECT_EQ(history[0].EpisodeID, "");
  EXPECT_EQ(history[0].CompletedAt, base::FromUnixSeconds(1760000002));
  // A time that cannot be parsed becomes the zero time and does not fail the record or the call.
  EXPECT_TRUE(base::IsZero(history[0].CreatedAt));
  EXPECT_EQ(history[1].LLMModel, "");

  (void)client->GetUsageHistory(ctx, "", 5);
  EXPECT_EQ(backend.Received().back().Body, R"({"p_limit":5})");
  // An object where the list should be reads as an empty history, not an error. The limit of -3
  // also falls back to 20.
  reply = R"({"success":true,"records":{"a":1}})";
  EXPECT_TRUE(client->GetUsageHistory(ctx, "", -3).value().empty());
  EXPECT_EQ(backend.Received().back().Body, R"({"p_limit":20})");
  reply = R"({"success":false,"message":"denied"})";
  EXPECT_EQ(client->GetUsageHistory(ctx, "", 1).error().message(),
            "failed to get usage history: denied");
  reply = "";
  EXPECT_EQ(client->GetUsageHistory(ctx, "", 1).error().message(),
            "no response from stored procedure");
}

TEST(UsageRecordTest, JSONLeavesOutWhatIsEmpty) {
  EXPECT_EQ(ToJson(Record()).dump(),
            R"({"resource_type":"llm_exchange_enrichment","llm_provider":"anthropic",)"
            R"("llm_model":"claude-sonnet-4-5-20250929","prompt_tokens":1200,)"
            R"("completion_tokens":340,"total_tokens":1540,"total_cost_usd":0.5,)"
            R"("ambrel_flow":"exchange-enrichment","project_root_hash":"abc",)"
            R"("episode_id":"main","exchange_id":"s:1","helicone_request_id":"hel-9",)"
            R"("started_at":"2025-10-09T08:53:20.123456789Z",)"
            R"("completed_at":"2025-10-09T08:53:22Z","created_at":"2025-10-09T08:53:23Z"})");
  // The first eight members stay even when empty or zero; the hash, the ids and the three times
  // are left out. Unset times are thus absent here, unlike in the procedure call, which sends year
  // 1.
  EXPECT_EQ(ToJson(UsageRecord{}).dump(),
            R"({"resource_type":"","llm_provider":"","llm_model":"","prompt_tokens":0,)"
            R"("completion_tokens":0,"total_tokens":0,"total_cost_usd":0.0,"ambrel_flow":""})");
}

}  // namespace
}  // namespace quirn::credits
