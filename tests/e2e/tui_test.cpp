// The terminal UI as a new user meets it: the built program typed into a
// shell in a tmux pane, in a fresh git project with a HOME of the test's
// own, the daemon started by `quirn init`, keys sent with send-keys and the
// screen read back with capture-pane. Every wait polls up to a generous
// deadline, so a loaded machine only makes the test slower.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/e2e/agent_sessions_for_test.h"
#include "tests/support/loopback_http.h"

namespace quirn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using ::testing::HasSubstr;

constexpr auto kDeadline = 90s;

// The last line of a screen that is not blank, without trailing blanks.
std::string LastLine(const std::string& screen) {
  std::istringstream in(screen);
  std::string line, last;
  while (std::getline(in, line)) {
    const size_t end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
    if (!line.empty()) last = line;
  }
  return last;
}

class TuiTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::canonical(*base::MakeTempDir("", "quirn-tui-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    const std::string bin = tmp_ + "/bin";
    for (const std::string& dir : {home_, project_, bin, tmp_ + "/tmp"}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
    // `quirn` on the PATH, as an installed program would be.
    fs::create_symlink(QUIRN_BINARY, bin + "/quirn");
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/README.md", "# demo\n", 0644));
    ASSERT_TRUE(Git({"init", "-q"}));
    ASSERT_TRUE(Git({"add", "."}));
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));

    socket_ = tmp_ + "/tmux.sock";
    const char* path = std::getenv("PATH");
    // A plain shell with a known prompt, no rc files, the test's HOME.
    const std::string shell = "env -i PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin") +
                              " HOME=" + home_ + " SHELL=/bin/bash LANG=C.UTF-8" +
                              " QUIRN_ANALYTICS_DISABLED=1 TMPDIR=" + tmp_ + "/tmp" +
                              " PS1='PROMPT$ ' HISTFILE=/dev/null bash --norc --noprofile -i";
    ASSERT_TRUE(
        Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "-c", project_, shell}));
    ASSERT_TRUE(WaitForText("PROMPT$")) << Capture();
  }

  void TearDown() override {
    (void)Tmux({"kill-server"});
    // A daemon the test left running is stopped.
    (void)Quirn({"service", "stop"});
    (void)base::RemoveAll(tmp_);
  }

  bool Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", project_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::Run(base::Context::Background(), argv);
    return r && r->exit_code == 0;
  }

  // The program outside the pane, with the pane's environment.
  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = project_;
    options.env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb", "QUIRN_ANALYTICS_DISABLED=1",
                   "TMPDIR=" + tmp_ + "/tmp"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, argv, options);
    cancel();
    return r ? *r : base::ProcessResult{};
  }

  Result<std::string> Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto result = base::Run(ctx, argv);
    cancel();
    if (!result) return Fail(result.error());
    if (!result->Success()) return Failf("tmux {}: {}", args[0], result->stderr_text);
    return result->stdout_text;
  }

  std::string Capture() {
    auto screen = Tmux({"capture-pane", "-p", "-t", "t"});
    return screen ? *screen : "";
  }

  bool AlternateOn() {
    auto on = Tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"});
    return on && on->starts_with("1");
  }

  bool WaitFor(const std::function<bool(const std::string&)>& ready,
               std::chrono::steady_clock::duration limit = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready(Capture())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  bool WaitForAll(const std::vector<std::string>& texts) {
    return WaitFor([&](const std::string& s) {
      for (const std::string& t : texts) {
        if (s.find(t) == std::string::npos) return false;
      }
      return true;
    });
  }

  void Shell(const std::string& line) {
    ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", line}));
    ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "Enter"}));
  }
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "t"});
    ASSERT_TRUE(Tmux(keys));
  }

  // Starts a command that opens the UI and waits for its first frame.
  void OpenUI(const std::string& command, const std::string& first_text) {
    Shell("clear; " + command + "; echo \"status=$?\"");
    ASSERT_TRUE(WaitForText(first_text)) << command << "\n" << Capture();
    ASSERT_TRUE(AlternateOn()) << command;
  }

  // After "q": the program has ended with status 0 and the normal screen is
  // back with the shell's prompt.
  void ExpectLeft(const std::string& command) {
    ASSERT_TRUE(WaitFor([&](const std::string& s) {
      return s.find("status=0") != std::string::npos && LastLine(s) == "PROMPT$";
    })) << command
        << "\n"
        << Capture();
    EXPECT_FALSE(AlternateOn()) << command;
  }

  void Quit(const std::string& command) {
    Keys({"q"});
    ExpectLeft(command);
  }

  // Waits until the daemon's log holds `text`.
  void WaitForLog(std::string_view text) {
    const std::string log = project_ + "/.quirn/service.log";
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (base::ReadFile(log).value_or("").find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << text << "\n" << base::ReadFile(log).value_or("");
      std::this_thread::sleep_for(100ms);
    }
  }

  // `quirn init` in the pane; then waits until the daemon watches files.
  void StartDaemon() {
    Shell("quirn init; echo \"init=$?\"");
    ASSERT_TRUE(WaitForText("init=0")) << Capture();
    ASSERT_NO_FATAL_FAILURE(WaitForLog("Background service started"));
  }

  // Waits until the Claude Code watch watches a session folder that existed
  // before the daemon started: the daemon reports itself started before its
  // agent watches are up, and a transcript written in between raises no event.
  void WaitForAgentWatch() {
    WaitForLog("Successfully monitoring project directory for future changes");
  }

  // The daemon's active episode once it answers again after a switch
  // restarted its episode services; empty when it never does.
  std::string ActiveEpisode(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string current;
    while (current != want && std::chrono::steady_clock::now() < deadline) {
      const Json reply = Call("episode.current", Json::object());
      if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
          reply["result"]["episode"].is_string()) {
        current = reply["result"]["episode"].get<std::string>();
      }
      if (current != want) std::this_thread::sleep_for(200ms);
    }
    return current;
  }

  // One call on the daemon's socket; null when it did not answer.
  Json Call(const std::string& method, const Json& params) {
    service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    peer.Send(request.dump() + "\n");
    auto line = peer.ReadLine(30s);
    if (!line) return nullptr;
    return Json::parse(*line, nullptr, false);
  }

  size_t Versions(const std::string& file) {
    const Json reply = Call("getHistory", {{"filePath", file}});
    if (!reply.is_object() || !reply.contains("result")) return 0;
    const Json& history = reply["result"]["history"];
    return history.is_array() ? history.size() : 0;
  }

  // Writes the file, then waits until the daemon has recorded one version
  // more of it.
  void Edit(const std::string& file, const std::string& content) {
    const size_t before = Versions(file);
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/" + file, content, 0644));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (Versions(file) <= before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << file;
      std::this_thread::sleep_for(200ms);
    }
  }

  // One exchange of an agent session: the prompt, a Write of each file
  // (made on disk between the call and its result, as Claude Code does),
  // the reply; then waits until the daemon lists it with all its files.
  // Its id, or empty after a failure.
  std::string AgentExchange(ClaudeTranscript& transcript, int n, const std::string& prompt,
                            const std::vector<std::pair<std::string, std::string>>& writes,
                            const std::string& reply) {
    transcript.UserPrompt(prompt);
    const std::string message = "msg_0" + std::to_string(n) + "Work";
    int k = 0;
    for (const auto& [file, content] : writes) {
      const std::string tool = "toolu_0" + std::to_string(n) + "_" + std::to_string(++k);
      const std::string path = project_ + "/" + file;
      transcript.ToolUse(message, tool, "Write", {{"file_path", path}, {"content", content}});
      if (!base::WriteFileAtomic(path, content, 0644)) {
        ADD_FAILURE() << "write " << path;
        return "";
      }
      transcript.ToolResult(tool, "File created successfully at: " + path,
                            {{"type", "create"}, {"filePath", path}, {"content", content}});
    }
    transcript.AssistantText("msg_0" + std::to_string(n) + "Close", reply);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const Json answer =
          Call("listExchanges", {{"sessionId", transcript.session()}, {"limit", 20}});
      if (answer.is_object() && answer.contains("result") &&
          answer["result"]["exchanges"].is_array()) {
        for (const Json& e : answer["result"]["exchanges"]) {
          if (e.value("userPrompt", "") == prompt &&
              e.value("fileCount", 0) == static_cast<int>(writes.size())) {
            return e.value("exchangeId", "");
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no exchange with " << writes.size() << " files for: " << prompt << "\n"
                  << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
    return "";
  }

  // A draft digest "Week q1" made from the timeline out of the session of
  // one agent exchange that wrote one.py, its summary from the Messages API
  // at `api_url`; the UI is left on the digest's detail.
  void DraftDigestFromTheTimeline(const std::string& api_url);

  std::string tmp_, home_, project_, socket_;
};

TEST_F(TuiTmuxTest, TheMenuAndEveryHandOff) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\ntwo\n"));

  OpenUI("quirn -i", "Quirn Version Control");
  const std::string menu = Capture();
  EXPECT_THAT(menu, HasSubstr("██"));
  EXPECT_THAT(menu, HasSubstr("→ Browse Decision Timeline"));
  for (const char* entry :
       {"Ask Quirn", "Episode Workspaces", "Browse Exchanges", "Browse File History",
        "Project Time-Travel", "Show Service Status", "Exit"}) {
    EXPECT_THAT(menu, HasSubstr("  " + std::string(entry))) << entry;
  }
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  ASSERT_TRUE(WaitForText("→ Project Time-Travel")) << Capture();
  Keys({"Down"});
  Keys({"Down"});
  ASSERT_TRUE(WaitForText("→ Exit")) << Capture();
  Keys({"Enter"});
  ExpectLeft("quirn -i");

  struct HandOff {
    std::string command;
    std::string first_text;
  } hand_offs[] = {
      {"quirn history -i", "Browse History (Latest Versions)"},
      {"quirn history -i notes.txt", "notes.txt @ v2"},
      {"quirn show notes.txt", "notes.txt @ v2"},
      {"quirn diff notes.txt@1@2", "Diff: notes.txt v1 ↔ v2"},
      {"quirn restore notes.txt@1", "Restore Confirmation"},
  };
  for (const HandOff& h : hand_offs) {
    SCOPED_TRACE(h.command);
    ASSERT_NO_FATAL_FAILURE(OpenUI(h.command, h.first_text));
    ASSERT_NO_FATAL_FAILURE(Quit(h.command));
  }

  // Standard input from a file: the refusal, and the terminal as it was.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/input.txt", "q\n", 0644));
  Shell("clear; quirn -i < " + tmp_ + "/input.txt; echo \"refused=$?\"");
  ASSERT_TRUE(WaitForText("refused=1")) << Capture();
  EXPECT_THAT(Capture(), HasSubstr("the terminal UI needs a terminal: run quirn from an "
                                   "interactive terminal"));
  EXPECT_FALSE(AlternateOn());
}

TEST_F(TuiTmuxTest, TheShowScreen) {
  ASSERT_TRUE(Tmux({"set-option", "-g", "set-clipboard", "on"}));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "first line\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "first line\nsecond line\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "first line\nsecond line\nthird line\n"));

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show app.txt@2", "app.txt @ v2"));
  ASSERT_TRUE(WaitForAll({"╭", "Exchange Metadata", "Change Type:", "   1 │ first line",
                          "   2 │ second line", "← Previous (v1)", "→ Next (v3)"}))
      << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("third line")));
  Keys({"M"});
  ASSERT_TRUE(WaitForAll({"app.txt @ v2 [marks]", "// Authored by "})) << Capture();
  Keys({"Left"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("app.txt @ v1 [marks]") != std::string::npos &&
           s.find("← Previous") == std::string::npos && s.find("→ Next (v2)") != std::string::npos;
  })) << Capture();
  Keys({"Right"});
  Keys({"Right"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("app.txt @ v3") != std::string::npos &&
           s.find("   3 │ third line") != std::string::npos &&
           s.find("→ Next") == std::string::npos;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn show"));

  // The file's history opens on its newest version.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn history -i app.txt", "app.txt @ v3"));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn history -i app.txt"));

  // Escape sequences in a file are shown, not obeyed.
  const std::string before_title = *Tmux({"display-message", "-p", "-t", "t", "#{pane_title}"});
  ASSERT_NO_FATAL_FAILURE(Edit("evil.txt", "copy \x1b]52;c;aGk=\x07 then \x1b]2;owned\x07 done\n"));
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show evil.txt", "evil.txt @ v1"));
  ASSERT_TRUE(WaitForText("copy \\x1b]52;c;aGk=\\x07 then \\x1b]2;owned\\x07 done")) << Capture();
  EXPECT_EQ(*Tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}), before_title);
  EXPECT_EQ(*Tmux({"list-buffers"}), "");
  ASSERT_NO_FATAL_FAILURE(Quit("quirn show evil.txt"));

  // A binary file shows what is known of its blob.
  ASSERT_NO_FATAL_FAILURE(Edit("logo.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show logo.bin", "logo.bin @ v1"));
  ASSERT_TRUE(WaitForAll({"Binary File", "[Binary File]", "Type:", "Binary (blob)",
                          "Hash:", "Binary files cannot be previewed as text."}))
      << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("d Diff")));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn show logo.bin"));
}

