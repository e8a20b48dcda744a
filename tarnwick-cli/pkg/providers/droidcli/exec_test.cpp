// Factory Droid run in the foreground with fake agent programs on a temporary
// PATH, writing their session under a temporary HOME.
#include "tarnwick-cli/pkg/providers/droidcli/exec.h"

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::ReadLines;
using tarnwick::testing::RecordArgsLines;
using tarnwick::testing::WaitForFileLines;

class DroidExecTest : public tarnwick::testing::AgentExecFixture<> {
 protected:
  // A fake droid that records its arguments, writes one exchange of the
  // project's session, waits until it was delivered, then exits with `code`.
  void AddAgent(int code) {
    const std::string folder = home_.path() + "/.factory/sessions/-proj";
    ASSERT_TRUE(base::MakeDirs(folder, 0755));
    // The session_start record carries the project's path as its cwd. The text holds no single
    // quote, so the script below can pass it to printf inside single quotes unchanged.
    const std::string lines =
        R"({"type":"session_start","id":"s1","title":"t","cwd":")" + project_.path() + "\"}\n" +
        R"({"type":"message","id":"u","message":{"role":"user","content":[{"type":"text","text":"fix it"}]}})" +
        "\n" +
        R"({"type":"message","id":"a","message":{"role":"assistant","content":[{"type":"text","text":"fixed"}]}})" +
        "\n";
    // The session is appended with ">>", so a second agent run within one test adds the same three
    // records to s1.jsonl again instead of replacing them.
    agents_.Add("droid", RecordArgsLines(project_.File("argv")) + "printf '%s' '" + lines +
                             "' >> '" + folder + "/s1.jsonl'\n" +
                             WaitForFileLines(project_.File("mark")) + "exit " +
                             std::to_string(code));
  }

};

// Code 0 covers the plain return and code 3 the wrapped one, where ExecAgentAndWatch puts its own
// prefix before the "exit status 3" of the agent error.
TEST_F(DroidExecTest, DeliversTheRunsSessionBeforeReturningAndCarriesTheExitStatus) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    AddAgent(code);
    Provider provider;
    quirn::Status result = tarnwick::testing::ExecAndWatchRecorded(provider, project_, "s1");
    tarnwick::testing::ExpectAgentExit(result, code,
                                       "factory droid CLI execution failed: exit status 3");
  }
}

TEST_F(DroidExecTest, ResumeIsAppendedOnlyWhenTheArgumentsNameNone) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  // The empty command runs "droid". A bare "-r" names no session and so gets the pair appended,
  // whereas "--resume=" counts as a resume even with nothing after the equals sign.
  const std::vector<Case> cases = {
      {"", {"--resume", "X"}},
      {"droid -r abc", {"-r", "abc"}},
      {"droid -r", {"-r", "--resume", "X"}},
      {"droid --resume=abc", {"--resume=abc"}},
      {"droid --resume=", {"--resume="}},
      {"droid --resume abc", {"--resume", "abc"}},
  };
  agents_.Add("droid", RecordArgsLines(project_.File("argv")) + "exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(ExecuteDroid(base::Context::Background(), c.command, "X"));
    // The comparison is exact and runs once per case, so argv must hold the arguments of the
    // latest run alone.
    EXPECT_EQ(ReadLines(project_.File("argv")), c.args);
  }
}

// A null callback sends ExecAgentAndWatch straight to ExecuteDroid: no watcher thread starts, and
// the message lacks the "factory droid CLI execution failed" prefix. The exit status can still be
// read back from the error.
TEST_F(DroidExecTest, WithoutACallbackTheFailureStatusComesBackUnwrapped) {
  agents_.Add("droid", "exit 2");
  quirn::Status result = Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(),
                                                      "", "", false, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exit status 2");
  EXPECT_EQ(spi::AgentExitStatus(result.error()), 2);
}

}  // namespace
}  // namespace tarnwick::droidcli
