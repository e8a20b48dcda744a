// Installing and printing completion scripts, run through the built program
// with a temporary HOME.
#include "cmd/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "tests/support/child_env.h"

namespace quirn::cmd {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every test gets its own empty directory, which serves both ways of testing. Direct calls receive
// home_ as an argument, and programs started through Shell get it by way of ChildEnv. Read and
// Write take names relative to it, so a test can inspect what either way left behind.
class CompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temporary path are resolved first, because several tests build the
    // expected messages from home_ and compare them as text.
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-completion-")).string();
  }
  void TearDown() override { (void)base::RemoveAll(home_); }

  // The program under `sh -c`, so redirections and a chosen parent work.
  base::ProcessResult Shell(const std::string& line, const std::vector<std::string>& env = {},
                            const std::string& shell = "/bin/sh") {
    // The command lines refer to the program as "$QUIRN" and leave the expansion to the shell.
    // QUIRN_BINARY has to be a string literal, since it is joined to the text before it at compile
    // time.
    std::vector<std::string> vars = {"TERM=dumb", "QUIRN=" QUIRN_BINARY};
    vars.insert(vars.end(), env.begin(), env.end());
    base::ProcessOptions options;
    options.dir = home_;
    options.env = testsupport::ChildEnv(home_, vars);
    // The time limit turns a program that hangs, for instance one waiting for input, into a failed
    // test after a minute.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    // "; exit $?" keeps the shell alive as the program's parent.
    auto result = base::Run(ctx, {shell, "-c", line + "; exit $?"}, options);
    cancel();
    // A run that could not be carried out is recorded here and the caller goes on with a default
    // result. ASSERT_TRUE is no option, as it needs a function that returns void.
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  // The marker keeps an absent file apart from an empty one, so a test that expects "" also proves
  // that the file exists.
  std::string Read(const std::string& rel) {
    auto text = base::ReadFile(base::path::Join(home_, rel));
    return text ? *text : "<missing>";
  }
  // A failed assertion leaves this helper only; the test that called it carries on.
  void Write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(home_, rel), text, 0644));
  }

  std::string home_;
};

// What a start-up file gains when it has neither setting. The leading newline sets the block off
// with a blank line, and ~ and $fpath are literal text for zsh to expand later.
constexpr std::string_view kBlock =
    "\n# Added by Quirn to enable zsh completions\n"
    "fpath=(~/.zsh/completions $fpath)\n"
    "autoload -U compinit && compinit\n";

// Each case runs the function twice on the same file. The first run must add what is missing and
// report a change; the second must report none and leave the text as it was.
TEST_F(CompletionTest, ZshConfigGetsOnlyWhatItLacksOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no ~/.zshrc
    std::string after;
  };
  // The two settings are looked for separately, so a file that has one gains just the other under
  // the same heading. Text without a final newline is completed first: "export A=1" becomes
  // "export A=1\n", and then the block's own newline makes the blank line.
  const Case cases[] = {
      {"missing file", std::nullopt, std::string(kBlock)},
      {"empty file", "", std::string(kBlock)},
      {"own content", "alias ll='ls -l'\n", "alias ll='ls -l'\n" + std::string(kBlock)},
      {"no final newline", "export A=1", "export A=1\n" + std::string(kBlock)},
      {"calls compinit already", "autoload -Uz compinit; compinit\n",
       "autoload -Uz compinit; compinit\n\n# Added by Quirn to enable zsh completions\n"
       "fpath=(~/.zsh/completions $fpath)\n"},
      {"names the folder already", "fpath=(~/.zsh/completions $fpath)\n",
       "fpath=(~/.zsh/completions $fpath)\n\n# Added by Quirn to enable zsh completions\n"
       "autoload -U compinit && compinit\n"},
  };
  for (const Case& c : cases) {
    // The cases share one home, so the file left by the previous case has to go before a case that
    // expects none.
    const std::string rc = base::path::Join(home_, ".zshrc");
    (void)base::RemoveAll(rc);
    if (c.before) Write(".zshrc", *c.before);
    auto changed = ensureZshCompletionConfig(home_);
    // There are two answers in the result: whether the call succeeded, and inside it whether the
    // file was altered. The first must hold before the second is read.
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
    EXPECT_TRUE(*changed) << c.name;
    EXPECT_EQ(Read(".zshrc"), c.after) << c.name;
    auto again = ensureZshCompletionConfig(home_);
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name;
    EXPECT_EQ(Read(".zshrc"), c.after) << c.name << ": a second run appends nothing";
  }
}

