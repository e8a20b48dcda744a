// How each provider turns a custom command into a program and arguments, and
// where it looks for its default program, against real files in a temporary
// home and fake programs on a temporary PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/claudecode/command.h"
#include "tarnwick-cli/pkg/providers/codexcli/command.h"
#include "tarnwick-cli/pkg/providers/cursorcli/command.h"
#include "tarnwick-cli/pkg/providers/droidcli/command.h"
#include "tarnwick-cli/pkg/providers/geminicli/command.h"
#include "tarnwick-cli/pkg/spi/fake_agents_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Places candidate programs in the temporary home or on PATH and asks the providers what they
// would run. The programs just exit with 0, because these tests look at the chosen path and
// arguments, not at a run.
class AgentCommandTest : public ::testing::Test {
 protected:
  std::string Home(const std::string& rel) const { return home_.path() + "/" + rel; }
  // An executable script at a home-relative path.
  std::string Place(const std::string& rel, mode_t mode = 0755) const {
    const std::string path = Home(rel);
    // The text before the last slash is the parent folder, which must exist before the script can
    // be written.
    EXPECT_TRUE(quirn::base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    return testing::FakeAgents::WriteScript(path, "exit 0", mode);
  }

  testing::TempHome home_;
  testing::FakeAgents agents_;
};

TEST_F(AgentCommandTest, SplittingAndTildeRulesPerProvider) {
  struct Case {
    std::string provider, custom, resume, program;
    Args args;
  };
  const std::string h = home_.path();
  // With these on PATH and nothing in the temporary home, the default lookups for Claude and
  // Cursor give the bare names that the blank rows expect.
  agents_.Add("claude", "exit 0");
  agents_.Add("cursor-agent", "exit 0");
  // Resume arguments go last and are added even if the command already has some, so "--resume Y"
  // stays in front of "--resume X". A quoted empty word counts as no command. A lone "~" becomes
  // the home folder for Codex but stays as it is for Claude, and Gemini expands no tilde at all.
  // The Codex literal with four backslashes holds two, and a backslash after the tilde works like
  // a slash. "~bob" names another user's home and is left alone.
  const Case cases[] = {
      {"claude", "~/tools/claude --model opus", "X", h + "/tools/claude",
       {"--model", "opus", "--resume", "X"}},
      {"claude", "claude --resume Y", "X", "claude", {"--resume", "Y", "--resume", "X"}},
      {"claude", "   ", "", "claude", {}},
      {"claude", "''", "X", "claude", {"--resume", "X"}},
      {"claude", "~", "", "~", {}},
      {"claude", "~/", "", h, {}},
      {"claude", "\"/opt/my claude\" -p 'a b'", "", "/opt/my claude", {"-p", "a b"}},
      {"codex", "~", "", h, {}},
      {"codex", "~/bin/codex exec", "", h + "/bin/codex", {"exec"}},
      {"codex", "~\\\\bin/codex", "", h + "/bin/codex", {}},
      {"codex", "~bob/codex", "", "~bob/codex", {}},
      {"codex", " \t ", "", "codex", {}},
      {"cursor", "~/x/cursor-agent --fast", "", h + "/x/cursor-agent", {"--fast"}},
      {"cursor", "\"\"", "", "cursor-agent", {}},
      {"droid", "~/bin/droid exec", "", h + "/bin/droid", {"exec"}},
      {"droid", "~droid", "", "~droid", {}},
      {"droid", "  ", "", "droid", {}},
      {"gemini", "~/bin/gemini -m pro", "", "~/bin/gemini", {"-m", "pro"}},
      {"gemini", "", "", "gemini", {}},
  };
  for (const Case& c : cases) {
    // Starts empty for each row, so a misspelled provider leaves program empty and fails the row.
    spi::AgentCommand got;
    if (c.provider == "claude") got = claudecode::parseClaudeCommand(c.custom, c.resume);
    if (c.provider == "codex") got = codexcli::parseCodexCommand(c.custom);
    if (c.provider == "cursor") got = cursorcli::parseCursorCommand(c.custom);
    if (c.provider == "droid") got = droidcli::parseDroidCommand(c.custom);
    if (c.provider == "gemini") got = geminicli::parseGeminiCommand(c.custom);
    EXPECT_EQ(got.program, c.program) << c.provider << " [" << c.custom << "]";
    EXPECT_EQ(got.args, c.args) << c.provider << " [" << c.custom << "]";
  }
}

// Candidates are added from the lowest rank upwards, so each new one must displace the last. The
// resulting order is .local/bin, PATH, .claude/local, then the bare name.
TEST_F(AgentCommandTest, ClaudeSearchOrder) {
  EXPECT_EQ(claudecode::getDefaultClaudeCommand(), "claude");  // nowhere
  const std::string bundled = Place(".claude/local/claude");
  EXPECT_EQ(claudecode::getDefaultClaudeCommand(), bundled);
  agents_.Add("claude", "exit 0");
  EXPECT_EQ(claudecode::getDefaultClaudeCommand(), "claude");  // PATH before the bundled copy
  const std::string local = Place(".local/bin/claude", 0644);  // any entry counts
  // Declared after the earlier lookups, so the count of one covers just the final call.
  testing::LogCapture logs;
  EXPECT_EQ(claudecode::getDefaultClaudeCommand(), local);
  ASSERT_EQ(logs.WithMessage("Found Claude Code").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Found Claude Code")[0].Attr("path"), local);
}

// Adds candidates from the lowest rank upwards: the bare name, .local/bin, .cursor/bin, then PATH.
// The first and last results are the same string, so the log messages are what tells a found
// program from the fallback.
TEST_F(AgentCommandTest, CursorSearchOrder) {
  testing::LogCapture logs;
  EXPECT_EQ(cursorcli::getDefaultCursorCommand(), "cursor-agent");
  EXPECT_EQ(logs.WithMessage("Using cursor-agent from PATH (may not exist)").size(), 1u);
  const std::string local = Place(".local/bin/cursor-agent");
  EXPECT_EQ(cursorcli::getDefaultCursorCommand(), local);
  ASSERT_TRUE(quirn::base::MakeDirs(Home(".cursor/bin/cursor-agent"), 0755));  // a folder counts
  EXPECT_EQ(cursorcli::getDefaultCursorCommand(), Home(".cursor/bin/cursor-agent"));
  agents_.Add("cursor-agent", "exit 0");
  EXPECT_EQ(cursorcli::getDefaultCursorCommand(), "cursor-agent");
  EXPECT_EQ(logs.WithMessage("Found cursor-agent in PATH").size(), 1u);
}

// The result is the same with or without a program on PATH, so the two log messages are the sole
// proof that the lookup noticed the difference.
TEST_F(AgentCommandTest, GeminiDefaultIsAlwaysTheBareName) {
  testing::LogCapture logs;
  EXPECT_EQ(geminicli::getDefaultGeminiCommand(), "gemini");
  agents_.Add("gemini", "exit 0");
  EXPECT_EQ(geminicli::getDefaultGeminiCommand(), "gemini");
  EXPECT_EQ(logs.WithMessage("Gemini CLI not found in PATH, defaulting to 'gemini'").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Found Gemini CLI in PATH").size(), 1u);
}

TEST_F(AgentCommandTest, CodexHomebrewSearchPassesOverUnusableCandidates) {
  // A folder and a file without an execute bit are passed over.
  ASSERT_TRUE(quirn::base::MakeDirs(Home("brew1/bin/codex"), 0755));
  ::setenv("HOMEBREW_PREFIX", Home("brew1").c_str(), 1);
  EXPECT_EQ(codexcli::findHomebrewCodex().second, false);
  Place("brew2/bin/codex", 0644);
  ::setenv("HOMEBREW_PREFIX", Home("brew2").c_str(), 1);
  // The second element of the pair says whether a candidate was usable.
  EXPECT_EQ(codexcli::findHomebrewCodex().second, false);
  ::setenv("HOMEBREW_PREFIX", "   ", 1);  // blanks count as unset
  const std::string good = Place("brew3/bin/codex");
  // The blanks around the printed prefix must be trimmed, or the path built from it would not
  // exist.
  agents_.Add("brew", "echo '  " + Home("brew3") + "  '");
  testing::LogCapture logs;
  EXPECT_EQ(codexcli::getDefaultCodexCommand(), good);
  EXPECT_EQ(logs.WithMessage("Codex CLI: Found Homebrew binary via brew --prefix").size(), 1u);

  ::setenv("HOMEBREW_PREFIX", Home("brew3").c_str(), 1);
  EXPECT_EQ(codexcli::findHomebrewCodex(), std::make_pair(good, true));
  EXPECT_EQ(logs.WithMessage("Codex CLI: Found Homebrew binary via HOMEBREW_PREFIX").size(), 1u);
}

TEST_F(AgentCommandTest, CodexNpmSearchAfterAFailingBrew) {
  // Brew prints a prefix that does hold a codex but exits with 1, so its output must be ignored.
  agents_.Add("brew", "echo " + Home("brew") + "; exit 1");
  Place("brew/bin/codex");  // not taken: brew failed
  // Current npm has no "bin" subcommand; its global prefix holds bin/.
  agents_.Add("npm", "[ \"$1\" = prefix ] && [ \"$2\" = -g ] && { echo " + Home("npm") +
                         "; exit 0; }; echo 'Unknown command: \"bin\"' >&2; exit 1");
  // npm names its prefix, but no codex lies there yet, so the search ends at the bare name.
  EXPECT_EQ(codexcli::getDefaultCodexCommand(), "codex");
  const std::string npm_codex = Place("npm/bin/codex");
  testing::LogCapture logs;
  EXPECT_EQ(codexcli::getDefaultCodexCommand(), npm_codex);
  EXPECT_EQ(logs.WithMessage("Codex CLI: Found npm binary via npm prefix -g").size(), 1u);

  const std::string nvm_bin = Place("nvm/bin/codex");
  ::setenv("NVM_BIN", Home("nvm/bin").c_str(), 1);
  // npm/bin/codex is still there, so this shows that NVM_BIN comes before asking npm.
  EXPECT_EQ(codexcli::findNpmCodex(), std::make_pair(nvm_bin, true));
  ::unsetenv("NVM_BIN");
  // Replaces the first fake with one that knows just "bin". That command prints the folder of the
  // programs itself, so codex lies directly in old-npm, without a bin folder between.
  agents_.Add("npm", "[ \"$1\" = bin ] && { echo " + Home("old-npm") + "; exit 0; }; exit 1");
  const std::string old_npm = Place("old-npm/codex");
  EXPECT_EQ(codexcli::findNpmCodex(), std::make_pair(old_npm, true));
  EXPECT_EQ(logs.WithMessage("Codex CLI: Found npm binary via npm bin -g").size(), 1u);

  ::unlink(old_npm.c_str());
  // With old_npm removed, npm still answers but leads to no file, which leaves NVM_DIR as the next
  // place to look.
  const std::string nvm_dir = Place("nvm-dir/versions/node/current/bin/codex");
  ::setenv("NVM_DIR", Home("nvm-dir").c_str(), 1);
  EXPECT_EQ(codexcli::findNpmCodex(), std::make_pair(nvm_dir, true));
}

TEST_F(AgentCommandTest, ReplaceableLookupsDecideTheClaudeDefault) {
  // systemOps() hands out a reference to shared state, so the copy is kept to undo the changes for
  // later tests.
  spi::SystemOps saved = claudecode::systemOps();
  claudecode::systemOps().home_dir = [] { return quirn::Result<std::string>(quirn::Fail("no home")); };
  claudecode::systemOps().look_path = [](std::string_view) {
    return quirn::Result<std::string>("/somewhere/claude");
  };
  // This file would win if the home folder were known. As home_dir fails, it is passed over, and
  // the PATH hit yields the bare name, not the path that look_path returned.
  Place(".local/bin/claude");
  EXPECT_EQ(claudecode::getDefaultClaudeCommand(), "claude");
  // Reached even after a failed check, since EXPECT does not leave the test.
  claudecode::systemOps() = saved;
}

}  // namespace
}  // namespace tarnwick