TEST_F(TuiTmuxTest, TheDiffScreen) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "alpha\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "alpha\nbeta\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("app.txt", "gamma\nbeta\n"));

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn diff app.txt@1@3", "Diff: app.txt v1 ↔ v3"));
  ASSERT_TRUE(WaitForAll({"- alpha", "+ gamma", "+ beta", "Automerge operations: "})) << Capture();
  const bool steps = Capture().find("Steps:") != std::string::npos;
  if (steps) {
    Keys({"Space"});
    ASSERT_TRUE(WaitForAll({"(step 0/", "> 0  base", "Step 0 - base"})) << Capture();
    Keys({"]"});
    ASSERT_TRUE(WaitForAll({"(step 1/", "> 1 ", "Step 1", "step-0", "step-1"})) << Capture();
    // The engine's patches replay: each step tells what it changed.
    ASSERT_TRUE(WaitFor([](const std::string& s) {
      return s.find("Inserted \"") != std::string::npos || s.find("Deleted ") != std::string::npos;
    })) << Capture();
    EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("splice_text at")));
    Keys({"["});
    ASSERT_TRUE(WaitForText("(step 0/")) << Capture();
    Keys({"Space"});
    Keys({"p"});
    ASSERT_TRUE(WaitForText("[Provenance: ON]")) << Capture();
  } else {
    ADD_FAILURE() << "the daemon sent no patches between two versions\n" << Capture();
  }
  ASSERT_NO_FATAL_FAILURE(Quit("quirn diff app.txt@1@3"));

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn diff app.txt@2@3", "Diff: app.txt v2 ↔ v3"));
  Keys({"Left"});
  ASSERT_TRUE(WaitForAll({"Diff: app.txt v1 ↔ v2", "+ beta"})) << Capture();
  Keys({"Right"});
  ASSERT_TRUE(WaitForAll({"Diff: app.txt v2 ↔ v3", "- alpha", "+ gamma"})) << Capture();
  // esc goes to the show screen, which loads the version it names.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"app.txt @ v2", "   1 │ alpha"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("esc to the show screen"));

  // A local edit: the working copy against a version, read at the project
  // root also when the UI starts in a folder of its own.
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/app.txt", "edited locally\nbeta\n", 0644));
  // The working copy is the newer side, on the right as in the unified diff.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn diff app.txt@2", "Diff: app.txt v2 ↔ working"));
  ASSERT_TRUE(WaitForAll({"- alpha", "+ edited locally"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn diff app.txt@2"));
  ASSERT_TRUE(base::MakeDirs(project_ + "/sub/.quirn", 0755));
  Shell("cd sub");
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn diff app.txt@2", "Diff: app.txt v2 ↔ working"));
  ASSERT_TRUE(WaitForAll({"- alpha", "+ edited locally"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn diff app.txt@2 in sub"));
  // The newest recorded version against the working copy, once recorded.
  Shell("cd ..");
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn diff app.txt", " ↔ working"));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn diff app.txt"));
}

// The character offset of `text` in the screen, or npos.
size_t At(const std::string& screen, const std::string& text) { return screen.find(text); }

TEST_F(TuiTmuxTest, TheGlobalHistoryBrowser) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (int i = 1; i <= 12; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        Edit("file" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "one\n"));
  }
  ASSERT_NO_FATAL_FAILURE(Edit("file05.txt", "one\ntwo\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("file05.txt", "one\ntwo\nthree\n"));

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn history -i", "Browse History (Latest Versions)"));
  ASSERT_TRUE(
      WaitForAll({"  Time            Ver    Change    Agent             Actor"
                  "                 File Path",
                  "file05.txt", "file12.txt", "file01.txt", "files (latest versions)"}))
      << Capture();
  std::string screen = Capture();
  // Newest change first: the file edited last, then the others backwards.
  EXPECT_LT(At(screen, "file05.txt"), At(screen, "file12.txt")) << screen;
  EXPECT_LT(At(screen, "file12.txt"), At(screen, "file11.txt")) << screen;
  EXPECT_LT(At(screen, "file02.txt"), At(screen, "file01.txt")) << screen;
  EXPECT_THAT(screen, HasSubstr("  v3     modify"));
  EXPECT_THAT(screen, HasSubstr("manual"));

  // "/" and a part of a name narrow the list.
  Keys({"/"});
  ASSERT_TRUE(WaitForText("Browse History - Filter Mode")) << Capture();
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "FILE1"}));
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("file12.txt") != std::string::npos && s.find("file10.txt") != std::string::npos &&
           s.find("file05.txt") == std::string::npos && s.find("3 files") != std::string::npos;
  })) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("Browse History - Filtered: 'FILE1'")) << Capture();
  Keys({"/"});
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"Browse History (Latest Versions)", "file05.txt"})) << Capture();

  // One file's versions, sorted both ways, and one of them opened.
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"All Versions (file05.txt)", "3 versions • Sorted: newest first"}))
      << Capture();
  screen = Capture();
  EXPECT_LT(At(screen, "v3 "), At(screen, "v2 ")) << screen;
  EXPECT_LT(At(screen, "v2 "), At(screen, "v1 ")) << screen;
  Keys({"s"});
  ASSERT_TRUE(WaitForText("3 versions • Sorted: oldest first")) << Capture();
  screen = Capture();
  EXPECT_LT(At(screen, "v1 "), At(screen, "v2 ")) << screen;
  EXPECT_LT(At(screen, "v2 "), At(screen, "v3 ")) << screen;
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"file05.txt @ v1", "   1 │ one"})) << Capture();
  // Back to the versions, then to the files, which refresh again on "R".
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("All Versions (file05.txt)")) << Capture();
  Keys({"b"});
  ASSERT_TRUE(WaitForText("Browse History (Latest Versions)")) << Capture();
  Keys({"R"});
  // A file changed meanwhile comes to the top within one refresh, and the
  // pulse moves while the screen refreshes itself.
  ASSERT_NO_FATAL_FAILURE(Edit("file08.txt", "changed\n"));
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    const size_t eight = s.find("file08.txt"), five = s.find("file05.txt");
    return eight != std::string::npos && five != std::string::npos && eight < five &&
           s.find("Updated") != std::string::npos;
  })) << Capture();
  std::vector<std::string> glyphs;
  ASSERT_TRUE(WaitFor([&](const std::string& s) {
    for (const char* g : {"[●]", "[◐]", "[◑]", "[⋯]"}) {
      if (s.find(g) != std::string::npos &&
          std::find(glyphs.begin(), glyphs.end(), g) == glyphs.end()) {
        glyphs.push_back(g);
      }
    }
    return glyphs.size() >= 2;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn history -i"));

  // From the show view, esc shows the global history once it has loaded.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show file05.txt", "file05.txt @ v3"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"Browse History (Latest Versions)", "file08.txt"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("esc from quirn show"));
}

TEST_F(TuiTmuxTest, TheRestoreScreen) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "first\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "first\nsecond\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "first\nsecond\nthird\n"));
  const std::string file = project_ + "/notes.txt";

  // "n" leaves the file as it is.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn restore notes.txt@1", "⚠️  Restore Confirmation"));
  ASSERT_TRUE(WaitForAll(
      {"📄 notes.txt", "   in .", "   to version v1", "Current file:", "  Size: 19 bytes",
       "Will restore to:", "  Size: 6 bytes", "💡 A backup will be created before restoring",
       "Are you sure you want to restore this file?",
       "y/Enter Confirm restore   •   n/b/Esc Cancel"}))
      << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForText("notes.txt @ v1")) << Capture();
  EXPECT_EQ(base::ReadFile(file).value_or(""), "first\nsecond\nthird\n");
  ASSERT_NO_FATAL_FAILURE(Quit("quirn restore, n"));

  // "y" writes version 1 back, with a backup, and the show view follows
  // the history until the restore's own entry is there.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn restore notes.txt@1", "⚠️  Restore Confirmation"));
  ASSERT_TRUE(WaitForText("Current file:")) << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForAll({"✓ Successfully restored notes.txt to version 1", "Backup saved to: ",
                          "notes.txt @ v4", "Change Type: restore", "   1 │ first"}))
      << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("│ second")));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "first\n");
  size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(project_ + "/.quirn/backups")) {
    backups += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(backups, 1u);
  ASSERT_NO_FATAL_FAILURE(Quit("quirn restore, y"));

  // The same from a folder inside the project that the command accepts
  // (one with a .quirn of its own, no daemon there): the file on disk is
  // the project's, not the one beside the folder's.
  ASSERT_TRUE(base::MakeDirs(project_ + "/sub/.quirn", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/sub/notes.txt", "a decoy of 21 bytes\n", 0644));
  Shell("cd sub");
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn restore notes.txt@2", "⚠️  Restore Confirmation"));
  ASSERT_TRUE(WaitForAll({"   to version v2", "Current file:", "  Size: 6 bytes"})) << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForAll(
      {"✓ Successfully restored notes.txt to version 2", "notes.txt @ v5", "   2 │ second"}))
      << Capture();
  EXPECT_EQ(base::ReadFile(file).value_or(""), "first\nsecond\n");
  EXPECT_EQ(base::ReadFile(project_ + "/sub/notes.txt").value_or(""), "a decoy of 21 bytes\n");
  ASSERT_NO_FATAL_FAILURE(Quit("quirn restore in sub"));
  Shell("cd ..");
}

TEST_F(TuiTmuxTest, TheServiceStatusAndMetadataScreens) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\n"));

  // From the show view, "m" shows the version's metadata.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show notes.txt", "notes.txt @ v1"));
  ASSERT_TRUE(WaitForText("m Metadata")) << Capture();
  Keys({"m"});
  ASSERT_TRUE(WaitForAll({"Exchange Metadata", "Exchange Details", "Change Type:", "Timestamp:",
                          "Press esc to close • j/k to scroll • g/G for top/bottom"}))
      << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"notes.txt @ v1", "   1 │ one"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn show, m"));

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  Keys({"Down"});
  ASSERT_TRUE(WaitForText("→ Show Service Status")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Service Status [", "✓ Service Status: Running", "⚡ Outbox",
                          "   • Workers: ", "🧶 Automerge", "📍 Project root: " + project_,
                          "  Updated ", "Navigation:  b/esc Back  •  B Browse Files  •  q Quit",
                          "Refresh:     r Toggle  •  R Now"}))
      << Capture();
  // With auto-refresh off the age grows; "R" makes it new again.
  Keys({"r"});
  ASSERT_TRUE(WaitForText("Service Status [○]")) << Capture();
  ASSERT_TRUE(WaitForText("s ago")) << Capture();
  Keys({"R"});
  ASSERT_TRUE(WaitForText("  Updated just now")) << Capture();
  // On again; the daemon stops: the next refresh fails.
  Keys({"r"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("[○]") == std::string::npos && s.find("Service Status [") != std::string::npos;
  })) << Capture();
  const base::ProcessResult stopped = Quirn({"service", "stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.stderr_text << stopped.stdout_text;
  ASSERT_TRUE(WaitForAll({"Service Status [!]", "  Last refresh failed: ", "Reconnecting…"}))
      << Capture();
  // The last good map stays, its state unknown now.
  EXPECT_THAT(Capture(), HasSubstr("? Service Status: Unknown (last refresh failed)"));
  EXPECT_THAT(Capture(), HasSubstr("⚡ Outbox"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"Quirn Version Control", "→ Show Service Status"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, service status"));
}

TEST_F(TuiTmuxTest, TheUIOutlivesADaemonRestart) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\ntwo\n"));
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn show notes.txt", "notes.txt @ v2"));
  ASSERT_TRUE(WaitForText("   2 │ two")) << Capture();
  const base::ProcessResult stopped = Quirn({"service", "stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.stderr_text << stopped.stdout_text;
  // While the daemon is away the screen says so, and keys still work.
  Keys({"Left"});
  ASSERT_TRUE(WaitForText("Reconnecting…")) << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("daemon connection closed")));
  EXPECT_THAT(Capture(), HasSubstr("notes.txt @ v1"));
  // The daemon is back: the UI dials it again and the screen is fetched anew.
  const base::ProcessResult started = Quirn({"service", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.stderr_text << started.stdout_text;
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("Reconnecting…") == std::string::npos &&
           s.find("   1 │ one") != std::string::npos;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "one\ntwo\nthree\n"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("Browse History (Latest Versions)")) << Capture();
  ASSERT_TRUE(WaitForText("v3 ")) << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("Error: ")));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn show across a restart"));
}

TEST_F(TuiTmuxTest, TheUIGoesOnAfterItSwitchesEpisodes) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("calc.c", "int one;\n"));
  const Json made = Call("episode.create", {{"name", "feat"}, {"from", "main"}});
  ASSERT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down", "Down"});
  ASSERT_TRUE(WaitForText("→ Episode Workspaces")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"feat", "main", "calc.c"})) << Capture();
  // The switch restarts the daemon's socket under the UI.
  Keys({"Left", "s"});
  ASSERT_TRUE(
      WaitForText("Switch workspace to feat? No file on disk is overwritten or removed. (y/n)"))
      << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForText("Switched workspace to feat")) << Capture();
  ASSERT_EQ(ActiveEpisode("feat"), "feat");
  // The next requests dial the daemon again (a request made while the
  // socket was down only shows "Reconnecting…"): the history opens.
  const auto browsing = [](const std::string& s) {
    return s.find("Browse History (Latest Versions)") != std::string::npos &&
           s.find("calc.c") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!browsing(Capture()) && std::chrono::steady_clock::now() < deadline) {
    Keys({"B"});
    std::this_thread::sleep_for(3s);
  }
  ASSERT_TRUE(browsing(Capture())) << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("daemon connection closed")));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i after an episode switch"));
}

