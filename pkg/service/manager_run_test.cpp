// The foreground run: the pid file, the liveness and identity test of the
// process it names, and the project health check on a fake clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/process.h"
#include "pkg/service/daemon_identity.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "tests/support/child_program.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testing::LogCapture;
using testing::ProjectTest;

// Measured on the steady clock, not the fake one. It bounds how long a stuck Start can hold up a
// test and is not waited out when things go well.
constexpr auto kPatience = std::chrono::seconds(60);

TEST(DaemonCommandLineTest, OnlyADaemonOfThisProjectCounts) {
  const std::string root = "/srv/project";
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    bool daemon;
  };
  // The root is compared as a resolved path: "project" run from /srv is /srv/project and matches,
  // from /tmp it is /tmp/project and does not. A trailing slash makes no difference, and both
  // "--project-root x" and "--project-root=x" are read. A missing option or value is a no, while
  // "mpd run-daemon" counts without naming a root.
  const Case cases[] = {
      {{"/usr/bin/quirn", "service", "run-daemon", "--project-root", root, "--pid-file", "p"},
       "/",
       true},
      {{"quirn", "service", "run-daemon", "--pid-file", "p", "--project-root=" + root}, "/", true},
      {{"quirn", "service", "run-daemon", "--project-root", "/srv/project/"}, "/", true},
      {{"quirn", "service", "run-daemon", "--project-root", "project"}, "/srv", true},
      {{"quirn", "service", "run-daemon", "--project-root", "/srv/other"}, "/", false},
      {{"quirn", "service", "run-daemon", "--project-root", "project"}, "/tmp", false},
      {{"quirn", "service", "run-daemon"}, "/", false},
      {{"quirn", "service", "run-daemon", "--project-root"}, "/", false},
      {{"quirn", "service", "start", "--project-root", root}, "/", false},
      {{"quirn", "mpd", "run-daemon"}, "/", true},
      {{"quirn", "mpd", "run-daemon", "--debug"}, "/", true},
      {{"quirn", "mpd", "start"}, "/", false},
      {{"sleep", "1000"}, "/", false},
      {{"quirn"}, "/", false},
      {{}, "/", false},
  };
  for (const Case& c : cases) {
    // The joined arguments are only for the failure message, which would otherwise not say which
    // case broke.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(IsDaemonCommandLine(c.args, root, c.cwd), c.daemon) << shown << "in " << c.cwd;
  }
}

TEST(DaemonCommandLineTest, OnlyTheMultiProjectDaemonCountsAsIt) {
  // Stricter than the test above: a daemon for a single project is refused here although
  // IsDaemonCommandLine accepts it for its own root.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/usr/bin/quirn", "mpd", "run-daemon"}, true},
      {{"quirn", "mpd", "run-daemon", "--debug"}, true},
      {{"quirn", "service", "run-daemon", "--project-root", "/srv/p"}, false},
      {{"quirn", "mpd", "start"}, false},
      {{"sleep", "mpd", "run-daemon"}, true},  // argv[0] is not looked at, as above
      {{"mpd", "run-daemon"}, false},
      {{}, false},
  };
  for (const auto& [args, mpd] : cases) {
    EXPECT_EQ(IsMPDCommandLine(args), mpd) << ::testing::PrintToString(args);
  }
  // The test process is alive, but its command line is that of the test program.
  EXPECT_FALSE(IsMPDProcess(::getpid()));
}

class RunTest : public ProjectTest {
 protected:
  // A child process that lives until the test ends.
  pid_t Spawn(const std::vector<std::string>& argv) {
    auto process = base::Process::Start(argv);
    EXPECT_TRUE(process) << process.error().message();
    // EXPECT with an early return, because ASSERT cannot be used in a function that returns a
    // value.
    if (!process) return -1;
    pid_t pid = process->pid();
    // The handle moves into children_, which keeps the child until the fixture is destroyed; the
    // pid was read before that.
    children_.push_back(std::move(*process));
    // A daemon is told by its command line.
    EXPECT_TRUE(testsupport::WaitForProgram(pid, argv.front())) << argv.front();
    return pid;
  }
  // Takes raw text instead of a number, so that a test can also write a file that does not parse.
  void WritePid(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quirn/service.pid", text, 0644));
  }
  bool PidFileExists() { return fs::exists(root_ + "/.quirn/service.pid"); }

