// Completion in real shells: bash with bash-completion, zsh and fish run in
// tmux panes with the installed scripts, a temporary HOME and the built
// program on the path; keys are typed and the screen is read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "tests/support/child_env.h"

namespace quirn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The name goes into a shell line unquoted, so it must be a plain program name.
bool Have(const std::string& program) {
  return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Polls about every 100 ms. The last check after the deadline catches a condition that came true
// during the final sleep, and means that the condition is tried at least once even with a limit of
// zero. A slow condition can overrun the limit, as it is not interrupted.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The shared world of every shell: one HOME with the three scripts
// installed by `completion install`, a project whose daemon tracks a few
// files, a project without a daemon.
class ShellCompletionTest : public testing::TestWithParam<std::string> {
 protected:
  // Runs once for all three shells, because the parameters share one suite. The order matters: the
  // installs come before the start-up files are written, and the daemon runs before the files that
  // it has to record.
  static void SetUpTestSuite() {
    home_ = new std::string(
        std::filesystem::canonical(*base::MakeTempDir("", "quirn-shells-")).string());
    bin_ = new std::string(base::path::Join(*home_, "bin"));
    ASSERT_TRUE(base::MakeDirs(*bin_, 0755));
    ASSERT_EQ(::symlink(QUIRN_BINARY, (*bin_ + "/quirn").c_str()), 0);
    // detectShell looks only at the last element of SHELL, so each script is installed even where
    // that shell itself is missing.
    for (const char* shell : {"/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
      auto r = Quirn({"completion", "install"}, *home_, {std::string("SHELL=") + shell});
      ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    }
    // bash reads the installed script the way the instructions say.
    ASSERT_TRUE(
        base::WriteFileAtomic(base::path::Join(*home_, ".bashrc"),
                              "PS1='$ '\n. /usr/share/bash-completion/bash_completion\n"
                              "[ -f ~/.bash_completion.d/quirn ] && . ~/.bash_completion.d/quirn\n",
                              0644));
    // All three shells get the prompt "$ ", which StartShell waits for and the expected lines
    // begin with. For zsh it goes into .zshenv, since writing .zshrc here would replace the lines
    // that install has just put there.
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(*home_, ".zshenv"), "PS1='$ '\n", 0644));
    ASSERT_TRUE(base::MakeDirs(base::path::Join(*home_, ".config/fish"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(
        base::path::Join(*home_, ".config/fish/config.fish"),
        "set -g fish_greeting\nfunction fish_prompt; echo -n '$ '; end\n", 0644));

    const std::string project = base::path::Join(*home_, "proj");
    ASSERT_TRUE(base::MakeDirs(base::path::Join(project, ".quirn"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(project, ".quirn/config.json"), "{}", 0600));
    auto started = Quirn({"service", "start"}, project);
    ASSERT_EQ(started.exit_code, 0) << started.stderr_text;
    // Set only after a successful start, so the teardown does not try to stop a daemon that never
    // ran.
    daemon_started_ = true;
    ASSERT_TRUE(base::MakeDirs(base::path::Join(project, "src"), 0755));
    ASSERT_TRUE(base::MakeDirs(base::path::Join(project, "zzdir"), 0755));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool tracked = WaitFor(
        [&] {
          // Written again now and then, in case the watcher missed the
          // first writes; in place, as a temporary file beside it would be
          // recorded too.
          if (round_++ % 50 == 0) {
            // Rounds 0, 50, 100 and so on write, which is at least five seconds apart at 100 ms a
            // poll. round_ is already incremented here, so the first text is "int x1;" and the
            // next "int x51;": each rewrite really changes the file. The third name holds a space,
            // a quote and a command substitution for RecordedNameIsCompletedAsData.
            for (const char* name : {"src/a.c", "src/b.c", "a b'$(touch pwned).c"}) {
              std::ofstream(base::path::Join(project, name)) << "int x" << round_ << ";\n";
            }
          }
          // The empty last argument matches every recorded path. Names that are merely on disk do
          // not show up here, because the fallback to file names is left to the shell and adds no
          // candidates.
          auto r = Quirn({"__complete", "show", ""}, project);
          return r.stdout_text.find("src/a.c\n") != std::string::npos &&
                 r.stdout_text.find("src/b.c\n") != std::string::npos &&
                 r.stdout_text.find("a b'$(touch pwned).c\n") != std::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(tracked)
        << "the daemon never recorded the files: "
        << Quirn({"__complete", "show", ""}, project).stdout_text
        << base::ReadFile(base::path::Join(project, ".quirn/service.log")).value_or("no log");

    // Beside proj and not inside it, because the upward search for a daemon would otherwise find
    // the one of proj.
    const std::string idle = base::path::Join(*home_, "idle");
    ASSERT_TRUE(base::MakeDirs(base::path::Join(idle, ".quirn"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(idle, "onlyfile.txt"), "x\n", 0644));
  }

  static void TearDownTestSuite() {
    if (home_ == nullptr) return;
    // The daemon is stopped before its project folder is removed.
    if (daemon_started_) (void)Quirn({"service", "stop"}, base::path::Join(*home_, "proj"));
    (void)base::RemoveAll(*home_);
    delete home_;
    delete bin_;
    home_ = nullptr;
  }

  // The environment of every child: the test's HOME, the folder with the quirn link first on PATH,
  // and `extra` in place of inherited variables of the same name. Each entry of `extra` must
  // contain "=", because the part up to it is the prefix that gets dropped: "SHELL=/usr/bin/zsh"
  // removes whatever begins with "SHELL=". Without one the prefix would be empty and match
  // everything.
  static std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PATH="))
        vars.push_back("PATH=" + *bin_ + ":" + std::string(entry.substr(5)));
    }
    std::vector<std::string> env = testsupport::ChildEnv(*home_, vars);
    // An inherited SHELL would win over the one given.
    std::erase_if(env, [&](const std::string& e) {
      for (const std::string& x : extra) {
        if (e.starts_with(x.substr(0, x.find('=') + 1))) return true;
      }
      // TMUX, XDG_ and ZDOTDIR variables could lead tmux or the shells to sockets and settings
      // outside the test's HOME.
      return (e.starts_with("PATH=") && e.find(*bin_) == std::string::npos) ||
             e.starts_with("TMUX") || e.starts_with("XDG_") || e.starts_with("ZDOTDIR=");
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static base::ProcessResult Quirn(const std::vector<std::string>& args, const std::string& dir,
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    options.env = Env(extra);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    auto r = base::Run(ctx, argv, options);
    cancel();
    return r ? *r : base::ProcessResult{};
  }

  void SetUp() override {
    if (!Have("tmux") || !Have(GetParam())) GTEST_SKIP() << "no tmux or " << GetParam();
    if (GetParam() == "bash" && !base::FileExists("/usr/share/bash-completion/bash_completion")) {
      GTEST_SKIP() << "no bash-completion";
    }
    // The process id and the shell's name keep test programs that run side by side on separate
    // tmux servers.
    socket_base_ = "quirn-shell-" + std::to_string(::getpid()) + "-" + GetParam();
    socket_ = socket_base_;
  }
  void TearDown() override { (void)Tmux({"kill-server"}); }

  // "-L" selects a server of the test's own and "-f /dev/null" keeps the user's tmux settings out.
  // The server takes its environment from the client that starts it, so these variables reach the
  // shell in the pane.
  Result<base::ProcessResult> Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.env = Env({"TERM=xterm-256color", "SHELL=/usr/bin/" + GetParam()});
    options.dir = *home_;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = base::Run(ctx, argv, options);
    cancel();
    return r;
  }

  // A fresh interactive shell in `dir`, ready at its prompt.
  void StartShell(const std::string& dir) {
    // Each shell on a server of its own: a server being killed may still
    // hold its socket.
    (void)Tmux({"kill-server"});
    // The number gives every shell a new socket name, ending in "-0", then "-1". From here on the
    // other helpers reach the new server, as they all go through socket_.
    socket_ = socket_base_ + "-" + std::to_string(shells_++);
    std::string command;
    if (GetParam() == "bash") command = "bash --rcfile ~/.bashrc -i";
    if (GetParam() == "zsh") command = "zsh -i";
    if (GetParam() == "fish") command = "fish -i";
    auto started =
        Tmux({"new-session", "-d", "-x", "160", "-y", "40", "-c", dir, "-s", "t", command});
    ASSERT_TRUE(started && started->exit_code == 0)
        << (started ? started->stderr_text : started.error().message());
    ASSERT_TRUE(
        WaitFor([&] { return Screen().find("$ ") != std::string::npos; }, std::chrono::seconds(30)))
        << Screen();
  }

  // "-N" keeps trailing spaces, which the expected lines need: the space after "$ quirn service "
  // shows that the word was completed. A failed capture reads as an empty screen, so a polling
  // caller simply tries again.
  std::string Screen() {
    auto shot = Tmux({"capture-pane", "-p", "-N", "-t", "t"});
    return shot ? shot->stdout_text : "";
  }
  // The line the cursor is on.
  std::string CurrentLine() {
    auto shot = Tmux({"display-message", "-p", "-t", "t", "#{cursor_y}"});
    if (!shot) return "";
    // Rows count from 0 at the top, so the loop steps over y newlines: for y = 2 the position ends
    // just after the second one. A screen with fewer lines gives an empty string.
    const int y = std::atoi(shot->stdout_text.c_str());
    std::string screen = Screen();
    size_t pos = 0;
    for (int i = 0; i < y && pos != std::string::npos; ++i) {
      pos = screen.find('\n', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return "";
    return screen.substr(pos, screen.find('\n', pos) - pos);
  }

  // "-l" sends the text literally, so a word such as "Enter" is typed out and not pressed as a
  // key. Key leaves it off for the opposite reason.
  void Type(const std::string& text) { (void)Tmux({"send-keys", "-t", "t", "-l", text}); }
  void Key(const std::string& key) { (void)Tmux({"send-keys", "-t", "t", key}); }
  // C-u may delete only what stands before the cursor, so C-e moves to the end of the line first.
  void ClearLine() {
    Key("C-e");
    Key("C-u");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Types `text`, presses TAB (twice for bash, which lists on the second) and
  // waits until the screen holds `want`.
  bool TabUntil(const std::string& text, const std::string& want, bool twice = false) {
    // The whole screen is searched, so `want` must be something that neither the typed text nor
    // earlier output already shows. "$ quirn service " works after typing "quirn ser", because the
    // typed line alone does not contain it.
    ClearLine();
    Type(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Key("Tab");
    if (twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Key("Tab");
    }
    return WaitFor([&] { return Screen().find(want) != std::string::npos; },
                   std::chrono::seconds(20));
  }

  // Types `text`, presses TAB and gives the shell time to answer; the line
  // as it then stands.
  std::string TabLine(const std::string& text) {
    ClearLine();
    Type(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Key("Tab");
    // A fixed wait, because the caller may expect the line to stay unchanged and then there is no
    // text to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return CurrentLine();
  }

  bool lists_on_second_tab() const { return GetParam() == "bash"; }
  bool shows_descriptions() const { return GetParam() != "bash"; }

  std::string socket_;
  std::string socket_base_;
  int shells_ = 0;
  static std::string* home_;
  static std::string* bin_;
  static bool daemon_started_;
  static int round_;
};

std::string* ShellCompletionTest::home_ = nullptr;
std::string* ShellCompletionTest::bin_ = nullptr;
bool ShellCompletionTest::daemon_started_ = false;
int ShellCompletionTest::round_ = 0;

TEST_P(ShellCompletionTest, CommandsFlagsAndValues) {
  StartShell(*home_);
  EXPECT_TRUE(TabUntil("quirn ser", "$ quirn service ")) << Screen();

  EXPECT_TRUE(TabUntil("quirn service ", "restart", lists_on_second_tab())) << Screen();
  std::string screen = Screen();
  for (const char* name : {"start", "stop", "restart", "status", "daemon"}) {
    EXPECT_THAT(screen, HasSubstr(name)) << screen;
  }
  // The run-daemon command must stay out of the candidates.
  EXPECT_THAT(screen, Not(HasSubstr("run-daemon"))) << screen;
  if (shows_descriptions()) {
    EXPECT_THAT(screen, HasSubstr("Restart the background versioning service")) << screen;
  }

  // Drops the typed line and any open candidate list, so that the next step starts at a new
  // prompt.
  Key("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(TabUntil("quirn completion ", "powershell", lists_on_second_tab())) << Screen();
  screen = Screen();
  for (const char* name : {"bash", "zsh", "fish", "install"}) EXPECT_THAT(screen, HasSubstr(name));

  Key("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(TabUntil("quirn history --lo", "$ quirn history --log ")) << Screen();
}

TEST_P(ShellCompletionTest, TrackedFileNames) {
  const std::string project = base::path::Join(*home_, "proj");
  StartShell(project);
  // The trailing space shows that src/a.c was taken as the only match.
  EXPECT_TRUE(TabUntil("quirn show src/a", "$ quirn show src/a.c ")) << Screen();
  // Nothing recorded begins with zz: the shell's own file names.
  EXPECT_TRUE(TabUntil("quirn show zz", "$ quirn show zzdir/")) << Screen();

  // A subdirectory without .quirn: nothing, not even file names.
  StartShell(base::path::Join(project, "src"));
  // The folder does hold a.c, so the line would grow to "a.c" if the shell offered its own names.
  // It stays as typed because .quirn is missing right here, although the daemon of the parent
  // folder is running.
  EXPECT_EQ(TabLine("quirn show a"), "$ quirn show a") << Screen();

  // .quirn and no daemon: file names.
  StartShell(base::path::Join(*home_, "idle"));
  // The file was never recorded by a daemon, so its name can come only from the shell's own file
  // completion.
  EXPECT_TRUE(TabUntil("quirn show only", "$ quirn show onlyfile.txt")) << Screen();
}

TEST_P(ShellCompletionTest, RecordedNameIsCompletedAsData) {
  const std::string project = base::path::Join(*home_, "proj");
  StartShell(project);
  ClearLine();
  // Of the recorded paths only the awkward one begins with "a"; the others begin with "src/".
  Type("quirn show a");
  Key("Tab");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Print the completed word back instead of running it.
  Key("C-a");
  // Typed at the start of the line, this turns the rest into arguments of printf, which repeats
  // its format for each: <quirn>, <show> and then the file name. A name inserted without proper
  // quoting would be split at its space or changed by the shell, and would not come out whole in
  // one pair of brackets.
  Type("printf '<%s>\\n' ");
  Key("Enter");
  EXPECT_TRUE(WaitFor([&] { return Screen().find("<a b'$(touch pwned).c>") != std::string::npos; },
                      std::chrono::seconds(20)))
      << Screen();
  // Had the substitution in the name been run, touch would have left this file in the folder of
  // the process that ran it: the project for the shell, or HOME for the tmux server.
  EXPECT_FALSE(base::FileExists(base::path::Join(project, "pwned")));
  EXPECT_FALSE(base::FileExists(base::path::Join(*home_, "pwned")));
}

// The values serve as program names, as the last element of SHELL and as the suffix of each test's
// name.
INSTANTIATE_TEST_SUITE_P(Shells, ShellCompletionTest, testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quirn
