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

class ExchangeCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-exchange-cmd-")).string();
    home_ = base::path::Join(tmp_, "home");
    plain_ = base::path::Join(tmp_, "plain");
    project_ = base::path::Join(tmp_, "project");
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    ASSERT_TRUE(base::MakeDirs(plain_, 0755));
    ASSERT_TRUE(testsupport::MakeDaemonProject(project_));
  }
  void TearDown() override {
    if (daemon_) (void)daemon_->Stop();
    (void)base::RemoveAll(tmp_);
  }

  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir) {
    return RunQuirn(args, dir, home_);
  }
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
    EXPECT_EQ(r.stderr_text, c.error) << c.args.back();
  }
}

TEST_F(ExchangeCommandsTest, WithoutProjectOrDaemonTheCommandsOnlyGuide) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"exchange", "list"},
                                               {"exchange", "show", "X"},
                                               {"exchange", "export", "X"}}) {
    auto r = Run(args, plain_);
    EXPECT_EQ(r.exit_code, 0) << args[1];
    EXPECT_THAT(r.stderr_text, HasSubstr("Not initialized in this directory")) << args[1];
    r = Run(args, project_);
    EXPECT_EQ(r.exit_code, 0) << args[1];
    EXPECT_THAT(r.stderr_text, HasSubstr("No running Quirn daemon found")) << args[1];
  }
  // The since check only comes once a daemon is connected.
  const auto r = Run({"exchange", "list", "--since", "2025-01-01"}, project_);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("invalid since time")));
}

TEST_F(ExchangeCommandsTest, FailuresReportedByTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string text;
  };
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
  EXPECT_FALSE(
      base::FileExists(base::path::Join(project_, ".quirn/exports/exchange_no-such-exchange.md")));
}

}  // namespace
}  // namespace quirn::cmd
