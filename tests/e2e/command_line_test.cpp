// The command line as a new user meets it: the built program in a fresh git
// project with a HOME of the test's own, the daemon started by `quirn init`,
// an agent session written the way Claude Code writes it today, a hand edit
// beside it, and the commands that read back what was recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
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
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Claude Code names a project's folder after its absolute path, every byte
// that is not a letter, a digit or "-" turned into "-".
std::string ClaudeFolderName(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return name;
}

// Appends one record and a line feed, one write per record, as the agents
// append to their session files.
void AppendRecord(const std::string& path, const Json& record) {
  const std::string line = base::json::Encode(record) + "\n";
  FILE* f = ::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fwrite(line.data(), 1, line.size(), f), line.size());
  ASSERT_EQ(::fclose(f), 0);
}

// A Claude Code session file in today's form: one record per content block,
// the records of one assistant reply sharing their message id, chained by
// uuid and parentUuid, appended one line at a time.
class ClaudeTranscript {
 public:
  ClaudeTranscript(std::string path, std::string cwd, std::string session)
      : path_(std::move(path)), cwd_(std::move(cwd)), session_(std::move(session)) {}

  void UserPrompt(const std::string& text) {
    Json r = Base("user");
    r["message"] = {{"role", "user"}, {"content", text}};
    Append(r);
  }
  void AssistantText(const std::string& message_id, const std::string& text) {
    Json r = Assistant(message_id);
    r["message"]["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    Append(r);
  }
  void AssistantWrite(const std::string& message_id, const std::string& tool_id,
                      const std::string& file_path, const std::string& content) {
    Json r = Assistant(message_id);
    Json input = {{"file_path", file_path}, {"content", content}};
    r["message"]["content"] =
        Json::array({{{"type", "tool_use"}, {"id", tool_id}, {"name", "Write"}, {"input", input}}});
    r["message"]["stop_reason"] = "tool_use";
    Append(r);
  }
  void WriteResult(const std::string& tool_id, const std::string& file_path,
                   const std::string& content) {
    Json r = Base("user");
    Json item = {{"tool_use_id", tool_id},
                 {"type", "tool_result"},
                 {"content", "File created successfully at: " + file_path}};
    r["message"] = {{"role", "user"}, {"content", Json::array({item})}};
    r["toolUseResult"] = {{"type", "create"},
                          {"filePath", file_path},
                          {"content", content},
                          {"structuredPatch", Json::array()}};
    Append(r);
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
  void Append(const Json& record) { AppendRecord(path_, record); }

  std::string path_, cwd_, session_, parent_;
};

// A Factory Droid session file as Droid writes it today: a session_start
// line, then one message record per line (content blocks shaped like the
// Anthropic API, tool results in a later user record), appended as it runs.
class DroidSession {
 public:
  DroidSession(const std::string& home, std::string cwd, std::string id) : id_(std::move(id)) {
    std::string folder = cwd;
    std::replace(folder.begin(), folder.end(), '/', '-');
    const std::string dir = home + "/.factory/sessions/" + folder;
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    path_ = dir + "/" + id_ + ".jsonl";
    Append({{"type", "session_start"},
            {"id", id_},
            {"title", "Droid session"},
            {"sessionTitle", "Droid session"},
            {"owner", "dev"},
            {"version", 2},
            {"cwd", cwd}});
  }
  // A prompt headed by the reminders Droid puts before the user's text.
  void Prompt(const std::string& text) {
    Message("user", Json::array({{{"type", "text"},
                                  {"text",
                                   "<system-reminder>\nYour todo list is empty.\n"
                                   "</system-reminder>"}},
                                 {{"type", "text"}, {"text", text}}}));
  }
  void ToolUse(const std::string& id, const std::string& name, const Json& input) {
    Message("assistant",
            Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
  }
  void ToolResult(const std::string& id, const std::string& content) {
    Message("user",
            Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}}));
  }
  void Reply(const std::string& text) {
    Message("assistant", Json::array({{{"type", "text"}, {"text", text}}}));
  }
  const std::string& id() const { return id_; }

 private:
  void Message(const std::string& role, const Json& content) {
    Json message = {{"role", role}, {"content", content}};
    if (role == "assistant") message["model"] = "claude-sonnet-4-5-20250929";
    Append({{"type", "message"},
            {"id", "m" + std::to_string(++seq_)},
            {"timestamp", base::FormatRFC3339Nano(base::Now())},
            {"message", message}});
  }
  void Append(const Json& record) { AppendRecord(path_, record); }

  std::string id_, path_;
  int seq_ = 0;
};

