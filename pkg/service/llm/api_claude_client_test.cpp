// The Messages API client against a fake Messages API on 127.0.0.1,
// reached through QUIRN_ANTHROPIC_BASE_URL, with and without the LLM proxy.
#include "pkg/service/llm/api_claude_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/llmproxy/llmproxy.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quirn::service {
namespace {

using base::json::OrderedJson;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using testsupport::ScopedEnv;

// Ample for the loopback replies; the time-out tests pass their own limits.
constexpr auto kTimeout = std::chrono::seconds(30);

// A Messages reply with these content blocks (type, text).
std::string Reply(std::vector<std::pair<std::string, std::string>> blocks,
                  std::string id = "msg_01") {
  OrderedJson content = OrderedJson::array();
  for (auto& [type, text] : blocks) {
    OrderedJson b = {{"type", type}};
    // Just text blocks carry a text member. For other types the second string of the pair is
    // dropped, so the client meets blocks without `text`.
    if (type == "text") b["text"] = text;
    if (type == "tool_use") b["name"] = "search";
    content.push_back(b);
  }
  // The counts are fixed at 11 and 7; a test that checks usage writes its own body instead.
  return OrderedJson{{"id", id},
                     {"type", "message"},
                     {"content", content},
                     {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}}
      .dump();
}

LoopbackHTTPResponse JSONReply(int status, std::string body) {
  return LoopbackHTTPResponse{
      .Status = status, .Headers = {{"Content-Type", "application/json"}}, .Body = std::move(body)};
}

// The fake API with the proxy off.
class DirectAPITest : public ::testing::Test {
 protected:
  // May be called several times in one test. The reset matters because the new ScopedEnv is built
  // before the assignment destroys the old one: it would save the old server's URL as the previous
  // value, and the old object would then overwrite the new setting on its way out.
  void Serve(testsupport::LoopbackHTTPHandler handler) {
    base_url_.reset();  // puts the old value back first
    server_ = std::make_unique<LoopbackHTTPServer>(std::move(handler));
    base_url_ = std::make_unique<ScopedEnv>("QUIRN_ANTHROPIC_BASE_URL", server_->URL());
  }
  std::shared_ptr<APIClaudeClient> Client(std::chrono::nanoseconds timeout = kTimeout) {
    return NewAPIClaudeClient("sk-test", "claude-test", timeout).value();
  }

  // Members are destroyed in reverse order, so the base URL is restored before the server goes
  // away, and the proxy setting comes last.
  ScopedEnv proxy_off_{"QUIRN_HELICONE_DISABLED", "1"};
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::unique_ptr<ScopedEnv> base_url_;
};

// Pins the request as it goes out. The prompt mixes quotes, angle brackets, an ampersand, a line
// break and a trailing tab, so a client that trimmed or re-escaped it would show up in the body
// comparison.
TEST_F(DirectAPITest, SendsTheThreeMemberBodyAndTheAPIHeaders) {
  Serve([](const LoopbackHTTPRequest&) { return JSONReply(200, Reply({{"text", "ok"}})); });
  const std::string prompt = "Why <this> & \"that\"?\n  indented\t";
  ASSERT_EQ(Client()->Complete(base::Context::Background(), prompt).value(), "ok");
  auto received = server_->Received();
  ASSERT_EQ(received.size(), 1u);
  const LoopbackHTTPRequest& r = received[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/v1/messages");
  // Compared as text, not as parsed JSON, so a change in member order or spacing fails too. The
  // prompt goes through the same encoder family as the client's body.
  EXPECT_EQ(r.Body, R"({"model":"claude-test","max_tokens":4096,"messages":[{"role":"user",)"
                    R"("content":[{"type":"text","text":)" +
                        base::json::EncodeString(prompt) + "}]}]}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("x-api-key"), "sk-test");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  // With the proxy off, no header may carry the proxy's prefix.
  for (const auto& [name, value] : r.Headers) {
    EXPECT_THAT(name, ::testing::Not(StartsWith("Helicone"))) << name;
  }
}

TEST_F(DirectAPITest, RepliesAndTheirErrors) {
  // One row per reply. An empty `error` means the call must succeed with `text`; otherwise `text`
  // is ignored.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;   // the answer, or
    std::string error;  // the error it fails with (a prefix when it ends in ": ")
  };
  // Two errors lie close together here: an empty or absent list is "missing content", while a list
  // whose blocks yield nothing but white space, or no text blocks at all, is "empty". The decode
  // rows end in ": " because the parser's own words follow and are not pinned.
  const Case cases[] = {
      {"two text blocks join as they are", 200,
       Reply({{"text", "  Hello,"}, {"text", " world\n\n"}}), "  Hello, world\n\n", ""},
      {"other blocks are skipped", 200,
       Reply({{"tool_use", ""}, {"text", "answer"}, {"thinking", ""}}), "answer", ""},
      {"only tool_use blocks", 200, Reply({{"tool_use", ""}, {"tool_use", ""}}), "",
       "anthropic response empty"},
      {"blank text", 200, Reply({{"text", " \n\t "}}), "", "anthropic response empty"},
      {"empty content", 200, R"({"id":"m","content":[]})", "",
       "anthropic response missing content"},
      {"no content", 200, R"({"id":"m"})", "", "anthropic response missing content"},
      {"rate limited", 429, "  {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\"}}\n",
       "", R"(anthropic error 429: {"type":"error","error":{"type":"rate_limit_error"}})"},
      {"server error", 500, "oops", "", "anthropic error 500: oops"},
      {"not JSON", 200, "<html>", "", "decode anthropic response: "},
      {"content not a list", 200, R"({"content":"text"})", "", "decode anthropic response: "},
      {"a block's text not a string", 200, R"({"content":[{"type":"text","text":3}]})", "",
       "decode anthropic response: "},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh server. The handler refers to the row instead of copying it, which
    // holds as `cases` outlives the loop.
    Serve([&](const LoopbackHTTPRequest&) { return JSONReply(c.status, c.body); });
    auto text = Client()->Complete(base::Context::Background(), "p");
    // Three ways to check a row: success with the exact text, an error matched by its prefix, or
    // an error matched in full.
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, c.text) << c.name;
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_THAT(text.error().message(), StartsWith(c.error)) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message(), c.error) << c.name;
    }
  }
}

