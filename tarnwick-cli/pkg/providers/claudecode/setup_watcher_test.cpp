// The Claude Code set-up watch against real inotify under a temporary HOME.
#include "tarnwick-cli/pkg/providers/claudecode/setup_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::claudecode {
namespace {

namespace base = quirn::base;
using tarnwick::testing::DeliveryRecorder;
using tarnwick::testing::FakeAgents;
using tarnwick::testing::LogCapture;
using tarnwick::testing::TempHome;
using tarnwick::testing::TempProject;

constexpr char kSession[] = "11111111-2222-3333-4444-555555555555";
constexpr char kStarted[] = "WatchForClaudeSetup: Successfully started project watcher";

// The set-up task logs from its own thread, so the tests poll for a message before taking the next
// step.
bool WaitForLog(const LogCapture& logs, std::string_view message) {
  return tarnwick::testing::Eventually([&] { return !logs.WithMessage(message).empty(); });
}

// Returns void because the fatal ASSERT macros leave a function with a plain return.
void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Two JSON lines of one session: user record u1 and assistant record a1, which names u1 as its
// parent. Each ends in a newline, so the text can be appended to a transcript as it is.
std::string Transcript() {
  const std::string common = std::string(R"("sessionId":")") + kSession +
                             R"(","timestamp":"2025-01-01T10:00:00Z","cwd":"/x")";
  return R"({"type":"user","uuid":"u1","parentUuid":null,)" + common +
         R"(,"message":{"content":"hello"}})" + "\n" +
         R"({"type":"assistant","uuid":"a1","parentUuid":"u1",)" + common +
         R"(,"message":{"content":[{"type":"text","text":"ok"}]}})" + "\n";
}

class SetupWatchTest : public ::testing::Test {
 protected:
  // The watch is stopped here, before the fixture's members are destroyed, so no set-up task
  // outlives the home folder and log capture it works with.
  void TearDown() override {
    StopWatcher();
    ClearWatcherCallback();
  }
  std::string ClaudeDir() const { return home_.path() + "/.claude"; }
  std::string ProjectsDir() const { return ClaudeDir() + "/projects"; }

  TempHome home_;
  TempProject project_;
  LogCapture logs_;
};

// Walks through both stages and the handover, creating each folder only after a log message shows
// that the watch has reached the matching step.
TEST_F(SetupWatchTest, WaitsForClaudeThenProjectsThenWatchesTheProject) {
  DeliveryRecorder recorder(project_.File("mark"), 2);
  SetWatcherCallback(recorder.Callback());
  ASSERT_TRUE(WatchForProjectDir());
  EXPECT_EQ(
      logs_.WithMessage("Claude directory not found, watching for creation of ~/.claude\n").size(),
      1u);
  ASSERT_TRUE(base::MakeDirs(ClaudeDir(), 0755));
  // This message is logged after ~/.claude was added to the notifier. Creating projects earlier
  // could take the shorter path, where both folders are found after the settle.
  ASSERT_TRUE(WaitForLog(logs_, "Now watching for creation of ~/.claude/projects\n"));
  // With projects still missing, nothing may have been handed over yet.
  EXPECT_TRUE(logs_.WithMessage(kStarted).empty());
  ASSERT_TRUE(base::MakeDirs(ProjectsDir(), 0755));
  ASSERT_TRUE(WaitForLog(logs_, kStarted));

  // The project's own folder is waited for by the project watcher.
  const std::string folder = ProjectsDir() + "/" + ProjectFolderName(project_.path());
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  ASSERT_TRUE(WaitForLog(logs_,
                         "startProjectWatcher: Successfully monitoring project directory "
                         "for future changes"));
  Append(folder + "/t.jsonl", Transcript());
  EXPECT_TRUE(tarnwick::testing::Eventually([&] { return recorder.Has(kSession, 2); }));
  // The set-up task ended by itself after the handover but stays listed until the stop; the count
  // below checks that it was taken off.
  StopWatcher();
  EXPECT_EQ(setupWatchersRunning(), 0u);
}