// The question before a switch names the file it overwrites and where its
// content stays; no answer but "y" switches.
TEST_F(TuiTmuxTest, TheSwitchQuestionNamesTheFileItOverwrites) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("calc.c", "int one;\n"));
  const Json made = Call("episode.create", {{"name", "feat"}, {"from", "main"}});
  ASSERT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  ASSERT_NO_FATAL_FAILURE(Edit("calc.c", "int two;\n"));
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down", "Down"});
  ASSERT_TRUE(WaitForText("→ Episode Workspaces")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"feat", "main", "calc.c"})) << Capture();
  Keys({"Left", "s"});
  ASSERT_TRUE(
      WaitForText("Switch workspace to feat? Overwrites 1 file(s): calc.c. Its content "
                  "stays in main's history. (y/n)"))
      << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForText("Cancelled")) << Capture();
  EXPECT_EQ(base::ReadFile(project_ + "/calc.c").value_or(""), "int two;\n");
  EXPECT_EQ(ActiveEpisode("main"), "main");
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, the switch question"));
}

TEST_F(TuiTmuxTest, RestoringARenamedThenDeletedFile) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(base::MakeDirs(project_ + "/web", 0755));
  ASSERT_NO_FATAL_FAILURE(Edit("web/r2_old.css", "a\n"));
  const std::string old_path = project_ + "/web/r2_old.css";
  const std::string new_path = project_ + "/web/r2_new.css";
  fs::rename(old_path, new_path);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Versions("web/r2_new.css") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rename was not recorded";
    std::this_thread::sleep_for(200ms);
  }
  const size_t before_delete = Versions("web/r2_new.css");
  fs::remove(new_path);
  while (Versions("web/r2_new.css") <= before_delete) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the delete was not recorded";
    std::this_thread::sleep_for(200ms);
  }
  const std::string version = std::to_string(before_delete);
  ASSERT_NO_FATAL_FAILURE(
      OpenUI("quirn restore web/r2_new.css@" + version, "⚠️  Restore Confirmation"));
  ASSERT_TRUE(WaitForText("   to version v" + version)) << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForText("✓ Successfully restored web/r2_new.css to version")) << Capture();
  EXPECT_EQ(base::ReadFile(new_path).value_or("<missing>"), "a\n");
  EXPECT_FALSE(fs::exists(old_path));
  ASSERT_NO_FATAL_FAILURE(Quit("quirn restore of a renamed, deleted file"));
}

