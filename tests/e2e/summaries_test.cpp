// Session summaries and digest analyses as a new user meets them: the built
// program in a fresh git project with a HOME of the test's own, the daemon
// started by `quirn init`, a Claude Code session written the way Claude Code
// writes it, and the LLM proxy of the test's own on 127.0.0.1 in front of a
// Messages API that is never reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/document.h"
#include "tests/e2e/llm_fixture.h"
#include "tests/support/loopback_http.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using llm_testing::ClaudeTranscript;
using llm_testing::LLMEndToEndTest;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr const char* kKey = "sk-ant-e2e-summaries-key";

// A gate that requests wait at until the test opens it (or a bound passes,
// so a stuck test still ends).
class Gate {
 public:
  explicit Gate(std::chrono::seconds bound = 20s, bool open = false) : bound_(bound), open_(open) {}
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound_, [&] { return open_; });
  }

 private:
  const std::chrono::seconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
};

// The proxy: every request is answered as the Messages API would answer
// it, by what its prompt asks for.
class FakeProxy {
 public:
  FakeProxy()
      : server_([this](const LoopbackHTTPRequest& r) {
          const Json body = Json::parse(r.Body, nullptr, false);
          const std::string prompt =
              body.is_object() ? body["messages"][0]["content"][0]["text"].get<std::string>() : "";
          std::string text;
          if (prompt.find("structured decision card") != std::string::npos) {
            cards_.Wait();
            const size_t at = prompt.find("User Prompt: ") + 13;
            text = Json{{"title", "Card: " + prompt.substr(at, prompt.find('\n', at) - at)},
                        {"intent", "Because."},
                        {"tags", {"e2e"}},
                        {"complexity", "low"}}
                       .dump();
          } else if (prompt.find("session enrichment") != std::string::npos ||
                     prompt.find("software development session") != std::string::npos) {
            summaries_gate_.Wait();
            std::lock_guard lock(mu_);
            text = Json{{"title", "Summary " + std::to_string(++summaries_)},
                        {"intent", "Build a parser."},
                        {"approach", "Small modules."},
                        {"scope", "feature"},
                        {"technologies", {"Python"}}}
                       .dump();
          } else {
            digests_.Wait();
            std::lock_guard lock(mu_);
            text = digest_reply_;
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

  // The requests still held are answered before the server goes.
  ~FakeProxy() {
    cards_.Open();
    digests_.Open();
    summaries_gate_.Open();
  }

  std::string URL() const { return server_.URL(); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }
  // The requests whose prompt holds `text`.
  std::vector<LoopbackHTTPRequest> Asking(const std::string& text) {
    std::vector<LoopbackHTTPRequest> out;
    for (auto& r : server_.Received()) {
      if (r.Body.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  Gate& Cards() { return cards_; }
  Gate& Digests() { return digests_; }
  // Summaries are answered at once unless the test closes this gate first.
  Gate& Summaries() { return summaries_gate_; }
  void DigestReply(std::string text) {
    std::lock_guard lock(mu_);
    digest_reply_ = std::move(text);
  }

 private:
  Gate cards_, digests_;
  Gate summaries_gate_{90s, true};
  std::mutex mu_;
  int summaries_ = 0;
  std::string digest_reply_;
  LoopbackHTTPServer server_;
};

class SummariesEndToEndTest : public LLMEndToEndTest {
 protected:
  void StartBehindTheProxy() {
    extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=http://127.0.0.1:9",
                  "HELICONE_BASE_URL=" + proxy_.URL(), "HELICONE_AUTH_TOKEN=proxy-token"};
    ASSERT_NO_FATAL_FAILURE(StartDaemon(kKey));
  }
  Json Result(const std::string& method, const Json& params) {
    Json reply = Call(method, params);
    return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
  }

  // Waits until the daemon's document of `path` has `versions` versions.
  bool Recorded(const std::string& path, size_t versions) {
    return Eventually([&] {
      Json history = Result("getHistory", {{"filePath", path}});
      return history.is_object() && history["history"].size() >= versions;
    });
  }
  // The digest's analysis as digest.get answers it; null while it has none.
  Json AnalysisOf(const std::string& digest_id) {
    Json got = Result("digest.get", {{"digestId", digest_id}});
    if (!got.is_object() || !got["digest"].is_object()) return nullptr;
    return got["digest"].value("analysis", Json());
  }
  std::string StoredStatus(const std::string& digest_id) {
    Json analysis = AnalysisOf(digest_id);
    return analysis.is_object() ? analysis.value("status", "") : "";
  }

  // The sessions the daemon keeps waiting for a summary; null without the
  // file.
  Json WaitingSessions() {
    auto text = base::ReadFile(project_ + "/.quirn/episodes/main/db/session-queue.json");
    if (!text) return nullptr;
    Json state = Json::parse(*text, nullptr, false);
    return state.is_object() ? state.value("sessions", Json()) : Json();
  }

  FakeProxy proxy_;
};

TEST_F(SummariesEndToEndTest, AnAgentSessionGetsVersionedSummaries) {
  ASSERT_NO_FATAL_FAILURE(StartBehindTheProxy());
  const std::string session = base::NewUuidString();
  ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
  const std::vector<std::string> prompts = {"Add a parser module", "Test the parser",
                                            "Add a command line"};
  const std::vector<std::string> files = {"src/parser.py", "src/test_parser.py", "src/cli.py"};
  auto exchange = [&](size_t i) {
    t.UserPrompt(prompts[i]);
    t.AssistantText("msg_a" + std::to_string(i), "I'll write it.");
    t.Write("msg_a" + std::to_string(i), project_ + "/" + files[i], "# " + files[i] + "\n");
    t.AssistantText("msg_b" + std::to_string(i), "Done.");
  };

  // Two exchanges; their cards wait until both are attributed, so the
  // first summary covers both.
  exchange(0);
  exchange(1);
  ASSERT_TRUE(Eventually([&] { return Attributed({files[0], files[1]}); })) << Log();
  proxy_.Cards().Open();
  Json summary;
  ASSERT_TRUE(Eventually([&] {
    summary = Result("session.get", {{"sessionId", session}});
    return summary.is_object() && summary["exchangeCount"] == 2;
  })) << summary.dump()
      << Log();
  // Both cards asked for the session's summary: one run wrote it, and no
  // session is left waiting.
  ASSERT_TRUE(Eventually([&] { return WaitingSessions() == Json::array(); }))
      << WaitingSessions().dump() << Log();
  summary = Result("session.get", {{"sessionId", session}});
  EXPECT_EQ(summary["version"], 1) << summary.dump();
  EXPECT_EQ(summary["title"], "Summary 1");
  EXPECT_EQ(summary["agentType"], "claude");
  // What the session document does not keep comes from the stored version.
  EXPECT_NE(summary["updatedAt"], "0001-01-01T00:00:00Z") << summary.dump();
  EXPECT_NE(summary["generatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_NE(summary["generatedBy"], "");
  Json listed = Result("session.list", Json::object());
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
  EXPECT_EQ(listed[0]["generatedBy"], summary["generatedBy"]) << listed.dump();

  auto asked = proxy_.Asking("You are analyzing a software development session.");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Helicone-Property-Ambrelflow"), "session-enrichment");
  EXPECT_EQ(asked[0].Header("x-api-key"), kKey);
  EXPECT_THAT(asked[0].Body, HasSubstr("User: Add a parser module"));
  for (const auto& card : proxy_.Asking("structured decision card")) {
    EXPECT_EQ(card.Header("Helicone-Property-Ambrelflow"), "exchange-enrichment");
  }

  // The cards reached the session document, written before it: the
  // timeline shows them on the session's exchanges.
  auto cards_in_timeline = [&](size_t want) {
    Json timeline = Result("timeline.get", {{"expandSessions", true}});
    if (!timeline.is_object()) return false;
    for (const Json& e : timeline["Entries"]) {
      if (e["Type"] != "session" || e["SessionID"] != session) continue;
      size_t carded = 0;
      for (const Json& x : e["Exchanges"]) {
        const Json& card = x["Enrichment"];
        if (card.is_object() && card["title"] == "Card: " + x["UserPrompt"].get<std::string>()) {
          ++carded;
        }
      }
      return carded == want;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return cards_in_timeline(2); }))
      << Result("timeline.get", {{"expandSessions", true}}).dump();

  // A third exchange: version 2 over all three.
  exchange(2);
  ASSERT_TRUE(Eventually([&] {
    summary = Result("session.get", {{"sessionId", session}});
    return summary.is_object() && summary["version"] == 2;
  })) << summary.dump()
      << Log();
  EXPECT_EQ(summary["exchangeIds"].size(), 3u) << summary.dump();
  EXPECT_EQ(summary["title"], "Summary 2");
  auto updates = proxy_.Asking("You are updating an existing session enrichment");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(updates[0].Body, HasSubstr("Total Exchanges: 3 (was 2)"));
  Json history = Result("session.history", {{"sessionId", session}});
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["version"], 2);
  EXPECT_EQ(history[1]["version"], 1);
  EXPECT_TRUE(Eventually([&] { return cards_in_timeline(3); }));

  StopDaemon();
  EXPECT_THAT(Log(), Not(HasSubstr(kKey)));
}

// A summary the model keeps waiting holds up no recording, and a stop while
// it waits loses it not: the next start writes it.
TEST_F(SummariesEndToEndTest, AHeldSummaryHoldsNoRecordingAndIsWrittenAfterARestart) {
  proxy_.Cards().Open();
  proxy_.Summaries().Close();
  ASSERT_NO_FATAL_FAILURE(StartBehindTheProxy());
  const std::string session = AgentSession("Add a parser module", {"src/parser.py"});
  const std::string asking = "You are analyzing a software development session.";
  ASSERT_TRUE(Eventually([&] { return proxy_.Asking(asking).size() == 1; })) << Log();
  EXPECT_THAT(WaitingSessions(), ::testing::Contains(session));

  const std::vector<std::string> later = {"src/two.py"};
  AgentSession("Write the second module", later);
  EXPECT_TRUE(Eventually([&] { return Attributed(later); }, 60s)) << Log();
  EXPECT_FALSE(Result("session.get", {{"sessionId", session}}).is_object());
  StopDaemon();
  EXPECT_THAT(WaitingSessions(), ::testing::Contains(session)) << Log();

  proxy_.Summaries().Open();
  auto start = Quirn({"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  pid_ = static_cast<pid_t>(std::stoi(std::string(
      base::TrimSpace(base::ReadFile(project_ + "/.quirn/service.pid").value_or("0")))));
  Json summary;
  ASSERT_TRUE(Eventually([&] {
    summary = Result("session.get", {{"sessionId", session}});
    return summary.is_object() && summary["version"] == 1;
  })) << summary.dump()
      << Log();
  EXPECT_EQ(summary["exchangeCount"], 1);
  EXPECT_TRUE(Eventually([&] {
    Json waiting = WaitingSessions();
    return waiting.is_array() &&
           std::find(waiting.begin(), waiting.end(), session) == waiting.end();
  })) << WaitingSessions().dump();
  StopDaemon();
}

TEST_F(SummariesEndToEndTest, ADigestIsAnalysedFromItsDiffs) {
  ASSERT_NO_FATAL_FAILURE(StartBehindTheProxy());
  auto write = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/" + path, text, 0644));
  };
  write("src/app.py", "def main():\n    return 1\n");
  ASSERT_TRUE(Recorded("src/app.py", 1)) << Log();
  const std::string before = Result("snapshot.create", Json::object())["snapshotId"];
  write("src/app.py", "def main():\n    return greet()\n");
  write("src/greet.py", "def greet():\n    return 'hello'\n");
  ASSERT_TRUE(Recorded("src/app.py", 2)) << Log();
  ASSERT_TRUE(Recorded("src/greet.py", 1)) << Log();
  const std::string after = Result("snapshot.create", Json::object())["snapshotId"];
  Json created =
      Result("digest.create",
             {{"title", "Greeting"}, {"baselineSnapshotId", before}, {"currentSnapshotId", after}});
  ASSERT_TRUE(created.is_object() && created.contains("digestId")) << created.dump() << Log();
  const std::string id = created["digestId"];

  proxy_.DigestReply(
      "Here is the analysis:\n"
      R"({"userFlow":{"hasChanges":true,"before":"1","after":"hello","narrative":"Users are )"
      R"(greeted.","diagram":"[User] --> [greet]"},"dataFlow":{"hasChanges":false},)"
      R"("codeExplain":{"overview":"main calls greet","components":"greet","algorithms":"none"}})");
  EXPECT_EQ(Result("digest.analyze", {{"digestId", id}}),
            Json({{"status", "analyzing"}, {"digestId", id}}));
  // The model's answer waits: the stored analysis is generating meanwhile.
  EXPECT_TRUE(Eventually([&] { return StoredStatus(id) == "generating"; })) << Log();
  proxy_.Digests().Open();
  ASSERT_TRUE(Eventually([&] { return StoredStatus(id) == "complete"; })) << Log();
  const Json analysis = AnalysisOf(id);
  ASSERT_TRUE(analysis.is_object()) << analysis.dump();
  EXPECT_EQ(analysis["userFlow"]["hasChanges"], true) << analysis.dump();
  EXPECT_EQ(analysis["userFlow"]["narrative"], "Users are greeted.");
  EXPECT_EQ(analysis["userFlow"]["diagram"], "[User] --> [greet]");
  EXPECT_EQ(analysis["dataFlow"]["hasChanges"], false);
  EXPECT_EQ(analysis["codeExplain"]["overview"], "main calls greet");
  EXPECT_EQ(analysis["generatedBy"], "claude-sonnet-4-5-20250929");