  std::vector<base::Process> children_;  // killed and reaped when the test ends
};

// Goes through the states in turn with one manager. Each IsRunning() that finds a stale pid
// removes the file, so every step writes its own first.
TEST_F(RunTest, APidFileCountsOnlyWhenItNamesALiveDaemonOfThisProject) {
  auto m = NewTestManager(RecordingFactories());

  EXPECT_FALSE(m->IsRunning());  // no file

  WritePid("not a number");
  EXPECT_FALSE(m->IsRunning());
  EXPECT_TRUE(PidFileExists());  // left as it is

  // A process that has ended.
  auto done = base::Run(Context::Background(), {"true"});
  // Shows that the program can be run here at all, so that the check below is about an ended
  // process and not a failed start.
  ASSERT_TRUE(done);
  {
    auto ended = base::Process::Start({"true"});
    ASSERT_TRUE(ended);
    pid_t pid = ended->pid();
    // Waiting also reaps the child. An ended but unreaped process still has its pid and would
    // answer a liveness test.
    ASSERT_TRUE(ended->Wait(Context::Background()));
    WritePid(std::to_string(pid));
  }
  EXPECT_FALSE(m->IsRunning());
  // A number that names no live daemon gets the file removed, unlike the unreadable text above,
  // which was left in place.
  EXPECT_FALSE(PidFileExists());

  // A live program that took over a dead daemon's id is no daemon: the file
  // is stale, and the program is left alone.
  pid_t sleeper = Spawn({"sleep", "1000"});
  WritePid(std::to_string(sleeper));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(PidFileExists());
  // Signal 0 delivers nothing and only asks whether the process exists, so this shows the sleeper
  // was not killed.
  EXPECT_EQ(::kill(sleeper, 0), 0);

  // A daemon of another project.
  pid_t other =
      Spawn({QUIRN_FAKE_DAEMON, "service", "run-daemon", "--project-root", tmp_ + "/elsewhere"});
  // The command line is right in all but the root, so only the comparison of roots can reject it.
  WritePid(std::to_string(other));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(PidFileExists());

  // This project's daemon, and the multi-project daemon.
  pid_t daemon = Spawn({QUIRN_FAKE_DAEMON, "service", "run-daemon", "--project-root", root_,
                        "--pid-file", root_ + "/.quirn/service.pid"});
  WritePid(std::to_string(daemon));
  EXPECT_TRUE(m->IsRunning());
  pid_t mpd = Spawn({QUIRN_FAKE_DAEMON, "mpd", "run-daemon"});
  WritePid(std::to_string(mpd));
  // The multi-project daemon names no root on its command line and still counts as running for
  // this project.
  EXPECT_TRUE(m->IsRunning());
  EXPECT_TRUE(PidFileExists());
}

TEST_F(RunTest, StartRefusesWhileAnotherDaemonRuns) {
  pid_t daemon = Spawn({QUIRN_FAKE_DAEMON, "service", "run-daemon", "--project-root", root_});
  WritePid(std::to_string(daemon));
  auto m = NewTestManager(RecordingFactories());
  Status st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "service already running");
  // The refusal comes before anything is opened: no journal handle, no journal file, and the pid
  // file still names the other daemon.
  EXPECT_FALSE(m->Journal());
  EXPECT_FALSE(fs::exists(JournalPath()));
  EXPECT_EQ(base::ReadFile(root_ + "/.quirn/service.pid").value(), std::to_string(daemon));
}