TEST_F(TuiTmuxTest, EveryFileIsReachableFromTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // More files than the first page holds; the oldest is far down.
  ASSERT_NO_FATAL_FAILURE(Edit("first.txt", "the oldest\n"));
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(project_ + "/gen" + std::to_string(i) + ".txt", "x\n", 0644));
    std::this_thread::sleep_for(20ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Versions("gen59.txt") == 0 || Versions("gen0.txt") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the files were not recorded";
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NO_FATAL_FAILURE(Edit("gen59.txt", "newest\n"));
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn history -i", "Browse History (Latest Versions)"));
  ASSERT_TRUE(WaitForText("50 of ")) << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("first.txt")));
  // The filter finds the oldest file through the daemon.
  Keys({"/"});
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "FIRST"}));
  ASSERT_TRUE(WaitForText("first.txt")) << Capture();
  EXPECT_THAT(Capture(), ::testing::Not(HasSubstr("No files found")));
  // esc clears the filter, a second leaves for the menu.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("50 of ")) << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("Quirn Version Control")) << Capture();
  // Scrolling to the end of the first page loads the next one.
  Keys({"B"});
  ASSERT_TRUE(WaitForText("Browse History")) << Capture();
  Keys({"End"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find(" files (latest versions)") != std::string::npos &&
           s.find("50 of ") == std::string::npos;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn history -i over 60 files"));
}

TEST_F(TuiTmuxTest, TheExchangeBrowser) {
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  // 49 bytes: cut at 110 columns, whole at 120.
  const std::string prompt = "Create alpha and beta modules for the parser work";
  const std::string exchange = AgentExchange(
      transcript, 1, prompt, {{"alpha.py", "ALPHA = 1\n"}, {"beta.py", "BETA = 2\n"}}, "Done.");
  ASSERT_FALSE(exchange.empty());
  const std::string short_id = exchange.substr(0, 8);

  // "E" lists it with its two files; the open filter takes q, B and E as
  // text; ctrl+c still ends the run.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"E"});
  ASSERT_TRUE(WaitForAll({"Browse Exchanges [", "1 exchanges • Sorted: newest first",
                          "  Time          Agent            Actor"}))
      << Capture();
  // The selected row: its age, the agent, the actor, two files, the prompt.
  EXPECT_THAT(Capture(),
              ::testing::ContainsRegex("→ [a-z0-9 ]+ +claude[a-z-]* +[^ ]+ +2 +" + prompt));
  Keys({"/"});
  ASSERT_TRUE(WaitForText("Browse Exchanges - Filter Mode")) << Capture();
  Keys({"q", "B", "E"});
  ASSERT_TRUE(WaitForAll({"> qBE", "No exchanges found"})) << Capture();
  Keys({"C-c"});
  ExpectLeft("ctrl+c in the exchange filter");

  // The detail; "down" at the end of the text moves to the files; a file
  // opens at its version; "E" returns to the detail.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"E"});
  ASSERT_TRUE(WaitForText("1 exchanges")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(
      WaitForAll({"💬 Prompt: " + prompt, "Exchange Metadata", "Exchange ID: " + exchange,
                  "Files Modified: 2", "[create]  alpha.py", "[create]  beta.py", "R Restore All"}))
      << Capture();
  for (int i = 0; i < 40 && Capture().find("[NAVIGATING FILES]") == std::string::npos; ++i) {
    Keys({"Down"});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WaitForAll({"Files Modified [NAVIGATING FILES]", "→ [create]  "})) << Capture();
  // The files come in the daemon's order; the first is selected.
  const std::string screen = Capture();
  const bool alpha_first = screen.find("→ [create]  alpha.py") != std::string::npos;
  Keys({"Enter"});
  ASSERT_TRUE(alpha_first ? WaitForAll({"alpha.py @ v1", "   1 │ ALPHA = 1"})
                          : WaitForAll({"beta.py @ v1", "   1 │ BETA = 2"}))
      << Capture();
  Keys({"E"});
  ASSERT_TRUE(WaitForAll({"Exchange ID: " + exchange, "[NAVIGATING FILES]"})) << Capture();

  // Both files edited by hand: "R" asks, "n" leaves them; "y" writes the
  // exchange's versions back, once.
  ASSERT_NO_FATAL_FAILURE(Edit("alpha.py", "ALPHA = 10\n"));
  ASSERT_NO_FATAL_FAILURE(Edit("beta.py", "BETA = 20\n"));
  const size_t alpha_versions = Versions("alpha.py");
  Keys({"R"});
  // The question, then what it overwrites once the histories are read.
  ASSERT_TRUE(WaitForText("Restore all files of exchange " + short_id + "?")) << Capture();
  ASSERT_TRUE(WaitForAll({"Overwrites ", "alpha.py (hand edit)"})) << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForText("Restore cancelled")) << Capture();
  EXPECT_EQ(base::ReadFile(project_ + "/alpha.py").value_or(""), "ALPHA = 10\n");
  EXPECT_EQ(base::ReadFile(project_ + "/beta.py").value_or(""), "BETA = 20\n");
  Keys({"R"});
  ASSERT_TRUE(WaitForText("Restore all files of exchange")) << Capture();
  // A second "R" on the heels of the answer starts no second restore: at
  // most it asks again.
  Keys({"y", "R"});
  ASSERT_TRUE(WaitFor([&](const std::string& s) {
    return s.find("Restored exchange " + short_id + " (2 file(s))") != std::string::npos ||
           s.find("Restore all files of exchange") != std::string::npos;
  })) << Capture();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (base::ReadFile(project_ + "/beta.py").value_or("") != "BETA = 2\n" ||
         Versions("alpha.py") <= alpha_versions) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Capture();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(base::ReadFile(project_ + "/alpha.py").value_or(""), "ALPHA = 1\n");
  if (Capture().find("Restore all files of exchange") != std::string::npos) Keys({"n"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Versions("alpha.py"), alpha_versions + 1);

  // The prompt column follows the window's width.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("1 exchanges")) << Capture();
  // At 110 columns the column is 43 wide.
  ASSERT_TRUE(Tmux({"resize-window", "-t", "t", "-x", "110", "-y", "40"}));
  ASSERT_TRUE(WaitForText(prompt.substr(0, 42) + "…")) << Capture();
  ASSERT_TRUE(Tmux({"resize-window", "-t", "t", "-x", "120", "-y", "40"}));
  // Whole again at 120.
  ASSERT_TRUE(WaitForText(prompt)) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, exchanges"));

  // The command line's hand-off opens the detail at once; an unknown id
  // starts no UI.
  ASSERT_NO_FATAL_FAILURE(
      OpenUI("quirn exchange show " + exchange + " -i", "Exchange ID: " + exchange));
  // After the restore the daemon lists the files by their newest change.
  ASSERT_TRUE(WaitForAll({"💬 Prompt: " + prompt, "]  beta.py", "]  alpha.py"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("exchange show -i"));
  Shell("clear; quirn exchange show no-such-exchange -i; echo \"status=$?\"");
  ASSERT_TRUE(WaitForAll({"Exchange not found", "status=1"})) << Capture();
  EXPECT_FALSE(AlternateOn());
}

// The selected line of the timeline, or empty.
std::string SelectedLine(const std::string& screen) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("→")) return line;
  }
  return "";
}

// The refresh indicator while auto-refresh runs.
constexpr const char* kGlyphs[] = {"●", "◐", "◑", "⋯"};

TEST_F(TuiTmuxTest, TheDecisionTimeline) {
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  ASSERT_FALSE(
      AgentExchange(transcript, 1, "Start the parser", {{"one.py", "ONE = 1\n"}}, "Started.")
          .empty());
  ASSERT_FALSE(
      AgentExchange(transcript, 2, "Add the lexer", {{"two.py", "TWO = 2\n"}}, "Added.").empty());
  const Json made = Call("snapshot.create", {{"title", "Before review"}});
  ASSERT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  const std::string snapshot = made["result"].value("snapshotId", "");
  ASSERT_FALSE(snapshot.empty()) << made.dump();
  ASSERT_NO_FATAL_FAILURE(Edit("notes.txt", "by hand\n"));

  // The menu's first entry. Without session summaries the daemon lists
  // the exchanges one by one, beside the snapshots it took after each.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "→ Browse Decision Timeline"));
  Keys({"Enter"});
  ASSERT_TRUE(
      WaitForAll({"Decision Timeline [📸] [", "[AI] Start the parser", "[AI] Add the lexer",
                  "[Manual] Created notes.txt", "[📸 Snapshot] Before review"}))
      << Capture();
  // A refresh glyph, not the stopped one.
  const std::string frame = Capture();
  EXPECT_TRUE(std::any_of(std::begin(kGlyphs), std::end(kGlyphs), [&](const char* glyph) {
    return frame.find(std::string("Decision Timeline [📸] [") + glyph + "]") != std::string::npos;
  })) << frame;

  // "n" drops the snapshots and their mark; "n" again brings them back.
  Keys({"n"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("Decision Timeline [") != std::string::npos &&
           s.find("[📸]") == std::string::npos && s.find("[📸 Snapshot]") == std::string::npos;
  })) << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForAll({"Decision Timeline [📸]", "[📸 Snapshot] Before review"}))
      << Capture();

  // "e" on the snapshot: its details and files; "b" returns to it.
  for (int i = 0; i < 10 && SelectedLine(Capture()).find("Before review") == std::string::npos;
       ++i) {
    Keys({"Down"});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(SelectedLine(Capture()), HasSubstr("[📸 Snapshot] Before review")) << Capture();
  Keys({"e"});
  ASSERT_TRUE(WaitForAll({"📸 Snapshot Details", "Snapshot ID:   " + snapshot,
                          "Title:         Before review", "Files (", "one.py", "two.py", "b Back"}))
      << Capture();
  Keys({"b"});
  ASSERT_TRUE(WaitForText("Decision Timeline [📸] [")) << Capture();
  EXPECT_THAT(SelectedLine(Capture()), HasSubstr("[📸 Snapshot] Before review")) << Capture();

  // A second hand edit shows up with no key pressed.
  ASSERT_TRUE(base::WriteFileAtomic(project_ + "/later.txt", "later\n", 0644));
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("later.txt") != std::string::npos ||
           s.find("Created 2 file(s)") != std::string::npos;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, decision timeline"));
}