// A Gemini CLI chat as today's Gemini CLI writes it: JSON Lines in the
// project's named folder under ~/.gemini/tmp, a header line, then one record
// per message, a message written again under its id once its tools ran.
class GeminiChat {
 public:
  // `folder`: the name of Gemini CLI's folder for `cwd` under ~/.gemini/tmp.
  GeminiChat(const std::string& home, std::string cwd, std::string id,
             const std::string& folder_name = "project")
      : cwd_(std::move(cwd)), id_(std::move(id)) {
    const std::string folder = home + "/.gemini/tmp/" + folder_name;
    EXPECT_TRUE(base::MakeDirs(folder + "/chats", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/.project_root", cwd_ + "\n", 0644));
    path_ = folder + "/chats/session-2025-11-04T09-15-" + id_.substr(0, 8) + ".jsonl";
    const std::string now = base::FormatRFC3339Nano(base::Now());
    Append({{"sessionId", id_},
            {"projectHash", "h"},
            {"startTime", now},
            {"lastUpdated", now},
            {"kind", "main"},
            {"directories", Json::array({cwd_})}});
  }
  void Prompt(const std::string& text) {
    Append({{"id", "u" + std::to_string(++seq_)},
            {"timestamp", base::FormatRFC3339Nano(base::Now())},
            {"type", "user"},
            {"content", Json::array({{{"text", text}}})}});
  }
  // A reply whose tool call is still running: no result yet.
  void StartReplace(const std::string& rel, const std::string& old_text,
                    const std::string& new_text) {
    message_ = "g" + std::to_string(++seq_);
    call_ = {{"id", "replace-" + message_},
             {"name", "replace"},
             {"args",
              {{"file_path", cwd_ + "/" + rel},
               {"old_string", old_text},
               {"new_string", new_text},
               {"instruction", "edit"}}},
             {"status", "executing"},
             {"timestamp", base::FormatRFC3339Nano(base::Now())}};
    Reply("");
  }
  // The same reply again, its call done.
  void FinishReplace(const std::string& text) {
    call_["status"] = "success";
    call_["result"] = Json::array({{{"functionResponse",
                                     {{"id", call_["id"]},
                                      {"name", "replace"},
                                      {"response", {{"output", "Successfully modified file"}}}}}}});
    Reply(text);
  }
  // One model turn with one tool call as Gemini CLI 0.44 and later records
  // it: the reply, `work` (the tool running), the reply again with its
  // finished call, then the call's response as a "user" message.
  void ToolTurn(const std::string& tool, const Json& args, const std::function<void()>& work,
                const std::string& output) {
    const std::string message = "g" + std::to_string(++seq_);
    const std::string ts = base::FormatRFC3339Nano(base::Now());
    Json reply = {{"id", message},
                  {"timestamp", ts},
                  {"type", "gemini"},
                  {"content", ""},
                  {"model", "gemini-2.5-pro"}};
    Append(reply);
    work();
    const Json response = {
        {"functionResponse",
         {{"id", tool + "-" + message}, {"name", tool}, {"response", {{"output", output}}}}}};
    reply["toolCalls"] = Json::array({{{"id", tool + "-" + message},
                                       {"name", tool},
                                       {"args", args},
                                       {"status", "success"},
                                       {"timestamp", ts},
                                       {"result", Json::array({response})}}});
    Append(reply);
    Append({{"id", "r" + std::to_string(++seq_)},
            {"timestamp", base::FormatRFC3339Nano(base::Now())},
            {"type", "user"},
            {"content", Json::array({response})}});
  }
  void Text(const std::string& text) {
    Append({{"id", "g" + std::to_string(++seq_)},
            {"timestamp", base::FormatRFC3339Nano(base::Now())},
            {"type", "gemini"},
            {"content", text},
            {"model", "gemini-2.5-pro"}});
  }
  const std::string& id() const { return id_; }

 private:
  void Reply(const std::string& text) {
    Append({{"id", message_},
            {"timestamp", call_["timestamp"]},
            {"type", "gemini"},
            {"content", text},
            {"model", "gemini-2.5-pro"},
            {"toolCalls", Json::array({call_})}});
  }
  void Append(const Json& record) { AppendRecord(path_, record); }

  std::string cwd_, id_, path_, message_;
  Json call_;
  int seq_ = 0;
};

// Existence and modification time of the paths a run could touch in the
// real HOME.
std::map<std::string, std::string> Footprint(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const std::string& p : paths) {
    struct stat st {};
    out[p] = ::lstat(p.c_str(), &st) != 0
                 ? "absent"
                 : std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Ended but not yet reaped by whoever adopted it.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-cli-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    scratch_ = tmp_ + "/tmp";
    for (const std::string& dir : {home_, project_ + "/src", scratch_}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    if (const char* real = std::getenv("HOME"); real != nullptr && *real != '\0') {
      const std::string h = real;
      watched_ = {h + "/.quirn", h + "/Quirn", h + "/.claude", h + "/.zshrc",
                  h + "/.bash_completion.d"};
    }
    before_ = Footprint(watched_);
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/notes.txt", "first note\n", 0644));
    ASSERT_TRUE(Git({"init", "-q"}));
    ASSERT_TRUE(Git({"add", "."}));
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
  }

  void TearDown() override {
    // A daemon the test left running is stopped, and killed if it will not.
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

  // A new user's environment: login shell bash, analytics off, temporary
  // files kept inside the test's folder.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = testsupport::ChildEnv(
        home_,
        {"TERM=dumb", "SHELL=/bin/bash", "QUIRN_ANALYTICS_DISABLED=1", "TMPDIR=" + scratch_});
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("SHELL=") && e != "SHELL=/bin/bash") || e.starts_with("XDG_");
    });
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

  // `quirn init`, then waits until the daemon's services are up: the file
  // watcher and the providers' watches are armed then, and a write before
  // that would be part of the baseline.
  void StartDaemon() {
    auto init = Quirn({"init"});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    auto pid_text = base::ReadFile(project_ + "/.quirn/service.pid");
    ASSERT_TRUE(pid_text) << "no pid file after init";
    pid_ = static_cast<pid_t>(std::stoi(std::string(base::TrimSpace(*pid_text))));
    const std::string log_path = project_ + "/.quirn/service.log";
    ASSERT_TRUE(Eventually(
        [&] {
          return base::ReadFile(log_path).value_or("").find("Background service started") !=
                 std::string::npos;
        },
        60s))
        << base::ReadFile(log_path).value_or("<no log>");
    // A file of no agent's, recorded as a manual change once the watcher runs.
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/warmup.txt", "warm\n", 0644));
    ASSERT_TRUE(Eventually([&] {
      return Quirn({"history", "warmup.txt"}).stdout_text.find("Manual change") !=
             std::string::npos;
    })) << base::ReadFile(log_path).value_or("<no log>");
  }

  // Waits until the daemon's log holds `text`.
  void WaitForLogLine(const std::string& text) {
    const std::string log_path = project_ + "/.quirn/service.log";
    ASSERT_TRUE(Eventually([&] {
      return base::ReadFile(log_path).value_or("").find(text) != std::string::npos;
    })) << text
        << "\n"
        << base::ReadFile(log_path).value_or("<no log>");
  }

  // Polls until `done` holds or the deadline passes.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  std::string tmp_, home_, project_, scratch_;
  std::vector<std::string> watched_;
  std::map<std::string, std::string> before_;
  pid_t pid_ = 0;
};

