// Questions about a project's history as a user asks them: the built program
// in a fresh git project with a HOME of the test's own, the daemon started by
// `quirn init`, a Claude Code session that changed files, and `ask.query` over
// the daemon's socket, answered by a Messages API of the test's own on
// 127.0.0.1, by a `claude` tool of its own, or by neither.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/e2e/agent_sessions_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/loopback_http.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr const char* kPrompt = "Add a greeting module";
constexpr const char* kQuestion = "Where was the greeting added?";

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

Json TextReply(const std::string& text) {
  return Json{{"id", "msg_ask"},
              {"type", "message"},
              {"content", Json::array({{{"type", "text"}, {"text", text}}})},
              {"usage", {{"input_tokens", 40}, {"output_tokens", 10}}}};
}

// A Messages API that plays the Ask agent: first a search, then an answer
// citing the first decision the search returned. The answer is held back
// until the test has seen the search's trace (or 30 s passed), so the trace
// can be read while the question runs. Other prompts get an empty object.
class ScriptedMessagesAPI {
 public:
  ScriptedMessagesAPI()
      : server_([this](const LoopbackHTTPRequest& r) {
          const Json body = Json::parse(r.Body, nullptr, false);
          std::string prompt;
          if (body.is_object() && body["messages"].is_array() && !body["messages"].empty()) {
            const Json& content = body["messages"][0]["content"];
            if (content.is_string()) prompt = content.get<std::string>();
            if (content.is_array() && !content.empty()) prompt = content[0].value("text", "");
          }
          std::string text = "{}";
          if (prompt.find("You are Quirn Ask") != std::string::npos) {
            const size_t tool = prompt.find("Tool[search_decisions] Result:");
            if (tool == std::string::npos) {
              text = R"({"tool_call": {"tool": "search_decisions", )"
                     R"("arguments": {"query": "greeting", "limit": 5}}})";
            } else {
              const std::string key = "\"exchangeId\":\"";
              const size_t at = prompt.find(key, tool);
              std::string id;
              if (at != std::string::npos) {
                const size_t from = at + key.size();
                id = prompt.substr(from, prompt.find('"', from) - from);
              }
              const auto until = std::chrono::steady_clock::now() + 30s;
              while (!release_.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
              }
              text = Json{{"answer", "The greeting module came in [" + id + "]."},
                          {"results",
                           Json::array({{{"exchangeId", id},
                                         {"title", "Greeting module"},
                                         {"summary", "Added the greeting module."},
                                         {"confidence", "high"}}})}}
                         .dump();
            }
          }
          return LoopbackHTTPResponse{.Status = 200,
                                      .Headers = {{"Content-Type", "application/json"}},
                                      .Body = TextReply(text).dump()};
        }) {}

