// Cursor CLI run in the foreground with fake agent programs on a temporary
// PATH, and its session stores under a temporary HOME.
#include "tarnwick-cli/pkg/providers/cursorcli/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_fixture_for_test.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::cursorcli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::Eventually;
using tarnwick::testing::LogCapture;
using tarnwick::testing::ReadLines;
using tarnwick::testing::WaitForFileLines;

// One message as JSON: a role and a content array holding a single text part.
std::string TextJSON(std::string_view role, std::string_view text) {
  return nlohmann::json({{"role", role},
                         {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}})
      .dump();
}

// Makes the project's hash folder before each test, so stores can be put where the provider looks
// for them.
class CursorExecTest : public tarnwick::testing::AgentExecFixture<> {
 protected:
  void SetUp() override {
    hash_dir_ = *GetProjectHashDir(project_.path());
    ASSERT_TRUE(base::MakeDirs(hash_dir_, 0755));
  }
  // A session store of one exchange at `path`.
  static void WriteStore(const std::string& path, const std::string& prompt) {
    // The parent folder is reached by joining "..", so a path such as hash_dir_/s3/store.db gets
    // its s3 folder made first. An ASSERT here leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(base::MakeDirs(base::path::Join(path, ".."), 0755));
    testing::StoreFixture store(path);
    store.SetCreatedAt(1714557600000);
    store.AddBlob(1, {}, TextJSON("user", prompt));
    store.AddBlob(2, {1}, TextJSON("assistant", "done"));
  }

  std::string hash_dir_;
};

// Runs once with exit status 0 and once with 3, since the session has to arrive whether the agent
// succeeded or failed. The agent exits right after the move, which leaves the watcher little time
// before it is stopped.
TEST_F(CursorExecTest, ASessionWrittenDuringTheRunIsDeliveredBeforeReturning) {
  // The agent makes its store elsewhere and moves it in whole, as a store
  // half copied would not be read.
  const std::string staged = project_.File("staged.db");
  WriteStore(staged, "write the parser");
  const std::string session = hash_dir_ + "/new1";
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    (void)base::RemoveAll(session);
    // The copy goes to store.db.tmp beside its target and is then renamed, so store.db appears
    // complete in one step. Tools are called by full path because PATH is a temporary one.
    agents_.Add("cursor-agent", "/bin/mkdir -p '" + session + "'\n/bin/cp '" + staged + "' '" +
                                    session + "/store.db.tmp'\n/bin/mv '" + session +
                                    "/store.db.tmp' '" + session + "/store.db'\nexit " +
                                    std::to_string(code));
    Provider provider;
    quirn::Status result = tarnwick::testing::ExecAndWatchRecorded(provider, project_, "new1");
    tarnwick::testing::ExpectAgentExit(result, code, "cursor CLI execution failed: exit status 3");
  }
}

