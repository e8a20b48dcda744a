// Gemini CLI run in the foreground with fake agent programs on a temporary
// PATH, writing their chat file under a temporary HOME.
#include "tarnwick-cli/pkg/providers/geminicli/exec.h"

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::ReadLines;
using tarnwick::testing::RecordArgsLines;
using tarnwick::testing::WaitForFileLines;

// Gives each test a fake gemini on the PATH and a temporary project to run it in.
class GeminiExecTest : public tarnwick::testing::AgentExecFixture<> {
 protected:
  // A fake gemini that records its arguments, writes the project's chat
  // file, waits until it was delivered, then exits with `code`.
  void AddAgent(int code) {
    // The path is only computed, so the chats folder has to be made here before the script can
    // write into it.
    const std::string chats = *GetGeminiProjectDir(project_.path()) + "/chats";
    ASSERT_TRUE(base::MakeDirs(chats, 0755));
    // The sessionId begins with cccc3333, the short id in the file name below; otherwise the file
    // would count as another session's. The JSON must hold no single quote, since the script wraps
    // it in them.
    const std::string chat =
        R"({"sessionId":"cccc3333-x","startTime":"2025-11-04T10:00:00Z","messages":[)"
        R"({"id":"a","timestamp":"2025-11-04T10:00:01Z","type":"user","content":"one"},)"
        R"({"id":"b","timestamp":"2025-11-04T10:00:02Z","type":"user","content":"two"}]})";
    // The order matters: arguments are recorded, the chat is written, and the script then waits on
    // the "mark" file. Exiting sooner could end the run before the session was delivered.
    agents_.Add("gemini", RecordArgsLines(project_.File("argv")) + "printf '%s' '" + chat +
                              "' > '" + chats + "/session-2025-11-04T10-00-cccc3333.json'\n" +
                              WaitForFileLines(project_.File("mark")) + "exit " +
                              std::to_string(code));
  }

};

TEST_F(GeminiExecTest, DeliversTheRunsSessionBeforeReturningAndCarriesTheExitStatus) {
  // One clean exit and one failing exit, to show that delivery does not depend on the status.
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    AddAgent(code);
    Provider provider;
    quirn::Status result = tarnwick::testing::ExecAndWatchRecorded(provider, project_, "cccc3333-x");
    tarnwick::testing::ExpectAgentExit(result, code, "exit status 3");
  }
}

TEST_F(GeminiExecTest, ResumeArgumentsAndStartFailure) {
  agents_.Add("gemini", RecordArgsLines(project_.File("argv")) + "exit 0");
  // The command brings arguments of its own but no resume, so the id is appended behind them.
  ASSERT_TRUE(ExecuteGemini(base::Context::Background(), "gemini -m pro", "X"));
  EXPECT_EQ(ReadLines(project_.File("argv")),
            (std::vector<std::string>{"-m", "pro", "--resume", "X"}));
  // The short form -r already asks for a resume, so X must not appear.
  ASSERT_TRUE(ExecuteGemini(base::Context::Background(), "gemini -r abc", "X"));
  EXPECT_EQ(ReadLines(project_.File("argv")), (std::vector<std::string>{"-r", "abc"}));

  // A program that is not on the PATH fails at the start, before any exit status exists.
  quirn::Status missing = ExecuteGemini(base::Context::Background(), "no-such-gemini", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to start gemini: "));
}

TEST_F(GeminiExecTest, AnAgentEndedBySignalCarriesStatusMinusOne) {
  // $$ is the script's own process id, so it kills itself and leaves no exit code.
  agents_.Add("gemini", "kill -KILL $$");
  // The empty command falls back to "gemini", which is the fake one here.
  quirn::Status result = ExecuteGemini(base::Context::Background(), "", "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(spi::ErrAgentExit));
  EXPECT_EQ(spi::AgentExitStatus(result.error()), -1);
}

}  // namespace
}  // namespace tarnwick::geminicli
