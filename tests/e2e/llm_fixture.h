// The fixture of the LLM end-to-end tests: the built program in a fresh git
// project with a HOME of the test's own, the daemon started by `quirn
// init`, Claude Code sessions written the way Claude Code writes them, and
// calls over the daemon's socket.
#pragma once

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
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"

namespace quirn::e2e::llm_testing {

using namespace std::chrono_literals;
using base::json::Json;

// Works byte by byte and keeps the length, so "/tmp/a_b" gives "-tmp-a-b" and a two-byte UTF-8
// letter gives two dashes. Different paths can share a name: "/a/b" and "/a_b" both give "-a-b".
inline std::string ClaudeFolderName(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return name;
}

// Opens and closes the file for each record, so a whole line has left the stdio buffer before the
// next step of a session runs. It returns void because ASSERT_* needs that.
inline void AppendRecord(const std::string& path, const Json& record) {
  const std::string line = base::json::Encode(record) + "\n";
  FILE* f = ::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fwrite(line.data(), 1, line.size(), f), line.size());
  // Buffered data may reach the file only here, so a write error can first show up in the result
  // of fclose.
  ASSERT_EQ(::fclose(f), 0);
}

// A Claude Code session file in today's form: one record per content block,
// chained by uuid and parentUuid, appended one line at a time.
class ClaudeTranscript {
 public:
  // The folder of `path` must already exist: append mode creates a missing file but no
  // directories.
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
    // Counts up before use, so a transcript's first id is "toolu_1". The result record below
    // repeats the id, which ties it to this use.
    const std::string tool_id = "toolu_" + std::to_string(++tools_);
    Json use = Assistant(message_id);
    use["message"]["content"] =
        Json::array({{{"type", "tool_use"},
                      {"id", tool_id},
                      {"name", "Write"},
                      {"input", {{"file_path", file_path}, {"content", content}}}}});
    // Replaces the null that Assistant() puts there.
    use["message"]["stop_reason"] = "tool_use";
    AppendRecord(path_, use);
    // Comes before the result record, so whoever reads that record finds the file already on disk.
    ASSERT_TRUE(base::WriteFileAtomic(file_path, content, 0644));
    // Built only after the use was appended. Its parentUuid is the uuid of that use, because
    // Base() hands out links in call order.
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
  // Each call moves the chain on by one link, so build one record per call and append the records
  // in the order they were built.
  Json Base(const std::string& type) {
    Json r = Json::object();
    // Must read parent_ before it is replaced below. The first record gets null and, say, uuid A;
    // the second gets parent A and uuid B.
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
  // Calls with the same message_id share the message id and requestId but get their own uuid,
  // which is how several content blocks form one message.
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

// True also for a zombie, which still accepts signal 0 although it has stopped running. A kill
// that fails with anything but ESRCH, such as EPERM, means the process exists.
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // No stat file after a successful kill is taken to mean that the process went away between the
  // two steps.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a) b) Z 1" the state is two characters after the last ')'.
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// A test sets extra_env_ and extra_config_ first, calls StartDaemon(), writes sessions with
// AgentSession(), then polls the timeline, journal or log through Eventually(), since the daemon
// works on its own time.
class LLMEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symlinks first, because project_ and the session folder name are built from this
    // text.
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-llm-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    for (const std::string& dir : {home_, project_ + "/src", tmp_ + "/tmp"}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n", 0644));
    ASSERT_TRUE(Git({"init", "-q"}));
    ASSERT_TRUE(Git({"add", "."}));
    // The identity is passed on the command line because the fresh HOME has no git settings, and a
    // commit needs one.
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
    session_dir_ = home_ + "/.claude/projects/" + ClaudeFolderName(project_);
    ASSERT_TRUE(base::MakeDirs(session_dir_, 0755));
  }

  void TearDown() override {
    // The check for a positive pid matters: kill() with pid 0 would signal the test's own process
    // group. After StopDaemon() the process is gone and nothing is sent.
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
    // Drops any other PATH entry and the XDG_ variables, which could point programs at folders
    // outside the test's HOME.
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("PATH=") && e != "PATH=/usr/local/bin:/usr/bin:/bin") ||
             e.starts_with("XDG_");
    });
    // Added after the filter, so a test's own PATH or XDG_ entries are not erased.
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
      // A run that could not be completed comes back as a result with the error text in
      // stderr_text, so callers can print it like any other failure.
      base::ProcessResult failed;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }

  // `quirn init` without a start, `key` (when given) and the members of
  // `extra_config_` written into the project's settings, then the daemon
  // started with debug logs, waiting until its watches are armed.
  void StartDaemon(const std::optional<std::string>& key) {
    // The daemon is held back so that the settings can be edited before it first starts.
    auto init = Quirn({"init", "--debug", "--start=false"});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    if (key || !extra_config_.empty()) {
      const std::string path = project_ + "/.quirn/config.json";
      Json config = Json::parse(base::ReadFile(path).value_or("{}"));
      if (key) config["llm"] = {{"anthropicApiKey", *key}};
      // Runs after the key is set and replaces whole top-level members, so an "llm" member in
      // extra_config_ takes the place of the one holding `key`.
      for (const auto& [member, value] : extra_config_.items()) config[member] = value;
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
  // Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Opens a new connection for each call, which is why the fixed id 1 is enough. Gives null when
  // it can't connect or no line arrives within 60 seconds.
  Json Call(const std::string& method, const Json& params) {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    peer.Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump() +
              "\n");
    auto line = peer.ReadLine(60s);
    if (!line) return nullptr;
    // With exceptions off, malformed text gives a discarded value, not null, so callers test
    // is_object().
    return Json::parse(*line, nullptr, false);
  }

  // The flat timeline's entry of the exchange with that prompt; null when
  // there is none.
  Json TimelineEntry(const std::string& prompt) {
    // Only the entries of this one reply are searched, at most 50 requested. The prompt must match
    // exactly and the first match wins, so give each exchange its own prompt.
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
    // A record that is not an object also gives null, which lets calls be nested without checks in
    // between.
    const Json* m = record.is_object() ? base::json::Find(record, key) : nullptr;
    return m != nullptr ? *m : Json();
  }
  // The card the journal holds for the timeline's exchange with that prompt;
  // null while there is none. (The timeline shows a session's cards from its
  // session document, which the session summaries create.)
  Json CardOf(const std::string& prompt, std::string* exchange = nullptr) {
    Json id = Member(TimelineEntry(prompt), "exchangeId");
    if (!id.is_string()) return nullptr;
    // Set as soon as the timeline has the exchange, even if the card is not there yet and null is
    // returned.
    if (exchange != nullptr) *exchange = id.get<std::string>();
    Json entry =
        Call("journal.get", {{"id", "enrich_" + id.get<std::string>()}, {"includePayload", true}});
    Json payload = Member(Member(entry, "result"), "payloadText");
    if (!payload.is_string()) return nullptr;
    // The payload is JSON held in a string, so it needs a second parse after the one in Call().
    Json card = Json::parse(payload.get<std::string>(), nullptr, false);
    if (!card.is_object() || card["exchangeId"] != id) return nullptr;
    return card["enrichment"];
  }

  // One exchange of the agent that writes these files.
  std::string AgentSession(const std::string& prompt, const std::vector<std::string>& files) {
    // Paths in `files` are relative to the project. Two files give seven records: the prompt, a
    // text, a use and a result for each file, and the closing text. Returns the session id, which
    // also names the file.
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
    // Runs the program once per file and stops at the first without a match; an empty list gives
    // true.
    for (const std::string& f : files) {
      if (Quirn({"history", f}).stdout_text.find("claud") == std::string::npos) return false;
    }
    return true;
  }

  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(250ms);
    }
    // One last check after the deadline, so `done` runs at least once even with a zero limit, and
    // a change during the final sleep still counts.
    return done();
  }

  void StopDaemon() {
    auto stop = Quirn({"service", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
    // The stop command's return is not taken as proof of exit. pid_ keeps its value, so TearDown()
    // can check it again.
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid_); }, 30s)) << "daemon " << pid_;
  }

  std::string tmp_, home_, project_, session_dir_;
  // Read afresh by Env() for each child, so the daemon sees only what was set before it started.
  std::vector<std::string> extra_env_;
  Json extra_config_ = Json::object();  // members added to the project's settings
  pid_t pid_ = 0;
};

}  // namespace quirn::e2e::llm_testing
