// Codex CLI run in the foreground with fake agent programs on a temporary
// PATH, writing their session under a temporary HOME.
#include "tarnwick-cli/pkg/providers/codexcli/exec.h"

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/testing_for_test.h"
#include "tarnwick-cli/pkg/providers/codexcli/watcher.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::codexcli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;
using tarnwick::testing::ReadLines;
using tarnwick::testing::RecordArgsLines;
using tarnwick::testing::WaitForFileLines;

class CodexExecTest : public tarnwick::testing::AgentExecFixture<testing::TempHome> {
 protected:
  // A fake codex that writes one exchange of the project's session into
  // today's folder, waits until it was delivered, then exits with `code`.
  void AddAgent(int code) {
    const std::string day = todayDayDir(home_.Root());
    ASSERT_TRUE(base::MakeDirs(day, 0755));
    const std::string file = day + "/rollout-s1.jsonl";
    // The text goes into a single-quoted shell word, so it must not contain a single quote.
    // Passing it as an argument to '%s' keeps printf from interpreting backslashes or percent
    // signs in the JSON.
    const std::string lines = testing::HeaderLine("s1", project_.path()) +
                              testing::UserLine("write the parser") + testing::AgentLine("done");
    // The script waits on the mark file after writing, so the agent cannot exit, and the watch
    // cannot be stopped, before the session was delivered. The write appends, so a later run on
    // the same day adds to the same file.
    agents_.Add("codex", RecordArgsLines(project_.File("argv")) + "printf '%s' '" + lines +
                             "' >> '" + file + "'\n" + WaitForFileLines(project_.File("mark")) +
                             "exit " + std::to_string(code));
  }

};

TEST_F(CodexExecTest, DeliversTheRunsSessionBeforeReturningAndCarriesTheExitStatus) {
  // Zero and nonzero exits must both deliver the session and clean up.
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    AddAgent(code);
    Provider provider;
    quirn::Status result = tarnwick::testing::ExecAndWatchRecorded(provider, project_, "s1");
    // An empty slot shows that ClearWatcherCallback ran, for the failing exit as well.
    EXPECT_EQ(getWatcherCallback(), nullptr);
    tarnwick::testing::ExpectAgentExit(
        result, code, "codex CLI execution failed: codex execution failed: exit status 3");
    if (code != 0) {
      ASSERT_FALSE(result);
      // The sentinel must remain detectable through both layers of wrapping.
      EXPECT_TRUE(result.error().Is(spi::ErrAgentExit));
    }
  }
}

TEST_F(CodexExecTest, UnknownResumeIdFailsTheWatchButTheAgentRunsWithResumeLast) {
  LogCapture logs;
  // This agent writes no session, so the id "abc" has nothing to match and the watch fails to
  // start.
  agents_.Add("codex", RecordArgsLines(project_.File("argv")) + "exit 0");
  quirn::Status result =
      Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(), "codex --model o3",
                                   "abc", false, [](const auto&) {});
  // Success here proves that the watch failure stays out of the returned status.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ReadLines(project_.File("argv")),
            (std::vector<std::string>{"--model", "o3", "resume", "abc"}));
  EXPECT_EQ(logs.WithMessage("Failed to start Codex session watcher").size(), 1u);
}

TEST_F(CodexExecTest, AMissingProgramIsAWrappedStartFailure) {
  // Calls ExecuteCodex directly, so the message carries one prefix instead of two.
  quirn::Status result = ExecuteCodex(base::Context::Background(), "no-such-codex", "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("codex execution failed: "));
  // The program never started, so there is no exit status, and callers can tell this case from an
  // agent that ran and failed.
  EXPECT_FALSE(result.error().Is(spi::ErrAgentExit));
}

}  // namespace
}  // namespace tarnwick::codexcli