  std::string URL() const { return server_.URL(); }
  void Release() { release_ = true; }
  size_t AskPrompts() {
    size_t n = 0;
    for (const LoopbackHTTPRequest& r : server_.Received()) {
      if (r.Body.find("You are Quirn Ask") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::atomic<bool> release_{false};
  LoopbackHTTPServer server_;
};

// A Messages API for a project whose session gets its card and summary:
// the Ask agent searches by tag, lists the files, asks for the languages,
// then answers citing the first decision found. Every Ask prompt is kept.
class SummarisingMessagesAPI {
 public:
  SummarisingMessagesAPI()
      : server_([this](const LoopbackHTTPRequest& r) {
          const Json body = Json::parse(r.Body, nullptr, false);
          const std::string prompt = body["messages"][0]["content"][0].value("text", "");
          std::string text = "{}";
          if (prompt.find("structured decision card") != std::string::npos) {
            text = Json{{"title", "Greeting module"},
                        {"intent", "Say hello."},
                        {"tags", {"greeting"}},
                        {"complexity", "low"}}
                       .dump();
          } else if (prompt.find("software development session") != std::string::npos) {
            text = Json{{"title", "Greeting session"},
                        {"intent", "Greet users."},
                        {"approach", "One module."},
                        {"scope", "feature"},
                        {"technologies", {"Python"}}}
                       .dump();
          } else if (prompt.find("You are Quirn Ask") != std::string::npos) {
            {
              std::lock_guard lock(mu_);
              asked_.push_back(prompt);
            }
            text = Step(prompt);
          }
          return LoopbackHTTPResponse{.Status = 200,
                                      .Headers = {{"Content-Type", "application/json"}},
                                      .Body = TextReply(text).dump()};
        }) {}

  std::string URL() const { return server_.URL(); }
  std::vector<std::string> AskPrompts() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static std::string Call(const std::string& tool, const Json& arguments) {
    return Json{{"tool_call", {{"tool", tool}, {"arguments", arguments}}}}.dump();
  }
  static std::string Step(const std::string& prompt) {
    const size_t search = prompt.find("Tool[search_decisions] Result:");
    if (search == std::string::npos) {
      return Call("search_decisions",
                  {{"query", "greeting"}, {"filters", {{"tags", {"greeting"}}}}});
    }
    if (prompt.find("Tool[list_files] Result:") == std::string::npos) {
      return Call("list_files", {{"includeStats", true}});
    }
    if (prompt.find("Tool[get_stats] Result:") == std::string::npos) {
      return Call("get_stats", {{"type", "technology"}});
    }
    const std::string key = "\"exchangeId\":\"";
    const size_t at = prompt.find(key, search);
    std::string id;
    if (at != std::string::npos) {
      const size_t from = at + key.size();
      id = prompt.substr(from, prompt.find('"', from) - from);
    }
    return Json{{"answer", "It came in [" + id + "]."},
                {"results", Json::array({{{"exchangeId", id},
                                          {"title", "Greeting module"},
                                          {"summary", "Added the greeting module."},
                                          {"confidence", "high"}}})}}
        .dump();
  }

  std::mutex mu_;
  std::vector<std::string> asked_;
  LoopbackHTTPServer server_;
};

class AskEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-ask-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    for (const std::string& dir : {home_, project_ + "/src", tmp_ + "/tmp"}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n", 0644));
    ASSERT_TRUE(Git({"init", "-q"}));
    ASSERT_TRUE(Git({"add", "."}));
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
    // Claude Code's folder of the project exists before the daemon starts.
    ASSERT_TRUE(base::MakeDirs(home_ + "/.claude/projects/" + ClaudeFolderName(project_), 0755));
  }

  void TearDown() override {
    if (pid_ > 0 && !ProcessGone(pid_)) {
      (void)Quirn({"service", "stop"});
      if (!ProcessGone(pid_)) ::kill(pid_, SIGKILL);
    }
    (void)base::RemoveAll(tmp_);
  }

  bool Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", project_};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.env = Env();
    auto r = base::Run(base::Context::Background(), argv, options);
    return r && r->exit_code == 0;
  }

  // No `claude` tool on the search path, analytics off, the test's extras.
  std::vector<std::string> Env() const {
    const std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> env = testsupport::ChildEnv(
        home_, {"TERM=dumb", "QUIRN_ANALYTICS_DISABLED=1", "TMPDIR=" + tmp_ + "/tmp", path});
    std::erase_if(env, [&](const std::string& e) {
      return (e.starts_with("PATH=") && e != path) || e.starts_with("XDG_");
    });
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = project_;
    options.env = Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, argv, options);
    cancel();
    if (!r) {
      base::ProcessResult failed;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }

  // `quirn init` (debug logs) without a start, `key` (when given) in the project's
  // settings, then the daemon started and its watches armed.
  void StartDaemon(const std::optional<std::string>& key) {
    auto init = Quirn({"init", "--debug", "--start=false"});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    if (key) {
      const std::string path = project_ + "/.quirn/config.json";
      Json config = Json::parse(base::ReadFile(path).value_or("{}"));
      config["llm"] = {{"anthropicApiKey", *key}};
      ASSERT_TRUE(base::WriteFileAtomic(path, config.dump(2), 0600));
    }
    auto start = Quirn({"service", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
    auto pid_text = base::ReadFile(project_ + "/.quirn/service.pid");
    ASSERT_TRUE(pid_text) << "no pid file after start";
    pid_ = static_cast<pid_t>(std::stoi(std::string(base::TrimSpace(*pid_text))));
    ASSERT_TRUE(Eventually([&] {
      return Log().find("Now monitoring project directory for changes") != std::string::npos;
    })) << Log();
  }

  std::string Log() const {
    return base::ReadFile(project_ + "/.quirn/service.log").value_or("<no log>");
  }

  Json Call(const std::string& method, const Json& params = Json::object()) {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    peer.Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump() +
              "\n");
    auto line = peer.ReadLine(120s);
    if (!line) return nullptr;
    return Json::parse(*line, nullptr, false);
  }

  // A Claude Code session that writes src/greet.py, and the wait until the
  // file's history names the agent.
  void AgentWritesGreeting() {
    ClaudeTranscript t(home_, project_, base::NewUuidString());
    t.UserPrompt(kPrompt);
    t.AssistantText("msg_01", "I'll write the module.");
    const std::string file = project_ + "/src/greet.py";
    const std::string content = "def greet(name):\n    return f'Hello, {name}'\n";
    t.ToolUse("msg_01", "toolu_01", "Write", {{"file_path", file}, {"content", content}});
    ASSERT_TRUE(base::WriteFileAtomic(file, content, 0644));
    t.ToolResult("toolu_01", "File created successfully at: " + file,
                 {{"type", "create"},
                  {"filePath", file},
                  {"content", content},
                  {"structuredPatch", Json::array()}});
    t.AssistantText("msg_02", "Done.");
    ASSERT_TRUE(Eventually([&] {
      return Quirn({"history", "src/greet.py"}).stdout_text.find("claud") != std::string::npos;
    })) << Log();
  }

  Json Ask(const std::string& session) {
    return Call("ask.query", {{"sessionId", session}, {"query", kQuestion}, {"limit", 5}});
  }

  std::string tmp_, home_, project_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = 0;
};

TEST_F(AskEndToEndTest, TheAgentAnswersWithACitedDecisionAndItsSteps) {
  ScriptedMessagesAPI api;
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + api.URL(), "QUIRN_HELICONE_DISABLED=1"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon("sk-ant-ask-e2e"));
  ASSERT_NO_FATAL_FAILURE(AgentWritesGreeting());

  Json status = Call("ask.status");
  EXPECT_EQ(status["result"]["mode"], "API") << status.dump();
  EXPECT_EQ(status["result"]["episode"], "main");

  // The question runs while its traces are read on another connection.
  Json reply;
  std::thread asking([&] { reply = Ask("e2e-session"); });
  Json traces;
  const bool seen = Eventually(
      [&] {
        traces = Call("ask.traces", {{"sessionId", "e2e-session"}, {"offset", 0}});
        return traces.is_object() && traces["result"]["traces"].is_array() &&
               !traces["result"]["traces"].empty();
      },
      60s);
  api.Release();
  asking.join();
  ASSERT_TRUE(seen) << traces.dump() << Log();
  const Json& step = traces["result"]["traces"][0];
  EXPECT_EQ(step["step"], 1);
  EXPECT_EQ(step["tool"], "search_decisions");
  EXPECT_EQ(step["arguments"], R"({"query":"greeting","limit":5})");
  EXPECT_THAT(step["resultSummary"].get<std::string>(), HasSubstr("for query \"greeting\""));
  EXPECT_EQ(traces["result"]["nextOffset"], 1);

  ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump() << Log();
  const Json& result = reply["result"];
  EXPECT_EQ(result["sessionId"], "e2e-session");
  EXPECT_EQ(result["mode"], "API");
  ASSERT_EQ(result["results"].size(), 1u) << result.dump();
  const Json& cited = result["results"][0];
  const std::string id = cited["exchangeId"].get<std::string>();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(result["answer"], "The greeting module came in [" + id + "].");
  EXPECT_EQ(cited["userPrompt"], kPrompt);
  ASSERT_TRUE(cited["files"].is_array()) << cited.dump();
  ASSERT_FALSE(cited["files"].empty());
  EXPECT_EQ(cited["files"][0]["FilePath"], "src/greet.py") << cited.dump();
  EXPECT_TRUE(cited["files"][0].contains("ChangeType"));
  ASSERT_EQ(result["traces"].size(), 1u);
  EXPECT_EQ(api.AskPrompts(), 2u);

  // The next question of the session sees the first and its answer.
  api.Release();
  Json again = Ask("e2e-session");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(api.AskPrompts(), 4u);
}

// Once the session is summarised the tools still see its exchange: its id,
// its files, its card's tags and the file's language.
TEST_F(AskEndToEndTest, AfterTheSessionIsSummarisedTheToolsSeeItsExchange) {
  SummarisingMessagesAPI api;
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + api.URL(), "QUIRN_HELICONE_DISABLED=1"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon("sk-ant-ask-e2e"));
  ASSERT_NO_FATAL_FAILURE(AgentWritesGreeting());
  Json sessions;
  ASSERT_TRUE(Eventually([&] {
    sessions = Call("session.list");
    return sessions.is_object() && sessions["result"].is_array() && !sessions["result"].empty() &&
           sessions["result"][0]["version"] == 1;
  })) << sessions.dump()
      << Log();