TEST_F(TuiTmuxTest, TheEpisodeWorkspaces) {
  // A setting of the user's own that the screen's saves must keep.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.quirn", 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(home_ + "/.quirn/config.json", R"({"userMember": "kept"})", 0600));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Edit("calc.c", "int add(int a, int b) { return a + b; }\n"));
  // A second episode with calc.c changed in it, then back to main.
  const Json made = Call("episode.create", {{"name", "feat"}, {"from", "main"}});
  ASSERT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  ASSERT_TRUE(Call("episode.switch", {{"episode", "feat"}}).contains("result"));
  ASSERT_EQ(ActiveEpisode("feat"), "feat");
  const std::string feat_calc =
      "int add(int a, int b) { return a + b; }\nint sub(int a, int b) { return a - b; }\n";
  ASSERT_NO_FATAL_FAILURE(Edit("calc.c", feat_calc));
  ASSERT_TRUE(Call("episode.switch", {{"episode", "main"}}).contains("result"));
  ASSERT_EQ(ActiveEpisode("main"), "main");
  const std::string main_calc = base::ReadFile(project_ + "/calc.c").value_or("");
  ASSERT_EQ(main_calc.find("int sub"), std::string::npos) << main_calc;

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down", "Down"});
  ASSERT_TRUE(WaitForText("→ Episode Workspaces")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"feat", "main", "[+] All Episodes", "calc.c", "ctrl+p pin"}))
      << Capture();

  // The tab left of the active one is "feat": enter previews it, its
  // changed file marked.
  Keys({"Left", "Enter"});
  ASSERT_TRUE(WaitForAll({"M calc.c", "int sub(int a, int b)"})) << Capture();
  // The files pane, then the preview in colour.
  Keys({"Tab"});
  const auto coloured = [&] {
    auto screen = Tmux({"capture-pane", "-p", "-e", "-t", "t"});
    return screen && screen->find("\x1b[38;5;") != std::string::npos &&
           screen->find("sub") != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!coloured() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(coloured()) << Capture();

  // Line numbers, saved beside the user's own setting.
  Keys({"n"});
  ASSERT_TRUE(WaitForAll({"Line numbers on", "1 │ int add"})) << Capture();
  const Json settings =
      Json::parse(base::ReadFile(home_ + "/.quirn/config.json").value_or("{}"), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  EXPECT_EQ(settings.value("userMember", ""), "kept") << settings.dump();
  EXPECT_TRUE(settings["episodeBrowser"].value("showLineNumbers", false)) << settings.dump();

  // The diff against the active episode, and back.
  Keys({"d"});
  ASSERT_TRUE(WaitForText("feat (source)")) << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("Diff mode exited")) << Capture();

  // "i" asks first; "n" leaves the working tree as it was.
  Keys({"i"});
  ASSERT_TRUE(
      WaitForText("Integrate feat into main? Overwrites 1 file(s): calc.c. Its content "
                  "stays in main's history. (y/n)"))
      << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForText("Cancelled")) << Capture();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(base::ReadFile(project_ + "/calc.c").value_or(""), main_calc);
  // "y" integrates, and the daemon writes the merged file.
  Keys({"i"});
  ASSERT_TRUE(
      WaitForText("Integrate feat into main? Overwrites 1 file(s): calc.c. Its content "
                  "stays in main's history. (y/n)"))
      << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForText("Integrated feat into workspace")) << Capture();
  const auto written = std::chrono::steady_clock::now() + kDeadline;
  while (base::ReadFile(project_ + "/calc.c").value_or("").find("int sub") == std::string::npos &&
         std::chrono::steady_clock::now() < written) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(base::ReadFile(project_ + "/calc.c").value_or(""), feat_calc);

  // Back on the tab row (files, preview, tabs): ctrl+p pins the focused
  // tab, and the pin is saved.
  Keys({"Tab", "Tab"});
  std::this_thread::sleep_for(300ms);
  Keys({"C-p"});
  ASSERT_TRUE(WaitForAll({"* feat", "Pinned feat"})) << Capture();
  const auto pinned = std::chrono::steady_clock::now() + kDeadline;
  Json saved;
  while (std::chrono::steady_clock::now() < pinned) {
    saved =
        Json::parse(base::ReadFile(home_ + "/.quirn/config.json").value_or("{}"), nullptr, false);
    if (saved.is_object() && saved["episodeBrowser"]["pinnedEpisodes"] == Json::array({"feat"})) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(saved["episodeBrowser"]["pinnedEpisodes"], Json::array({"feat"})) << saved.dump();
  EXPECT_EQ(saved.value("userMember", ""), "kept") << saved.dump();
  // ctrl+2 as terminals with modified keys send it (CSI 50;5u): the second
  // tab, "main", is previewed by the quick switch.
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-H", "1b", "5b", "35", "30", "3b", "35", "75"}));
  ASSERT_TRUE(WaitForAll({"[+] All Episodes  Switched", "Previewing calc.c"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, episode workspaces"));
}

TEST_F(TuiTmuxTest, TheProjectTimeTravelScreen) {
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  ASSERT_TRUE(base::MakeDirs(project_ + "/src", 0755));
  ASSERT_FALSE(
      AgentExchange(transcript, 1, "Start the package", {{"src/one.py", "ONE = 1\n"}}, "Started.")
          .empty());
  const std::string second =
      AgentExchange(transcript, 2, "Add a second module", {{"src/two.py", "TWO = 2\n"}}, "Added.");
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(
      AgentExchange(transcript, 3, "Add a top module", {{"three.py", "THREE = 3\n"}}, "Done.")
          .empty());

  // The menu's entry: the slider over the instructions, no tree yet.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down", "Down", "Down", "Down", "Down"});
  ASSERT_TRUE(WaitForText("→ Project Time-Travel")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(
      WaitForAll({"Timeline: ", "(3 exchanges)", "Current: Exchange 3 @",
                  "Use the timeline slider to select an exchange", "  • Esc/b: Back to main menu"}))
      << Capture();

  // "left": the project as it stood at the second exchange.
  Keys({"Left"});
  ASSERT_TRUE(WaitForAll(
      {"Current: Exchange 2 @", "Project State @ Exchange " + second.substr(0, 8), "└── ▸ 📁 src"}))
      << Capture();
  EXPECT_EQ(Capture().find("three.py"), std::string::npos) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"├── ", "one.py  v1", "two.py  v1"})) << Capture();
  Keys({"m"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("two.py") != std::string::npos && s.find("two.py  v1") == std::string::npos;
  })) << Capture();

  // A file opens in the show screen at its version.
  Keys({"Down", "Enter"});
  ASSERT_TRUE(WaitForAll({"src/one.py @ v1", "   1 │ ONE = 1"})) << Capture();

  // Back to the menu and in again: the same position and tree.
  for (int i = 0; i < 4 && Capture().find("Quirn Version Control") == std::string::npos; ++i) {
    Keys({"Escape"});
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(WaitForText("Quirn Version Control")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Current: Exchange 2 @", "Project State @ Exchange ", "one.py"}))
      << Capture();
  // "[" and "]" change the granularity; "b" returns to the menu.
  Keys({"["});
  ASSERT_TRUE(WaitForText("(current: exchange)")) << Capture();
  Keys({"]"});
  ASSERT_TRUE(WaitForText("(current: minute)")) << Capture();
  Keys({"b"});
  ASSERT_TRUE(WaitForText("Quirn Version Control")) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, time travel"));
}

// Files each changed in several exchanges and by hand: every exchange is a
// position of the slider (the first one made no file's newest version),
// each hand edit is a position at its own moment, the detail shows the
// agent's reply, and the restore names the hand edit it writes over.
TEST_F(TuiTmuxTest, TimeTravelReachesEveryChangeAndTheRestoreNamesWhatItOverwrites) {
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  ASSERT_TRUE(base::MakeDirs(project_ + "/src", 0755));
  const auto first_at = std::chrono::steady_clock::now();
  const std::string first =
      AgentExchange(transcript, 1, "Write the utils",
                    {{"src/utils.py", "U = 1\n"}, {"src/app.py", "A = 1\n"}},
                    "Wrote both.\n\nThe closing words of the first reply.");
  ASSERT_FALSE(first.empty());
  ASSERT_NO_FATAL_FAILURE(Edit("README.md", "# demo\nby hand, once\n"));
  const std::string second =
      AgentExchange(transcript, 2, "Use the utils", {{"src/app.py", "A = 2\n"}}, "Used.");
  ASSERT_FALSE(second.empty());
  ASSERT_NO_FATAL_FAILURE(Edit("README.md", "# demo\nby hand, twice\n"));
  // Past the window in which a change to a file the agent wrote counts as
  // the agent's.
  std::this_thread::sleep_until(first_at + 35s);
  ASSERT_NO_FATAL_FAILURE(Edit("src/utils.py", "U = 1  # by hand\n"));

  // README.md's hand edits are its last two versions.
  const Json readme = Call("getHistory", {{"filePath", "README.md"}});
  ASSERT_TRUE(readme.is_object() && readme["result"]["history"].is_array()) << readme.dump();
  const size_t readme_versions = readme["result"]["history"].size();
  ASSERT_GE(readme_versions, 2u);

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down", "Down", "Down", "Down", "Down"});
  ASSERT_TRUE(WaitForText("→ Project Time-Travel")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Timeline: ", "Current: Exchange"})) << Capture();
  // From the first position to the last: both exchanges, and each hand
  // edit once.
  Keys({"Home"});
  ASSERT_TRUE(WaitForText("Current: Exchange 1 @")) << Capture();
  int readme_edits = 0, utils_edits = 0;
  bool saw_first = false, saw_second = false;
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(WaitForText(fmt::format("Current: Exchange {} @", i))) << Capture();
    const std::string screen = Capture();
    saw_first = saw_first || screen.find("\"Write the utils\"") != std::string::npos;
    saw_second = saw_second || screen.find("\"Use the utils\"") != std::string::npos;
    if (screen.find("Manual change: README.md") != std::string::npos) ++readme_edits;
    if (screen.find("Manual change: src/utils.py") != std::string::npos) ++utils_edits;
    if (screen.find("Mode: [g]") == std::string::npos) break;
    Keys({"Right"});
    // The last position does not move; a loaded machine may take seconds
    // to draw the next one.
    const std::string next = fmt::format("Current: Exchange {} @", i + 1);
    if (!WaitFor([&](const std::string& s) { return s.find(next) != std::string::npos; }, 5s)) {
      break;
    }
  }
  EXPECT_TRUE(saw_first) << Capture();
  EXPECT_TRUE(saw_second) << Capture();
  EXPECT_GE(readme_edits, 2) << Capture();
  EXPECT_EQ(utils_edits, 1) << Capture();
  // The first hand edit of README.md, three back from the last position:
  // the tree shows README.md as it was then.
  Keys({"End"});
  std::this_thread::sleep_for(300ms);
  Keys({"Left", "Left", "Left"});
  ASSERT_TRUE(WaitForAll({"Manual change: README.md",
                          fmt::format("README.md  v{}", readme_versions - 1)}))
      << Capture() << Call("getHistory", {{"filePath", "README.md"}}).dump()
      << Call("getHistory", {{"filePath", "src/utils.py"}}).dump();
  EXPECT_EQ(Capture().find(fmt::format("README.md  v{}", readme_versions)), std::string::npos)
      << Capture();

  // The first exchange's detail: its whole reply.
  Keys({"E"});
  ASSERT_TRUE(WaitForText("Use the utils")) << Capture();
  Keys({"Down", "Enter"});
  ASSERT_TRUE(WaitForAll({"💬 Prompt: Write the utils", "AI Response",
                          "The closing words of the first reply."}))
      << Capture();
  // Restoring it names the hand edit it writes over, and its backup.
  Keys({"R"});
  ASSERT_TRUE(WaitForAll({"Restore all files of exchange " + first.substr(0, 8) + "? Overwrites ",
                          "src/utils.py (hand edit)"}))
      << Capture();
  Keys({"y"});
  ASSERT_TRUE(WaitForAll({"Restored exchange " + first.substr(0, 8), "• overwrote src/",
                          "(backup .quirn/backups/"}))
      << Capture();
  EXPECT_EQ(base::ReadFile(project_ + "/src/utils.py").value_or(""), "U = 1\n");
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, time travel and restore"));
}

// A Messages API that plays the daemon's Ask agent: a search of the
// decisions, a search of the code, then an answer citing the first decision
// found. The answer waits until the test has seen the live steps (or 60 s).
class AskAgentAPI {
 public:
  AskAgentAPI()
      : server_([this](const testsupport::LoopbackHTTPRequest& r) {
          std::string text = "{}";
          {
            std::lock_guard lock(mu_);
            bodies_.push_back(r.Body);
          }
          if (r.Body.find("You are Quirn Ask") != std::string::npos) {
            const Json body = Json::parse(r.Body, nullptr, false);
            const std::string prompt = body.is_object() ? body.dump() : r.Body;
            if (prompt.find("Tool[search_decisions] Result:") == std::string::npos) {
              text = R"({"tool_call": {"tool": "search_decisions", )"
                     R"("arguments": {"query": "greeting", "limit": 5}}})";
            } else if (prompt.find("Tool[search_code] Result:") == std::string::npos) {
              text = R"({"tool_call": {"tool": "search_code", )"
                     R"("arguments": {"query": "GREETING", "limit": 5}}})";
            } else {
              const std::string key = R"(\"exchangeId\":\")";
              const size_t at = prompt.find(key);
              std::string id;
              if (at != std::string::npos) {
                const size_t from = at + key.size();
                id = prompt.substr(from, prompt.find('\\', from) - from);
              }
              const auto until = std::chrono::steady_clock::now() + 60s;
              while (!release_.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
              }
              text = Json{{"answer", "The greeting came in [" + id + "]."},
                          {"results", Json::array({{{"exchangeId", id},
                                                    {"title", "Greeting module"},
                                                    {"summary", "Added the greeting."},
                                                    {"confidence", "high"}}})}}
                         .dump();
            }
          }
          const Json reply = {{"id", "msg_ask"},
                              {"type", "message"},
                              {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                              {"usage", {{"input_tokens", 40}, {"output_tokens", 10}}}};
          return testsupport::LoopbackHTTPResponse{
              .Status = 200,
              .Headers = {{"Content-Type", "application/json"}},
              .Body = reply.dump()};
        }) {}

  std::string URL() const { return server_.URL(); }
  void Release() { release_ = true; }
  // Whether a request since the `from`-th held `text`.
  bool SeenSince(size_t from, const std::string& text) {
    std::lock_guard lock(mu_);
    for (size_t i = from; i < bodies_.size(); ++i) {
      if (bodies_[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::atomic<bool> release_{false};
  testsupport::LoopbackHTTPServer server_;
};

TEST_F(TuiTmuxTest, TheAskScreen) {
  AskAgentAPI api;
  // A clipboard program that keeps what it was given and, as xclip does,
  // leaves a child holding its output.
  const std::string clip = tmp_ + "/clip.txt";
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/bin/xclip",
                                    "#!/bin/sh\ncat > '" + clip + "'\nsleep 5 &\nexit 0\n", 0755));
  Shell("quirn init --start=false; echo \"init=$?\"");
  ASSERT_TRUE(WaitForText("init=0")) << Capture();
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  const std::string config_path = project_ + "/.quirn/config.json";
  Json config = Json::parse(base::ReadFile(config_path).value_or("{}"));
  config["llm"] = {{"anthropicApiKey", "sk-ant-tui-e2e"}};
  ASSERT_TRUE(base::WriteFileAtomic(config_path, config.dump(2), 0600));
  Shell("clear; QUIRN_ANTHROPIC_BASE_URL=" + api.URL() +
        " QUIRN_HELICONE_DISABLED=1 quirn service start; echo \"start=$?\"");
  ASSERT_TRUE(WaitForText("start=0")) << Capture();
  ASSERT_NO_FATAL_FAILURE(WaitForLog("Background service started"));
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  ASSERT_FALSE(AgentExchange(transcript, 1, "Add a greeting",
                             {{"greet.py", "GREETING = 'hello'\n"}}, "Added.")
                   .empty());

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down"});
  ASSERT_TRUE(WaitForText("→ Ask Quirn")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Quirn Ask", "Session not started • Enter a prompt to explore decisions",
                          "Mode API", "Type your question…", "Ctrl+S=scroll mode • Enter=submit"}))
      << Capture();

  Keys({"-l", "Where was the greeting added?"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Reasoning with Quirn", "ambrel · working", "1. search_decisions("}))
      << Capture();
  api.Release();
  ASSERT_TRUE(WaitForAll({"ambrel · 1 result(s)", "╭", "1. Greeting module", "tools"}))
      << Capture() << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
  EXPECT_EQ(Capture().find("with Quirn"), std::string::npos) << Capture();

  Keys({"C-s"});
  ASSERT_TRUE(WaitForText("Scroll mode (Ctrl+S to type")) << Capture();
  Keys({"n"});
  ASSERT_TRUE(WaitForText("Code match 1/")) << Capture();
  Keys({"c"});
  ASSERT_TRUE(WaitForText("Response copied! (t for full turn)")) << Capture();
  EXPECT_THAT(base::ReadFile(clip).value_or(""), HasSubstr("The greeting came in ["));

  // Left and entered again: the same session, and the follow-up's prompt
  // holds the first question.
  const std::string shown = Capture();
  const size_t at = shown.find("  Session ");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string session = shown.substr(at + 2, 16);
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("→ Ask Quirn")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Quirn Ask", session + " • "})) << Capture();
  EXPECT_EQ(Capture().find(session + " • " + session), std::string::npos) << Capture();
  const size_t before = api.Requests();
  Keys({"-l", "Who asked for it?"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor([&](const std::string& s) {
    return s.find("Who asked for it?") != std::string::npos &&
           s.find("with Quirn") == std::string::npos && api.Requests() > before;
  })) << Capture();
  EXPECT_TRUE(api.SeenSince(before, "Where was the greeting added?")) << Capture();
  ASSERT_TRUE(WaitForText(session + " • ")) << Capture();

  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("→ Ask Quirn")) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i"));
}

// With neither a key nor a `claude` program the Ask screen claims no mode
// and says how to give the daemon an LLM as soon as it opens.
TEST_F(TuiTmuxTest, TheAskScreenWithoutAnLLMSaysHowToConfigureOne) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "Quirn Version Control"));
  Keys({"Down"});
  ASSERT_TRUE(WaitForText("→ Ask Quirn")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Quirn Ask", "No LLM is reachable", "ANTHROPIC_API_KEY",
                          "llm.anthropicApiKey"}))
      << Capture();
  EXPECT_EQ(Capture().find("Mode CLI"), std::string::npos) << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("→ Ask Quirn")) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i"));
}

