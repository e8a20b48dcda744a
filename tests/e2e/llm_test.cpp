// The LLM side as a new user meets it: the built program in a fresh git
// project with a HOME of the test's own, the daemon started by `quirn
// init`, a Claude Code session written the way Claude Code writes it, and a
// Messages API (or a `claude` tool) of the test's own on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/document.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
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

constexpr const char* kProjectKey = "sk-ant-e2e-project-key";

const std::string kCard =
    R"({"title":"Greeting module for the CLI","intent":"The CLI needs a greeting.",)"
    R"("approach":"Three small files.","impact":"Users are greeted.",)"
    R"("tags":["cli","greeting"],"phase":"Setup","complexity":"low"})";

std::string ClaudeFolderName(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return name;
}

void AppendRecord(const std::string& path, const Json& record) {
  const std::string line = base::json::Encode(record) + "\n";
  FILE* f = ::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fwrite(line.data(), 1, line.size(), f), line.size());
  ASSERT_EQ(::fclose(f), 0);
}

// A Claude Code session file in today's form: one record per content block,
// chained by uuid and parentUuid, appended one line at a time.
class ClaudeTranscript {
 public:
  ClaudeTranscript(std::string path, std::string cwd, std::string session)
      : path_(std::move(path)), cwd_(std::move(cwd)), session_(std::move(session)) {}

  void UserPrompt(const std::string& text) {
    Json r = Base("user");
    r["message"] = {{"role", "user"}, {"content", text}};
    AppendRecord(path_, r);
  }
  void AssistantText(const std::string& message_id, const std::string& text) {
    Json r = Assistant(message_id);
    r["message"]["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    AppendRecord(path_, r);
  }
  // The agent writes `file_path` (absolute) with `content`: the tool use, the
  // file on disk, then the tool's result.
  void Write(const std::string& message_id, const std::string& file_path,
             const std::string& content) {
    const std::string tool_id = "toolu_" + std::to_string(++tools_);
    Json use = Assistant(message_id);
    use["message"]["content"] =
        Json::array({{{"type", "tool_use"},
                      {"id", tool_id},
                      {"name", "Write"},
                      {"input", {{"file_path", file_path}, {"content", content}}}}});
    use["message"]["stop_reason"] = "tool_use";
    AppendRecord(path_, use);
    ASSERT_TRUE(base::WriteFileAtomic(file_path, content, 0644));
    Json result = Base("user");
    result["message"] = {
        {"role", "user"},
        {"content", Json::array({{{"tool_use_id", tool_id},
                                  {"type", "tool_result"},
                                  {"content", "File created successfully at: " + file_path}}})}};
    result["toolUseResult"] = {{"type", "create"},
                               {"filePath", file_path},
                               {"content", content},
                               {"structuredPatch", Json::array()}};
    AppendRecord(path_, result);
  }

 private:
  Json Base(const std::string& type) {
    Json r = Json::object();
    r["parentUuid"] = parent_.empty() ? Json() : Json(parent_);
    r["isSidechain"] = false;
    r["userType"] = "external";
    r["cwd"] = cwd_;
    r["sessionId"] = session_;
    r["version"] = "2.0.37";
    r["gitBranch"] = "main";
    r["type"] = type;
    parent_ = base::NewUuidString();
    r["uuid"] = parent_;
    r["timestamp"] = base::FormatRFC3339Nano(base::Now());
    return r;
  }
  Json Assistant(const std::string& message_id) {
    Json r = Base("assistant");
    r["requestId"] = "req_" + message_id;
    r["message"] = {{"model", "claude-sonnet-4-5-20250929"},
                    {"id", message_id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 12}, {"output_tokens", 34}}}};
    return r;
  }

  std::string path_, cwd_, session_, parent_;
  int tools_ = 0;
};

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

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

 private:
  std::atomic<int> cards_{0};
  LoopbackHTTPServer server_;
};

class LLMEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-llm-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    for (const std::string& dir : {home_, project_ + "/src", tmp_ + "/tmp"}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n", 0644));
    ASSERT_TRUE(Git({"init", "-q"}));
    ASSERT_TRUE(Git({"add", "."}));
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
    session_dir_ = home_ + "/.claude/projects/" + ClaudeFolderName(project_);
    ASSERT_TRUE(base::MakeDirs(session_dir_, 0755));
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
    std::vector<std::string> env = testsupport::ChildEnv(
        home_, {"TERM=dumb", "SHELL=/bin/bash", "QUIRN_ANALYTICS_DISABLED=1",
                "TMPDIR=" + tmp_ + "/tmp", "PATH=/usr/local/bin:/usr/bin:/bin"});
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("PATH=") && e != "PATH=/usr/local/bin:/usr/bin:/bin") ||
             e.starts_with("XDG_");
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

  // `quirn init` without a start, `key` (when given) written into the
  // project's settings, then the daemon started with debug logs, waiting
  // until its watches are armed.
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
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  Json Call(const std::string& method, const Json& params) {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    peer.Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump() +
              "\n");
    auto line = peer.ReadLine(60s);
    if (!line) return nullptr;
    return Json::parse(*line, nullptr, false);
  }

  // The flat timeline's entry of the exchange with that prompt; null when
  // there is none.
  Json TimelineEntry(const std::string& prompt) {
    Json reply = Call("timeline.get", {{"viewMode", "flat"}, {"limit", 50}});
    const Json* entries = reply.is_object() && reply.contains("result")
                              ? base::json::Find(reply["result"], "entries")
                              : nullptr;
    if (entries == nullptr || !entries->is_array()) return nullptr;
    for (const Json& e : *entries) {
      const Json* p = base::json::Find(e, "userPrompt");
      if (p != nullptr && p->is_string() && p->get<std::string>() == prompt) return e;
    }
    return nullptr;
  }

  // A member of a record, matched without regard to case (the timeline's
  // keys are upper camel case); null when absent.
  static Json Member(const Json& record, std::string_view key) {
    const Json* m = record.is_object() ? base::json::Find(record, key) : nullptr;
    return m != nullptr ? *m : Json();
  }
  // The card the journal holds for the timeline's exchange with that prompt;
  // null while there is none. (The timeline shows a session's cards from its
  // session document, which the session summaries create.)
  Json CardOf(const std::string& prompt, std::string* exchange = nullptr) {
    Json id = Member(TimelineEntry(prompt), "exchangeId");
    if (!id.is_string()) return nullptr;
    if (exchange != nullptr) *exchange = id.get<std::string>();
    Json entry =
        Call("journal.get", {{"id", "enrich_" + id.get<std::string>()}, {"includePayload", true}});
    Json payload = Member(Member(entry, "result"), "payloadText");
    if (!payload.is_string()) return nullptr;
    Json card = Json::parse(payload.get<std::string>(), nullptr, false);
    if (!card.is_object() || card["exchangeId"] != id) return nullptr;
    return card["enrichment"];
  }

  // One exchange of the agent that writes these files.
  std::string AgentSession(const std::string& prompt, const std::vector<std::string>& files) {
    const std::string session = base::NewUuidString();
    ClaudeTranscript t(session_dir_ + "/" + session + ".jsonl", project_, session);
    t.UserPrompt(prompt);
    t.AssistantText("msg_01", "I'll write the files.");
    for (const std::string& f : files) t.Write("msg_01", project_ + "/" + f, "// " + f + "\n");
    t.AssistantText("msg_02", "Done: " + std::to_string(files.size()) + " files.");
    return session;
  }

  // Each file's history names the agent.
  bool Attributed(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      if (Quirn({"history", f}).stderr_text.find("claud") == std::string::npos) return false;
    }
    return true;
  }

  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return done();
  }

  void StopDaemon() {
    auto stop = Quirn({"service", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid_); }, 30s)) << "daemon " << pid_;
  }

  std::string tmp_, home_, project_, session_dir_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = 0;
};

TEST_F(LLMEndToEndTest, AnAttributedExchangeGetsOneDecisionCard) {
  FakeMessagesAPI api;
  extra_env_ = {"QUIRN_ANTHROPIC_BASE_URL=" + api.URL(), "QUIRN_HELICONE_DISABLED=1"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(kProjectKey));

  const std::string prompt = "Add a greeting module in three files";
  const std::vector<std::string> files = {"src/greet.py", "src/names.py", "src/__init__.py"};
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

  // Every matched file asked for the card; one run made it.
  ASSERT_TRUE(Eventually([&] {
    return LogCount("Enrichment of exchange already under way") +
               LogCount("Exchange already enriched; reusing its card") >=
           files.size() - 1;
  })) << Log();
  EXPECT_EQ(api.Cards(), 1);
  auto received = api.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Target, "/v1/messages");
  EXPECT_EQ(received[0].Header("x-api-key"), kProjectKey);
  EXPECT_FALSE(received[0].HasHeader("Helicone-Auth"));
  const Json body = Json::parse(received[0].Body);
  EXPECT_EQ(body["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_THAT(body["messages"][0]["content"][0]["text"].get<std::string>(),
              HasSubstr("User Prompt: " + prompt + "\n"));
  EXPECT_EQ(LogCount("Enrichment providers: API only"), 1u);
  EXPECT_EQ(LogCount("Successfully enriched exchange"), 1u);

  StopDaemon();
  EXPECT_THAT(Log(), Not(HasSubstr(kProjectKey)));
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
  // The tool ran in the private folder, never in the project.
  EXPECT_EQ(base::ReadFile(home_ + "/claude-cwd.txt").value_or(""),
            home_ + "/.quirn/llm-workdir\n");
  StopDaemon();
}

TEST_F(LLMEndToEndTest, WithNeitherKeyNorToolAttributionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(std::nullopt));
  EXPECT_EQ(LogCount("Claude CLI not found, API-only mode"), 1u) << Log();
  EXPECT_EQ(LogCount("Enrichment providers: API only"), 1u);
  const std::vector<std::string> first = {"src/one.py"};
  AgentSession("Write the first module", first);
  ASSERT_TRUE(Eventually([&] { return Attributed(first); })) << Log();
  ASSERT_TRUE(Eventually([&] { return LogCount("Failed to enrich") >= 1; })) << Log();
  EXPECT_THAT(Log(), HasSubstr("anthropic credentials not configured"));
  const std::vector<std::string> second = {"src/two.py"};
  AgentSession("Write the second module", second);
  EXPECT_TRUE(Eventually([&] { return Attributed(second); })) << Log();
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
    return Quirn({"history", "a.txt"}).stderr_text.find("Manual change") != std::string::npos;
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
