// What the record holds after what people and agents really do: the built
// program started by `quirn init` in a fresh git project with a HOME of the
// test's own, files written the way editors, shells and agents write them,
// agent sessions in today's shapes, and the commands and socket methods that
// read the record back. Each write that changes a file is one version of it,
// with the right kind, the right exchange and the agent's whole reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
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
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/e2e/agent_sessions_for_test.h"
#include "tests/support/child_env.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Polls until `done` holds or the deadline passes.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// One version as getHistory lists it.
struct Version {
  int64_t number = 0;
  std::string change;
  std::string exchange;
  std::string agent;
  std::string timestamp;
};

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-record-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    scratch_ = tmp_ + "/tmp";
    // The agents have been used here before: their session folders exist.
    for (const std::string& dir : {home_, project_, scratch_, home_ + "/.codex/sessions",
                                   home_ + "/.claude/projects/" + ClaudeFolderName(project_)}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    ASSERT_TRUE(Git({"init", "-q"}));
  }
  void TearDown() override {
    if (pid_ > 0 && !ProcessGone(pid_)) {
      (void)Quirn({"service", "stop"});
      if (!ProcessGone(pid_)) ::kill(pid_, SIGKILL);
    }
    (void)base::RemoveAll(tmp_);
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = testsupport::ChildEnv(
        home_,
        {"TERM=dumb", "SHELL=/bin/bash", "QUIRN_ANALYTICS_DISABLED=1", "TMPDIR=" + scratch_});
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("SHELL=") && e != "SHELL=/bin/bash") || e.starts_with("XDG_");
    });
    return env;
  }
  bool Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git",         "-C", project_,        "-c",
                                     "user.name=t", "-c", "user.email=t@e"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.env = Env();
    auto r = base::Run(base::Context::Background(), argv, options);
    return r && r->exit_code == 0;
  }
  // The files, committed.
  void Commit(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) {
      ASSERT_TRUE(base::MakeDirs(std::filesystem::path(Abs(rel)).parent_path().string(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(Abs(rel), content, 0644)) << rel;
    }
    ASSERT_TRUE(Git({"add", "-A"}));
    ASSERT_TRUE(Git({"commit", "-qm", "files"}));
  }
  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = project_;
    options.env = Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    auto r = base::Run(ctx, argv, options);
    cancel();
    if (!r) {
      base::ProcessResult failed;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }
  std::string Abs(const std::string& rel) const { return project_ + "/" + rel; }
  std::string Log() const {
    return base::ReadFile(project_ + "/.quirn/service.log").value_or("<no log>");
  }

  // `quirn init`, then waits until the daemon records changes: its watches
  // and the agents' watches are armed once a plain write has its version.
  base::ProcessResult StartDaemon() {
    auto init = Quirn({"init"});
    EXPECT_EQ(init.exit_code, 0) << init.stderr_text;
    ReadPid();
    EXPECT_TRUE(Eventually([&] { return Log().find("Background service started") != npos; }))
        << Log();
    EXPECT_TRUE(Eventually([&] {
      return Log().find("Now monitoring project directory for changes") != npos;
    })) << Log();
    WriteInPlace("warmup.txt", "warm\n");
    EXPECT_TRUE(Eventually([&] { return History("warmup.txt").size() == 1; })) << Log();
    return init;
  }
  void ReadPid() {
    auto pid_text = base::ReadFile(project_ + "/.quirn/service.pid");
    ASSERT_TRUE(pid_text) << "no pid file";
    pid_ = static_cast<pid_t>(std::stoi(std::string(base::TrimSpace(*pid_text))));
  }

  // As an editor without atomic saves, or a shell redirection, writes.
  void WriteInPlace(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(std::filesystem::path(Abs(rel)).parent_path().string(), 0755));
    FILE* f = ::fopen(Abs(rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    ASSERT_EQ(::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(::fclose(f), 0);
  }
  // The file appears whole: written beside the project, then moved in.
  void MoveIn(const std::string& rel, const std::string& text) {
    const std::string staged = scratch_ + "/staged-" + base::NewUuidString();
    ASSERT_TRUE(base::WriteFileAtomic(staged, text, 0644));
    ASSERT_EQ(::rename(staged.c_str(), Abs(rel).c_str()), 0) << rel;
  }

  // One request on a fresh connection to the daemon's socket.
  Json Call(const std::string& method, const Json& params) {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    peer.Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump() +
              "\n");
    auto line = peer.ReadLine(30s);
    if (!line) return nullptr;
    return Json::parse(*line, nullptr, false);
  }
  // The file's versions, newest first; empty when it has none or the daemon
  // does not answer.
  std::vector<Version> History(const std::string& rel) {
    Json reply = Call("getHistory", {{"filePath", rel}});
    std::vector<Version> out;
    if (!reply.is_object() || !reply["result"]["history"].is_array()) return out;
    for (const Json& h : reply["result"]["history"]) {
      out.push_back(Version{h.value("version", int64_t{0}), h.value("changeType", ""),
                            h.value("exchangeId", ""), h.value("agentType", ""),
                            h.value("timestamp", "")});
    }
    return out;
  }
  // The text of version `number` (1 for the oldest).
  std::string ContentAt(const std::string& rel, int64_t number) {
    Json reply = Call("getDocumentAtVersion", {{"filePath", rel}, {"versionIndex", number - 1}});
    if (!reply.is_object() || !reply["result"].is_object()) return "<no version " + reply.dump();
    return reply["result"].value("content", "<no content>");
  }
  std::string Describe(const std::string& rel) {
    std::string out = rel + ":";
    for (const Version& v : History(rel)) {
      out += "\n  v" + std::to_string(v.number) + " " + v.change + " " + v.exchange + " " +
             v.agent + " " + v.timestamp;
    }
    return out;
  }
  // The one exchange of a session, by `exchange list`.
  std::string ExchangeOf(const std::string& session) {
    auto listed = Quirn({"exchange", "list", "--session", session});
    const size_t rule = listed.stdout_text.find("\n───");
    if (rule == std::string::npos) return "";
    const size_t start = listed.stdout_text.find('\n', rule + 1);
    if (start == std::string::npos) return "";
    std::istringstream row(listed.stdout_text.substr(start + 1));
    std::string id;
    row >> id;
    return id;
  }

  static constexpr size_t npos = std::string::npos;
  std::string tmp_, home_, project_, scratch_;
  pid_t pid_ = 0;
};

// Files made while the daemon starts are recorded once each: nothing falls
// between the start-up's scan of the tree and its watches.
TEST_F(RecordTest, FilesWrittenWhileTheServiceStartsAreAllRecorded) {
  Commit({{"README.md", "# demo\n"}});
  StartDaemon();
  auto stop = Quirn({"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.stderr_text;
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pid_); }, 60s));
  ASSERT_TRUE(base::MakeDirs(Abs("made"), 0755));

  // A new file every 20 ms from half a second before the start on.
  constexpr int kFiles = 150;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      MoveIn("made/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
      written = i + 1;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  auto start = Quirn({"service", "start"});
  writer.join();
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  ASSERT_EQ(written.load(), kFiles);
  ReadPid();

  auto all_recorded = [&] {
    for (int i = 0; i < kFiles; ++i) {
      if (History("made/f" + std::to_string(i) + ".txt").empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(all_recorded)) << Log();
  // What is still being decided gets its time.
  std::this_thread::sleep_for(5s);
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "made/f" + std::to_string(i) + ".txt";
    auto versions = History(rel);
    ASSERT_EQ(versions.size(), 1u) << Describe(rel);
    EXPECT_EQ(versions[0].change, "create") << Describe(rel);
    EXPECT_EQ(ContentAt(rel, 1), "file " + std::to_string(i) + "\n");
  }
}

// A person's edits, half a second apart over twenty committed files: each
// edit is one version with the edit's text, none twice, none lost.
TEST_F(RecordTest, HandEditsAreOneVersionEach) {
  constexpr int kFiles = 20;
  constexpr int kEdits = 200;
  std::map<std::string, std::string> files;
  for (int f = 0; f < kFiles; ++f) files["src/f" + std::to_string(f) + ".txt"] = "committed\n";
  Commit(files);
  StartDaemon();

  for (int k = 0; k < kEdits; ++k) {
    const int f = k % kFiles;
    WriteInPlace("src/f" + std::to_string(f) + ".txt",
                 "edit " + std::to_string(k) + " of file " + std::to_string(f) + "\n");
    std::this_thread::sleep_for(500ms);
  }
  constexpr int kPerFile = kEdits / kFiles;
  auto settled = [&] {
    for (int f = 0; f < kFiles; ++f) {
      if (History("src/f" + std::to_string(f) + ".txt").size() < kPerFile) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(settled)) << Describe("src/f0.txt");
  std::this_thread::sleep_for(5s);
  for (int f = 0; f < kFiles; ++f) {
    const std::string rel = "src/f" + std::to_string(f) + ".txt";
    SCOPED_TRACE(Describe(rel));
    auto versions = History(rel);
    ASSERT_EQ(versions.size(), static_cast<size_t>(kPerFile));
    for (const Version& v : versions) {
      EXPECT_EQ(v.exchange, "manual-change");
      EXPECT_EQ(v.change, "modify");
    }
    for (int n = 1; n <= kPerFile; ++n) {
      const int k = (n - 1) * kFiles + f;
      EXPECT_EQ(ContentAt(rel, n),
                "edit " + std::to_string(k) + " of file " + std::to_string(f) + "\n");
    }
  }
}

// Codex CLI's shell calls take an argument list; the files they write are
// the exchange's, and so is the reply that follows them.
TEST_F(RecordTest, ACodexArgumentListShellWriteIsAttributedToItsExchange) {
  Commit({{"README.md", "# demo\n"}});
  StartDaemon();

  const std::string prompt = "Record the version and add a todo note";
  const std::string reply = "Wrote gen/version.txt and notes/todo.md.";
  CodexRollout rollout(home_, project_, "0199f7a1-2b3c-7d4e-8f50-6a7b8c9d0e1f");
  rollout.Prompt(prompt);
  std::string call = rollout.ShellCall(
      Json::array({"bash", "-lc", "mkdir -p gen && printf '1.2.0\\n' > gen/version.txt"}));
  WriteInPlace("gen/version.txt", "1.2.0\n");
  rollout.CallOutput(call, "");
  call = rollout.ShellCall(
      Json::array({"apply_patch",
                   "*** Begin Patch\n*** Add File: notes/todo.md\n+- ship it\n*** End Patch\n"}));
  WriteInPlace("notes/todo.md", "- ship it\n");
  rollout.CallOutput(call, "Success. Updated the following files:\nA notes/todo.md\n");
  rollout.Reply(reply);

  for (const std::string rel : {"gen/version.txt", "notes/todo.md"}) {
    ASSERT_TRUE(Eventually([&] {
      auto v = History(rel);
      return !v.empty() && v[0].agent == "codex";
    })) << Describe(rel)
        << Log();
    EXPECT_EQ(History(rel).size(), 1u) << Describe(rel);
  }
  const std::string exchange = History("gen/version.txt")[0].exchange;
  EXPECT_EQ(History("notes/todo.md")[0].exchange, exchange);
  EXPECT_EQ(exchange, rollout.id() + ":0");
  base::ProcessResult shown;
  ASSERT_TRUE(Eventually([&] {
    shown = Quirn({"exchange", "show", exchange});
    return shown.stdout_text.find(reply) != npos;
  })) << shown.stdout_text;
  EXPECT_THAT(shown.stdout_text, HasSubstr(prompt));
}

// Deletes and moves by an agent's shell are the agent's: a Codex rm given as
// an argument list, and a Claude Code Bash mv, dated when they happened.
TEST_F(RecordTest, AnAgentsShellDeleteAndMoveAreAttributedToItsExchange) {
  Commit({{"README.md", "# demo\n"}, {"notes", "old notes\n"}});
  StartDaemon();
  WriteInPlace("web/styles.css", "a{}\n");
  ASSERT_TRUE(Eventually([&] { return History("web/styles.css").size() == 1; }));
  // The moved file keeps its old time; the move is what is dated.
  ASSERT_EQ(::system(("touch -d 2020-01-01 " + Abs("web/styles.css")).c_str()), 0);

  CodexRollout rollout(home_, project_, "0199f7a1-2b3c-7d4e-8f50-6a7b8c9d0e2a");
  rollout.Prompt("Remove the old notes");
  std::string call = rollout.ShellCall(Json::array({"rm", "-f", "notes"}));
  ASSERT_EQ(::unlink(Abs("notes").c_str()), 0);
  rollout.CallOutput(call, "");
  rollout.Reply("Removed notes.");

  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  transcript.UserPrompt("Rename the stylesheet to theme.css");
  transcript.ToolUse(
      "msg_01Mv", "toolu_01Mv", "Bash",
      {{"command", "mv web/styles.css web/theme.css"}, {"description", "Rename the stylesheet"}});
  const std::string moved_at = base::FormatRFC3339Nano(base::Now()).substr(0, 4);
  ASSERT_EQ(::rename(Abs("web/styles.css").c_str(), Abs("web/theme.css").c_str()), 0);
  transcript.ToolResult("toolu_01Mv", "", {{"stdout", ""}, {"stderr", ""}, {"interrupted", false}});
  transcript.AssistantText("msg_02Mv", "Renamed it.");

  ASSERT_TRUE(Eventually([&] {
    auto v = History("notes");
    return !v.empty() && v[0].change == "delete" && v[0].agent == "codex";
  })) << Describe("notes")
      << Log();
  ASSERT_TRUE(Eventually([&] {
    auto v = History("web/theme.css");
    return !v.empty() && v[0].change == "rename" && v[0].agent == "claude";
  })) << Describe("web/theme.css")
      << Log();
  EXPECT_EQ(History("web/theme.css")[0].timestamp.substr(0, 4), moved_at)
      << Describe("web/theme.css");
}

// Claude Code writes the closing answer after the tool result, in a record
// of its own: the exchange's reply is all of the agent's text.
TEST_F(RecordTest, TheReplyAfterTheToolResultIsTheExchangesReply) {
  Commit({{"README.md", "# demo\n"}});
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  StartDaemon();

  const std::string content = "def add(a, b):\n    return a + b\n";
  const std::string path = Abs("helper.py");
  transcript.UserPrompt("Add a helper module with an add function");
  transcript.AssistantText("msg_01Open", "I'll create the helper module.");
  transcript.ToolUse("msg_01Open", "toolu_01Write", "Write",
                     {{"file_path", path}, {"content", content}});
  WriteInPlace("helper.py", content);
  transcript.ToolResult("toolu_01Write", "File created successfully at: " + path,
                        {{"type", "create"}, {"filePath", path}, {"content", content}});
  transcript.AssistantText("msg_02Close", "Created helper.py; add(a, b) returns their sum.");

  ASSERT_TRUE(Eventually([&] {
    auto v = History("helper.py");
    return !v.empty() && v[0].agent == "claude";
  })) << Describe("helper.py")
      << Log();
  const std::string exchange = ExchangeOf(transcript.session());
  ASSERT_FALSE(exchange.empty());
  base::ProcessResult shown;
  ASSERT_TRUE(Eventually([&] {
    shown = Quirn({"exchange", "show", exchange});
    return shown.stdout_text.find("add(a, b) returns their sum") != npos;
  })) << shown.stdout_text;
  EXPECT_THAT(shown.stdout_text, HasSubstr("I'll create the helper module."));
  EXPECT_EQ(History("helper.py").size(), 1u) << Describe("helper.py");
}

// New files written within one quiet spell of the git status filter are
// all created, not modified.
TEST_F(RecordTest, ABurstOfNewFilesIsAllCreated) {
  Commit({{"README.md", "# demo\n"}});
  StartDaemon();
  const std::vector<std::string> made = {"burst/a.txt",      "burst/b.txt", "burst/c.txt",
                                         "burst/deep/d.txt", "e.txt",       "f.md"};
  for (const std::string& rel : made) WriteInPlace(rel, "new: " + rel + "\n");
  for (const std::string& rel : made) {
    ASSERT_TRUE(Eventually([&] { return !History(rel).empty(); })) << Describe(rel) << Log();
  }
  std::this_thread::sleep_for(5s);
  for (const std::string& rel : made) {
    auto versions = History(rel);
    ASSERT_EQ(versions.size(), 1u) << Describe(rel);
    EXPECT_EQ(versions[0].change, "create") << Describe(rel);
    EXPECT_EQ(ContentAt(rel, 1), "new: " + rel + "\n");
  }
  auto history = Quirn({"history", "burst/b.txt"});
  EXPECT_THAT(history.stdout_text, ContainsRegex("v1 +[^\n]*Created"));
}

// A rename in the middle of a file's life: every row is dated and typed,
// and the number a row shows is the version restore writes back.
TEST_F(RecordTest, ARenameChainHasNoUndatedRowAndRestoreTakesTheRowShown) {
  Commit({{"README.md", "# demo\n"}});
  StartDaemon();
  WriteInPlace("doc.md", "a\n");
  ASSERT_TRUE(Eventually([&] { return History("doc.md").size() == 1; })) << Describe("doc.md");
  WriteInPlace("doc.md", "b\n");
  ASSERT_TRUE(Eventually([&] { return History("doc.md").size() == 2; })) << Describe("doc.md");
  ASSERT_EQ(::rename(Abs("doc.md").c_str(), Abs("guide.md").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return History("guide.md").size() == 3; })) << Describe("guide.md");
  WriteInPlace("guide.md", "c\n");
  ASSERT_TRUE(Eventually([&] { return History("guide.md").size() == 4; })) << Describe("guide.md");
  std::this_thread::sleep_for(5s);

  auto versions = History("guide.md");
  ASSERT_EQ(versions.size(), 4u) << Describe("guide.md");
  const std::vector<std::string> changes = {"modify", "rename", "modify", "create"};
  for (size_t j = 0; j < versions.size(); ++j) {
    EXPECT_EQ(versions[j].number, static_cast<int64_t>(4 - j)) << Describe("guide.md");
    EXPECT_EQ(versions[j].change, changes[j]) << Describe("guide.md");
    EXPECT_FALSE(versions[j].timestamp.starts_with("0001")) << Describe("guide.md");
  }
  auto listed = Quirn({"history", "guide.md"});
  EXPECT_THAT(listed.stdout_text, ContainsRegex("v4 [^\n]*Modified"));
  EXPECT_THAT(listed.stdout_text, ContainsRegex("v3 [^\n]*Renamed"));
  EXPECT_THAT(listed.stdout_text, ContainsRegex("v2 [^\n]*Modified"));
  EXPECT_THAT(listed.stdout_text, ContainsRegex("v1 [^\n]*Created"));

  const std::vector<std::string> texts = {"a\n", "b\n", "b\n", "c\n"};
  for (int n = 1; n <= 4; ++n) {
    const std::string out = "restored-" + std::to_string(n) + ".md";
    auto restored = Quirn({"restore", "guide.md@" + std::to_string(n), "--output", out});
    EXPECT_EQ(restored.exit_code, 0) << restored.stderr_text;
    EXPECT_EQ(base::ReadFile(Abs(out)).value_or("<none>"), texts[n - 1]) << "restore @" << n;
  }
  auto forced = Quirn({"restore", "guide.md@2", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.stderr_text;
  EXPECT_EQ(base::ReadFile(Abs("guide.md")).value_or("<none>"), "b\n");
}

// An atomic save through a temporary name beside the file: the file is
// modified; the temporary name never becomes a file of the record.
TEST_F(RecordTest, AnAtomicSavesTemporaryNameIsNoFileOfTheRecord) {
  Commit({{"notes.txt", "first note\n"}});
  StartDaemon();
  WriteInPlace("notes.txt.tmp-2418", "first note\nsecond note\n");
  ASSERT_EQ(::rename(Abs("notes.txt.tmp-2418").c_str(), Abs("notes.txt").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return !History("notes.txt").empty(); })) << Log();
  std::this_thread::sleep_for(5s);

  auto versions = History("notes.txt");
  ASSERT_EQ(versions.size(), 1u) << Describe("notes.txt");
  EXPECT_EQ(versions[0].change, "modify");
  EXPECT_EQ(ContentAt("notes.txt", 1), "first note\nsecond note\n");
  EXPECT_TRUE(History("notes.txt.tmp-2418").empty()) << Describe("notes.txt.tmp-2418");
  Json global = Call("getGlobalHistory", {{"limit", 0}});
  EXPECT_THAT(global.dump(), Not(HasSubstr("tmp-2418"))) << global.dump();
  auto deleted = Quirn({"deleted"});
  EXPECT_THAT(deleted.stderr_text + deleted.stdout_text, Not(HasSubstr("tmp-2418")));
}

// The generated ignore file leaves out the fixed patterns that would hide
// committed source, says so, and an agent's edit there is recorded.
TEST_F(RecordTest, InitKeepsCommittedFoldersOutOfTheIgnoreFile) {
  Commit({{"lib/util.py", "def util():\n    return 1\n"},
          {"vendor/acme/x.go", "package acme\n"},
          {"README.md", "# demo\n"}});
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  auto init = StartDaemon();
  EXPECT_THAT(init.stderr_text, HasSubstr("Left out of .quirnignore"));
  EXPECT_THAT(init.stderr_text, ContainsRegex("lib/ \\(lib/util\\.py\\)"));
  EXPECT_THAT(init.stderr_text, ContainsRegex("vendor/ \\(vendor/acme/x\\.go\\)"));
  std::vector<std::string> lines;
  {
    std::istringstream in(base::ReadFile(Abs(".quirnignore")).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  EXPECT_THAT(lines, Not(::testing::Contains("lib/")));
  EXPECT_THAT(lines, Not(::testing::Contains("vendor/")));
  EXPECT_THAT(lines, ::testing::Contains("node_modules/"));

  const std::string path = Abs("lib/util.py");
  const std::string content = "def util():\n    return 2\n";
  transcript.UserPrompt("Make util return 2");
  transcript.ToolUse("msg_01Edit", "toolu_01Edit", "Edit",
                     {{"file_path", path}, {"old_string", "return 1"}, {"new_string", "return 2"}});
  WriteInPlace("lib/util.py", content);
  transcript.ToolResult("toolu_01Edit", "The file " + path + " has been updated.",
                        {{"filePath", path}, {"oldString", "return 1"}, {"newString", "return 2"}});
  transcript.AssistantText("msg_02Done", "util() now returns 2.");
  ASSERT_TRUE(Eventually([&] {
    auto v = History("lib/util.py");
    return !v.empty() && v[0].agent == "claude";
  })) << Describe("lib/util.py")
      << Log();
}

}  // namespace
}  // namespace quirn::e2e