// A Messages API of the test's own: decision cards (titled after the
// exchange's prompt), session summaries and digest analyses answered at
// once, anything else with an empty object.
class FakeMessagesAPI {
 public:
  FakeMessagesAPI()
      : server_([](const testsupport::LoopbackHTTPRequest& r) {
          const bool card = r.Body.find("structured decision card") != std::string::npos;
          const bool summary = r.Body.find("software development session") != std::string::npos ||
                               r.Body.find("session enrichment") != std::string::npos;
          Json text = Json::object();
          if (card) {
            // Titled after the exchange's prompt, so each row can be told apart.
            const size_t at = r.Body.find("User Prompt: ");
            const size_t end = at == std::string::npos ? at : r.Body.find("\\n", at);
            const std::string asked = at == std::string::npos || end == std::string::npos
                                          ? ""
                                          : r.Body.substr(at + 13, end - at - 13);
            text = {{"title", "Card: " + asked}, {"intent", "Because."}, {"complexity", "low"}};
          } else if (summary) {
            text = {{"title", "Parser session"},
                    {"intent", "Build a parser."},
                    {"approach", "Small modules."},
                    {"scope", "feature"},
                    {"technologies", {"Python"}}};
          } else if (r.Body.find("# Digest Analysis Request") != std::string::npos) {
            text = {{"userFlow",
                     {{"hasChanges", true},
                      {"before", "Nothing to run."},
                      {"after", "A parser to run."},
                      {"narrative", "Users can now parse their input."},
                      {"diagram", ""}}},
                    {"dataFlow", {{"hasChanges", false}}},
                    {"codeExplain",
                     {{"overview", "one.py starts the parser."},
                      {"components", "ONE"},
                      {"algorithms", "none"}}}};
          }
          return testsupport::LoopbackHTTPResponse{
              .Status = 200,
              .Headers = {{"Content-Type", "application/json"}},
              .Body = Json{{"id", "msg_e2e"},
                           {"type", "message"},
                           {"content", Json::array({{{"type", "text"}, {"text", text.dump()}}})},
                           {"usage", {{"input_tokens", 5}, {"output_tokens", 5}}}}
                          .dump()};
        }) {}
  std::string URL() const { return server_.URL(); }