  auto asked = proxy_.Asking("# Digest Analysis Request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Helicone-Property-Ambrelflow"), "digest-analysis");
  const std::string prompt =
      Json::parse(asked[0].Body)["messages"][0]["content"][0]["text"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr("**Files Changed:** 1 added, 1 modified, 0 deleted\n"));
  EXPECT_THAT(prompt, HasSubstr("### src/app.py (modified)\n\n```python\n--- a/src/app.py\n"
                                "+++ b/src/app.py\n"));
  // The hunks diff -u gives: no phantom last line, an added file from 0,0.
  EXPECT_THAT(prompt, HasSubstr("+++ b/src/app.py\n@@ -1,2 +1,2 @@\n def main():\n"
                                "-    return 1\n+    return greet()\n\n```"));
  EXPECT_THAT(prompt, HasSubstr("### src/greet.py (added)\n"));
  EXPECT_THAT(prompt, HasSubstr("+++ b/src/greet.py\n@@ -0,0 +1,2 @@\n+def greet():\n"
                                "+    return 'hello'\n\n```"));

  // A model that answers in prose only: the analysis fails.
  proxy_.DigestReply("I looked at the changes and they seem fine.");
  EXPECT_EQ(Result("digest.analyze", {{"digestId", id}})["status"], "analyzing");
  EXPECT_TRUE(Eventually([&] { return StoredStatus(id) == "failed"; })) << Log();
  EXPECT_EQ(LogCount("Digest analysis failed"), 1u);
  EXPECT_THAT(Log(), HasSubstr("no JSON found in completion: I looked at the changes"));
  StopDaemon();
}

}  // namespace
}  // namespace quirn::e2e
