// Daemon process control against real children: the built program started
// and stopped through StartDaemon/StopDaemon, stand-in programs holding a
// daemon's command line, and the daemon lock.
#include "pkg/service/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/service/daemon_lock.h"
#include "pkg/service/daemon_registry.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testing::LogCapture;
using testing::ProjectTest;

// The child may take a while to start under the sanitizers; the check that
// it is still alive waits this long instead of 100 ms.
constexpr auto kSettle = std::chrono::milliseconds(1500);

std::vector<std::string> CommandLine(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && (*stat)[paren + 2] != 'Z';
}

// A start returns once the child runs; its own start-up, which journals
// "daemon_started", may still be under way on a loaded machine.
template <typename F>
bool WaitUntil(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Waits (in real time, as a safety net only) until `pid` has ended.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 3000 && Alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !Alive(pid);
}

// Whether SIGTERM is in the process's ignored set.
bool IgnoresTerm(pid_t pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  size_t at = status->find("SigIgn:\t");
  if (at == std::string::npos) return false;
  uint64_t mask = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DaemonTest : public ProjectTest {
 protected:
  std::string PidFile() const { return root_ + "/.quirn/service.pid"; }
  std::string LogFile() const { return root_ + "/.quirn/service.log"; }
  std::string RegistryFile() const { return home_ + "/.quirn/daemons.json"; }

  DaemonOptions Options() const {
    DaemonOptions options;
    options.Executable = QUIRN_BINARY;
    options.StartSettle = kSettle;
    return options;
  }
  // The sanitizer build's leak check at a child's exit can outlast the settle
  // time on a loaded machine, so a child that exits at once would look alive;
  // the children started here skip it. Set once for the suite, before any test
  // starts threads, since the environment is read by every spawn.
  static void SetUpTestSuite() {
    const char* found = ::getenv("ASAN_OPTIONS");
    saved_asan_ = found ? std::optional<std::string>(found) : std::nullopt;
    const std::string options = saved_asan_ ? *saved_asan_ + ":detect_leaks=0" : "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (saved_asan_) {
      ::setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  Status Start(bool debug = false) {
    return StartDaemon(root_, LogFile(), PidFile(), debug, Options());
  }
  pid_t PidInFile() {
    auto text = base::ReadFile(PidFile());
    return text ? std::atoi(text->c_str()) : 0;
  }
  // Stops a daemon the test started, so none outlives it.
  void TearDown() override {
    if (auto daemon = checkRunning(PidFile())) {
      (void)StopDaemon(PidFile(), Options());
    }
    ProjectTest::TearDown();
  }

  pid_t Spawn(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    base::ProcessOptions options;
    if (!env.empty()) {
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      options.env = std::move(env);
    }
    auto process = base::Process::Start(argv, options);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return -1;
    pid_t pid = process->pid();
    children_.push_back(std::move(*process));
    // A daemon is told by its command line.
    EXPECT_TRUE(testsupport::WaitForProgram(pid, argv.front())) << argv.front();
    return pid;
  }
  void WritePid(pid_t pid) {
    ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string(pid), 0644));
  }

  std::vector<base::Process> children_;
  static inline std::optional<std::string> saved_asan_;
};

TEST_F(DaemonTest, StartRecordsTheChildAndStopEndsIt) {
  ASSERT_TRUE(Start()) << base::ReadFile(LogFile()).value_or("");
  const pid_t pid = PidInFile();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(base::ReadFile(PidFile()).value(), std::to_string(pid));  // no line end
  EXPECT_EQ(Mode(PidFile()), 0644u);
  EXPECT_EQ(Mode(LogFile()), 0600u);  // the project's files and errors: the owner's
  EXPECT_EQ(CommandLine(pid),
            (std::vector<std::string>{QUIRN_BINARY, "service", "run-daemon", "--project-root",
                                      root_, "--pid-file", PidFile(), "--log-file", LogFile()}));
  DaemonStatus status = GetDaemonStatus(PidFile());
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.PID, pid);

  // The registry entry, byte for byte (the start time as it was written).
  auto text = base::ReadFile(RegistryFile());
  ASSERT_TRUE(text);
  auto parsed = base::json::Parse(*text);
  ASSERT_TRUE(parsed);
  const std::string start_time = (*parsed)[root_]["start_time"].get<std::string>();
  EXPECT_EQ(*text, "{\n  \"" + root_ + "\": {\n    \"project_root\": \"" + root_ +
                       "\",\n    \"pid\": " + std::to_string(pid) + ",\n    \"pid_file\": \"" +
                       PidFile() + "\",\n    \"log_file\": \"" + LogFile() +
                       "\",\n    \"start_time\": \"" + start_time + "\"\n  }\n}");
  EXPECT_EQ(Mode(RegistryFile()), 0600u);

  ASSERT_TRUE(WaitUntil([&] { return LifecycleEntries("daemon_started").size() == 1u; }))
      << base::ReadFile(LogFile()).value_or("");
  ASSERT_TRUE(StopDaemon(PidFile(), Options()));
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_EQ(base::ReadFile(RegistryFile()).value(), "{}");
  EXPECT_EQ(LifecycleEntries("daemon_started").size(), 1u);
  EXPECT_EQ(LifecycleEntries("daemon_stopped").size(), 1u);
  EXPECT_FALSE(GetDaemonStatus(PidFile()).Running);
}

