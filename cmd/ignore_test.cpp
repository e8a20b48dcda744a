// The ignore commands, run as the built program in temporary projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/client/rpc_client.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own temporary folder with a home and a work folder side by side. The program
// runs in the work folder with the other as its home, so the ignore file of whoever runs the tests
// cannot affect the results.
class IgnoreCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/quirn-ignorecmd-XXXXXX";
    base_ = ::mkdtemp(name);
    home_ = base::path::Join(base_, "home");
    work_ = base::path::Join(base_, "work");
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    ASSERT_TRUE(base::MakeDirs(work_, 0755));
  }
  void TearDown() override {
    // With an error_code the clean-up does not throw, and a leftover folder does not fail the
    // test.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::string Path(std::string_view rel) const { return base::path::Join(work_, rel); }
  // Left to the tests instead of SetUp, because one of them needs a folder without .quirn. The
  // assertion inside ends just this helper, not the calling test.
  void MakeProject(std::string_view config = "{}") {
    ASSERT_TRUE(testsupport::MakeDaemonProject(work_, config));
  }
  // Creates parent folders as needed. The path may climb out of the work folder, which is how a
  // test reaches "../home/.quirnignore".
  void Write(std::string_view rel, std::string_view bytes) {
    const std::string path = Path(rel);
    ASSERT_TRUE(base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, bytes, 0644));
  }
  std::string Read(std::string_view rel) {
    auto text = base::ReadFile(Path(rel));
    // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    // After a failure the caller goes on with an empty string.
    EXPECT_TRUE(text) << rel;
    return text ? *text : "";
  }

  // Runs the built program and waits for it. A non-zero exit status is an ordinary result that
  // tests inspect; failing to run the program at all is what fails the expectation below, and then
  // a default result is returned.
  base::ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = work_;
    options.env = testsupport::ChildEnv(home_, {"TERM=xterm-256color"});
    // The deadline keeps a hanging program from blocking the whole test run.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  std::string base_;
  std::string home_;
  std::string work_;
};

