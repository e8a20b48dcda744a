// The LLM side as a new user meets it: the built program in a fresh git
// project with a HOME of the test's own, the daemon started by `quirn
// init`, a Claude Code session written the way Claude Code writes it, and a
// Messages API (or a `claude` tool) of the test's own on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/crdt/document.h"
#include "tests/e2e/llm_fixture.h"
#include "tests/support/loopback_http.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using llm_testing::LLMEndToEndTest;
using llm_testing::ProcessGone;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr const char* kProjectKey = "sk-ant-e2e-project-key";

const std::string kCard =
    R"({"title":"Greeting module for the CLI","intent":"The CLI needs a greeting.",)"
    R"("approach":"Three small files.","impact":"Users are greeted.",)"
    R"("tags":["cli","greeting"],"phase":"Setup","complexity":"low"})";

// A Messages API of the test's own: a card for a card prompt, a merge
// analysis for any other; every request kept.
class FakeMessagesAPI {
 public:
  FakeMessagesAPI()
      : server_([this](const LoopbackHTTPRequest& r) {
          std::string text = R"({"hasSemanticConflict":true,"conflictDescription":"both changed )"
                             R"(a.txt","suggestedCode":"merged","confidence":"high",)"
                             R"("reviewNeeded":true})";
          if (r.Body.find("structured decision card") != std::string::npos) {
            ++cards_;
            // A slow model: the card waits while the test holds it (at most
            // a minute).
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (hold_.load() && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(20ms);
            }
            text = kCard;
          }
          return LoopbackHTTPResponse{
              .Status = 200,
              .Headers = {{"Content-Type", "application/json"}, {"Helicone-Id", "hel-e2e"}},
              .Body = Json{{"id", "msg_e2e"},
                           {"type", "message"},
                           {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                           {"usage", {{"input_tokens", 50}, {"output_tokens", 20}}}}
                          .dump()};
        }) {}

  std::string URL() const { return server_.URL(); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }
  int Cards() const { return cards_.load(); }
  void Hold(bool on) { hold_ = on; }

 private:
  std::atomic<int> cards_{0};
  std::atomic<bool> hold_{false};
  LoopbackHTTPServer server_;
};

TEST_F(LLMEndToEndTest, AnAttributedExchangeGetsOneDecisionCard) {
  FakeMessagesAPI api;
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + api.URL(), "QUIRN_HELICONE_DISABLED=1"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(kProjectKey));

  const std::string prompt = "Split the greeting into seven modules";
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back("src/m" + std::to_string(i) + ".py");
  AgentSession(prompt, files);
  ASSERT_TRUE(Eventually([&] { return Attributed(files); })) << Log();

  // The card of the exchange is stored.
  Json card;
  std::string exchange;
  ASSERT_TRUE(Eventually([&] {
    card = CardOf(prompt, &exchange);
    return card.is_object();
  })) << TimelineEntry(prompt).dump()
      << Log();
  EXPECT_EQ(card["title"], "Greeting module for the CLI") << card.dump();
  EXPECT_EQ(card["complexity"], "low");
  EXPECT_EQ(card["generatedBy"], "claude-sonnet-4-5-20250929");
  ASSERT_FALSE(exchange.empty());

  // The seven matched changes made one card run, once the exchange was
  // quiet.
  EXPECT_EQ(api.Cards(), 1);
  // The session's summary asks the model too; the card's requests are
  // those with the card prompt.
  auto received = api.Received();
  std::erase_if(received, [](const LoopbackHTTPRequest& r) {
    return r.Body.find("structured decision card") == std::string::npos;
  });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Target, "/v1/messages");
  EXPECT_EQ(received[0].Header("x-api-key"), kProjectKey);
  EXPECT_FALSE(received[0].HasHeader("Helicone-Auth"));
  const Json body = Json::parse(received[0].Body);
  EXPECT_EQ(body["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(body["max_tokens"], 4096);
  const std::string sent = body["messages"][0]["content"][0]["text"].get<std::string>();
  EXPECT_THAT(sent, HasSubstr("User Prompt: " + prompt + "\n"));
  // The whole exchange: every file and the agent's closing words.
  size_t listed = 0;
  for (const std::string& f : files) listed += sent.find("- " + f + " (") != std::string::npos;
  EXPECT_EQ(listed, 5u) << sent;
  EXPECT_THAT(sent, HasSubstr("... and 2 more files\n"));
  EXPECT_THAT(sent, HasSubstr("Related Files: 7\n"));
  EXPECT_THAT(sent, HasSubstr("Done: 7 files.")) << sent;
  EXPECT_EQ(LogCount("Enrichment providers: API only"), 1u);
  EXPECT_EQ(LogCount("Successfully enriched exchange"), 1u);

  StopDaemon();
  EXPECT_THAT(Log(), Not(HasSubstr(kProjectKey)));
}

// A card that takes the model a long time holds up no recording: later
// exchanges are attributed while it waits.
TEST_F(LLMEndToEndTest, ASlowModelDelaysNoAttribution) {
  FakeMessagesAPI api;
  api.Hold(true);
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + api.URL(), "QUIRN_HELICONE_DISABLED=1"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(kProjectKey));
  const std::vector<std::string> first = {"src/a1.py", "src/a2.py", "src/a3.py", "src/a4.py"};
  AgentSession("The first burst", first);
  ASSERT_TRUE(Eventually([&] { return Attributed(first); })) << Log();
  ASSERT_TRUE(Eventually([&] { return api.Cards() >= 1; })) << Log();

  // While the first card waits for the model, more agent work arrives.
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> more = {"src/b" + std::to_string(i) + "_1.py",
                                           "src/b" + std::to_string(i) + "_2.py"};
    AgentSession("More work " + std::to_string(i), more);
    ASSERT_TRUE(Eventually([&] { return Attributed(more); }, 60s)) << Log();
  }
  EXPECT_EQ(LogCount("Successfully enriched exchange"), 0u);
  api.Hold(false);
  // Each exchange had its one card run (one held past the card's 30 s
  // deadline fails, and is not retried).
  EXPECT_TRUE(Eventually([&] {
    return LogCount("Successfully enriched exchange") + LogCount("msg=\"Failed to enrich\"") >= 4;
  })) << Log();
  EXPECT_EQ(api.Cards(), 4);
  StopDaemon();
}