TEST_F(DaemonTest, DebugIsTheLastArgument) {
  ASSERT_TRUE(Start(true)) << base::ReadFile(LogFile()).value_or("");
  std::vector<std::string> args = CommandLine(PidInFile());
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args.back(), "--debug");
}

TEST_F(DaemonTest, OnlyOneDaemonRunsPerProject) {
  ASSERT_TRUE(Start()) << base::ReadFile(LogFile()).value_or("");
  const pid_t pid = PidInFile();

  Status again = Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("service already running with PID {}", pid));

  // The daemon's own command line beside it refuses and leaves it alone.
  auto beside = base::Run(Context::Background(),
                          {QUIRN_BINARY, "service", "run-daemon", "--project-root", root_,
                           "--pid-file", PidFile(), "--log-file", root_ + "/second.log"});
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->exit_code, 1);
  EXPECT_EQ(beside->stderr_text, "service already running\n");
  EXPECT_EQ(PidInFile(), pid);
  EXPECT_TRUE(Alive(pid));
}

TEST_F(DaemonTest, TwoStartsAtOnceStartOneDaemon) {
  auto first = std::async(std::launch::async, [&] { return Start(); });
  auto second = std::async(std::launch::async, [&] { return Start(); });
  Status a = first.get();
  Status b = second.get();
  ASSERT_NE(a.has_value(), b.has_value())
      << (a ? "" : a.error().message()) << " / " << (b ? "" : b.error().message());
  const Status& refused = a ? b : a;
  const pid_t pid = PidInFile();
  EXPECT_EQ(refused.error().message(), fmt::format("service already running with PID {}", pid));
  EXPECT_TRUE(Alive(pid));
  ASSERT_TRUE(WaitUntil([&] { return !LifecycleEntries("daemon_started").empty(); }));
  ASSERT_TRUE(StopDaemon(PidFile(), Options()));
  EXPECT_TRUE(WaitGone(pid));
  // One daemon journalled its run.
  EXPECT_EQ(LifecycleEntries("daemon_started").size(), 1u);
}