  Json reply = Ask("summarised");
  ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump() << Log();
  const Json& result = reply["result"];
  ASSERT_EQ(result["results"].size(), 1u) << result.dump();
  const Json& cited = result["results"][0];
  EXPECT_EQ(cited["type"], "exchange") << cited.dump();
  EXPECT_FALSE(cited["exchangeId"].get<std::string>().empty()) << cited.dump();
  EXPECT_EQ(cited["userPrompt"], kPrompt);
  ASSERT_FALSE(cited["files"].empty()) << cited.dump();
  EXPECT_EQ(cited["files"][0]["FilePath"], "src/greet.py");
  EXPECT_EQ(cited["title"], "Greeting module");

  const std::vector<std::string> prompts = api.AskPrompts();
  ASSERT_EQ(prompts.size(), 4u);
  const std::string& last = prompts.back();
  const std::string searched = last.substr(last.find("Tool[search_decisions] Result:"));
  EXPECT_THAT(searched, HasSubstr("\"exchangeId\":\"" + cited["exchangeId"].get<std::string>()));
  EXPECT_THAT(searched, Not(HasSubstr("\"title\":\"session\"")));
  EXPECT_THAT(last.substr(last.find("Tool[list_files] Result:")), HasSubstr("src/greet.py"));
  EXPECT_THAT(last.substr(last.find("Tool[get_stats] Result:")), HasSubstr("Python"));
}

