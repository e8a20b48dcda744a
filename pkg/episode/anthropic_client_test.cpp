/*
 * Exercises the merge-analysis client over real HTTP against servers on the loopback address, and
 * its prompt building and answer parsing directly. The client learns its endpoint and proxy from
 * environment variables, which belong to the whole process, so each test sets them before the call
 * and clears them again. Failures are compared by their message text, since that is what a caller
 * gets to see. The last test runs a whole integration, to show that a model which does not answer
 * in time costs the analysis but not the merge.
 */
#include "pkg/episode/anthropic_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "tests/support/loopback_http.h"

namespace quirn::episode {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A Messages API stand-in on 127.0.0.1, which the client under test reaches
// through its base URL setting.
class FakeAPI {
 public:
  // The server member is built before the body runs, so its address is known when the variable is
  // set. With `answer` false it takes requests but never replies. The address ends in a slash, so
  // the client's trimming of the base URL is exercised as well.
  FakeAPI(int status, std::string body, bool answer = true)
      : server_({.Status = status,
                 .ContentType = "application/json",
                 .Body = std::move(body),
                 .Answer = answer}) {
    ::setenv("QUIRN_ANTHROPIC_BASE_URL", URL().c_str(), 1);
  }
  // Without this a later client would go on calling a server that is gone. It also means that two
  // of these objects cannot be alive at once: the first to end would clear the other's setting.
  ~FakeAPI() { ::unsetenv("QUIRN_ANTHROPIC_BASE_URL"); }
  std::string URL() const { return server_.URL(); }
  std::vector<std::string> Requests() { return server_.Requests(); }

 private:
  quirn::testsupport::LoopbackHTTPServer server_;
};

// A Messages reply whose first content block holds `text`.
std::string Answer(const std::string& text) {
  // The explicit array() makes the content a list of one block; the pairs inside it become that
  // block's members.
  base::json::OrderedJson j = {
      {"id", "msg_1"},
      {"content", base::json::OrderedJson::array({{{"type", "text"}, {"text", text}}})}};
  return j.dump();
}

// Agent names and a time are filled in so that a test can show they stay out of the prompt. The
// target episode has no context, which covers a section consisting of its heading alone.
LLMMergeRequest Request() {
  LLMMergeRequest r;
  r.FilePath = "src/app.py";
  r.Language = "python";
  r.SourceEpisode = "feat";
  r.TargetEpisode = "main";
  r.SourceContext = {ExchangeContext{.SessionID = "s1",
                                     .ExchangeID = "e1",
                                     .Timestamp = 5,
                                     .AgentType = "claude",
                                     .AgentModel = "m",
                                     .UserPrompt = "add login",
                                     .AgentReply = "added <it> & more",
                                     .ChangeType = "modify",
                                     .ContentDiff = ""}};
  r.MergedContent = "print('hi')";
  return r;
}

// Long enough that the HTTP client's own limit plays no part: where a test cuts a call short, it
// is the context that does it.
constexpr auto kTimeout = std::chrono::seconds(60);

TEST(AnthropicClientTest, SendsTheExactBodyAndHeaders) {
  FakeAPI api(200, Answer(R"({"hasSemanticConflict":false,"confidence":"high"})"));
  AnthropicClient client(kTimeout, "sk-test", "model-x");
  LLMAnalysis a = client.AnalyzeMerge(base::Context::Background(), Request()).value();
  EXPECT_EQ(a.Confidence, "high");
  auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  EXPECT_THAT(raw, StartsWith("POST /v1/messages HTTP/1.1\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nx-api-key: sk-test\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nanthropic-version: 2023-06-01\r\n"));
  // The header ends at the first blank line; the 4 skips its two line ends.
  const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  // Built anew from an equal request and then escaped by the JSON library, so the comparison pins
  // down the rest of the body: key order, the token limit and the lack of white space.
  const std::string prompt = client.buildMergePrompt(Request()).value();
  EXPECT_EQ(body, R"({"max_tokens":1024,"messages":[{"content":)" +
                      base::json::OrderedJson(prompt).dump() +
                      R"(,"role":"user"}],"model":"model-x"})");
}

TEST(AnthropicClientTest, PromptHasItsSectionsInOrder) {
  AnthropicClient client(kTimeout, "k", "m");
  const std::string p = client.buildMergePrompt(Request()).value();
  const std::vector<std::string> parts = {
      "You are analyzing a merge between two versions of src/app.py.\n\n",
      "EPISODE: feat\n\nSession: s1\n  Exchange e1:\n    User: add login\n"
      "    Agent: added <it> & more\n    Change: modify\n\n",
      "EPISODE: main\n\n",
      "CRDT MERGE RESULT:\n```python\nprint('hi')\n```\n\n",
      "TASK: ",
      "BOTH",
      "- What was episode 'feat'",
      "- What was episode 'main'",
      "Respond in JSON format:\n{\n  \"hasSemanticConflict\": boolean,\n"
      "  \"conflictDescription\": \"string\",\n  \"suggestedResolution\": \"string\",\n"
      "  \"suggestedCode\": \"string\",\n  \"confidence\": \"high|medium|low\",\n"
      "  \"reviewNeeded\": boolean\n}",
  };
  // Each search starts behind the part found before, so the parts must come in this order without
  // overlapping. Text between them is not checked.
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
  // Times, agent names and diffs stay out of the prompt.
  EXPECT_THAT(p, ::testing::Not(HasSubstr("claude")));
}

TEST(AnthropicClientTest, ParseAnalysisTable) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  // The first two rows parse once the words or the fence around the object are cut away. The third
  // has two objects, the next two no usable pair of braces, and the last two a member of the wrong
  // type.
  const Case cases[] = {
      {"Here you go: {\"suggestedCode\":\"x\",\"reviewNeeded\":true} hope it helps", ""},
      {"```json\n{\"suggestedCode\":\"x\",\"reviewNeeded\":true}\n```", ""},
      {"{\"a\":1} and {\"b\":2}", "parse LLM JSON: "},
      {"{ no closing", "no JSON object found in LLM response"},
      {"} before {", "no JSON object found in LLM response"},
      {"{\"confidence\": 3}", "parse LLM JSON: "},
      {"{\"hasSemanticConflict\": \"yes\"}", "parse LLM JSON: "},
  };
  for (const Case& c : cases) {
    auto a = AnthropicClient::parseAnalysis(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(a) << c.text << ": " << a.error().message();
      EXPECT_EQ(a->SuggestedCode, "x");
      EXPECT_TRUE(a->ReviewNeeded);
      // Neither parsing row has this member, so it shows the default for an absent one.
      EXPECT_FALSE(a->HasSemanticConflict);
    } else {
      ASSERT_FALSE(a) << c.text;
      // Only the beginning is compared, as the details after "parse LLM JSON: " come from the JSON
      // library or the field reader.
      EXPECT_THAT(a.error().message(), StartsWith(c.error)) << c.text;
    }
  }
}