TEST_F(DaemonTest, AChildThatExitsAtOnceFailsTheStart) {
  ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/config.json"));
  // The child must have died before the check: on a busy machine a sanitized
  // child takes seconds to reach its failure.
  DaemonOptions options = Options();
  options.StartSettle = std::chrono::seconds(6);
  Status st = StartDaemon(root_, LogFile(), PidFile(), false, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon exited immediately after starting");
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_FALSE(fs::exists(RegistryFile()));
}

TEST_F(DaemonTest, APidFileThatCannotBeWrittenFailsTheStart) {
  ASSERT_TRUE(base::MakeDirs(PidFile(), 0755));  // a folder where the file belongs
  Status st = Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write PID file: "))
      << st.error().message();
  EXPECT_FALSE(fs::exists(RegistryFile()));
}

TEST_F(DaemonTest, ADaemonThatIgnoresTermIsKilledAfterFiftyChecks) {
  const pid_t pid = Spawn({QUIRN_FAKE_DAEMON, "service", "run-daemon", "--project-root", root_,
                           "--pid-file", PidFile(), "--log-file", LogFile()},
                          {"QUIRN_FAKE_DAEMON_IGNORE_TERM=1"});
  // Until the stand-in has set SIGTERM aside, a SIGTERM would end it.
  for (int i = 0; i < 500; ++i) {
    if (IgnoresTerm(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(IgnoresTerm(pid));
  WritePid(pid);
  ASSERT_TRUE(Register(root_, pid, PidFile(), LogFile(), base::Now()));

  LogCapture logs;
  auto clock = std::make_shared<base::FakeClock>();
  DaemonOptions options = Options();
  options.Clock = clock;
  auto stop = std::async(std::launch::async, [&] { return StopDaemon(PidFile(), options); });
  int waits = 0;
  while (stop.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!clock->WaitForWaiters(1, std::chrono::milliseconds(50))) continue;
    // Each wait follows a check that found the process alive; SIGKILL comes
    // only after the fiftieth.
    if (waits < 50) {
      EXPECT_TRUE(Alive(pid)) << "after " << waits << " waits";
    } else {
      // SIGKILL has been sent; its delivery takes real time on a loaded
      // machine, which the fake clock would otherwise outrun.
      WaitGone(pid);
    }
    clock->Advance(std::chrono::milliseconds(100));
    ++waits;
  }
  Status stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_GE(waits, 50);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(logs.Count("Daemon did not exit after SIGTERM; forcing SIGKILL"), 1u);
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_EQ(base::ReadFile(RegistryFile()).value(), "{}");
}

TEST_F(DaemonTest, APidFileNamingAnotherProgramIsStale) {
  const pid_t sleeper = Spawn({"sleep", "1000"});
  WritePid(sleeper);
  ASSERT_TRUE(Register(root_, sleeper, PidFile(), LogFile(), base::Now()));

  Status st = StopDaemon(PidFile(), Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServiceNotRunning));
  EXPECT_EQ(st.error().message(), "service is not running");
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_EQ(base::ReadFile(RegistryFile()).value(), "{}");
  // Neither SIGTERM nor SIGKILL reached it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Alive(sleeper));
}

TEST_F(DaemonTest, LivenessCountsOnlyDaemonsOfTheProject) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // empty: the pid of a process that ended
    std::string content;            // written instead of a pid when set
    bool running;
    bool file_kept;
  };
  const std::string fake = QUIRN_FAKE_DAEMON;
  const Case cases[] = {
      {"this project's daemon",
       {fake, "service", "run-daemon", "--project-root", root_},
       "",
       true,
       true},
      {"the multi-project daemon", {fake, "mpd", "run-daemon"}, "", true, true},
      {"another project's daemon",
       {fake, "service", "run-daemon", "--project-root", tmp_ + "/other"},
       "",
       false,
       false},
      {"another program", {"sleep", "1000"}, "", false, false},
      {"an ended process", {}, "", false, false},
      {"not a number", {}, "12ab", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = 0;
    if (!c.content.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(PidFile(), c.content, 0644));
    } else {
      if (c.argv.empty()) {
        auto ended = base::Process::Start({"true"});
        ASSERT_TRUE(ended);
        pid = ended->pid();
        ASSERT_TRUE(ended->Wait(Context::Background()));
      } else {
        pid = Spawn(c.argv);
      }
      WritePid(pid);
    }
    DaemonStatus status = GetDaemonStatus(PidFile());
    EXPECT_EQ(status.Running, c.running);
    EXPECT_EQ(status.PID, c.running ? pid : 0);
    EXPECT_EQ(fs::exists(PidFile()), c.file_kept);
    if (pid > 0 && !c.argv.empty()) {
      EXPECT_TRUE(Alive(pid));
    }
    (void)base::RemoveAll(PidFile());
  }
}

TEST_F(DaemonTest, StopOutsideAQuirnFolderLeavesTheRegistryAlone) {
  ASSERT_TRUE(Register(root_, 4242, PidFile(), LogFile(), base::Now()));
  const std::string before = base::ReadFile(RegistryFile()).value();
  Status st = StopDaemon(tmp_ + "/service.pid", Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServiceNotRunning));
  EXPECT_EQ(base::ReadFile(RegistryFile()).value(), before);
}

// The mend of two daemons on one project: the first liveness check cannot
// tell a daemon that is still starting, the lock can.
TEST_F(DaemonTest, ManagerStartRefusesWhileTheLockIsHeld) {
  auto lock = AcquireDaemonLock(root_ + "/.quirn/service.lock");
  ASSERT_TRUE(lock);
  auto m = NewTestManager(RecordingFactories());
  Status st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "service already running");
  EXPECT_FALSE(fs::exists(JournalPath()));
  EXPECT_FALSE(fs::exists(PidFile()));

  // StartDaemon waits for it the same way, and names the pid file's id.
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), "31337", 0644));
  Status started = Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "service already running with PID 31337");
}

TEST_F(DaemonTest, TheDaemonChildHelperStartsAndStopsTheProgram) {
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(PidInFile(), child->pid());
  auto result = child->Stop();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->exit_code, 0) << result->stdout_text;
  EXPECT_FALSE(fs::exists(PidFile()));
}

}  // namespace
}  // namespace quirn::service