// A new bash has completion only if its start-up file sources the script;
// once is enough however often it is installed.
TEST_F(CompletionTest, BashConfigSourcesTheScriptOnce) {
  // The -f test lets bash start without an error message when the script has been removed. The
  // blank line before the heading is not part of this string, so the cases add it themselves.
  const std::string line =
      "# Added by Quirn to enable bash completions\n"
      "[ -f ~/.bash_completion.d/quirn ] && . ~/.bash_completion.d/quirn\n";
  // The last case sources the script without the -f guard. That still counts as present, so its
  // text before and after is the same.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "\n" + line},
      {"no final newline", "alias ll='ls -l'", "alias ll='ls -l'\n\n" + line},
      {"sourced by hand already", ". ~/.bash_completion.d/quirn\n",
       ". ~/.bash_completion.d/quirn\n"},
  };
  for (const Case& c : cases) {
    (void)base::RemoveAll(base::path::Join(home_, ".bashrc"));
    if (c.before) Write(".bashrc", *c.before);
    auto changed = ensureBashCompletionConfig(home_);
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
    // An empty optional differs from every string, so the case without a file expects a change, as
    // does any case whose text grows. The line written by hand has equal texts and expects none.
    EXPECT_EQ(*changed, c.before != c.after) << c.name;
    EXPECT_EQ(Read(".bashrc"), c.after) << c.name;
    auto again = ensureBashCompletionConfig(home_);
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name;
    EXPECT_EQ(Read(".bashrc"), c.after) << c.name << ": a second run appends nothing";
  }
}

// A missing file counts as empty, but other read failures must not, or the user's settings could
// be taken for absent. A directory in the file's place provokes such a failure.
TEST_F(CompletionTest, ZshConfigThatCannotBeReadIsAnError) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(home_, ".zshrc"), 0755));
  auto changed = ensureZshCompletionConfig(home_);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), StartsWith("read " + home_ + "/.zshrc: "));
}

// getCompletionPath is given just the shell's name, so the home directory has to reach it through
// this process's environment.
TEST_F(CompletionTest, PathsAndInstructionsPerShell) {
  const char* old_home = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_home != nullptr ? old_home : "";
  ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
  // The destructor puts HOME back even when an assertion returns from the test early.
  struct Restore {
    std::string home;
    ~Restore() { ::setenv("HOME", home.c_str(), 1); }
  } restore{saved};
  const struct {
    const char* shell;
    const char* rel;
    const char* instruction;
  } cases[] = {
      {"bash", ".bash_completion.d/quirn", "Restart your terminal or run: "},
      {"zsh", ".zsh/completions/_quirn", "autoload -U compinit && compinit"},
      {"fish", ".config/fish/completions/quirn.fish", "Restart your terminal or run: "},
      {"powershell", "Documents/PowerShell/Scripts/quirn-completion.ps1",
       "Add to your PowerShell profile ($PROFILE):"},
  };
  for (const auto& c : cases) {
    auto where = getCompletionPath(c.shell);
    ASSERT_TRUE(where) << c.shell;
    EXPECT_EQ(where->path, base::path::Join(home_, c.rel));
    EXPECT_THAT(where->instructions, HasSubstr(c.instruction));
  }
  auto none = getCompletionPath("tcsh");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported shell: tcsh");
}

TEST_F(CompletionTest, ScriptIntoMissingFolderFailsWithThePath) {
  auto root = NewRootCommand();
  // The folder "nope" does not exist, and the generator is expected to report that instead of
  // creating it.
  const std::string path = base::path::Join(home_, "nope/quirn");
  auto made = generateCompletionScript(*root, "bash", path);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), StartsWith("create " + path + ": "));
  const std::string kept = base::path::Join(home_, "script");
  // The shell's name is judged after the output file has been opened, which is why an empty file
  // remains. The message has no colon, unlike the one from getCompletionPath.
  made = generateCompletionScript(*root, "tcsh", kept);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "unsupported shell tcsh");
  EXPECT_EQ(Read("script"), "") << "the file stays, empty";
}

// Standard output must stay empty on a refusal, because users redirect it into a script file and
// the reason would end up in there.
TEST_F(CompletionTest, CompletionCommandArgumentRules) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"\"$QUIRN\" completion", "accepts 1 arg(s), received 0"},
      {"\"$QUIRN\" completion bash zsh", "accepts 1 arg(s), received 2"},
      {"\"$QUIRN\" completion tcsh", "invalid argument \"tcsh\" for \"quirn completion\""},
  };
  for (const auto& c : cases) {
    const auto r = Shell(c.line);
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.message)) << c.line;
    EXPECT_EQ(r.stdout_text, "") << c.line;
  }
}