 private:
  testsupport::LoopbackHTTPServer server_;
};

TEST_F(TuiTmuxTest, TheDecisionTimelineExpandsASummarisedSession) {
  FakeMessagesAPI api;
  Shell("export ANTHROPIC_API_KEY=sk-ant-e2e QUIRN_ANTHROPIC_BASE_URL=" + api.URL() +
        " QUIRN_HELICONE_DISABLED=1");
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  ASSERT_FALSE(
      AgentExchange(transcript, 1, "Start the parser", {{"one.py", "ONE = 1\n"}}, "Started.")
          .empty());
  ASSERT_FALSE(
      AgentExchange(transcript, 2, "Add the lexer", {{"two.py", "TWO = 2\n"}}, "Added.").empty());
  // The summary covers both exchanges before the screen opens.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const Json got = Call("session.get", {{"sessionId", transcript.session()}});
    if (got.is_object() && got.contains("result") && got["result"].is_object() &&
        got["result"].value("exchangeCount", 0) == 2) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << got.dump() << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
    std::this_thread::sleep_for(200ms);
  }

  // One collapsed session entry; enter shows its two exchanges beneath it.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "→ Browse Decision Timeline"));
  Keys({"Enter"});
  ASSERT_TRUE(
      WaitForAll({"Decision Timeline [📸] [", "[Session] Parser session", "entries • Sorted"}))
      << Capture();
  // The rows below the session's own line (snapshot entries above it are
  // titled by the exchanges' cards too).
  const auto below_session = [](const std::string& screen) {
    const size_t at = screen.find("[Session] Parser session");
    return at == std::string::npos ? std::string() : screen.substr(at);
  };
  EXPECT_EQ(below_session(Capture()).find("Start the parser"), std::string::npos) << Capture();
  for (int i = 0; i < 10 && SelectedLine(Capture()).find("Parser session") == std::string::npos;
       ++i) {
    Keys({"Down"});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(SelectedLine(Capture()), HasSubstr("[Session] Parser session")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor([&](const std::string& screen) {
    const std::string rows = below_session(screen);
    return rows.find("Start the parser") != std::string::npos &&
           rows.find("Add the lexer") != std::string::npos;
  })) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, an expanded session"));
}

