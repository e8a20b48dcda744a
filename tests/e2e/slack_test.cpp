// Slack as a new user meets it: the built program in a fresh git project
// with a HOME of the test's own, the daemon started by `quirn init`, a
// Claude Code session written the way Claude Code writes it, the model
// answered by a Messages API of the test's own on 127.0.0.1, and Slack's Web
// API by a fake on 127.0.0.1 named in QUIRN_SLACK_API_URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/uuid.h"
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
using ::testing::StartsWith;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr const char* kKey = "sk-ant-e2e-slack-key";
constexpr const char* kToken = "xoxb-e2e-secret-token";

// The Messages API: a decision card for a card prompt, else a summary
// numbered by how many were asked for.
class FakeModel {
 public:
  FakeModel()
      : server_([this](const LoopbackHTTPRequest& r) {
          const Json body = Json::parse(r.Body, nullptr, false);
          const std::string prompt =
              body.is_object() ? body["messages"][0]["content"][0]["text"].get<std::string>() : "";
          std::string text;
          if (prompt.find("structured decision card") != std::string::npos) {
            const size_t at = prompt.find("User Prompt: ") + 13;
            text = Json{{"title", "Card: " + prompt.substr(at, prompt.find('\n', at) - at)},
                        {"intent", "Because."},
                        {"complexity", "low"}}
                       .dump();
          } else {
            text = Json{{"title", "Summary " + std::to_string(++summaries_)},
                        {"intent", "Build a parser."},
                        {"scope", "feature"}}
                       .dump();
          }
          return LoopbackHTTPResponse{
              .Headers = {{"Content-Type", "application/json"}},
              .Body = Json{{"id", "msg_e2e"},
                           {"type", "message"},
                           {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                           {"usage", {{"input_tokens", 50}, {"output_tokens", 20}}}}
                          .dump()};
        }) {}
  std::string URL() const { return server_.URL(); }

 private:
  std::atomic<int> summaries_{0};
  LoopbackHTTPServer server_;
};

// Slack's Web API, uploads included: the upload address is the fake's own.
class FakeSlack {
 public:
  FakeSlack()
      : server_([this](const LoopbackHTTPRequest& r) {
          if (r.Path() == "/api/files.getUploadURLExternal") {
            return LoopbackHTTPResponse{.Body = R"({"ok":true,"upload_url":")" +
                                                server_.URL("/upload") + R"(","file_id":"F1"})"};
          }
          if (r.Path() == "/api/chat.update" || r.Path() == "/upload" ||
              r.Path() == "/api/files.completeUploadExternal") {
            return LoopbackHTTPResponse{.Body = R"({"ok":true})"};
          }
          return LoopbackHTTPResponse{.Body = R"({"ok":true,"ts":"100.)" +
                                              std::to_string(++next_) + R"(","channel":"C1"})"};
        }) {}
  std::string URL() const { return server_.URL(""); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }
  std::vector<Json> Bodies(const std::string& path, bool replies) {
    std::vector<Json> out;
    for (const auto& r : server_.Received()) {
      if (r.Path() != path) continue;
      Json b = Json::parse(r.Body, nullptr, false);
      if (path == "/api/chat.postMessage" && b.contains("thread_ts") != replies) continue;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::atomic<int> next_{0};
  LoopbackHTTPServer server_;
};

class SlackEndToEndTest : public LLMEndToEndTest {
 protected:
  void Start(std::vector<std::string> env, const Json& slack_config) {
    extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + model_.URL(), "QUIRN_HELICONE_DISABLED=1",
                  "SLACK_OAUTH_TOKEN=" + std::string(kToken), "SLACK_CHANNEL=#e2e"};
    if (std::find_if(env.begin(), env.end(), [](const std::string& e) {
          return e.starts_with("QUIRN_SLACK_API_URL=");
        }) == env.end()) {
      extra_env_.push_back("QUIRN_SLACK_API_URL=" + slack_.URL());
    }
    extra_env_.insert(extra_env_.end(), env.begin(), env.end());
    if (!slack_config.is_null()) extra_config_["slack"] = slack_config;
    ASSERT_NO_FATAL_FAILURE(StartDaemon(kKey));
  }
  Json Result(const std::string& method, const Json& params) {
    Json reply = Call(method, params);
    return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
  }
  // An exchange of the session that writes `file`.
  void Exchange(ClaudeTranscript& t, const std::string& prompt, const std::string& file) {
    t.UserPrompt(prompt);
    t.AssistantText("msg_a_" + file, "I'll write it.");
    t.Write("msg_a_" + file, project_ + "/" + file, "# " + file + "\n");
    t.AssistantText("msg_b_" + file, "Done.");
  }
  bool SummaryAt(const std::string& session, int version) {
    return Eventually([&] {
      Json summary = Result("session.get", {{"sessionId", session}});
      return summary.is_object() && summary["version"] == version;
    });
  }
  void ExpectNoTokenAnywhere(const base::ProcessResult& stop) {
    EXPECT_THAT(Log(), Not(HasSubstr(kToken)));
    EXPECT_THAT(stop.stdout_text + stop.stderr_text, Not(HasSubstr(kToken)));
  }

  FakeModel model_;
  FakeSlack slack_;
};

