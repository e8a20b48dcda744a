// Colour on a real terminal: the program runs in a tmux pane, whose screen
// is read back with its attributes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"

extern char** environ;

namespace quirn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TmuxTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/quirn-tmux-XXXXXX";
    dir_ = ::mkdtemp(name);
    socket_ = "quirn-test-" + std::to_string(::getpid());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("NO_COLOR=") ||
          entry.starts_with("TMUX") || entry.starts_with("TERM=")) {
        continue;
      }
      env_.emplace_back(entry);
    }
    env_.push_back("HOME=" + dir_);
    env_.push_back("TERM=xterm-256color");
  }
  void TearDown() override {
    (void)Tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Result<base::ProcessResult> Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.env = env_;
    options.dir = dir_;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = base::Run(ctx, argv, options);
    cancel();
    return r;
  }

  // Runs the shell line in a fresh pane (in the temporary folder) and returns
  // the screen with its escape sequences once the line has finished.
  std::string Screen(const std::string& line) {
    const std::string session = "s" + std::to_string(sessions_++);
    const std::string command = "cd " + dir_ + " && " + line + "; echo __DONE__; sleep 60";
    // The server of the previous pane may still be exiting (its last session
    // was killed), and a client that reaches it then fails: start again.
    auto started = Tmux({"new-session", "-d", "-x", "200", "-y", "120", "-s", session, command});
    for (int retry = 0; retry < 20 && started && started->exit_code != 0 &&
                        started->stderr_text.find("server exited unexpectedly") != std::string::npos;
         ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      started = Tmux({"new-session", "-d", "-x", "200", "-y", "120", "-s", session, command});
    }
    EXPECT_TRUE(started && started->exit_code == 0)
        << (started ? started->stderr_text : started.error().message());
    for (int i = 0; i < 1500; ++i) {
      auto shot = Tmux({"capture-pane", "-p", "-e", "-t", session});
      if (shot && shot->stdout_text.find("__DONE__") != std::string::npos) {
        (void)Tmux({"kill-session", "-t", session});
        return shot->stdout_text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the pane never finished: " << line;
    return "";
  }

  std::string File(const std::string& name) {
    auto text = base::ReadFile(base::path::Join(dir_, name));
    EXPECT_TRUE(text) << name;
    return text ? *text : "";
  }

  std::string dir_;
  std::string socket_;
  std::vector<std::string> env_;
  int sessions_ = 0;
};

// Each stream gets escape codes only when it is itself a terminal: the
// overview is a result (standard output), the errors are messages (standard
// error).
TEST_F(TmuxTest, ColourIsDecidedPerStream) {
  if (::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  const std::string quirn = QUIRN_BINARY;

  const std::string plain = Screen(quirn);
  EXPECT_THAT(plain, HasSubstr("Interactive UI:"));
  EXPECT_THAT(plain, HasSubstr("\033["));

  // Standard error elsewhere changes nothing for the result.
  const std::string err_away = Screen(quirn + " 2>/dev/null");
  EXPECT_THAT(err_away, HasSubstr("Interactive UI:"));
  EXPECT_THAT(err_away, HasSubstr("\033["));

  // Standard output to a file: no escape codes in it, though standard
  // error is still the terminal.
  Screen(quirn + " >overview.txt");
  const std::string overview = File("overview.txt");
  EXPECT_THAT(overview, HasSubstr("Interactive UI:"));
  EXPECT_THAT(overview, Not(HasSubstr("\033")));

  // And the other way round for a message.
  Screen(quirn + " status 2>status.txt");
  EXPECT_EQ(File("status.txt"),
            "Error: ✗ Not initialized in this directory\n\nRun 'quirn init' to initialize "
            "versioning\n");
  const std::string out_away = Screen(quirn + " status >/dev/null");
  EXPECT_THAT(out_away, HasSubstr("Not initialized in this directory"));
  EXPECT_THAT(out_away, HasSubstr("\033[91mError:"));

  // On the terminal the error word is coloured, also with NO_COLOR, which
  // only switches off the rest.
  const std::string status = Screen("NO_COLOR=1 " + quirn + " status");
  EXPECT_THAT(status, HasSubstr("Error:"));
  EXPECT_THAT(status, HasSubstr("\033[91mError:"));
  const std::string no_color = Screen("NO_COLOR=1 " + quirn);
  EXPECT_THAT(no_color, HasSubstr("Interactive UI:"));
  EXPECT_THAT(no_color, Not(HasSubstr("\033[32m")));
}

}  // namespace
}  // namespace quirn
