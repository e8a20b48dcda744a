/*
 * Pins down which paths come out of shell commands, patch texts and absolute paths, and in what
 * order. The shell and path-comparison cases are table rows run through a loop that prints the
 * row's name or input when it fails, so a new case is normally just a new row. Shell hints depend
 * on HOME because a leading tilde expands, so those tests first fix HOME through a scoped guard
 * that restores it at the end.
 */
#include "tarnwick-cli/pkg/spi/path_hints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::spi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* home) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home, 1);
  }
  ~ScopedHome() {
    // An unset HOME and an empty one are told apart: an empty old value is put back as empty,
    // while no old value removes the variable again.
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// One row of the table. An empty cwd means no folder is given, so relative paths stay as typed; an
// empty want means the command must give no hints at all.
struct HintCase {
  const char* name;
  const char* command;
  const char* cwd;
  std::vector<std::string> want;
};

// Some rows show a rule by what is missing. In the first heredoc row "x > y.txt" is body text, so
// y.txt must not appear, while "touch z" after the EOF line counts again. For "../a/./b" in /p/sub
// the joined path /p/sub/../a/./b cleans to /p/a/b, which is a/b under the root.
TEST(ExtractShellPathHintsTest, Table) {
  // Has to outlive the loop below, since the tilde row expects /home/me/notes.txt, which stays
  // absolute because it lies outside /p.
  ScopedHome home("/home/me");
  const std::vector<HintCase> cases = {
      {"redirect", "echo hi > out.txt", "/p", {"out.txt"}},
      {"heredoc body is skipped and the marker line ends it",
       "cat <<EOF > notes.md\nx > y.txt\nEOF\ntouch z",
       "/p",
       {"notes.md", "z"}},
      {"quoted heredoc marker",
       "cat <<'END' >> log.md\n  echo a > b\n  END\ntouch c",
       "/p",
       {"log.md", "c"}},
      {"cp takes the last operand", "cp -r src dst", "/p", {"dst"}},
      {"cp with one operand gives nothing", "cp a", "/p", {}},
      {"command by its path", "/bin/cp a b", "/p", {"b"}},
      {"mkdir takes all operands", "mkdir -p a/b c", "/p", {"a/b", "c"}},
      {"the value of -m is no operand", "mkdir -m 755 d", "/p", {"d"}},
      {"assignments before the command", "FOO=1 touch f", "/p", {"f"}},
      {"sudo is the command", "sudo touch f", "/p", {}},
      {"-o value", "gcc -o build/app main.c", "/p", {"build/app"}},
      {"-o joined", "gcc -obuild/app main.c", "/p", {"build/app"}},
      {"sed in place", "sed -i 's/a/b/' f.txt", "/p", {"f.txt"}},
      {"sed in place with backup and -e", "sed -i.bak -e 's/a/b/' f.txt", "/p", {"f.txt"}},
      {"sed without -i", "sed 's/a/b/' f.txt", "/p", {}},
      {"2>&1 adds nothing, tee after a pipe", "npm test 2>&1 | tee log.txt", "/p", {"log.txt"}},
      {"operator inside quotes", "echo 'a > b'", "/p", {}},
      {"repeats are dropped", "touch a; touch a", "/p", {"a"}},
      {"and-list, in order", "mkdir d && touch d/f", "/p", {"d", "d/f"}},
      {"append and &> redirects", "make >> build.log &> all.log", "/p", {"build.log", "all.log"}},
      {"a digit other than 2 before >", "echo x 1> one.txt", "/p", {"one.txt"}},
      {"URLs, variables and numbers are no operands",
       "tee https://x $OUT 42 t.txt",
       "/p",
       {"t.txt"}},
      {"relative path without cwd stays relative", "touch rel/x", "", {"rel/x"}},
      {"relative path is cleaned against cwd", "touch ../a/./b", "/p/sub", {"a/b"}},
      {"absolute path outside the root", "echo > /q/x", "/p", {"/q/x"}},
      {"sibling with the root as text prefix stays absolute", "touch /p2/x", "/p", {"/p2/x"}},
      {"the root itself", "touch /p", "/p", {"."}},
      {"tilde is expanded before the root comparison",
       "touch ~/notes.txt",
       "/p",
       {"/home/me/notes.txt"}},
      {"a lone tilde stays", "touch ~", "", {"~"}},
      {"empty command", "", "/p", {}},
  };
  for (const HintCase& c : cases) {
    // The root is /p for every row. EXPECT rather than ASSERT lets the remaining rows run after a
    // mismatch.
    EXPECT_EQ(ExtractShellPathHints(c.command, c.cwd, "/p"), c.want) << c.name;
  }
}

// Expansion must come before the root comparison: ~/a.txt becomes /p/home/a.txt, and only then can
// it be seen to lie inside /p and shorten to home/a.txt.
TEST(ExtractShellPathHintsTest, HomeInsideTheRootBecomesRelative) {
  ScopedHome home("/p/home");
  EXPECT_THAT(ExtractShellPathHints("touch ~/a.txt", "", "/p"), ElementsAre("home/a.txt"));
}

// A plain text prefix is not enough: /p2/x begins with "/p" yet is outside it. A trailing slash on
// either side makes no difference, an empty or relative root changes nothing, and /p/../q comes
// back as it is, so dot components are not resolved at this step.
TEST(NormalizePathTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  };
  const Case cases[] = {
      {"/p/a/b", "/p", "a/b"},  {"/p", "/p", "."},    {"/p/", "/p", "."},
      {"/p2/x", "/p", "/p2/x"}, {"/pp", "/p", "/pp"}, {"/q/x", "/p", "/q/x"},
      {"/p/a", "/p/", "a"},     {"/a/b", "/", "a/b"}, {"/p/../q", "/p", "/p/../q"},
      {"rel/x", "/p", "rel/x"}, {"/p/x", "", "/p/x"}, {"", "/p", ""},
      {"/p/x", "rel", "/p/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST(SplitCommandLineTest, QuotesAndEscapes) {
  EXPECT_THAT(SplitCommandLine(R"(a "b c" d\ e '')"), ElementsAre("a", "b c", "d e"));
  EXPECT_THAT(SplitCommandLine("x'y'\"z\"w"), ElementsAre("xyzw"));
  // The backslash escapes inside single quotes too, unlike in a POSIX shell, where the quote would
  // already close after the backslash.
  EXPECT_THAT(SplitCommandLine("'a\\'b' c"), ElementsAre("a'b", "c"));
  // A quote that never closes runs to the end of the line and still yields its argument.
  EXPECT_THAT(SplitCommandLine("git commit -m \"unclosed quote"),
              ElementsAre("git", "commit", "-m", "unclosed quote"));
  EXPECT_THAT(SplitCommandLine(" \t\n "), IsEmpty());
}

TEST(ExtractPathsFromPatchTest, HeadersInOrderWithoutRepeats) {
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/a.py\n@@\n+x\n*** Add File: /w/docs/b.md\n"
      "  *** Delete File: old.txt  \n*** Update File: src/a.py\n*** Rename File: c.py\n"
      "*** New Name: d.py\n*** End Patch";
  EXPECT_EQ(ExtractPathsFromPatch(patch, "/w"),
            (std::vector<std::string>{"src/a.py", "docs/b.md", "old.txt", "c.py", "d.py"}));
  // Relative paths are taken in the folder the tool ran in.
  EXPECT_EQ(ExtractPathsFromPatch("*** Add File: n.txt", "/w", "/w/sub"),
            (std::vector<std::string>{"sub/n.txt"}));
  EXPECT_TRUE(ExtractPathsFromPatch("no headers here", "/w").empty());
}

}  // namespace
}  // namespace tarnwick::spi