TEST_F(SlackEndToEndTest, ASessionGetsAThreadThatFollowsItsSummary) {
  ASSERT_NO_FATAL_FAILURE(
      Start({}, Json{{"enabled", true}, {"postExchangeDetails", true}}));
  EXPECT_TRUE(Eventually([&] { return LogCount("Slack poster initialized") == 1; })) << Log();

  const std::string session = base::NewUuidString();
  ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
  Exchange(t, "Add a parser module", "src/parser.py");
  ASSERT_TRUE(SummaryAt(session, 1)) << Log();
  ASSERT_TRUE(Eventually([&] { return slack_.Bodies("/api/chat.postMessage", false).size() == 1; }))
      << Log();
  const Json header = slack_.Bodies("/api/chat.postMessage", false)[0];
  EXPECT_EQ(header["channel"], "#e2e");
  EXPECT_THAT(header["text"].get<std::string>(), StartsWith("\U0001F7E1 Summary 1"));
  EXPECT_THAT(header["blocks"][0]["text"]["text"].get<std::string>(),
              StartsWith("\U0001F7E1 Summary 1"));
  for (const auto& r : slack_.Received()) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  }

  Exchange(t, "Test the parser", "src/test_parser.py");
  ASSERT_TRUE(SummaryAt(session, 2)) << Log();
  ASSERT_TRUE(Eventually([&] { return slack_.Bodies("/api/chat.update", false).size() == 1; }))
      << Log();
  const Json edit = slack_.Bodies("/api/chat.update", false)[0];
  EXPECT_EQ(edit["channel"], "C1");
  EXPECT_EQ(edit["ts"], "100.1");
  EXPECT_THAT(edit["text"].get<std::string>(), HasSubstr("Summary 2"));
  ASSERT_TRUE(Eventually([&] { return slack_.Bodies("/api/chat.postMessage", true).size() == 1; }))
      << Log();
  const Json reply = slack_.Bodies("/api/chat.postMessage", true)[0];
  EXPECT_EQ(reply["thread_ts"], "100.1");
  EXPECT_EQ(reply["text"], "#2: Card: Test the parser");
  EXPECT_EQ(slack_.Bodies("/api/chat.postMessage", false).size(), 1u);

  auto stop = Quirn({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  ExpectNoTokenAnywhere(stop);
}

TEST_F(SlackEndToEndTest, AWatchedDocumentGetsAThreadWithItsContent) {
  ASSERT_NO_FATAL_FAILURE(
      Start({}, Json{{"enabled", true},
                     {"docSync", {{"enabled", true}, {"watchedDirs", Json::array({"docs/"})}}}}));
  EXPECT_TRUE(Eventually([&] { return LogCount("Slack doc sync initialized") == 1; })) << Log();
  EXPECT_THAT(Log(), HasSubstr("watchedDirs=[docs/]"));

  ASSERT_TRUE(base::MakeDirs(project_ + "/docs", 0755));
  const std::string session = base::NewUuidString();
  ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
  Exchange(t, "Write the plan", "docs/plan.md");
  ASSERT_TRUE(SummaryAt(session, 1)) << Log();

  auto parent = [&] {
    for (const Json& b : slack_.Bodies("/api/chat.postMessage", false)) {
      if (b["text"] == "\U0001F4C4 *docs/plan.md*") return b;
    }
    return Json();
  };
  ASSERT_TRUE(Eventually([&] { return !parent().is_null(); })) << Log();
  EXPECT_EQ(parent()["channel"], "#e2e");
  auto uploads = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : slack_.Received()) {
      if (r.Path() == "/upload") bodies.push_back(r.Body);
    }
    return bodies;
  };
  ASSERT_TRUE(Eventually([&] { return !uploads().empty(); })) << Log();
  EXPECT_EQ(uploads()[0], "# docs/plan.md\n");
  ASSERT_TRUE(Eventually([&] {
    for (const Json& b : slack_.Bodies("/api/files.completeUploadExternal", false)) {
      if (b["files"][0]["title"] == "docs/plan.md - Initial Version") return true;
    }
    return false;
  })) << Log();

  auto stop = Quirn({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  ExpectNoTokenAnywhere(stop);
}

TEST_F(SlackEndToEndTest, DocSyncWithoutWatchedEntriesStaysOff) {
  ASSERT_NO_FATAL_FAILURE(Start(
      {}, Json{{"enabled", true}, {"docSync", {{"enabled", true}, {"watchedDirs", Json::array()}}}}));
  EXPECT_TRUE(Eventually([&] { return LogCount("Slack poster initialized") == 1; })) << Log();
  EXPECT_EQ(LogCount("Slack doc sync initialized"), 0u) << Log();
  StopDaemon();
}

TEST_F(SlackEndToEndTest, ATokenAndChannelAloneDoNotPost) {
  ASSERT_NO_FATAL_FAILURE(Start({}, Json()));
  const std::string session = base::NewUuidString();
  ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
  Exchange(t, "Add a parser module", "src/parser.py");
  ASSERT_TRUE(SummaryAt(session, 1)) << Log();
  EXPECT_EQ(LogCount("Slack token and channel found; set slack.enabled to true to post"), 1u)
      << Log();
  EXPECT_EQ(LogCount("Slack poster initialized"), 0u);
  EXPECT_TRUE(slack_.Received().empty());
  auto stop = Quirn({"service", "stop"});
  ExpectNoTokenAnywhere(stop);
}

TEST_F(SlackEndToEndTest, TheEnvironmentSwitchesItOff) {
  ASSERT_NO_FATAL_FAILURE(Start({"AMBREL_SLACK_DISABLED=1"}, Json{{"enabled", true}}));
  const std::string session = base::NewUuidString();
  ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
  Exchange(t, "Add a parser module", "src/parser.py");
  ASSERT_TRUE(SummaryAt(session, 1)) << Log();
  EXPECT_EQ(LogCount("Slack poster initialized"), 0u) << Log();
  EXPECT_TRUE(slack_.Received().empty());
  StopDaemon();
}

TEST_F(SlackEndToEndTest, OnlyOneSwitchesItOff) {
  ASSERT_NO_FATAL_FAILURE(Start({"AMBREL_SLACK_DISABLED=true"}, Json{{"enabled", true}}));
  EXPECT_TRUE(Eventually([&] { return LogCount("Slack poster initialized") == 1; })) << Log();
  StopDaemon();
}

TEST_F(SlackEndToEndTest, PlainHttpToAnotherHostKeepsItOff) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"QUIRN_SLACK_API_URL=http://slack.example.com"}, Json{{"enabled", true}}));
  EXPECT_TRUE(Eventually([&] {
    return LogCount("QUIRN_SLACK_API_URL must be https, or http to a loopback address") == 1;
  })) << Log();
  EXPECT_EQ(LogCount("Slack poster initialized"), 0u);
  auto stop = Quirn({"service", "stop"});
  ExpectNoTokenAnywhere(stop);
}

}  // namespace
}  // namespace quirn::e2e