TEST_F(CompletionTest, PrintedScriptFailsLoudlyWhenItCannotBeWritten) {
  const auto ok = Shell("\"$QUIRN\" completion fish");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_THAT(ok.stdout_text, HasSubstr("complete -c quirn"));

  // Opening /dev/full succeeds and writing to it fails with "no space left on device". The program
  // therefore has to check its output, not just that it had somewhere to send it.
  const auto full = Shell("\"$QUIRN\" completion bash >/dev/full");
  EXPECT_EQ(full.exit_code, 1) << "a cut script must not look written";
  EXPECT_THAT(full.stderr_text, HasSubstr("Failed to generate completion: write completion "
                                          "script: no space left on device"));
}

TEST_F(CompletionTest, InstallForZshWritesScriptAndConfigOnce) {
  // SHELL decides here, as the parent process is /bin/sh.
  const auto first = Shell("\"$QUIRN\" completion install", {"SHELL=/usr/bin/zsh"});
  EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
  // Both streams are joined, so the test does not depend on which of them carries a line.
  EXPECT_THAT(
      first.stdout_text + first.stderr_text,
      AllOf(HasSubstr("Detected shell: zsh"),
            HasSubstr("Installed completion script to: " + home_ + "/.zsh/completions/_quirn"),
            HasSubstr("Updated ~/.zshrc to enable completions."), HasSubstr("Next steps:")));
  // The completion system of zsh reads the #compdef tag from the first line of a file, so nothing
  // may come before it.
  EXPECT_THAT(Read(".zsh/completions/_quirn"), StartsWith("#compdef quirn\n"));
  EXPECT_EQ(Read(".zshrc"), std::string(kBlock));

  const auto second = Shell("\"$QUIRN\" completion install", {"SHELL=/usr/bin/zsh"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.stdout_text + second.stderr_text, Not(HasSubstr("Updated ~/.zshrc")));
  EXPECT_EQ(Read(".zshrc"), std::string(kBlock));
}

// SHELL names /bin/sh, which is not a supported shell, so "bash" can only be found from the parent
// process. Starting bash through a link called "-bash" gives that parent the name a login shell
// has.
TEST_F(CompletionTest, InstallDetectsALoginShellParent) {
  // A login shell's process name starts with "-".
  const std::string login = base::path::Join(home_, "-bash");
  ASSERT_EQ(::symlink("/bin/bash", login.c_str()), 0);
  const auto r = Shell("\"$QUIRN\" completion install", {"SHELL=/bin/sh"}, login);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text + r.stderr_text, HasSubstr("Detected shell: bash"));
  EXPECT_THAT(Read(".bash_completion.d/quirn"), HasSubstr("complete -o default -F"));
  // Installing for bash must leave the zsh configuration alone.
  EXPECT_FALSE(base::FileExists(base::path::Join(home_, ".zshrc")));
}

// Nothing installed: the guidance, and a status that says so.
TEST_F(CompletionTest, InstallWithoutAKnownShellFailsWithGuidance) {
  // The parent is /bin/sh, which is none of the three.
  const auto r = Shell("\"$QUIRN\" completion install", {"SHELL=/usr/bin/pwsh"});
  // Although powershell is accepted as an argument, a SHELL of pwsh is not detected, so the user
  // is told to name the shell by hand.
  EXPECT_EQ(r.exit_code, 1);
  // The phrase appears twice because the command puts its own prefix before the error from
  // detection.
  EXPECT_THAT(r.stderr_text, HasSubstr("Could not detect shell: could not detect shell"));
  EXPECT_THAT(r.stdout_text + r.stderr_text,
              HasSubstr("Please run 'quirn completion [bash|zsh|fish|powershell]' manually"));
}

// The folder .zsh/completions cannot be made below a regular file, and the failure has to show in
// the exit status as well as the message.
TEST_F(CompletionTest, InstallThatCannotWriteFails) {
  // The folder's place is taken by a file.
  Write(".zsh", "not a folder");
  const auto r = Shell("\"$QUIRN\" completion install", {"SHELL=/usr/bin/zsh"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Could not create directory " + home_ + "/.zsh/completions"));
}

}  // namespace
}  // namespace quirn::cmd