// The reply names a different model on purpose: usage must report the model the client was
// configured with, but the id from the reply.
TEST_F(DirectAPITest, UsageNamesTheClientsModelAndTheReplysId) {
  Serve([](const LoopbackHTTPRequest&) {
    return JSONReply(200, R"({"id":"msg_7","model":"some-other-model",)"
                          R"("content":[{"type":"text","text":"fine"}],)"
                          R"("usage":{"input_tokens":120,"output_tokens":30}})");
  });
  // Lower bound for StartedAt, so the two comparisons at the end prove the order before, started,
  // completed.
  const base::Time before = base::Now();
  CompletionResponse r = Client()->CompleteWithUsage(base::Context::Background(), "p").value();
  EXPECT_EQ(r.Content, "fine");
  ASSERT_TRUE(r.Usage);
  const TokenUsage& u = *r.Usage;
  EXPECT_EQ(u.PromptTokens, 120);
  EXPECT_EQ(u.CompletionTokens, 30);
  EXPECT_EQ(u.TotalTokens, 150);
  EXPECT_EQ(u.Model, "claude-test");
  EXPECT_EQ(u.Provider, "anthropic");
  EXPECT_EQ(u.AnthropicID, "msg_7");
  EXPECT_EQ(u.HeliconeRequestID, "");
  EXPECT_EQ(u.CostSource, "client");
  // The client fills in token counts but no price, so the cost stays at zero.
  EXPECT_EQ(u.TotalCostUSD, 0);
  EXPECT_LE(before, u.StartedAt);
  EXPECT_LE(u.StartedAt, u.CompletedAt);

  // No usage member: zero counts.
  Serve([](const LoopbackHTTPRequest&) {
    return JSONReply(200, R"({"content":[{"type":"text","text":"x"}]})");
  });
  r = Client()->CompleteWithUsage(base::Context::Background(), "p").value();
  EXPECT_EQ(r.Usage->TotalTokens, 0);
}

// Covers both sources of a deadline: the client's own limit first, then the caller's context with
// the client's limit switched off.
TEST_F(DirectAPITest, ASilentServerEndsAtTheTimeOut) {
  Serve([](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{.Answer = false}; });
  auto text = Client(std::chrono::milliseconds(300))->Complete(base::Context::Background(), "p");
  ASSERT_FALSE(text);
  // The part after the first colon comes from the HTTP client, which shows that call() wraps the
  // cause and does not replace it.
  EXPECT_THAT(text.error().message(), StartsWith("anthropic request failed: Post \""));

  // The caller's context ends a call without a time-out of its own.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  // With a zero limit call() derives a context that can merely be cancelled, so the parent's 300
  // ms deadline is what ends the request. The error must still be recognisable as a deadline after
  // wrapping.
  text = Client(std::chrono::nanoseconds(0))->Complete(ctx, "p");
  cancel();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(base::ErrDeadlineExceeded)) << text.error().message();
}