TEST_F(LLMEndToEndTest, WithoutAKeyTheClaudeToolWritesTheCard) {
  // A `claude` tool that answers with the card and notes where it ran.
  const std::string tool = home_ + "/bin/claude-tool";
  ASSERT_TRUE(base::MakeDirs(home_ + "/bin", 0755));
  const std::string answer =
      Json{{"type", "result"}, {"is_error", false}, {"result", kCard}}.dump();
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/answer.json", answer, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(
      tool, "#!/bin/sh\npwd >> \"$HOME/claude-cwd.txt\"\ncat \"$HOME/answer.json\"\n", 0755));
  extra_env_ = {"CLAUDE_BIN=~/bin/claude-tool"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(std::nullopt));
  EXPECT_EQ(LogCount("Claude CLI fallback available"), 1u) << Log();
  EXPECT_EQ(LogCount("Enrichment providers: API (primary) + CLI (fallback)"), 1u);

  const std::string prompt = "Add a farewell module";
  const std::vector<std::string> files = {"src/bye.py"};
  AgentSession(prompt, files);
  ASSERT_TRUE(Eventually([&] { return Attributed(files); })) << Log();
  Json card;
  ASSERT_TRUE(Eventually([&] {
    card = CardOf(prompt);
    return card.is_object();
  })) << TimelineEntry(prompt).dump()
      << Log();
  EXPECT_EQ(card["title"], "Greeting module for the CLI");
  EXPECT_EQ(LogCount("Used fallback enrichment"), 1u) << Log();
  // The tool ran in the private folder, never in the project (for the card
  // and for the session's summary).
  const std::string cwd = base::ReadFile(home_ + "/claude-cwd.txt").value_or("");
  EXPECT_THAT(cwd, ::testing::StartsWith(home_ + "/.quirn/llm-workdir\n"));
  for (std::string_view rest = cwd; !rest.empty();) {
    const size_t nl = rest.find('\n');
    EXPECT_EQ(rest.substr(0, nl), home_ + "/.quirn/llm-workdir");
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  StopDaemon();
}

constexpr const char* kOffNotice =
    "decision cards and summaries are off: set ANTHROPIC_API_KEY or llm.anthropicApiKey, or "
    "install the claude program";

