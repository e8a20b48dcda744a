// The message loop on a real terminal: the test-only echo program runs in a
// tmux pane, keys are typed with send-keys and the screen read back with
// capture-pane. Every wait polls the pane up to a generous deadline, so a
// loaded machine only makes the test slower.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/process.h"

namespace quirn::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

class TermTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quirn-term-tmux-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "tmux.sock").string();
    // A plain shell with a known prompt, no rc files and no history file.
    const std::string shell = "env PS1='PROMPT$ ' HISTFILE=/dev/null bash --norc --noprofile -i";
    ASSERT_TRUE(Tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", shell}));
    ASSERT_TRUE(WaitFor([](const std::string& s) {
      return s.find("PROMPT$") != std::string::npos;
    })) << Capture();
    Shell("cd " + dir_.string() + " && stty -a > before.txt");
    ASSERT_TRUE(WaitForFile("before.txt"));
  }

  void TearDown() override {
    (void)Tmux({"kill-server"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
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

  bool WaitFor(const std::function<bool(const std::string&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready(Capture())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  bool WaitForFile(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir_ / name) && fs::file_size(dir_ / name) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Shell(const std::string& line) {
    ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", line}));
    ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "Enter"}));
  }

  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "t"});
    ASSERT_TRUE(Tmux(keys));
  }

  // Starts the echo program and waits for its first frame.
  void StartEcho() {
    fs::remove(dir_ / "pid");
    Shell(std::string(QUIRN_TERM_ECHO) + " pid");
    ASSERT_TRUE(WaitForText("size 80x24")) << Capture();
    ASSERT_TRUE(AlternateOn());
  }

  pid_t EchoPid() {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // After the program: the prompt is back on the normal screen with what was
  // there before, and the terminal's settings are as they were.
  void ExpectTerminalAsBefore(const std::string& marker) {
    ASSERT_TRUE(WaitForText(marker)) << Capture();
    // A fresh prompt below everything: the program has ended, so nothing
    // typed from here on can be dropped with the input it flushes.
    ASSERT_TRUE(WaitFor([](const std::string& s) {
      return LastLine(s) == "PROMPT$" && s.find("PROMPT$ cd ") != std::string::npos;
    })) << Capture();
    EXPECT_FALSE(AlternateOn());
    fs::remove(dir_ / "after.txt");
    Shell("stty -a > after.txt");
    ASSERT_TRUE(WaitForFile("after.txt"));
    ASSERT_TRUE(WaitFor([&](const std::string&) {
      return ReadFile(dir_ / "after.txt") == ReadFile(dir_ / "before.txt");
    })) << "before:\n"
        << ReadFile(dir_ / "before.txt") << "after:\n"
        << ReadFile(dir_ / "after.txt");
  }

  fs::path dir_;
  std::string socket_;
};

TEST_F(TermTmuxTest, KeysReachTheLoopAndQuitRestoresTheTerminal) {
  StartEcho();
  struct Typed {
    std::vector<std::string> keys;
    std::string echo;
  } typed[] = {
      {{"Up"}, "[up]"},
      {{"C-c"}, "[ctrl+c]"},
      {{"C-s"}, "[ctrl+s]"},
      {{"C-q"}, "[ctrl+q]"},
      {{"C-z"}, "[ctrl+z]"},
      {{"Space"}, "[ ]"},
      {{"G"}, "[G]"},
      {{"-l", "é"}, "[é]"},
      // ctrl+3 in the modified-key form a terminal sends for it.
      {{"-H", "1b", "5b", "35", "31", "3b", "35", "75"}, "[ctrl+3]"},
      {{"-H", "1b", "5b", "32", "37", "3b", "35", "3b", "35", "31", "7e"}, "[ctrl+3][ctrl+3]"},
  };
  for (const Typed& t : typed) {
    Keys(t.keys);
    ASSERT_TRUE(WaitForText(t.echo)) << t.echo << "\n" << Capture();
  }
  // The program is still running: ctrl+c and ctrl+z were keys, not signals.
  EXPECT_EQ(kill(EchoPid(), 0), 0);

  ASSERT_TRUE(Tmux({"resize-window", "-t", "t", "-x", "100", "-y", "30"}));
  ASSERT_TRUE(WaitFor([](const std::string& s) {
    return s.find("size 100x30") != std::string::npos &&
           s.find(std::string(100, '=')) != std::string::npos;
  })) << Capture();
  ASSERT_TRUE(Tmux({"resize-window", "-t", "t", "-x", "80", "-y", "24"}));
  ASSERT_TRUE(WaitForText("size 80x24")) << Capture();

  Keys({"q"});
  ExpectTerminalAsBefore("PROMPT$ " + std::string(QUIRN_TERM_ECHO));
}

TEST_F(TermTmuxTest, SignalsFromAnotherProcessRestoreTheTerminal) {
  for (auto [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    StartEcho();
    const pid_t pid = EchoPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    ExpectTerminalAsBefore(std::string("Error: terminal UI ended by ") + name);
    Shell("clear");
    ASSERT_TRUE(
        WaitFor([](const std::string& s) { return s.find("Error:") == std::string::npos; }));
    Shell("cd .");
  }
}

TEST_F(TermTmuxTest, RefusalsLeaveTheTerminalUntouched) {
  Shell(std::string(QUIRN_TERM_ECHO) + " pid < /dev/null; echo \"status=$?\"");
  ASSERT_TRUE(WaitForText("status=1")) << Capture();
  EXPECT_NE(Capture().find(
                "Error: the terminal UI needs a terminal: run quirn from an interactive terminal"),
            std::string::npos)
      << Capture();
  Shell("TERM=dumb " + std::string(QUIRN_TERM_ECHO) + " pid; echo \"dumb=$?\"");
  ASSERT_TRUE(WaitForText("dumb=1")) << Capture();
  EXPECT_NE(Capture().find("Error: the terminal UI cannot run on a dumb terminal (TERM=dumb)"),
            std::string::npos)
      << Capture();
  ExpectTerminalAsBefore("dumb=1");
}

}  // namespace
}  // namespace quirn::term