// The reply comes after 400 ms. Were -5 ns taken as a real limit, it would have run out before the
// request began; both values must instead wait for the answer.
TEST_F(DirectAPITest, ZeroTimeOutSetsNoDeadline) {
  Serve([](const LoopbackHTTPRequest&) {
    LoopbackHTTPResponse r = JSONReply(200, Reply({{"text", "late"}}));
    r.Delay = std::chrono::milliseconds(400);
    return r;
  });
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    auto client = Client(timeout);
    // The getter returns the value as given, -5 included, though the HTTP client received 0.
    EXPECT_EQ(client->Timeout(), timeout);
    EXPECT_EQ(client->Complete(base::Context::Background(), "p").value(), "late");
  }
}

// White space alone counts as no key, and outer white space is cut from both values before they
// are stored.
TEST(NewAPIClaudeClientTest, KeyAndModel) {
  EXPECT_EQ(NewAPIClaudeClient(" \t", "m", kTimeout).error().message(),
            "anthropic api key not configured");
  EXPECT_EQ(NewAPIClaudeClient("", "m", kTimeout).error().message(),
            "anthropic api key not configured");
  auto blank_model = NewAPIClaudeClient(" sk ", "  ", kTimeout).value();
  // Spells out the default model, so changing kDefaultAskModel means changing this line as well.
  EXPECT_EQ(blank_model->Model(), "claude-haiku-4-5-20251001");
  EXPECT_EQ(blank_model->APIKey(), "sk");
  EXPECT_EQ(NewAPIClaudeClient("sk", " claude-x\n", kTimeout).value()->Model(), "claude-x");
}

// A plain TEST, since the DirectAPITest fixture turns the proxy off for as long as it lives.
TEST(APIClaudeClientProxyTest, ThroughTheProxyTheRequestReachesTheGatewayWithItsHeaders) {
  LoopbackHTTPServer proxy([](const LoopbackHTTPRequest&) {
    LoopbackHTTPResponse r = JSONReply(200, Reply({{"text", "via proxy"}}));
    r.Headers.emplace_back("Helicone-Id", "hel-42");
    return r;
  });
  ScopedEnv disabled("QUIRN_HELICONE_DISABLED", nullptr);
  // The direct endpoint differs from the proxy's address, so a request that bypassed the proxy
  // would be absent from proxy.Received(). It should turn up just as the target header.
  ScopedEnv target("QUIRN_ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
  ScopedEnv base_url("HELICONE_BASE_URL", proxy.URL());
  // The spaces around the token must be gone in the Helicone-Auth header checked below.
  ScopedEnv token("HELICONE_AUTH_TOKEN", " proxy-token ");
  auto client = NewAPIClaudeClient("sk-test", "claude-test", kTimeout).value();
  // The flow travels in the context, not in the client, and comes out as a request header.
  const base::Context ctx = llmproxy::WithFlow(base::Context::Background(), "exchange-enrichment");
  CompletionResponse r = client->CompleteWithUsage(ctx, "p").value();
  EXPECT_EQ(r.Content, "via proxy");
  EXPECT_EQ(r.Usage->HeliconeRequestID, "hel-42");

  auto received = proxy.Received();
  ASSERT_EQ(received.size(), 1u);
  const LoopbackHTTPRequest& req = received[0];
  // The path of the direct endpoint is kept when the host is swapped for the proxy's.
  EXPECT_EQ(req.Target, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), "sk-test");
  EXPECT_EQ(req.Header("Helicone-Auth"), "Bearer proxy-token");
  EXPECT_EQ(req.Header("Helicone-Target-Url"), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(req.Header("Helicone-Property-App"), "Quirn");
  EXPECT_EQ(req.Header("Helicone-Property-Ambrelflow"), "exchange-enrichment");
  EXPECT_EQ(req.Header("Helicone-Property-Model"), "claude-test");
  // Looks at the raw request to pin the header's exact spelling and line ending as sent.
  EXPECT_THAT(req.Raw, HasSubstr("\r\nHelicone-Property-Model: claude-test\r\n"));
}

}  // namespace
}  // namespace quirn::service