// MakeDirs creates .claude and projects in one call. The task reacts to .claude, waits out its
// settle of one second and then finds projects, so it never switches folders.
TEST_F(SetupWatchTest, BothFoldersMadeWithinTheSettleStartTheProjectWatcherAtOnce) {
  ASSERT_TRUE(WatchForClaudeSetup());
  ASSERT_TRUE(base::MakeDirs(ProjectsDir(), 0755));
  ASSERT_TRUE(WaitForLog(logs_, kStarted));
  EXPECT_EQ(logs_.WithMessage("WatchForClaudeSetup: projects directory already exists!").size(),
            1u);
  EXPECT_TRUE(logs_.WithMessage("WatchForClaudeSetup: Switching to watch").empty());
}

TEST_F(SetupWatchTest, AnExistingClaudeFolderIsWatchedForProjectsAtOnce) {
  ASSERT_TRUE(base::MakeDirs(ClaudeDir(), 0755));
  ASSERT_TRUE(WatchForProjectDir());
  EXPECT_EQ(
      logs_.WithMessage("Claude directory found, watching for creation of ~/.claude/projects\n")
          .size(),
      1u);
  // Another creation is not the awaited one; a name in another letter case is.
  ASSERT_TRUE(base::MakeDirs(ClaudeDir() + "/other", 0755));
  ASSERT_TRUE(base::MakeDirs(ClaudeDir() + "/PROJECTS", 0755));
  ASSERT_TRUE(WaitForLog(logs_, "Detected creation"));
  // "other" was created before "PROJECTS", so its event comes first. A single detection at this
  // point shows that it was passed over.
  ASSERT_EQ(logs_.WithMessage("Detected creation").size(), 1u);
  EXPECT_TRUE(logs_.WithMessage("Detected creation")[0].Attr("path").ends_with("/PROJECTS"));
}

TEST_F(SetupWatchTest, AnAgentThatEndsWhileTheSetUpWaitsLeavesNoTaskBehind) {
  FakeAgents agents;
  // The agent makes ~/.claude and ends at once: the set-up task is then in
  // its settle, which the stop ends.
  agents.Add("claude", "/bin/mkdir '" + ClaudeDir() + "'\nexit 0");
  DeliveryRecorder recorder(project_.File("mark"), 1);
  // The call returns once the agent has ended. No set-up task may be left then, and the missing
  // start message shows that the settle was cut short before the handover.
  ASSERT_TRUE(Provider().ExecAgentAndWatch(base::Context::Background(), project_.path(), "", "",
                                           false, recorder.Callback()));
  EXPECT_EQ(setupWatchersRunning(), 0u);
  EXPECT_TRUE(logs_.WithMessage(kStarted).empty());
}

TEST_F(SetupWatchTest, FailuresBeforeTheTaskStarts) {
  // A home folder that cannot be watched.
  const std::string missing_home = home_.path() + "/gone";
  ::setenv("HOME", missing_home.c_str(), 1);
  // HOME names a folder that doesn't exist, so .claude is missing too and the home folder is
  // chosen; adding it to the notifier then fails. HOME is restored before the checks, so a failed
  // one can't leave it changed.
  quirn::Status result = WatchForClaudeSetup();
  ::setenv("HOME", home_.path().c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message().starts_with("failed to watch directory " + missing_home + ": "))
      << result.error().message();
  // The error is returned before the watch enters the running list.
  EXPECT_EQ(setupWatchersRunning(), 0u);

  // A working directory that is gone is not a missing projects folder.
  const std::string doomed = project_.File("doomed");
  ASSERT_TRUE(base::MakeDirs(doomed, 0755));
  // The process enters the folder and then removes it, which leaves it without a valid working
  // directory.
  ASSERT_EQ(::chdir(doomed.c_str()), 0);
  ASSERT_EQ(::rmdir(doomed.c_str()), 0);
  result = WatchForProjectDir();
  // The working directory is restored before the result is checked, because a failed ASSERT would
  // otherwise leave the process in a removed folder.
  ASSERT_EQ(::chdir(project_.path().c_str()), 0);
  ASSERT_FALSE(result);
  // The prefix shows that the error was returned directly, without falling back to the set-up
  // watch.
  EXPECT_TRUE(result.error().message().starts_with("failed to get project directory: "))
      << result.error().message();
  EXPECT_EQ(setupWatchersRunning(), 0u);
}

}  // namespace
}  // namespace tarnwick::claudecode