TEST_F(AskEndToEndTest, WithoutAKeyTheClaudeToolAnswers) {
  ASSERT_TRUE(base::MakeDirs(home_ + "/bin", 0755));
  const Json answer = {{"type", "result"},
                       {"is_error", false},
                       {"result", R"({"answer": "It lives in src/greet.py.", "results": []})"}};
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/answer.json", answer.dump(), 0644));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/bin/claude-tool",
                                    "#!/bin/sh\ncat \"$HOME/answer.json\"\n", 0755));
  extra_env_ = {"CLAUDE_BIN=~/bin/claude-tool"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(AgentWritesGreeting());

  Json status = Call("ask.status");
  EXPECT_EQ(status["result"]["mode"], "CLI") << status.dump();
  Json reply = Ask("");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << Log();
  EXPECT_EQ(reply["result"]["answer"], "It lives in src/greet.py.");
  EXPECT_EQ(reply["result"]["mode"], "CLI");
  EXPECT_FALSE(reply["result"]["sessionId"].get<std::string>().empty());
}

TEST_F(AskEndToEndTest, WithNeitherTheAnswerFallsBackToTheHistory) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(AgentWritesGreeting());

  // No `claude` program: no mode claims that it answers.
  EXPECT_EQ(Call("ask.status")["result"]["mode"], "");
  Json reply = Ask("fallback");
  ASSERT_TRUE(reply.contains("result")) << reply.dump() << Log();
  const Json& result = reply["result"];
  EXPECT_EQ(result["answer"],
            "Claude assistance unavailable (claude client not initialised). Showing recent "
            "decisions instead.");
  EXPECT_FALSE(result.contains("mode")) << result.dump();
  ASSERT_FALSE(result["results"].empty()) << result.dump();
  EXPECT_EQ(result["results"][0]["userPrompt"], kPrompt);
  ASSERT_FALSE(result["traces"].empty());
  EXPECT_EQ(result["traces"].back()["tool"], "fallback");
}

}  // namespace
}  // namespace quirn::e2e