TEST(AnthropicClientTest, ReplyFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The 201 row shows that only 200 counts as success and that the blanks around the body are
  // trimmed. The last row gets through the reply's envelope and fails in parseAnalysis, whose
  // error comes back unchanged.
  const Case cases[] = {
      {201, "  created but odd \n", "anthropic error 201: created but odd"},
      {500, "{\"error\":\"boom\"}", "anthropic error 500: {\"error\":\"boom\"}"},
      {200, R"({"content":[]})", "anthropic response missing content"},
      {200, R"({"id":"x"})", "anthropic response missing content"},
      {200, Answer("no json here"), "no JSON object found in LLM response"},
  };
  for (const Case& c : cases) {
    // A server has one fixed reply, so each row gets its own; it ends with the loop's turn and
    // takes the base URL setting with it.
    FakeAPI api(c.status, c.body);
    AnthropicClient client(kTimeout, "k", "m");
    auto a = client.AnalyzeMerge(base::Context::Background(), Request());
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error().message(), c.error);
  }
  AnthropicClient keyless(kTimeout, "", "m");
  EXPECT_EQ(keyless.AnalyzeMerge(base::Context::Background(), Request()).error().message(),
            "anthropic api key not configured");
}

TEST(AnthropicClientTest, CallEndsWithTheCallersContext) {
  FakeAPI api(200, "", /*answer=*/false);
  AnthropicClient client(kTimeout, "k", "m");
  // The context ends after 200 milliseconds, far ahead of the client's 60 seconds, so the error
  // must be the context's.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto a = client.AnalyzeMerge(ctx, Request());
  cancel();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(base::ErrDeadlineExceeded)) << a.error().message();
  // The address already ends in the slash before "v1", so the client called it with a single one.
  EXPECT_EQ(a.error().message(),
            "Post \"" + api.URL() + "v1/messages\": context deadline exceeded");
}