// The first data row of a table printed by the command line: the line
// after the header's rule.
std::vector<std::string> FirstRow(const std::string& out) {
  const size_t rule = out.find("\n───");
  if (rule == std::string::npos) return {};
  const size_t start = out.find('\n', rule + 1);
  if (start == std::string::npos) return {};
  std::vector<std::string> cells;
  std::istringstream row(out.substr(start + 1, out.find('\n', start + 1) - start - 1));
  for (std::string cell; row >> cell;) cells.push_back(cell);
  return cells;
}

TEST_F(CommandLineTest, AnAgentSessionAndAHandEditAreRecordedAndReadBack) {
  // The agent has been used in this project before.
  const std::string session_dir = home_ + "/.claude/projects/" + ClaudeFolderName(project_);
  ASSERT_TRUE(base::MakeDirs(session_dir, 0755));

  auto init = Quirn({"init"});
  ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
  ASSERT_THAT(init.stderr_text, HasSubstr("Daemon launched"));
  auto pid_text = base::ReadFile(project_ + "/.quirn/service.pid");
  ASSERT_TRUE(pid_text) << "no pid file after init";
  pid_ = static_cast<pid_t>(std::stoi(std::string(base::TrimSpace(*pid_text))));
  ASSERT_GT(pid_, 0);

  // The daemon arms its watch of the agent's folder after it answers; a
  // session the agent wrote whole before that would only be read at its
  // next line. The daemon's log says when the watch is on.
  const std::string log_path = project_ + "/.quirn/service.log";
  ASSERT_TRUE(Eventually(
      [&] {
        return base::ReadFile(log_path).value_or("").find(
                   "Now monitoring project directory for changes") != std::string::npos;
      },
      60s))
      << base::ReadFile(log_path).value_or("<no log>");

  // 1. The agent's session.
  const std::string session = base::NewUuidString();
  const std::string agent_file = project_ + "/src/agent.py";
  const std::string content = "def run():\n    return 42\n";
  const std::string prompt = "Create an agent module that returns the answer";
  ClaudeTranscript transcript(session_dir + "/" + session + ".jsonl", project_, session);
  transcript.UserPrompt(prompt);
  transcript.AssistantText("msg_01Reply", "I'll create src/agent.py with a run function.");
  transcript.AssistantWrite("msg_01Reply", "toolu_01Write", agent_file, content);
  ASSERT_TRUE(base::WriteFileAtomic(agent_file, content, 0644));
  transcript.WriteResult("toolu_01Write", agent_file, content);
  transcript.AssistantText("msg_02Close", "Created src/agent.py; run() returns 42.");

  // 2. A hand edit, in place as an editor without atomic saves writes.
  {
    FILE* f = ::fopen((project_ + "/notes.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    ASSERT_GT(::fputs("second note\n", f), 0);
    ASSERT_EQ(::fclose(f), 0);
  }

  // 3. What the daemon recorded, read back once it has attributed both.
  base::ProcessResult agent_history, notes_history, listed;
  ASSERT_TRUE(Eventually([&] {
    agent_history = Quirn({"history", "src/agent.py"});
    notes_history = Quirn({"history", "notes.txt"});
    listed = Quirn({"exchange", "list", "--session", session});
    return agent_history.stdout_text.find("claud") != std::string::npos &&
           notes_history.stdout_text.find("Manual change") != std::string::npos &&
           listed.stdout_text.find("Showing 1 exchanges") != std::string::npos;
  })) << agent_history.stdout_text
      << notes_history.stdout_text << listed.stdout_text << listed.stderr_text
      << base::ReadFile(project_ + "/.quirn/service.log").value_or("");

  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_text;
  const std::vector<std::string> row = FirstRow(listed.stdout_text);
  ASSERT_GE(row.size(), 2u) << listed.stderr_text;
  const std::string exchange_id = row[0];
  EXPECT_EQ(row[1], session) << listed.stderr_text;
  EXPECT_THAT(listed.stdout_text, HasSubstr("claude"));

  EXPECT_EQ(agent_history.exit_code, 0);
  EXPECT_THAT(agent_history.stdout_text, HasSubstr("📜 History for src/agent.py"));
  EXPECT_THAT(agent_history.stdout_text, HasSubstr(exchange_id.substr(0, 5) + "..."));
  EXPECT_THAT(agent_history.stdout_text, HasSubstr(prompt.substr(0, 22) + "..."));

  EXPECT_EQ(notes_history.exit_code, 0);
  EXPECT_THAT(notes_history.stdout_text,
              testing::ContainsRegex(
                  "v[0-9]+ +[^\n]*(Modified|Created) +manual +manual +- +[^\n]*Manual change"));

  auto shown = Quirn({"exchange", "show", exchange_id});
  EXPECT_EQ(shown.exit_code, 0) << shown.stderr_text;
  EXPECT_THAT(shown.stdout_text, HasSubstr("Exchange Details: " + exchange_id));
  EXPECT_THAT(shown.stdout_text, HasSubstr("💡 User Prompt:\n  " + prompt + "\n"));
  const size_t files_at = shown.stdout_text.find("📜 Files Modified:");
  ASSERT_NE(files_at, std::string::npos) << shown.stderr_text;
  const std::string files = shown.stdout_text.substr(files_at);
  EXPECT_THAT(files, testing::ContainsRegex("src/agent\\.py +[+~] (create|modify) +v[0-9]+"));
  EXPECT_THAT(files, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(shown.stderr_text, HasSubstr("Use 'quirn exchange show " + exchange_id + " -i'"));

  auto exported = Quirn({"exchange", "export", exchange_id});
  EXPECT_EQ(exported.exit_code, 0) << exported.stderr_text;
  const std::string export_path = project_ + "/.quirn/exports/exchange_" + exchange_id + ".md";
  EXPECT_THAT(exported.stderr_text, HasSubstr("Exported to: " + export_path));
  auto markdown = base::ReadFile(export_path);
  ASSERT_TRUE(markdown) << export_path;
  EXPECT_THAT(*markdown, HasSubstr("src/agent.py"));

  // The methods behind those commands, asked over the daemon's socket.
  auto call = [&](const std::string& request) -> Json {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    peer.Send(request + "\n");
    auto line = peer.ReadLine(30s);
    if (!line) return nullptr;
    return Json::parse(*line, nullptr, false);
  };
  auto with_id = [&](const std::string& method, const std::string& extra = "") {
    return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{"exchangeId":")" +
           exchange_id + "\"" + extra + "}}";
  };
  Json reply = call(R"({"jsonrpc":"2.0","id":1,"method":"getExchange","params":null})");
  EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  EXPECT_EQ(reply["error"]["message"], "exchangeId is required") << reply.dump();
  reply = call(R"({"jsonrpc":"2.0","id":2,"method":"getExchange"})");
  EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  EXPECT_EQ(reply["error"]["message"], "Invalid params") << reply.dump();
  reply = call(with_id("getExchange"));
  EXPECT_EQ(reply["result"]["exchange"]["userPrompt"], prompt) << reply.dump();
  EXPECT_EQ(reply["result"]["exchange"]["sessionId"], session) << reply.dump();
  reply = call(with_id("getExchangeFiles"));
  ASSERT_TRUE(reply["result"]["files"].is_array()) << reply.dump();
  ASSERT_EQ(reply["result"]["files"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["result"]["files"][0]["filePath"], "src/agent.py") << reply.dump();
  EXPECT_GE(reply["result"]["files"][0]["version"].get<int64_t>(), 1) << reply.dump();
  reply = call(with_id("exportExchange", R"(,"format":"json")"));
  const std::string json_path = project_ + "/.quirn/exports/exchange_" + exchange_id + ".json";
  EXPECT_EQ(reply["result"]["filePath"], json_path) << reply.dump();
  const Json exported_json = Json::parse(base::ReadFile(json_path).value_or(""), nullptr, false);
  EXPECT_EQ(exported_json["exchange"]["userPrompt"], prompt) << exported_json.dump();
  reply = call(with_id("exportExchange", R"(,"format":"xml")"));
  EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  reply =
      call(R"({"jsonrpc":"2.0","id":3,"method":"session.markdown","params":{"sessionId":"nope"}})");
  EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  EXPECT_EQ(reply["error"]["message"], "Session nope not found") << reply.dump();

  auto show = Quirn({"show", "src/agent.py"});
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_THAT(
      show.stderr_text,
      HasSubstr("the terminal UI needs a terminal: run quirn from an interactive terminal"));

  // 4. Status, then the end of the daemon.
  auto status = Quirn({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
  const Json status_json = Json::parse(status.stdout_text, nullptr, false);
  ASSERT_FALSE(status_json.is_discarded()) << status.stdout_text;
  EXPECT_EQ(status_json.value("running", false), true) << status.stdout_text;

  auto stop = Quirn({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid_); }, 30s)) << "daemon " << pid_;
  EXPECT_EQ(Footprint(watched_), before_) << "the real HOME was written to";
  // Temporary files would have gone to TMPDIR: none outlive the run.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_)) {
    left.push_back(entry.path().string());
  }
  EXPECT_THAT(left, testing::IsEmpty());
}

TEST_F(CommandLineTest, AFactoryDroidSessionIsAttributed) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string log_path = project_ + "/.quirn/service.log";

  const std::string prompt = "Add a usage line to the README and record the count";
  DroidSession droid(home_, project_, base::NewUuidString());
  droid.Prompt(prompt);
  // Another project's session, written meanwhile, names a file of this one.
  DroidSession other(home_, tmp_ + "/elsewhere", base::NewUuidString());
  other.Prompt("Unrelated work");
  other.ToolUse("toolu_o1", "Edit",
                {{"file_path", project_ + "/notes.txt"}, {"old_str", "first"}, {"new_str", "x"}});
  // The hand edit lands while that session names notes.txt: had the session
  // been taken for this project's, the edit would be the other agent's.
  {
    FILE* f = ::fopen((project_ + "/notes.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    ASSERT_GT(::fputs("x\n", f), 0);
    ASSERT_EQ(::fclose(f), 0);
  }
  other.ToolResult("toolu_o1", "Edited");

  droid.ToolUse("toolu_01Edit", "Edit",
                {{"file_path", project_ + "/README.md"},
                 {"old_str", "# demo\n"},
                 {"new_str", "# demo\n\nUsage: run it.\n"}});
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n\nUsage: run it.\n", 0644));
  droid.ToolResult("toolu_01Edit", "Edited README.md");
  droid.ToolUse("toolu_02Execute", "Execute",
                {{"command", "grep -c Usage README.md > usage-count.txt"}});
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/usage-count.txt", "1\n", 0644));
  droid.ToolResult("toolu_02Execute", "Command completed");
  droid.Reply("The README has a usage line; usage-count.txt holds the count.");

  base::ProcessResult readme, check, listed, notes;
  ASSERT_TRUE(Eventually([&] {
    readme = Quirn({"history", "README.md"});
    check = Quirn({"history", "usage-count.txt"});
    listed = Quirn({"exchange", "list", "--session", droid.id()});
    notes = Quirn({"history", "notes.txt"});
    return readme.stdout_text.find("droid") != std::string::npos &&
           check.stdout_text.find("droid") != std::string::npos &&
           listed.stdout_text.find("Showing 1 exchanges") != std::string::npos &&
           testing::Value(notes.stdout_text, testing::ContainsRegex("Modified +manual"));
  })) << readme.stdout_text
      << check.stdout_text << listed.stdout_text << listed.stderr_text << notes.stdout_text
      << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
  EXPECT_THAT(readme.stdout_text, Not(HasSubstr("Manual change")));
  const std::vector<std::string> row = FirstRow(listed.stdout_text);
  ASSERT_GE(row.size(), 3u) << listed.stderr_text;
  EXPECT_EQ(row[2], "droid") << listed.stderr_text;
  auto shown = Quirn({"exchange", "show", row[0]});
  EXPECT_EQ(shown.exit_code, 0) << shown.stderr_text;
  EXPECT_THAT(shown.stdout_text, HasSubstr("💡 User Prompt:\n  " + prompt + "\n"));
  EXPECT_THAT(shown.stdout_text, Not(HasSubstr("system-reminder")));
  EXPECT_THAT(shown.stdout_text, HasSubstr("README.md"));

  auto others = Quirn({"exchange", "list", "--session", other.id()});
  EXPECT_THAT(others.stderr_text, HasSubstr("No exchanges found"));
  EXPECT_THAT(notes.stdout_text, Not(HasSubstr("droid")));
}

TEST_F(CommandLineTest, AGeminiCliSessionIsAttributedAndOneFromBeforeIsCaptured) {
  // A session Gemini CLI wrote while no daemon ran.
  GeminiChat earlier(home_, project_, base::NewUuidString());
  earlier.Prompt("Summarise the notes before we start");
  earlier.StartReplace("notes.txt", "first", "first");
  earlier.FinishReplace("The notes hold one line.");

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string log_path = project_ + "/.quirn/service.log";

  const std::string prompt = "Add a usage line to the README";
  GeminiChat chat(home_, project_, base::NewUuidString());
  chat.Prompt(prompt);
  chat.StartReplace("README.md", "# demo\n", "# demo\n\nUsage: run it.\n");
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n\nUsage: run it.\n", 0644));
  chat.FinishReplace("README.md has a usage line.");

  base::ProcessResult readme, listed;
  ASSERT_TRUE(Eventually([&] {
    readme = Quirn({"history", "README.md"});
    listed = Quirn({"exchange", "list", "--session", chat.id()});
    return readme.stdout_text.find("gemini") != std::string::npos &&
           listed.stdout_text.find("Showing 1 exchanges") != std::string::npos;
  })) << readme.stdout_text
      << listed.stdout_text << listed.stderr_text << base::ReadFile(log_path).value_or("");
  EXPECT_THAT(readme.stdout_text, Not(HasSubstr("Manual change")));
  const std::vector<std::string> row = FirstRow(listed.stdout_text);
  ASSERT_GE(row.size(), 3u) << listed.stderr_text;
  EXPECT_EQ(row[2], "gemini") << listed.stderr_text;
  auto shown = Quirn({"exchange", "show", row[0]});
  EXPECT_THAT(shown.stdout_text, HasSubstr("💡 User Prompt:\n  " + prompt + "\n"));

  // The earlier session reached the daemon at start.
  Json reply;
  ASSERT_TRUE(Eventually([&] {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return false;
    peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"session.markdown","params":{"sessionId":")" +
              earlier.id() + "\"}}\n");
    auto line = peer.ReadLine(30s);
    if (!line) return false;
    reply = Json::parse(*line, nullptr, false);
    return reply.contains("result");
  })) << reply.dump();
  EXPECT_THAT(reply.dump(), HasSubstr("Summarise the notes before we start"));
}

// Since 0.44 Gemini CLI records each turn of tool results as a "user"
// message: one prompt with three tool calls is still one exchange, with its
// prompt, every reply and its files.
TEST_F(CommandLineTest, AGeminiCliPromptWithThreeToolCallsIsOneExchange) {
  // Gemini CLI has made its folder for the project and started the chat.
  GeminiChat chat(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForLogLine("Gemini watcher: monitoring artifact"));
  const std::string prompt = "Write a.txt, point the README at it and copy it to b.txt";
  chat.Prompt(prompt);
  chat.ToolTurn(
      "write_file", {{"file_path", project_ + "/a.txt"}, {"content", "alpha\n"}},
      [&] { ASSERT_TRUE(base::WriteFileAtomic(project_ + "/a.txt", "alpha\n", 0644)); },
      "Successfully created and wrote to new file: a.txt.");
  chat.ToolTurn(
      "replace",
      {{"file_path", project_ + "/README.md"},
       {"old_string", "# demo\n"},
       {"new_string", "# demo\n\nSee a.txt.\n"}},
      [&] {
        ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n\nSee a.txt.\n", 0644));
      },
      "Successfully modified file: README.md (1 replacements).");
  chat.ToolTurn(
      "run_shell_command", {{"command", "cp a.txt b.txt"}},
      [&] { ASSERT_TRUE(base::WriteFileAtomic(project_ + "/b.txt", "alpha\n", 0644)); },
      "Command: cp a.txt b.txt\nStdout: (empty)\nExit Code: 0");
  chat.Text("Done.");

  base::ProcessResult listed, shown;
  ASSERT_TRUE(Eventually([&] {
    listed = Quirn({"exchange", "list", "--session", chat.id()});
    shown = Quirn({"exchange", "show", chat.id() + ":0"});
    return listed.stdout_text.find("Showing 1 exchanges") != std::string::npos &&
           shown.stdout_text.find("Done.") != std::string::npos &&
           shown.stdout_text.find("b.txt") != std::string::npos &&
           shown.stdout_text.find("a.txt") != std::string::npos &&
           shown.stdout_text.find("README.md") != std::string::npos;
  })) << listed.stdout_text
      << listed.stderr_text << shown.stdout_text
      << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
  EXPECT_THAT(shown.stdout_text, HasSubstr("💡 User Prompt:\n  " + prompt + "\n"));
  EXPECT_THAT(shown.stdout_text, Not(HasSubstr("functionResponse")));
  for (const char* file : {"a.txt", "README.md", "b.txt"}) {
    base::ProcessResult history;
    EXPECT_TRUE(Eventually([&] {
      history = Quirn({"history", file});
      return history.stdout_text.find("gemini") != std::string::npos;
    })) << file
        << "\n"
        << history.stdout_text << history.stderr_text;
    EXPECT_THAT(history.stdout_text, Not(HasSubstr("Manual change"))) << file;
  }
}

// A command that printed nothing, and sessions started in a project
// subfolder, of both agents.
TEST_F(CommandLineTest, SilentCommandsAndSubfolderSessionsAreAttributed) {
  ASSERT_TRUE(base::MakeDirs(project_ + "/app/sub", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/app/a.txt", "a\n", 0644));
  // Gemini CLI has run on this machine, not yet in this project.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.gemini/tmp", 0755));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForLogLine("label=\"Gemini project directory\""));

  DroidSession droid(home_, project_, base::NewUuidString());
  droid.Prompt("Copy the notes");
  droid.ToolUse("toolu_01Execute", "Execute",
                {{"command", "cp notes.txt notes-copy.txt"}, {"riskLevel", "low"}});
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/notes-copy.txt", "first note\n", 0644));
  droid.ToolResult("toolu_01Execute", "");
  droid.Reply("Copied.");

  DroidSession nested(home_, project_ + "/app", base::NewUuidString());
  nested.Prompt("Copy a.txt and add new.py");
  nested.ToolUse("toolu_02Execute", "Execute", {{"command", "cp a.txt b.txt"}});
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/app/b.txt", "a\n", 0644));
  nested.ToolResult("toolu_02Execute", "");
  nested.ToolUse("toolu_03Create", "Create",
                 {{"file_path", project_ + "/app/new.py"}, {"content", "print(1)\n"}});
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/app/new.py", "print(1)\n", 0644));
  nested.ToolResult("toolu_03Create", "File created successfully");
  nested.Reply("Done.");

  // Gemini CLI started in app/sub: a folder of its own whose .project_root
  // names the subfolder, made while the daemon runs.
  GeminiChat gemini(home_, project_ + "/app/sub", base::NewUuidString(), "sub");
  gemini.Prompt("Stamp the build");
  gemini.ToolTurn(
      "run_shell_command", {{"command", "date > build.txt"}},
      [&] { ASSERT_TRUE(base::WriteFileAtomic(project_ + "/app/sub/build.txt", "now\n", 0644)); },
      "Command: date > build.txt\nStdout: (empty)\nExit Code: 0");
  gemini.Text("Stamped.");

  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes-copy.txt", droid.id()},
      {"app/b.txt", nested.id()},
      {"app/new.py", nested.id()},
      {"app/sub/build.txt", gemini.id()},
  };
  for (const auto& [file, session] : files) {
    base::ProcessResult shown;
    EXPECT_TRUE(Eventually([&] {
      shown = Quirn({"exchange", "show", session + ":0"});
      return shown.stdout_text.find(file) != std::string::npos;
    })) << file
        << "\n"
        << shown.stdout_text << shown.stderr_text << Quirn({"history", file}).stdout_text
        << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
    EXPECT_THAT(Quirn({"history", file}).stdout_text, Not(HasSubstr("Manual change"))) << file;
  }
}

// A script can trust the exit status: whatever did not do what was asked ends
// non-zero, outside a project, without a daemon and with a running one; what
// did ends with 0. `--json` prints JSON or nothing.
TEST_F(CommandLineTest, TheExitStatusSaysWhetherTheCommandDidWhatWasAsked) {
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string dir = "";  // empty: the project
    std::string input = "";
  };
  auto check = [&](const std::vector<Case>& cases, const std::string& when) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {QUIRN_BINARY};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      base::ProcessOptions options;
      options.dir = c.dir.empty() ? project_ : c.dir;
      options.env = Env();
      options.input = c.input;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      auto r = base::Run(ctx, argv, options);
      cancel();
      ASSERT_TRUE(r) << r.error().message();
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      EXPECT_EQ(r->exit_code, c.want) << when << ": quirn " << line << "\n"
                                      << r->stdout_text << r->stderr_text;
      if (c.want != 0 && std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
        EXPECT_EQ(r->stdout_text, "") << when << ": quirn " << line;
      }
      if (c.want != 0) {
        EXPECT_NE(r->stderr_text, "") << when << ": quirn " << line;
      }
    }
  };
  const std::string outside = scratch_;
  const std::string subfolder = project_ + "/src";
  // Anything needing the project, run where there is none: outside any
  // project, and in a folder of one without its own .quirn.
  std::vector<Case> no_project;
  for (const std::string& dir : {outside, subfolder}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"},
             {"status", "--json"},
             {"history"},
             {"history", "notes.txt"},
             {"show", "notes.txt@1"},
             {"diff", "notes.txt"},
             {"diff", "--from", "bogus"},
             {"restore", "notes.txt@1", "--force"},
             {"deleted"},
             {"deleted", "--json"},
             {"deleted", "restore", "notes.txt"},
             {"exchange", "list"},
             {"exchange", "show", "nosuch"},
             {"reset", "--force"},
         }) {
      no_project.push_back({args, 1, dir});
    }
  }
  no_project.push_back({{"service", "stpo"}, 1, outside});
  no_project.push_back({{"ignore", "add", "*.log"}, 1, outside});
  no_project.push_back({{"restore", "notes.txt@"}, 1, outside});
  no_project.push_back({{"version"}, 0, outside});
  no_project.push_back({{"service"}, 0, outside});
  check(no_project, "no project");

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  check(
      {
          {{"restore", "nosuch@1", "--force"}, 1},
          {{"restore", "notes.txt@99", "--force"}, 1},
          {{"deleted", "restore", "nosuch"}, 1},
          {{"deleted", "restore", "notes.txt"}, 1},  // not deleted
          {{"show", "nosuch@1"}, 1},
          {{"history", "nosuch"}, 1},
          {{"diff", "--from", "bogus"}, 1},
          {{"diff", "nosuch", "--no-tui"}, 1},
          {{"diff"}, 1},
          {{"exchange", "show", "nosuch"}, 1},
          {{"service", "stpo"}, 1},
          {{"reset"}, 1, "", "no\n"},
          {{"init"}, 1},
          {{"init"}, 1, subfolder},
          // What did what was asked.
          {{"status"}, 0},
          {{"status", "--json"}, 0},
          {{"history"}, 0},
          {{"history", "warmup.txt"}, 0},
          {{"deleted"}, 0},
          {{"deleted", "--json"}, 0},
          {{"exchange", "list"}, 0},
          {{"diff", "warmup.txt", "--no-tui"}, 0},
          {{"restore", "warmup.txt@1", "--force"}, 0},
          {{"service", "status"}, 0},
      },
      "daemon running");

  auto stop = Quirn({"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.stderr_text;
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pid_); }, 30s));
  check(
      {
          {{"history", "notes.txt"}, 1},
          {{"history"}, 1},
          {{"show", "notes.txt"}, 1},
          {{"diff", "notes.txt", "--no-tui"}, 1},
          {{"restore", "notes.txt@1", "--force"}, 1},
          {{"deleted", "--json"}, 1},
          {{"exchange", "list"}, 1},
          {{"-i"}, 1},
          {{"service", "stop"}, 1},
          // The status of a stopped daemon is still a status.
          {{"status"}, 0},
          {{"status", "--json"}, 0},
      },
      "daemon stopped");
}

