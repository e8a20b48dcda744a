// Claude Code run in the foreground with fake agent programs on a temporary
// PATH, writing their transcript under a temporary HOME.
#include "tarnwick-cli/pkg/providers/claudecode/exec.h"

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/claudecode/setup_watcher.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::claudecode {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;
using tarnwick::testing::ReadLines;
using tarnwick::testing::RecordArgsLines;

// Has the 8-4-4-4-12 hex form that the parser's session id pattern looks for.
constexpr char kSession[] = "11111111-2222-3333-4444-555555555555";

class ClaudeExecTest : public tarnwick::testing::AgentExecFixture<> {
 protected:
  std::string ProjectFolder() const {
    return home_.path() + "/.claude/projects/" + ProjectFolderName(project_.path());
  }

  // A fake claude that writes a prompt into a new transcript of the project
  // and then a reply at a time until the session was delivered (the watch
  // may still be setting up when it starts), then exits with `code`.
  void AddAgent(int code) {
    // The agent only appends to the transcript, so its folder must exist before the script runs.
    ASSERT_TRUE(base::MakeDirs(ProjectFolder(), 0755));
    const std::string file = ProjectFolder() + "/t.jsonl";
    const std::string common = std::string(R"("sessionId":")") + kSession +
                               R"(","timestamp":"2025-01-01T10:00:00Z","cwd":"/x")";
    const std::string prompt = R"({"type":"user","uuid":"u1","parentUuid":null,)" + common +
                               R"(,"message":{"content":"write the parser"}})";
    const std::string reply = R"({"type":"assistant","uuid":"a%s","parentUuid":"u1",)" + common +
                              R"(,"message":{"content":[{"type":"text","text":"ok"}]}})";
    const std::string mark = project_.File("mark");
    // The prompt goes through '%s' and is written as it stands, while the reply is itself the
    // printf format: its %s takes $i, which gives the uuids a0, a1, a2 and so on. The loop ends
    // once the mark file exists, or after 1200 rounds of 0.05 s, about 60 s, so a missed delivery
    // cannot hang the test. sleep has its full path because PATH is temporary.
    agents_.Add("claude",
                RecordArgsLines(project_.File("argv")) + "printf '%s\\n' '" + prompt + "' >> '" +
                    file + "'\ni=0\nwhile [ ! -e '" + mark +
                    "' ] && [ $i -lt 1200 ]; do\n  printf '" + reply + "\\n' \"$i\" >> '" + file +
                    "'\n  /bin/sleep 0.05; i=$((i+1))\ndone\nexit " + std::to_string(code));
  }

};

// One run ends with 0 and one with 3, to show that the watch is taken down on both paths and that
// the agent's status survives the wrapping.
TEST_F(ClaudeExecTest, DeliversTheRunsSessionBeforeReturningAndCarriesTheExitStatus) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    AddAgent(code);
    (void)base::RemoveAll(ProjectFolder() + "/t.jsonl");
    Provider provider;
    quirn::Status result = tarnwick::testing::ExecAndWatchRecorded(provider, project_, kSession);
    // Checked right after the call returns: no setup watcher may outlive the run.
    EXPECT_EQ(setupWatchersRunning(), 0u);
    tarnwick::testing::ExpectAgentExit(result, code,
                                       "claude Code execution failed: exit status 3");
  }
}

// Covers each way an id can fail: too short, blank (trimmed to nothing, hence the two spaces in
// the message), and 36 bytes without a hyphen. The accepted id is no real UUID, which pins down
// that only length and hyphen count.
TEST_F(ClaudeExecTest, ResumeIdMustLookLikeAUuidAndIsPassedTrimmed) {
  const std::string id36 = "zzzzzzzz-not-a-uuid-but-36-bytes-lng";
  ASSERT_EQ(id36.size(), 36u);
  struct Case {
    std::string resume;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1234", "invalid session ID format for Claude Code: 1234 (must be a UUID)"},
      {"   ", "invalid session ID format for Claude Code:  (must be a UUID)"},
      {std::string(36, 'a'),
       "invalid session ID format for Claude Code: " + std::string(36, 'a') + " (must be a UUID)"},
      {"  " + id36 + " ", ""},
  };
  // Leaves an argv file behind whenever it runs, so a missing file proves that it was not started.
  agents_.Add("claude", RecordArgsLines(project_.File("argv")) + "exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume);
    LogCapture logs;
    (void)base::RemoveAll(project_.File("argv"));
    quirn::Status result = Provider().ExecAgentAndWatch(
        base::Context::Background(), project_.path(), "", c.resume, false, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(base::FileExists(project_.File("argv"))) << "the agent was started";
      // No such message means that the id was refused before the watch was set up.
      EXPECT_TRUE(logs.WithMessage("Initializing project directory monitoring...").empty());
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(ReadLines(project_.File("argv")), (std::vector<std::string>{"--resume", id36}));
    }
  }
}

// The program does not exist, so the message carries two prefixes, one from each layer. Only these
// are compared, since the text after them depends on the system.
TEST_F(ClaudeExecTest, StartFailureIsWrapped) {
  quirn::Status result = Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(),
                                                      "no-such-claude", "", false, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "claude Code execution failed: failed to start claude: "))
      << result.error().message();
}

}  // namespace
}  // namespace tarnwick::claudecode
