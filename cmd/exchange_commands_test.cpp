// The exchange commands as the built program, in folders with and without a
// project and against a real daemon child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/command_runner_for_test.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tests/support/daemon_child.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own temporary tree: a home, a plain folder without a project, and a project.
// The daemon starts only in tests that call StartDaemon, so the others can check what happens
// without one.
class ExchangeCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Symlinks are resolved because the JSON export check compares a full path printed by the
    // program, which could differ in spelling if the temporary folder were reached through a link.
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-exchange-cmd-")).string();
    home_ = base::path::Join(tmp_, "home");
    plain_ = base::path::Join(tmp_, "plain");
    project_ = base::path::Join(tmp_, "project");
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    ASSERT_TRUE(base::MakeDirs(plain_, 0755));
    ASSERT_TRUE(testsupport::MakeDaemonProject(project_));
  }
  void TearDown() override {
    // The daemon is stopped before the tree it works in is removed. Tests that did not start one
    // leave the optional empty.
    if (daemon_) (void)daemon_->Stop();
    (void)base::RemoveAll(tmp_);
  }

  // Uses the same home as StartDaemon, so the command and the daemon run with matching settings.
  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir) {
    return RunQuirn(args, dir, home_);
  }
  // A failed ASSERT returns from this helper but not from the calling test, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop there.
  void StartDaemon() {
    testsupport::DaemonChildOptions options;
    options.Home = home_;
    auto d = testsupport::DaemonChild::Start(project_, options);
    ASSERT_TRUE(d) << d.error().message();
    daemon_.emplace(std::move(*d));
  }

  std::string tmp_, home_, plain_, project_;
  std::optional<testsupport::DaemonChild> daemon_;
};

// Runs in the plain folder on purpose: if the project lookup came first, its "Not initialized"
// message would replace the expected text.
TEST_F(ExchangeCommandsTest, ArgumentChecksComeBeforeAnyProjectCheck) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"exchange", "show"}, "exchange ID required\n"},
      {{"exchange", "show", "-i"}, "exchange ID required\n"},
      {{"exchange", "export"}, "exchange ID required\n"},
      {{"exchange", "export", "--format", "json"}, "exchange ID required\n"},
      // The format is compared exactly.
      {{"exchange", "export", "X", "--format", "JSON"},
       "invalid format: JSON (must be 'markdown' or 'json')\n"},
      {{"exchange", "export", "X", "--format", "md"},
       "invalid format: md (must be 'markdown' or 'json')\n"},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.args, plain_);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    // The whole of standard error is compared, so an extra line, such as a second message, fails
    // the case too.
    EXPECT_EQ(r.stderr_text, c.error) << c.args.back();
  }
}

TEST_F(ExchangeCommandsTest, WithoutProjectOrDaemonTheCommandsGuideAndFail) {
  // The first list spells out its type because the element type of the braced range is deduced
  // from it; a bare inner list gives nothing to deduce from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"exchange", "list"},
                                               {"exchange", "show", "X"},
                                               {"exchange", "export", "X"}}) {
    auto r = Run(args, plain_);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_THAT(r.stderr_text, HasSubstr("Not initialized in this directory")) << args[1];
    // The same arguments again, now with a project but no daemon: the lookup passes and the
    // connection is what fails.
    r = Run(args, project_);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_THAT(r.stderr_text, HasSubstr("No running Quirn daemon found")) << args[1];
  }
  // The since check only comes once a daemon is connected.
  const auto r = Run({"exchange", "list", "--since", "2025-01-01"}, project_);
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("invalid since time")));
}

// Runs against a project with no recorded exchanges. The daemon answers an unknown ID with an RPC
// error, so `show` ends at its first error check, not at the one for an empty ID.
TEST_F(ExchangeCommandsTest, FailuresReportedByTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string text;
  };
  // The texts are matched as substrings. The one for `--since` stops at "parse time" without a
  // newline, which leaves the rest of the parser's message open.
  const std::vector<Case> cases = {
      {{"exchange", "show", "no-such-exchange"},
       1,
       "failed to get exchange details: RPC error: Exchange not found\n"},
      {{"exchange", "show", "no-such-exchange", "-i"},
       1,
       "failed to get exchange details: RPC error: Exchange not found\n"},
      {{"exchange", "export", "no-such-exchange"},
       1,
       "failed to export exchange: RPC error: Exchange not found\n"},
      {{"exchange", "list", "--since", "2025-01-01"},
       1,
       "invalid since time format (use RFC3339): parse time"},
      {{"exchange", "list"}, 0, "No exchanges found\n"},
      {{"exchange", "list", "--since", "2025-01-01T00:00:00Z", "--agent", "claude-code"},
       0,
       "No exchanges found\n"},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.args, project_);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args.back() << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.text)) << c.args[1] << " " << c.args.back();
  }
  // A refused export must not leave a file at the default path for that ID.
  EXPECT_FALSE(
      base::FileExists(base::path::Join(project_, ".quirn/exports/exchange_no-such-exchange.md")));
}