void TuiTmuxTest::DraftDigestFromTheTimeline(const std::string& api_url) {
  // The daemon that `quirn init` starts inherits the pane's environment.
  Shell("export ANTHROPIC_API_KEY=sk-ant-e2e QUIRN_ANTHROPIC_BASE_URL=" + api_url +
        " QUIRN_HELICONE_DISABLED=1");
  // The session folder exists before the daemon starts, and the session is
  // written once the agent watcher watches it, so no write goes unseen.
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(WaitForAgentWatch());
  // A snapshot before the session: the digest's files are what changed
  // since it.
  // Snapshots and sessions are dated to the second, so the session begins
  // in a later second than the snapshot.
  const Json before = Call("snapshot.create", {{"title", "Before the parser"}});
  ASSERT_TRUE(before.is_object() && before.contains("result")) << before.dump();
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  for (const auto taken = second(); second() <= taken;) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(
      AgentExchange(transcript, 1, "Start the parser", {{"one.py", "ONE = 1\n"}}, "Started.")
          .empty());
  // The session's summary, which makes it a session of the timeline.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const Json listed = Call("listSessionEnrichments", {{"limit", 10}});
    const bool summarized = listed.is_object() && listed.contains("result") &&
                            listed["result"].dump().find("Parser session") != std::string::npos;
    if (summarized) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << listed.dump() << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
    std::this_thread::sleep_for(200ms);
  }

  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "→ Browse Decision Timeline"));
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("[Session] Parser session")) << Capture();
  Keys({"c"});
  ASSERT_TRUE(WaitForText("[ ] Session")) << Capture();
  // A snapshot the daemon takes meanwhile may land above the session and
  // move it; space goes to the session line until it is ticked.
  const auto ticking = std::chrono::steady_clock::now() + kDeadline;
  while (Capture().find("[✓ Session]") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), ticking) << Capture();
    const std::string line = SelectedLine(Capture());
    if (line.find("Parser session") == std::string::npos) {
      // The session is the oldest entry, at the bottom.
      Keys({"Down"});
    } else {
      Keys({"Space"});
    }
    std::this_thread::sleep_for(300ms);
  }
  Keys({"D"});
  ASSERT_TRUE(WaitForAll({"Create Digest - Select Sessions", "[✓] Parser session",
                          "1 session(s) pre-selected from timeline"}))
      << Capture();

  // The form takes q as text; enter on the description creates it.
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("→ Title")) << Capture();
  Keys({"-l", "Week q1"});
  Keys({"Tab"});
  ASSERT_TRUE(WaitForText("→ Description (optional)")) << Capture();
  Keys({"-l", "Parser work"});
  Keys({"Enter"});
  ASSERT_TRUE(
      WaitForAll({"Week q1", "DRAFT", "Digest created successfully!", "Summary", "f Finalize"}))
      << Capture();
}

TEST_F(TuiTmuxTest, MakingADigestFromTheTimeline) {
  FakeMessagesAPI api;
  ASSERT_NO_FATAL_FAILURE(DraftDigestFromTheTimeline(api.URL()));

  // Back to the menu and the timeline: the digest is listed there, and
  // "e" on it opens the same detail.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("Digests")) << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForText("→ Browse Decision Timeline")) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("[Digest] Week q1")) << Capture();
  for (int i = 0; i < 10 && SelectedLine(Capture()).find("[Digest]") == std::string::npos; ++i) {
    Keys({"Down"});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(SelectedLine(Capture()), HasSubstr("[Digest] Week q1")) << Capture();
  Keys({"e"});
  ASSERT_TRUE(WaitForAll({"Week q1", "DRAFT", "Created by "})) << Capture();
  EXPECT_EQ(Capture().find("Digest created successfully!"), std::string::npos) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, digest"));
}

// The analysis a digest.analyze stores is shown on the digest's screen with
// its status.
TEST_F(TuiTmuxTest, ADigestsAnalysisOnItsScreen) {
  FakeMessagesAPI api;
  ASSERT_NO_FATAL_FAILURE(DraftDigestFromTheTimeline(api.URL()));
  const Json listed = Call("digest.list", Json::object());
  ASSERT_TRUE(listed.is_object() && listed.contains("result")) << listed.dump();
  ASSERT_FALSE(listed["result"]["digests"].empty()) << listed.dump();
  const std::string id = listed["result"]["digests"][0]["digestId"];
  const Json started = Call("digest.analyze", {{"digestId", id}});
  ASSERT_TRUE(started.is_object() && started.contains("result")) << started.dump();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const Json got = Call("digest.get", {{"digestId", id}});
    if (got.is_object() && got.contains("result") &&
        got["result"]["digest"].value("analysis", Json::object()).value("status", "") ==
            "complete") {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << got.dump() << base::ReadFile(project_ + "/.quirn/service.log").value_or("");
    std::this_thread::sleep_for(200ms);
  }

  // The list, then enter reads the digest again, analysis included.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"→ Week q1", "enter View"})) << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Analysis (complete)", "User flow:", "Users can now parse their input.",
                          "Data flow: no changes", "Code overview:", "one.py starts the parser."}))
      << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, a digest's analysis"));
}

TEST_F(TuiTmuxTest, FinalizingAndBrowsingADigest) {
  FakeMessagesAPI api;
  ASSERT_NO_FATAL_FAILURE(DraftDigestFromTheTimeline(api.URL()));

  // Finalized without a video.
  Keys({"F"});
  ASSERT_TRUE(WaitForAll(
      {"Finalize Digest", "Would you like to record a walkthrough video?", "[s] Skip & Finalize"}))
      << Capture();
  Keys({"s"});
  ASSERT_TRUE(WaitForAll({"Digest finalized!", "FINALIZED"})) << Capture();

  // The list is loaded on the way back, and enter opens the whole digest.
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"→ Week q1", "FINALIZED", "1 sessions • ", "enter View • c Create"}))
      << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Week q1", "File Changes", "one.py", "Enter to see exchanges"}))
      << Capture();

  // The file's exchanges: the agent's exchange that wrote one.py, and
  // enter opens its detail.
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"Exchanges for: one.py", "Modified by 1 exchange(s) across 1 session(s)",
                          "Start the parser", "[d] View Diff"}))
      << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForAll({"💬 Prompt: Start the parser", "Exchange Metadata"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, a digest file's exchange"));

  // From the timeline's "e"; "d" on the file opens its diff, and esc comes
  // back to the digest screen.
  ASSERT_NO_FATAL_FAILURE(OpenUI("quirn -i", "→ Browse Decision Timeline"));
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("[Digest] Week q1")) << Capture();
  for (int i = 0; i < 10 && SelectedLine(Capture()).find("[Digest]") == std::string::npos; ++i) {
    Keys({"Down"});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(SelectedLine(Capture()), HasSubstr("[Digest] Week q1")) << Capture();
  Keys({"e"});
  ASSERT_TRUE(WaitForAll({"Week q1", "FINALIZED", "one.py", "Enter to see exchanges"}))
      << Capture();
  Keys({"Enter"});
  ASSERT_TRUE(WaitForText("Exchanges for: one.py")) << Capture();
  Keys({"d"});
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("Exchanges for: ") == std::string::npos &&
           s.find("Diff: ") != std::string::npos && s.find("one.py") != std::string::npos;
  })) << Capture();
  Keys({"Escape"});
  ASSERT_TRUE(WaitForAll({"Exchanges for: one.py", "Start the parser"})) << Capture();
  ASSERT_NO_FATAL_FAILURE(Quit("quirn -i, digest list and exchanges"));
}

}  // namespace
}  // namespace quirn::e2e
