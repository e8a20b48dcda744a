// The shared foreground run: its log lines and failure texts are built from
// the provider's names, so they are checked here once for every provider.
#include "tarnwick-cli/pkg/spi/agent_run.h"

#include <gtest/gtest.h>

#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::spi {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;

// All four texts differ, so a log line or error built from the wrong field fails a check.
constexpr AgentRunTexts kTexts{"ExecuteFake", "Fake CLI", "fake", "fakecli"};

class AgentRunTest : public tarnwick::testing::AgentExecFixture<> {};

TEST_F(AgentRunTest, LogsStartWaitAndEndWithTheProvidersNames) {
  struct Case {
    std::string body;
    std::string end;  // the last log line
    std::string exit_code;
    std::string error;  // empty: success
  };
  // The last case has the shell kill itself: "$$" is its own process id. The run then ends by a
  // signal, which must give -1 and the signal's name instead of an ordinary exit status.
  const std::vector<Case> cases = {
      {"exit 0", "ExecuteFake: Fake CLI exited normally", "0", ""},
      {"exit 3", "ExecuteFake: Fake CLI exited", "3", "exit status 3"},
      {"kill -KILL $$", "ExecuteFake: Fake CLI exited", "-1", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    agents_.Add("fake", c.body);
    // A new capture for each case, so the counts of exactly one line below concern this run alone.
    LogCapture logs;
    quirn::Status result = RunAgent(base::Context::Background(), {"fake", {}}, kTexts);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_TRUE(result.error().Is(ErrAgentExit));
    }
    // Both lines are expected for failing agents too, since they are logged before the outcome is
    // known.
    for (const char* message : {"ExecuteFake: Starting Fake CLI process",
                                "ExecuteFake: Waiting for Fake CLI to exit"}) {
      auto lines = logs.WithMessage(message);
      ASSERT_EQ(lines.size(), 1u) << message;
      EXPECT_EQ(lines[0].Attr("component"), "fakecli");
    }
    auto end = logs.WithMessage(c.end);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].Attr("exitCode"), c.exit_code);
  }
}

TEST_F(AgentRunTest, AMissingProgramFailsToStartWithoutWaiting) {
  LogCapture logs;
  // The command's program differs from the one in kTexts, so the "fake" in the error below must
  // come from the texts.
  quirn::Status result = RunAgent(base::Context::Background(), {"no-such-fake", {}}, kTexts);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("failed to start fake: "))
      << result.error().message();
  // A failed start must not look like an agent's exit, or callers would read a status from a
  // program that never ran.
  EXPECT_FALSE(result.error().Is(ErrAgentExit));
  EXPECT_TRUE(logs.WithMessage("ExecuteFake: Waiting for Fake CLI to exit").empty());
}

}  // namespace
}  // namespace tarnwick::spi