// Exchanges written into the document store before the daemon starts, by
// the same seeder the list benchmark uses.
TEST_F(ExchangeCommandsTest, RecordedExchangesListedShownAndExported) {
#ifndef QUIRN_EXCHANGE_SEED
  // Without the seeder there is nothing to list or show, so the test is skipped instead of
  // failing.
  GTEST_SKIP() << "built without the benchmarks' exchange seeder";
#else
  // Three exchanges are written; the checks below rely on the IDs ex-0, ex-1 and ex-2.
  auto seeded = base::Run(base::Context::Background(), {QUIRN_EXCHANGE_SEED, project_, "3"});
  ASSERT_TRUE(seeded && seeded->exit_code == 0) << (seeded ? seeded->stderr_text : "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // With a limit of 2 out of three, ex-2 must be kept and ex-0 dropped, and the footer counts the
  // rows returned, not those stored.
  auto r = Run({"exchange", "list", "--limit", "2"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The start time is matched by its shape, since it is printed in the local zone. The final 1 is
  // the file count.
  EXPECT_THAT(r.stdout_text,
              testing::ContainsRegex("ex-2 +session-0 +claude-code +dev@host +"
                                     "[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9] +1"));
  EXPECT_THAT(r.stdout_text, HasSubstr("Showing 2 exchanges\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("ex-0")));
  // A filter that matches nothing behaves like an empty store: exit code 0, with the warning on
  // standard error.
  r = Run({"exchange", "list", "--agent", "cursor"}, project_);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.stderr_text, HasSubstr("No exchanges found"));

  r = Run({"exchange", "show", "ex-1"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("Exchange Details: ex-1\n"));
  EXPECT_THAT(r.stdout_text, testing::ContainsRegex("Actor +dev@host"));
  EXPECT_THAT(r.stdout_text, testing::ContainsRegex("Files Modified +1"));
  EXPECT_THAT(r.stdout_text, HasSubstr("💡 User Prompt:\n  Write file 1\n"));
  EXPECT_THAT(r.stdout_text, testing::ContainsRegex("src/d0/f1\\.txt +\\+ create +v1"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Use 'quirn exchange show ex-1 -i' for interactive mode"));

  // --output copies the daemon's file, relative to the working directory;
  // the daemon's copy stays.
  const std::string daemon_copy = base::path::Join(project_, ".quirn/exports/exchange_ex-1.md");
  r = Run({"exchange", "export", "ex-1", "--output", "out.md"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The message names the path as given on the command line, not the joined one.
  EXPECT_THAT(r.stderr_text, HasSubstr("Exported to: out.md\n"));
  auto copy = base::ReadFile(base::path::Join(project_, "out.md"));
  auto original = base::ReadFile(daemon_copy);
  // Both reads must have succeeded before the results are dereferenced below.
  ASSERT_TRUE(copy && original);
  EXPECT_EQ(*copy, *original);
  EXPECT_THAT(*copy, HasSubstr("src/d0/f1.txt"));

  // "-" is standard output, not a file named "-" in the project: the text
  // is the export the daemon just wrote (each names the time it was made).
  r = Run({"exchange", "export", "ex-1", "--output", "-"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The daemon's file is read after the run, because the export rewrites it. If that read fails,
  // "?" takes its place and the comparison fails instead of dereferencing an error.
  EXPECT_EQ(r.stdout_text, base::ReadFile(daemon_copy).value_or("?"));
  EXPECT_THAT(r.stdout_text, HasSubstr("src/d0/f1.txt"));
  EXPECT_FALSE(base::FileExists(base::path::Join(project_, "-")));

  // From a subfolder the project is found above it.
  const std::string sub = base::path::Join(project_, "src");
  r = Run({"exchange", "export", "ex-1", "--output", "-"}, sub);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The export is still under the project root, so it is compared with the same file as before,
  // not with one under src.
  EXPECT_EQ(r.stdout_text, base::ReadFile(daemon_copy).value_or("?"));

  r = Run({"exchange", "export", "ex-1", "--format", "json"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string json_copy = base::path::Join(project_, ".quirn/exports/exchange_ex-1.json");
  // Without `--output` the message gives the full path of the daemon's own file, here with the
  // extension of the chosen format.
  EXPECT_THAT(r.stderr_text, HasSubstr("Exported to: " + json_copy + "\n"));
  EXPECT_TRUE(base::FileExists(json_copy));

  // The parent folders do not exist and are not created, so the daemon's export succeeds and the
  // copy is what fails. Just the start of the message is checked; the rest is the file error.
  r = Run({"exchange", "export", "ex-1", "--output", "missing/dir/out.md"}, project_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("failed to write to output file: "));
#endif
}

}  // namespace
}  // namespace quirn::cmd