class HealthTest : public RunTest {
 protected:
  // Runs Start on the fake clock; returns once it has written its pid file.
  std::future<Status> StartInBackground(const std::shared_ptr<Manager>& m, const LogCapture& logs) {
    auto done = std::async(std::launch::async, [m] { return m->Start(); });
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (logs.WithMessage("Background service started").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      // Start may also return early with an error. Its log line would then never come, and the
      // loop leaves at once instead of waiting out the full minute.
      if (done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    return done;
  }
  // Moves the clock on, one 30 s tick at a time, until Start returns.
  Status AdvanceUntilDone(std::future<Status>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The 5 ms are real time for Start's thread to react between ticks. Ticking repeatedly also
    // covers an advance made before the health check was waiting on the clock.
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "Start did not return";
        return Fail("timed out");
      }
      clock_->Advance(std::chrono::seconds(30));
    }
    // get() empties the future, so call this once for each start.
    return done.get();
  }

  // Has to be passed to NewTestManager; a manager built without it would not follow Advance.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};

TEST_F(HealthTest, APidFileNamingThisProcessDoesNotBlockAndADeletedRootEndsTheRun) {
  // The pid is that of a live process, this one, and Start must still go on and write the file
  // anew.
  WritePid(std::to_string(::getpid()));
  auto m = NewTestManager(RecordingFactories(), clock_);
  LogCapture logs;
  auto done = StartInBackground(m, logs);
  ASSERT_TRUE(PidFileExists());
  EXPECT_EQ(base::ReadFile(root_ + "/.quirn/service.pid").value(), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/.quirn/service.pid").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: 0644, writable by
  // the owner and readable by the rest.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Nothing happens while the project is whole.
  clock_->Advance(std::chrono::seconds(30));
  clock_->Advance(std::chrono::seconds(30));
  // Two ticks make 60 s of fake time; the 50 ms are real time in which a wrong shut-down could
  // show itself.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  ASSERT_TRUE(base::RemoveAll(root_));
  // A run ended by the health check returns success, not an error.
  EXPECT_TRUE(AdvanceUntilDone(done));
  // Exactly one, although the clock may have been moved several more ticks before Start returned:
  // the first failed check ends the run.
  EXPECT_EQ(logs.WithMessage("Project root directory is missing").size(), 1u);
  EXPECT_EQ(
      logs.WithMessage("Project health check failed; shutting down background service").size(), 1u);
  EXPECT_FALSE(m->Journal());
  EXPECT_FALSE(PidFileExists());
}

TEST_F(HealthTest, AConfigFileTurnedIntoAFolderEndsTheRun) {
  auto m = NewTestManager(RecordingFactories(), clock_);
  LogCapture logs;
  auto done = StartInBackground(m, logs);
  ASSERT_TRUE(PidFileExists());
  ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/config.json"));
  // The path exists again but as a folder, so the check has to look at the kind of the entry and
  // not only at whether it is there.
  ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn/config.json", 0755));
  EXPECT_TRUE(AdvanceUntilDone(done));
  auto warned = logs.WithMessage("Project config path is a directory");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(warned[0].attrs["component"], "manager");
  EXPECT_FALSE(PidFileExists());
  // The root is still whole here, so the journal can be read afterwards, and it shows that the run
  // ended through the ordinary stop, recorded once.
  EXPECT_EQ(LifecycleEntries("daemon_stopped").size(), 1u);
}

TEST_F(ProjectTest, HealthCheckVerdicts) {
  auto m = NewTestManager(RecordingFactories());
  LogCapture logs;
  // Called directly, with no services started and no clock involved. A whole project passes
  // without a single log line.
  EXPECT_TRUE(m->projectHealthCheckOK());
  EXPECT_EQ(logs.Size(), 0u);

  // From here each step builds on the damage of the one before, so the order matters.
  ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/config.json"));
  EXPECT_FALSE(m->projectHealthCheckOK());
  EXPECT_EQ(logs.WithMessage("Project config file is missing").size(), 1u);

  ASSERT_TRUE(base::RemoveAll(root_));
  // A plain file now sits at the root's path. It exists, so the verdict must come from its not
  // being a directory, and the message differs from the one for a missing root.
  ASSERT_TRUE(base::WriteFileAtomic(root_, "now a file", 0644));
  EXPECT_FALSE(m->projectHealthCheckOK());
  EXPECT_EQ(logs.WithMessage("Project root path is not a directory").size(), 1u);
}

}  // namespace
}  // namespace quirn::service