TEST_F(IgnoreCommandTest, AddAppendsThePatternAndShowsTheExamplesItIgnores) {
  MakeProject();
  Write(".quirnignore", "# mine\n\n");
  const auto r = Run({"ignore", "add", "*.log"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The existing bytes are untouched and the pattern follows after a line break of its own,
  // without one at the end. That is why the blank lines add up to three breaks here, and why
  // "build/" further down again starts on a new line.
  EXPECT_EQ(Read(".quirnignore"), "# mine\n\n\n*.log");
  EXPECT_THAT(r.stderr_text, HasSubstr("Added pattern '*.log' to .quirnignore\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Testing pattern on example paths:\n"));
  // The three examples that runIgnoreAdd derives from "*.log"; all match, so all are shown.
  for (const char* example : {"test/.log", "*.log", "example.log"}) {
    EXPECT_THAT(
        r.stderr_text,
        HasSubstr(fmt::format("  • {} → ignored (matched '*.log' from .quirnignore)\n", example)));
  }
  // Nothing about an add is a result to pipe onwards, so standard output stays empty.
  EXPECT_EQ(r.stdout_text, "");

  // A folder pattern: its examples are tested as files, so none shows.
  const auto dir = Run({"ignore", "add", "build/"});
  EXPECT_EQ(dir.exit_code, 0);
  EXPECT_THAT(dir.stderr_text, Not(HasSubstr("→ ignored")));
  EXPECT_EQ(Read(".quirnignore"), "# mine\n\n\n*.log\nbuild/");
}

TEST_F(IgnoreCommandTest, AddCreatesAMissingFile) {
  MakeProject();
  EXPECT_EQ(Run({"ignore", "add", "*.gen"}).exit_code, 0);
  // A new file gets no leading line break, unlike an append to an existing one.
  EXPECT_EQ(Read(".quirnignore"), "*.gen");
  struct stat st {};
  ASSERT_EQ(::stat(Path(".quirnignore").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission bits, including the special ones.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(IgnoreCommandTest, AddAndRemoveOutsideAProjectFail) {
  // Said once, with the hint, and a failure.
  const auto add = Run({"ignore", "add", "x"});
  EXPECT_EQ(add.exit_code, 1);
  // The whole text is compared, so the test would notice if the error were reported a second time
  // after the command has printed it.
  EXPECT_EQ(add.stderr_text,
            "Error: ✗ Not in a Quirn repository\n"
            "ℹ️ Run 'quirn init' to initialize Quirn in this project\n");
  const auto rm = Run({"ignore", "remove", "x"});
  EXPECT_EQ(rm.exit_code, 1);
  EXPECT_EQ(rm.stderr_text, "Error: ✗ Not in a Quirn repository\n");
  // The refused add must not leave an ignore file behind.
  EXPECT_FALSE(base::FileExists(Path(".quirnignore")));
}

TEST_F(IgnoreCommandTest, AddRefusesAPatternOfSeveralLines) {
  MakeProject();
  Write(".quirnignore", "keep\n");
  // Covers a break in the middle, at the end, alone and as a pair. The last two characters of
  // "a\r" show that a lone carriage return counts as a break too.
  for (const char* pattern : {"a\nb", "a\r", "\n", "x\r\ny"}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    const auto r = Run({"ignore", "add", pattern});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.stderr_text, EndsWith("pattern must be a single line\n"));
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("Added pattern")));
    EXPECT_EQ(Read(".quirnignore"), "keep\n");
  }
}

TEST_F(IgnoreCommandTest, AddRefusesAnEmptyOrRepeatedPattern) {
  MakeProject();
  // The padded "build/" line checks that existing lines are compared trimmed, and the comment line
  // is there for the last check of this test.
  Write(".quirnignore", "# mine\n*.log\n  build/  \n");
  struct Case {
    std::string pattern, error;
  };
  for (const Case& c : {Case{"", "pattern must not be empty"},
                        Case{"   ", "pattern must not be empty"},
                        Case{"*.log", "pattern '*.log' is already in .quirnignore"},
                        Case{" *.log ", "pattern '*.log' is already in .quirnignore"},
                        Case{"build/", "pattern 'build/' is already in .quirnignore"}}) {
    SCOPED_TRACE(testing::PrintToString(c.pattern));
    const auto r = Run({"ignore", "add", c.pattern});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, c.error + "\n");
    // A refused add leaves the file byte for byte as it was, padding included.
    EXPECT_EQ(Read(".quirnignore"), "# mine\n*.log\n  build/  \n");
  }
  // A comment line is no pattern: the same text as a pattern is new.
  EXPECT_EQ(Run({"ignore", "add", "mine"}).exit_code, 0);
}

TEST_F(IgnoreCommandTest, RemoveDropsOnlyTheEqualLines) {
  MakeProject();
  auto golden = base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/cli/quirnignore.golden");
  ASSERT_TRUE(golden);
  Write(".quirnignore", *golden);

  const auto missing = Run({"ignore", "remove", "nope/"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.stderr_text,
              EndsWith("failed to remove pattern: pattern 'nope/' not found in .quirnignore\n"));
  // Removing an unknown pattern must not rewrite the file, not even its layout.
  EXPECT_EQ(Read(".quirnignore"), *golden);

  const auto once = Run({"ignore", "remove", "*.tsbuildinfo"});
  EXPECT_EQ(once.exit_code, 0) << once.stderr_text;
  EXPECT_THAT(once.stderr_text, HasSubstr("Removed pattern '*.tsbuildinfo' from .quirnignore\n"));
  std::string expected = *golden;
  // Takes out the first occurrence with its line break; the comparison below therefore holds only
  // while the golden file has this line once.
  expected.erase(expected.find("*.tsbuildinfo\n"), std::string_view("*.tsbuildinfo\n").size());
  EXPECT_EQ(Read(".quirnignore"), expected);

  // Every occurrence goes, through the alias too.
  EXPECT_EQ(Run({"ignore", "rm", "target/"}).exit_code, 0);
  const std::string after = Read(".quirnignore");
  // The line break in front makes this match a whole line, so a longer pattern that merely ends in
  // "target/" does not count.
  EXPECT_EQ(after.find("\ntarget/\n"), std::string::npos);
  // The golden file holds "target/" on four lines, and each removed line takes one line break with
  // it.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
            std::count(expected.begin(), expected.end(), '\n') - 4);
}

TEST_F(IgnoreCommandTest, ListShowsEachSourceAndTheTotal) {
  MakeProject(R"({"respectGitIgnore":true})");
  Write(".gitignore", "*.o\n# comment\n");
  // The blank line is no pattern, while the negation is listed and counted like the others, so
  // this file adds two to the total.
  Write(".quirnignore", "dist/\n\n!keep.o\n");
  // Lands in the folder the program sees as home, hence the "~/.quirnignore" heading below.
  Write("../home/.quirnignore", "*.bak\n");
  const auto list = Run({"ignore", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.stderr_text;
  // The listing is the command's result: standard output only.
  EXPECT_EQ(list.stderr_text, "");
  const std::string& out = list.stdout_text;
  EXPECT_THAT(out, HasSubstr("Ignore patterns by source:\n\n"));
  EXPECT_THAT(out, HasSubstr("  built-in\n\n  .quirn\n\n  .git\n"));
  EXPECT_THAT(out, HasSubstr("\n  .gitignore\n\n  *.o\n\n"));
  EXPECT_THAT(out, HasSubstr("\n  .quirnignore\n\n  dist/\n\n  !keep.o\n\n"));
  EXPECT_THAT(out, HasSubstr("\n  ~/.quirnignore\n\n  *.bak\n\n"));
  EXPECT_THAT(out, Not(HasSubstr("config.json")));  // no patterns there
  // 18 built-in names, one from .gitignore, two here, one at home.
  EXPECT_THAT(out, EndsWith("Total patterns: 22\n"));
  // Positions of the headings in the output; ascending positions mean the groups are printed in
  // the expected order.
  const size_t order[] = {out.find("  built-in\n"), out.find("  .gitignore\n"),
                          out.find("  .quirnignore\n"), out.find("  ~/.quirnignore\n")};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));

  // Checks two things at once: the alias gives the same listing, and the extra word changes
  // nothing.
  const auto ls = Run({"ignore", "ls", "extra"});
  EXPECT_EQ(ls.exit_code, 0);
  EXPECT_EQ(ls.stdout_text, list.stdout_text);
}

TEST_F(IgnoreCommandTest, TestGivesTheDaemonsVerdict) {
  MakeProject(R"({"ignoreHiddenDirectories":true})");
  Write(".gitignore", "*.log\n");
  // The negation takes keep.log back out of the "*.log" rule in .gitignore, so this also shows
  // that the two files are judged together.
  Write(".quirnignore", "!keep.log\nbuild/\n");
  // Creates the build folder as a side effect. It has to exist, because "build" is passed below
  // without a trailing slash and is recognised as a folder from the disk.
  Write("build/out.txt", "x");
  Write(".cache2/data", "x");
  const auto r = Run({"ignore", "test", "keep.log", "other.log", ".cache2/data", ".notes.tmp",
                      "build", Path("src/main.cpp"), "/elsewhere/x.log"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The verdicts are the result; an ignored path is no error.
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("Error:")));
  const std::string expected_pairs[][2] = {
      // Re-included by the negation, as the daemon tracks it.
      {"✓ keep.log", "  Not ignored - would be tracked"},
      {"✗ other.log", "  Ignored by pattern '*.log' from .gitignore"},
      {"✗ .cache2/data", "  Ignored by pattern 'hidden path element' from built-in"},
      {"✗ .notes.tmp", "  Ignored by pattern 'temporary file pattern' from built-in"},
      // A folder is judged by the folder rules.
      {"✗ build", "  Ignored by pattern 'build/' from .quirnignore"},
      // An absolute path inside the project shows relative to it.
      {"✓ src/main.cpp", "  Not ignored - would be tracked"},
  };
  // The search resumes from the previous match, so the verdicts must appear in the order of the
  // arguments and not merely somewhere in the output.
  size_t at = 0;
  for (const auto& pair : expected_pairs) {
    const std::string text = std::string(pair[0]) + "\n" + pair[1] + "\n";
    const size_t found = r.stdout_text.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << r.stdout_text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_THAT(r.stdout_text, HasSubstr("Testing ignore patterns:\n\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("✓ ✓"))) << "one mark per line";
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("✗ ✗"))) << "one mark per line";
  // A path outside the project still shows relative to the working folder.
  EXPECT_THAT(r.stdout_text, HasSubstr(" " + *base::path::Rel(work_, "/elsewhere/x.log") + "\n  "));
}

Result<size_t> HistoryLength(client::RPCClient& client, const std::string& file) {
  QUIRN_ASSIGN_OR_RETURN(auto result,
                         client.Call("getHistory", base::json::Json{{"filePath", file}}));
  const auto& history = result["history"];
  // An answer whose history is not an array counts as no versions. A failed call is returned as an
  // error instead, so callers can tell the two apart.
  return history.is_array() ? history.size() : 0;
}

// Waits until `file` has a recorded version; false after 30 s.
bool WaitForHistory(client::RPCClient& client, const std::string& file) {
  // 300 rounds with a pause of 100 ms make the 30 seconds, not counting the calls themselves. A
  // failed call is treated like an empty history and tried again.
  for (int i = 0; i < 300; ++i) {
    auto n = HistoryLength(client, file);
    if (n && *n > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The order of the steps is the point: start the daemon, add the pattern, wait until the new rules
// are surely in use, then write the files that are judged.
TEST_F(IgnoreCommandTest, ARunningDaemonFollowsAnAddedPattern) {
  MakeProject();
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto daemon = testsupport::DaemonChild::Start(work_, options);
  ASSERT_TRUE(daemon) << daemon.error().message();
  client::RPCClient client(Path(".quirn/daemon.sock"));
  // Connects to the socket in the project's own .quirn folder, so the test talks to the daemon it
  // has just started.
  ASSERT_TRUE(client.Connect());

  const auto add = Run({"ignore", "add", "*.gen"});
  ASSERT_EQ(add.exit_code, 0) << add.stderr_text;
  // The watcher handles events in order: once a later file is recorded, the
  // rules have been reloaded.
  Write("first.txt", "first\n");
  // Without this wait x.gen could be written while the old rules still hold, and be recorded.
  ASSERT_TRUE(WaitForHistory(client, "first.txt"));
  // Written before y.txt on purpose: events are handled in order, so once y.txt is recorded, x.gen
  // has had its turn. A zero below then means ignored, not merely late.
  Write("x.gen", "generated\n");
  Write("y.txt", "tracked\n");
  ASSERT_TRUE(WaitForHistory(client, "y.txt"));
  auto generated = HistoryLength(client, "x.gen");
  // The call itself must succeed, or a connection error could pass for an empty history.
  ASSERT_TRUE(generated) << generated.error().message();
  EXPECT_EQ(*generated, 0u);
  (void)client.Close();
  // Stops the daemon before TearDown deletes the folder it is watching.
  ASSERT_TRUE(daemon->Stop());
}

}  // namespace
}  // namespace quirn::cmd