// A command's result goes to standard output and its messages to standard
// error, so `quirn history | grep a.txt` and `quirn help | less` see the
// result.
TEST_F(CommandLineTest, ResultsGoToStandardOutputAndMessagesToStandardError) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // A file recorded and deleted, a snapshot, then a second version of
  // another file.
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/gone.txt", "bye\n", 0644));
  ASSERT_TRUE(Eventually([&] {
    return Quirn({"history", "gone.txt"}).stdout_text.find("v1") != std::string::npos;
  }));
  ASSERT_EQ(::unlink((project_ + "/gone.txt").c_str()), 0);
  ASSERT_TRUE(Eventually(
      [&] { return Quirn({"deleted"}).stdout_text.find("gone.txt") != std::string::npos; }));
  auto snapshot = [&]() -> std::string {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return "";
    peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"snapshot.create","params":{}})"
              "\n");
    auto line = peer.ReadLine(30s);
    if (!line) return "";
    Json reply = Json::parse(*line, nullptr, false);
    return reply.is_discarded() ? "" : reply["result"].value("snapshotId", "");
  }();
  ASSERT_FALSE(snapshot.empty());
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/warmup.txt", "warm\nmore\n", 0644));
  ASSERT_TRUE(Eventually([&] {
    return Quirn({"history", "warmup.txt"}).stdout_text.find("v2") != std::string::npos;
  }));

  struct Case {
    std::vector<std::string> args;
    std::string in_stdout;
    // Whether standard error stays empty: some results come with a hint.
    bool quiet = true;
  };
  const std::vector<Case> cases = {
      {{}, "Interactive UI:"},
      {{"help"}, "Interactive UI:"},
      {{"--help"}, "Interactive UI:"},
      {{"status", "--help"}, "Usage:"},
      {{"service"}, "Usage:"},
      {{"version"}, "Quirn CLI Build"},
      {{"status"}, "Quirn Service", false},
      {{"status", "--json"}, "\"running\":true"},
      {{"service", "status"}, "Service is running"},
      {{"service", "status", "--json"}, "\"rpcReady\":true"},
      {{"service", "daemon", "list"}, "Running Quirn Daemons", false},
      {{"history"}, "Recent Changes Across All Files"},
      {{"history", "warmup.txt"}, "History for warmup.txt", false},
      {{"deleted"}, "Deleted Files", false},
      {{"deleted", "--json"}, "\"filePath\": \"gone.txt\""},
      {{"ignore", "list"}, "Ignore patterns by source:"},
      {{"ignore", "test", "a.swp", "README.md"}, "Not ignored - would be tracked"},
      {{"configure", "actor", "--show"}, "Actor Configuration", false},
      {{"remote", "status"}, "Remote sync: Disabled"},
      {{"mpd", "status"}, "MPD is not running"},
      {{"completion", "bash"}, "quirn"},
      {{"diff", "--from", snapshot}, "+++ b/warmup.txt\t(working)"},
      {{"diff", "warmup.txt@1@2", "--no-tui"}, "+++ b/warmup.txt\t(v2)"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    auto r = Quirn(c.args);
    EXPECT_EQ(r.exit_code, 0) << line << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr(c.in_stdout)) << line;
    EXPECT_THAT(r.stderr_text, Not(HasSubstr(c.in_stdout))) << line;
    // Nothing but the result: no warning, no hint, no progress.
    if (c.quiet) {
      EXPECT_EQ(r.stderr_text, "") << line;
    }
  }
  // A hint after a result is a message.
  auto status = Quirn({"status"});
  EXPECT_THAT(status.stderr_text, HasSubstr("Tip: Use 'quirn show <file>' to view any version"));
  EXPECT_THAT(status.stdout_text, Not(HasSubstr("Tip:")));
  // Messages stay on standard error: an error, a warning with its hint, and
  // what a restore reports.
  auto missing = Quirn({"history", "nosuch.txt"});
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_THAT(missing.stderr_text, HasSubstr("No history found for nosuch.txt"));
  EXPECT_THAT(missing.stderr_text, HasSubstr("File may not have been tracked yet"));
  auto restored = Quirn({"restore", "warmup.txt@1", "--force"});
  EXPECT_EQ(restored.stdout_text, "");
  EXPECT_THAT(restored.stderr_text, HasSubstr("Successfully restored warmup.txt to version 1"));
}

}  // namespace
}  // namespace quirn::e2e