// 25 sessions are more than the 10 workers, so the cap applies and the workers have to take
// several each. The test also covers a callback that throws and the environment handed to the
// agent.
TEST_F(CursorExecTest, ExistingSessionsComeFromTenWorkersBeforeTheAgentStarts) {
  LogCapture logs;
  for (int i = 0; i < 25; ++i) {
    WriteStore(hash_dir_ + "/s" + std::to_string(i) + "/store.db", "prompt " + std::to_string(i));
  }
  ::setenv("FORCE_COLOR", "0", 1);
  // The agent creates this file as its first step. A callback that finds it was called after the
  // start.
  const std::string started = project_.File("started");
  // The shell's own environment as it was started (a shell reorders what it
  // exports).
  agents_.Add("cursor-agent", ": > '" + started +
                                  "'\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" +
                                  project_.File("env") + "'\nprintf '%s\\n' \"$FORCE_COLOR\" > '" +
                                  project_.File("force") + "'\nexit 0");
  // The callback runs on several threads at once, so everything it records is guarded by this
  // mutex.
  std::mutex mu;
  std::map<std::string, int> deliveries;
  bool after_start = false;
  std::set<std::thread::id> threads;
  quirn::Status result =
      Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(), "", "", false,
                                   [&](const spi::AgentChatSession& session) {
                                     std::lock_guard lock(mu);
                                     ++deliveries[session.SessionID];
                                     threads.insert(std::this_thread::get_id());
                                     if (base::FileExists(started)) after_start = true;
                                     // Thrown after the delivery is noted, so s7 still counts
                                     // among the 25. The exception must reach neither the other
                                     // sessions nor the result of the run.
                                     if (session.SessionID == "s7")
                                       throw std::runtime_error("callback failed");
                                   });
  ::unsetenv("FORCE_COLOR");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(deliveries.size(), 25u);
  // A count of 2 would mean the watcher took an existing session for a changed one, despite the
  // blob counts it was given.
  for (const auto& [id, count] : deliveries) EXPECT_EQ(count, 1) << id << " polled again";
  EXPECT_FALSE(after_start);
  // At most 10 rather than exactly 10: quick workers can empty the queue before the others get a
  // session. The exact number is checked through the log, where min(25, 10) gives 10.
  EXPECT_LE(threads.size(), 10u);
  auto processed = logs.WithMessage("Processed existing sessions");
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].Attr("count"), "25");
  EXPECT_EQ(processed[0].Attr("workers"), "10");
  auto panicked = logs.WithMessage("Session callback panicked");
  ASSERT_EQ(panicked.size(), 1u);
  // One log line, for the one session whose callback threw.
  EXPECT_EQ(panicked[0].Attr("sessionId"), "s7");

  const std::vector<std::string> env = ReadLines(project_.File("env"));
  ASSERT_FALSE(env.empty());
  // The parent's FORCE_COLOR=0 is set on purpose, to show that the agent's 1 wins. The entry is
  // expected last in the environment, and the shell must read it as 1 too.
  EXPECT_EQ(env.back(), "FORCE_COLOR=1");
  EXPECT_EQ(ReadLines(project_.File("force")), std::vector<std::string>{"1"});
}

// The blanks around the id must be gone and the custom command's own -p must stay in front. The
// null callback also shows that a run works without one.
TEST_F(CursorExecTest, ResumeIdIsTrimmedAndPassedLast) {
  agents_.Add("cursor-agent", tarnwick::testing::RecordArgsLines(project_.File("argv")) + "exit 0");
  ASSERT_TRUE(Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(),
                                           "cursor-agent -p", "  abc  ", false, nullptr));
  EXPECT_EQ(ReadLines(project_.File("argv")), (std::vector<std::string>{"-p", "--resume", "abc"}));
}

// The test sends SIGTERM to its own process, and the agent should see SIGINT. As the agent ignores
// that, the run lasts at least the 2 seconds of grace before the kill.
TEST_F(CursorExecTest, SigtermInterruptsTheAgentAndOneThatStaysIsKilledAndReaped) {
  LogCapture logs;
  const std::string pid_file = project_.File("pid");
  const std::string got = project_.File("got");
  // Takes SIGINT and carries on; only SIGKILL ends it.
  agents_.Add("cursor-agent", "trap \"printf int > '" + got + "'\" INT\necho $$ > '" + pid_file +
                                  ".tmp'\n/bin/mv '" + pid_file + ".tmp' '" + pid_file + "'\n" +
                                  WaitForFileLines(project_.File("never")) + "exit 0");
  // The agent writes its pid only after setting the trap, and moves the file in whole. Once the
  // file exists, the signal cannot come too early and the pid can be read complete.
  std::thread sender([&] {
    if (Eventually([&] { return base::FileExists(pid_file); })) ::kill(::getpid(), SIGTERM);
  });
  quirn::Status result = Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(),
                                                      "", "", false, nullptr);
  // Joined before the first ASSERT, which may return from the test: destroying a joinable thread
  // would end the whole test program.
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "cursor CLI execution failed: process interrupted by signal: terminated");
  // Written by the agent's trap, so it shows that the interrupt arrived before the kill.
  EXPECT_EQ(ReadLines(got), std::vector<std::string>{"int"});
  const std::vector<std::string> pid = ReadLines(pid_file);
  ASSERT_EQ(pid.size(), 1u);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(std::stoi(pid[0]), 0), -1) << "the agent is left running";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(logs.WithMessage("ExecuteCursorCLI: Received signal, terminating Cursor CLI").size(),
            1u);
  // The subscription ended: SIGTERM is handled as before the run.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tarnwick::cursorcli