TEST(AnthropicClientTest, ThroughTheProxyTheRequestCarriesTheFlowAndBothEpisodes) {
  // The proxy gives the model's answer itself, and its address has a path and a trailing slash:
  // the request must arrive at /gateway/v1/messages.
  quirn::testsupport::LoopbackHTTPServer proxy(quirn::testsupport::LoopbackHTTPReply{
      .Status = 200, .ContentType = "application/json", .Body = Answer(R"({"confidence":"low"})")});
  // The API itself is never reached: the proxy forwards to it.
  ::setenv("QUIRN_ANTHROPIC_BASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("HELICONE_BASE_URL", proxy.URL("/gateway/").c_str(), 1);
  ::setenv("HELICONE_AUTH_TOKEN", "proxy-token", 1);
  ::unsetenv("QUIRN_HELICONE_DISABLED");
  // The client reads the variables during the call and not in its constructor, so they have to
  // stay set until AnalyzeMerge has returned.
  AnthropicClient client(kTimeout, "sk-test", "model-x");
  auto a = client.AnalyzeMerge(base::Context::Background(), Request());
  ::unsetenv("HELICONE_BASE_URL");
  ::unsetenv("HELICONE_AUTH_TOKEN");
  ::unsetenv("QUIRN_ANTHROPIC_BASE_URL");
  // Checked only after the variables are cleared, since a failing ASSERT leaves the test at once
  // and would pass them on to the next one.
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Confidence, "low");
  auto received = proxy.Received();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.Target, "/gateway/v1/messages");
  EXPECT_EQ(r.Header("Helicone-Auth"), "Bearer proxy-token");
  EXPECT_EQ(r.Header("Helicone-Target-Url"), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(r.Header("Helicone-Property-Ambrelflow"), "integrate");
  EXPECT_EQ(r.Header("Helicone-Property-Model"), "model-x");
  EXPECT_EQ(r.Header("Helicone-Property-Sourceepisode"), "feat");
  EXPECT_EQ(r.Header("Helicone-Property-Targetepisode"), "main");
  // The API key travels along with the proxy's own token and is not replaced by it.
  EXPECT_EQ(r.Header("x-api-key"), "sk-test");
}

class SlowModelTest : public crdt::testing::ManagerTestFixture {
 protected:
  SlowModelTest() : ManagerTestFixture("episode-slow-model-") {}
};

TEST_F(SlowModelTest, AnalysisAbsorbsAModelSlowerThanItsContext) {
  // Both episodes save the same path at the same time with different content, which gives the
  // integration one conflict to put to the model.
  for (const auto& [episode, content] :
       {std::pair<std::string, std::string>{"feat", "one"}, {"main", "two"}}) {
    crdt::FileChange c;
    c.FilePath = "f.go";
    c.Content = content;
    c.ChangeType = "modify";
    c.ExchangeID = "ex-" + episode;
    c.Timestamp = base::FromUnixSeconds(1700000000);
    ASSERT_TRUE(manager_->SaveFileChangeToEpisode(base::Context::Background(), episode, c));
  }
  CloseManager();
  FakeAPI api(200, "", /*answer=*/false);
  auto episodes = NewManagerWithCRDT(root_ + "/.quirn", nullptr).value();
  auto in = NewIntegrator(episodes, "feat", "main", "llm",
                          {WithLLMClient(std::make_shared<AnthropicClient>(kTimeout, "k", "m"))})
                .value();
  // The context ends once the model has the request and has not answered,
  // however long the analysis took to get there.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The copy of `cancel` is needed because C++17 does not let a lambda capture a structured
  // binding by name. The loop gives up after 60 seconds and cancels all the same, so the test
  // cannot hang if no request ever comes.
  std::thread ender([&api, cancel = cancel] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (api.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto r = in->Integrate(ctx);
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole process.
  ender.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Conflicts->size(), 1u);
  // The conflict is still reported, only without an analysis, and Integrate itself succeeds.
  EXPECT_EQ(r->Conflicts->front()->ConflictType, "semantic");
  EXPECT_FALSE(r->Conflicts->front()->LLMAnalysis);
  // One request in all: the model is not asked again after the context has ended.
  EXPECT_EQ(api.Requests().size(), 1u);
  ASSERT_TRUE(in->Close());
  (void)episodes->Close();
}

}  // namespace
}  // namespace quirn::episode