TEST_F(LLMEndToEndTest, WithNeitherKeyNorToolAttributionGoesOnAndTheUserIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(std::nullopt));
  EXPECT_EQ(LogCount("Claude CLI not found, API-only mode"), 1u) << Log();
  EXPECT_EQ(LogCount(kOffNotice), 1u) << Log();
  EXPECT_THAT(Log(), HasSubstr("level=INFO msg=\"" + std::string(kOffNotice)));
  const std::vector<std::string> first = {"src/one.py"};
  AgentSession("Write the first module", first);
  ASSERT_TRUE(Eventually([&] { return Attributed(first); })) << Log();
  const std::vector<std::string> second = {"src/two.py"};
  AgentSession("Write the second module", second);
  EXPECT_TRUE(Eventually([&] { return Attributed(second); })) << Log();
  // Nothing per exchange: no failed card, nothing queued for one.
  EXPECT_EQ(LogCount("Failed to enrich"), 0u) << Log();
  EXPECT_EQ(LogCount("level=ERROR"), 0u) << Log();
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.quirn/episodes/main/db/card-queue.json") &&
               base::ReadFile(project_ + "/.quirn/episodes/main/db/card-queue.json")
                       .value_or("")
                       .find(':') != std::string::npos);
  auto status = Quirn({"status"});
  EXPECT_THAT(status.stdout_text + status.stderr_text, HasSubstr(kOffNotice));
  EXPECT_EQ(LogCount(kOffNotice), 1u);
  StopDaemon();
}

TEST_F(LLMEndToEndTest, TheMergeAnalysisAsksTheModelThroughTheProxy) {
  FakeMessagesAPI proxy;
  // The API itself is never reached: the proxy forwards to it.
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=http://127.0.0.1:9", "HELICONE_BASE_URL=" + proxy.URL(),
                "HELICONE_AUTH_TOKEN=proxy-token"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(kProjectKey));
  // The running episode's a.txt, and another episode's.
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/a.txt", "main text\n", 0644));
  ASSERT_TRUE(Eventually([&] {
    return Quirn({"history", "a.txt"}).stdout_text.find("Manual change") != std::string::npos;
  })) << Log();
  {
    auto documents = crdt::NewManagerWithProjectRoot(project_, project_ + "/.quirn").value();
    crdt::FileChange c;
    c.FilePath = "a.txt";
    c.Content = "feature text\n";
    c.ChangeType = "create";
    c.ExchangeID = "ex-feat";
    c.Timestamp = base::Now();
    ASSERT_TRUE(documents->SaveFileChangeToEpisode(base::Context::Background(), "feat", c));
    ASSERT_TRUE(documents->Shutdown());
  }
  Json reply = Call("episode.integrate.analyze", {{"source", "feat"}, {"mode", "llm"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << Log();
  ASSERT_EQ(reply["result"]["Conflicts"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["result"]["Conflicts"][0]["LLMAnalysis"]["confidence"], "high") << reply.dump();

  auto received = proxy.Received();
  ASSERT_EQ(received.size(), 1u);
  const LoopbackHTTPRequest& r = received[0];
  EXPECT_EQ(r.Target, "/v1/messages");
  EXPECT_EQ(r.Header("x-api-key"), kProjectKey);
  EXPECT_EQ(r.Header("Helicone-Auth"), "Bearer proxy-token");
  EXPECT_EQ(r.Header("Helicone-Target-Url"), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(r.Header("Helicone-Property-Ambrelflow"), "integrate");
  EXPECT_EQ(r.Header("Helicone-Property-Sourceepisode"), "feat");
  EXPECT_EQ(r.Header("Helicone-Property-Targetepisode"), "main");

  // Without a key anywhere the same request is refused.
  StopDaemon();
  const std::string path = project_ + "/.quirn/config.json";
  Json config = Json::parse(base::ReadFile(path).value_or("{}"));
  config.erase("llm");
  ASSERT_TRUE(base::WriteFileAtomic(path, config.dump(2), 0600));
  auto start = Quirn({"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  pid_ = static_cast<pid_t>(std::stoi(std::string(
      base::TrimSpace(base::ReadFile(project_ + "/.quirn/service.pid").value_or("0")))));
  ASSERT_TRUE(Eventually([&] {
    return Call("episode.integrate.analyze", {{"source", "feat"}, {"mode", "llm"}}).is_object();
  }));
  reply = Call("episode.integrate.analyze", {{"source", "feat"}, {"mode", "llm"}});
  EXPECT_EQ(reply["error"]["message"], "ANTHROPIC_API_KEY not configured") << reply.dump();
  EXPECT_EQ(proxy.Received().size(), 1u);
  StopDaemon();
  EXPECT_THAT(Log(), Not(HasSubstr(kProjectKey)));
}

}  // namespace
}  // namespace quirn::e2e
