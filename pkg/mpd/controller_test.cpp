/*
 * Runs a real controller in a temporary folder against fake service managers and checks what it
 * does with failed starts, enabling and disabling, shutdown, config edits and files already on
 * disk. A test writes the config, has Start run on its own thread, and then follows progress
 * through captured log messages, the counters in world_ and Status. The controller works on other
 * threads, so results are polled with Eventually before the exact checks. Time is a fake clock
 * that moves only when a test advances it, except in the one test that passes no clock. Anything
 * that waits must therefore be registered on the clock before the advance meant to end it.
 */
#include "pkg/mpd/controller.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/files.h"
#include "pkg/base/latch.h"
#include "pkg/mpd/controller_test_fixture.h"

// POSIX leaves this declaration to the program; the spawned fake daemon inherits this environment.
extern char** environ;

namespace quirn::mpd {

// Hands file events straight to the controller, so a test can place them at exact fake times
// rather than depend on when the system reports a change. It stands outside the unnamed namespace
// because a class in there would be a different type from one that quirn::mpd names.
class ControllerTestPeer {
 public:
  static void ConfigEvent(Controller& c, const base::FsEvent& e) { c.onConfigEvent(e); }
};

namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;
using testing::Eventually;
using testing::kOneProject;

class ControllerTest : public ControllerFixture {};

TEST_F(ControllerTest, AFailingProjectIsRestartedWithDoublingWaitsUntilTheBreakerOpens) {
  world_->start_result = [](int) { return Fail("boom"); };
  WriteConfig(kOneProject);
  StartController();
  // Wait i is 2^i seconds. Eight waits mean nine starts: the first one and a restart after each
  // wait.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s};
  base::Time last_failure;
  for (size_t i = 0; i < std::size(waits); ++i) {
    // The log line is the signal that the failure has been handled; only then are the clock and
    // the status read.
    ASSERT_TRUE(Eventually([&] { return logs_.Count("Scheduling project restart") == i + 1; }))
        << "failure " << i + 1;
    auto scheduled = logs_.WithMessage("Scheduling project restart").back();
    // The fake clock stands still here, so this is the very time the controller saw. After the
    // loop it holds the eighth failure, at 1+2+4+8+16+32+64 = 127 s after the first.
    last_failure = clock_->Now();
    EXPECT_EQ(scheduled.attrs["backoff"], base::FormatDuration(waits[i]));
    auto p = Project("acme/web");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->State, "error");
    EXPECT_EQ(p->Error, "boom");
    EXPECT_EQ(p->RetryCount, static_cast<int>(i + 1));
    EXPECT_TRUE(p->RetryScheduled);
    // Nothing restarts before its wait is over.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    // Stops one millisecond short. For i = 3 the clock has moved 7.999 s of the 8 s and the count
    // must still be 4; the last millisecond brings the fifth start.
    clock_->Advance(waits[i] - 1ms);
    EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), static_cast<int>(i + 1));
    clock_->Advance(1ms);
    ASSERT_TRUE(Eventually(
        [&] { return world_->Get(&testing::FakeWorld::starts) == static_cast<int>(i + 2); }));
  }
  // The ninth start, made after the 128 s wait, fails too; this time the breaker opens in place of
  // a ninth wait.
  ASSERT_TRUE(
      Eventually([&] { return logs_.Count("Project restart circuit breaker opened") == 1; }));
  auto breaker = logs_.WithMessage("Project restart circuit breaker opened")[0];
  EXPECT_EQ(breaker.level, log::Level::kWarn);
  EXPECT_EQ(breaker.attrs["failures"], "8");
  EXPECT_EQ(breaker.attrs["maxFailures"], "8");
  EXPECT_EQ(breaker.attrs["error"], "boom");
  EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), 9);

  auto p = Project("acme/web");
  ASSERT_TRUE(p);
  // The JSON is checked apart from the struct because it has rules of its own: currentBackoff is
  // the last wait used, 128 s written as 2m8s, and retryScheduled is left out when no restart is
  // due.
  nlohmann::ordered_json json = ProjectStatusJSON(*p);
  EXPECT_EQ(json["state"], "error");
  EXPECT_EQ(json["retryCount"], 8);
  EXPECT_EQ(json["maxRetryCount"], 8);
  EXPECT_EQ(json["currentBackoff"], "2m8s");
  EXPECT_FALSE(json.contains("retryScheduled"));
  // The ninth failure is not counted: the time is the eighth's.
  EXPECT_EQ(json["lastFailureAt"], FormatLocalRFC3339Nano(last_failure));
  // No wait is left: the project stays in error.
  clock_->Advance(1h);
  EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), 9);
  // Every failed manager was released, and never two at once.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::live), 0);
  // A peak of 1 over nine starts shows that a failed manager is destroyed before its successor is
  // created.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::max_live), 1);
}

TEST_F(ControllerTest, ASuccessfulStartClearsTheFailuresButKeepsTheRecord) {
  // n counts starts from 0, so the starts at 0 s and 1 s fail and the third, at 3 s, succeeds.
  world_->start_result = [](int n) -> Status {
    if (n < 2) return Fail("not yet");
    return Ok();
  };
  WriteConfig(kOneProject);
  StartController();
  for (auto wait : {1s, 2s}) {
    // The advance has to find the restart wait already on the clock, or it would not be the step
    // that ends it.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(wait);
  }
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "running"; }));
  auto json = ProjectStatusJSON(*Project("acme/web"));
  EXPECT_EQ(json["maxRetryCount"], 8);
  for (const char* absent : {"error", "retryCount", "currentBackoff", "retryScheduled"}) {
    EXPECT_FALSE(json.contains(absent)) << absent;
  }
  // The cleared failure time is still written, as the zero time in year 1, while the cleared
  // fields above drop out of the JSON.
  EXPECT_EQ(json["lastFailureAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["startedAt"], FormatLocalRFC3339Nano(clock_->Now()));
  // The controller runs inside this process, so the project's pid file names the test itself.
  EXPECT_EQ(base::ReadFile(root_ + "/acme/web/.quirn/service.pid").value_or(""),
            std::to_string(::getpid()));
}

TEST_F(ControllerTest, DisablingVoidsAPendingRestartAndEnablingAgainStartsOneManager) {
  world_->start_result = [](int) { return Fail("boom"); };
  WriteConfig(kOneProject);
  StartController();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Scheduling project restart") == 1; }));

  // Two checks in one: the call must not return an error, and the value it returns must be true.
  auto disabled = controller_->SetProjectEnabledAndSave("acme", "web", false);
  ASSERT_TRUE(disabled && *disabled);
  // Applies the saved change at once. The reload timer armed by the save cannot fire here, since
  // the fake clock is not moving.
  ASSERT_TRUE(controller_->Reload());
  EXPECT_EQ(StateOf("acme/web"), "disabled");
  EXPECT_EQ(ProjectStatusJSON(*Project("acme/web")).contains("maxRetryCount"), false);

  auto enabled = controller_->SetProjectEnabledAndSave("acme", "web", true);
  ASSERT_TRUE(enabled && *enabled);
  ASSERT_TRUE(controller_->Reload());
  // Enabling again makes a fresh start, which fails as well. That is the second start and the
  // second scheduled restart, both at the same fake time as the first.
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Scheduling project restart") == 2; }));
  EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), 2);
  // The voided wait and the new one end together: one restart follows. (The
  // saves also arm the reload timer, so the waits are not counted.)
  ASSERT_TRUE(Eventually([&] {
    // Checks before each small step, so the clock stops soon after the third failure; one big jump
    // could run through the wait that follows it as well.
    if (logs_.Count("Scheduling project restart") == 3) return true;
    clock_->Advance(100ms);
    return false;
  }));
  // If the voided wait still acted, there would be a second restart here and a fourth start below.
  EXPECT_EQ(logs_.Count("Restarting project"), 1u);
  EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), 3);
  EXPECT_EQ(world_->Get(&testing::FakeWorld::max_live), 1);
}

TEST_F(ControllerTest, StatusListsUnmanagedProjectsAsDisabledAfterTheEntries) {
  WriteConfig(R"(
[[teams]]
name = "off"
enabled = false
[[teams.projects]]
name = "on"
enabled = true
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "api"
[[teams.projects]]
name = "web"
enabled = true
)");
  StartController();
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "running"; }));
  auto status = controller_->Status();
  ASSERT_EQ(status.Projects.size(), 3u);
  // acme/web comes last in the config but first here, because it is the managed one. The other two
  // follow in file order: off/on is enabled but its team is not, and acme/api has no enabled key.
  EXPECT_EQ(status.Projects[0].Key, "acme/web");
  EXPECT_EQ(status.Projects[1].Key, "off/on");
  EXPECT_EQ(status.Projects[1].State, "disabled");
  EXPECT_EQ(status.Projects[2].Key, "acme/api");
  auto json = ProjectStatusJSON(status.Projects[1]);
  // Compares the exact text, which fixes the key order too: both times are written even when
  // unset, while the error and retry fields are left out.
  EXPECT_EQ(base::json::Encode(json),
            R"({"key":"off/on","teamName":"off","project":"on","state":"disabled",)"
            R"("startedAt":"0001-01-01T00:00:00Z","lastFailureAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(ControllerTest, NoProjectsGiveAnEmptyListAndTheUptime) {
  WriteConfig("");
  StartController();
  clock_->Advance(90s);
  auto json = ControllerStatusJSON(controller_->Status());
  // The uptime is in nanoseconds, 90 s being 90 * 10^9, and an empty list is written as [] and not
  // as null.
  EXPECT_EQ(base::json::Encode(json), R"({"uptime":90000000000,"projects":[]})");
}

TEST_F(ControllerTest, StopRemovesEveryFileAfterTheServicesStoppedAndMayRunTwice) {
  WriteConfig(R"(
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "web"
enabled = true
[[teams.projects]]
name = "api"
enabled = true
)");
  StartController();
  ASSERT_TRUE(Eventually(
      [&] { return StateOf("acme/web") == "running" && StateOf("acme/api") == "running"; }));
  EXPECT_TRUE(base::FileExists(root_ + "/.mpd.pid"));
  EXPECT_TRUE(base::FileExists(root_ + "/.mpd.sock"));
  for (const char* p : {"web", "api"}) {
    std::string quirn = root_ + "/acme/" + p + "/.quirn";
    EXPECT_TRUE(base::FileExists(quirn + "/service.pid"));
    // As the project's own services leave it.
    ASSERT_TRUE(base::WriteFileAtomic(quirn + "/daemon.sock", "", 0600));
  }
  // Two threads stop the controller at once; both calls must return, yet the shutdown is logged
  // once. TearDown then calls Stop a third time, on a controller that has already finished.
  std::thread second([&] { controller_->Stop(); });
  controller_->Stop();
  second.join();
  // Start's thread writes start_result_ without a lock, so it is joined before the result is read.
  // A Start ended by Stop counts as a success.
  runner_.join();
  EXPECT_TRUE(start_result_);
  EXPECT_EQ(logs_.Count("MPD shutdown complete"), 1u);
  // One for each project; a fake manager counts only its first StopServices.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::stops), 2);
  EXPECT_FALSE(base::FileExists(root_ + "/.mpd.pid"));
  EXPECT_FALSE(base::FileExists(root_ + "/.mpd.sock"));
  for (const char* p : {"web", "api"}) {
    std::string quirn = root_ + "/acme/" + p + "/.quirn";
    EXPECT_FALSE(base::FileExists(quirn + "/service.pid")) << p;
    EXPECT_FALSE(base::FileExists(quirn + "/daemon.sock")) << p;
  }
}

TEST_F(ControllerTest, AStopDuringAStartWaitsForItAndReleasesTheManagerItMade) {
  // Shared pointers, because on_create keeps its own copies of the latches in world_.
  auto release = std::make_shared<base::Latch>();
  auto creating = std::make_shared<base::Latch>();
  world_->start_result = [](int n) -> Status {
    if (n == 0) return Fail("first start fails");
    return Ok();
  };
  WriteConfig(kOneProject);
  StartController();
  // The first manager exists by now, so the hook set next catches only the restart. Set any
  // earlier, it would block the first creation instead.
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Scheduling project restart") == 1; }));
  // The restart's manager creation hangs until released.
  world_->on_create = [release, creating] {
    creating->Set();
    (void)release->Wait(base::Context::Background());
  };
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(1s);
  // Stop may begin only when the restart is inside the factory; otherwise it could simply cancel
  // the wait, and nothing would be left to wait for. The 30 s are real time.
  ASSERT_TRUE(creating->WaitFor(30s));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    controller_->Stop();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "stopping"; }));
  // The state already says stopping while Stop itself has not returned: it is held up by the
  // creation that hangs.
  EXPECT_FALSE(stopped.load());
  release->Set();
  stopper.join();
  runner_.join();
  EXPECT_EQ(world_->Get(&testing::FakeWorld::starts), 1);  // the abandoned one never started
  // The second manager does come into being once the latch opens, after the stop began, so it must
  // be released without a start.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::created), 2);
  EXPECT_EQ(world_->Get(&testing::FakeWorld::live), 0);
  EXPECT_FALSE(base::FileExists(root_ + "/acme/web/.quirn/service.pid"));
}

TEST_F(ControllerTest, InvalidNamesNeverReachTheDisk) {
  // Named after the temporary root, so nothing else in its parent matches.
  const std::string escape = root_.substr(root_.rfind('/') + 1) + "-escape";
  // Joined to the root, the first project would land beside it, at root/../escape. The second,
  // acme/a/../../x, climbs out of a and acme and ends at root/x.
  WriteConfig(fmt::format(R"(
[[teams]]
name = ".."
enabled = true
[[teams.projects]]
name = "{}"
enabled = true
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "a/../../x"
enabled = true
)",
                          escape));
  StartController();
  EXPECT_EQ(world_->Get(&testing::FakeWorld::created), 0);
  EXPECT_FALSE(base::FileExists(root_ + "/../" + escape));
  EXPECT_FALSE(base::FileExists(root_ + "/x"));
  // A refused project is still listed, under its name as written, and counts as disabled.
  EXPECT_EQ(StateOf("../" + escape), "disabled");
  EXPECT_EQ(logs_.AtLevel(log::Level::kWarn).size(), 2u);
}

// A project that a per-project daemon already serves is refused like any
// failed start, and taken on once that daemon is gone.
class ProjectWithItsOwnDaemonTest : public ControllerFixture,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(ProjectWithItsOwnDaemonTest, IsRefusedAndRetried) {
  const bool by_lock = GetParam();  // else a live daemon named in the pid file
  std::string quirn = root_ + "/acme/web/.quirn";
  ASSERT_TRUE(base::MakeDirs(quirn, 0755));
  base::UniqueFd lock;
  pid_t daemon = -1;
  if (by_lock) {
    // An flock belongs to the open file, not to the process, so this descriptor shuts out the
    // controller although both live in the same process.
    lock.Reset(::open((quirn + "/service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  } else {
    std::string root = root_ + "/acme/web";
    // The child gets the command line of a project daemon for this very folder, and its pid goes
    // into the pid file below.
    const char* argv[] = {QUIRN_FAKE_DAEMON, "service",    "run-daemon",
                          "--project-root",  root.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&daemon, QUIRN_FAKE_DAEMON, nullptr, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    ASSERT_TRUE(base::WriteFileAtomic(quirn + "/service.pid", std::to_string(daemon), 0644));
  }
  WriteConfig(kOneProject);
  StartController();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Scheduling project restart") == 1; }));
  auto p = Project("acme/web");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, "error");
  EXPECT_EQ(p->Error, "service already running");
  // The refusal comes before the factory is called, so no manager has to be cleaned up.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::created), 0);
  if (!by_lock) {
    // The other daemon's pid file is left as it was.
    EXPECT_EQ(*base::ReadFile(quirn + "/service.pid"), std::to_string(daemon));
  }

  // Closing the descriptor gives up the lock; in the pid file case it holds nothing and this does
  // nothing.
  lock.Reset();
  // Reaping matters as much as killing: until waitpid, the dead child keeps its pid as a zombie
  // and can still look alive.
  if (daemon > 0) {
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
  }
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "running"; }));
  EXPECT_EQ(*base::ReadFile(quirn + "/service.pid"), std::to_string(::getpid()));
  // The controller holds the project's lock while the project runs.
  base::UniqueFd probe(::open((quirn + "/service.lock").c_str(), O_RDWR | O_CLOEXEC));
  // Tried through a second open of the file, as another process would do. The same descriptor gets
  // the lock once the controller has stopped.
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  StopController();
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
}

INSTANTIATE_TEST_SUITE_P(HeldLockOrLivePidFile, ProjectWithItsOwnDaemonTest, ::testing::Bool());

TEST_F(ControllerTest, EditsWithinTheDebounceGiveOneReload) {
  WriteConfig("");
  StartController();
  base::FsEvent write{root_ + "/.config.toml", base::FsOp::Write};
  for (int i = 0; i < 3; ++i) {
    // Each write starts the 500 ms wait again. The edits fall at 0, 200 and 400 ms, so the reload
    // is due at 900 ms; counted from the first edit it would come at 500 ms, inside this loop.
    ControllerTestPeer::ConfigEvent(*controller_, write);
    clock_->Advance(200ms);
  }
  // Events on other names change nothing.
  ControllerTestPeer::ConfigEvent(*controller_, {root_ + "/.config.toml.tmp", base::FsOp::Write});
  // Sent at 600 ms. If either of these restarted the wait, the reload would move to 1100 ms and
  // the check at 900 ms would fail.
  ControllerTestPeer::ConfigEvent(*controller_, {root_ + "/.config.toml", base::FsOp::Remove});
  clock_->Advance(299ms);  // 499 ms after the last edit
  EXPECT_EQ(logs_.Count("Config reloaded"), 0u);
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Config reloaded") == 1; }));
  clock_->Advance(10s);
  EXPECT_EQ(logs_.Count("Config reloaded"), 1u);
}

TEST_F(ControllerTest, AnAtomicReplaceOfTheFileIsReloadedEveryTime) {
  WriteConfig("");
  ControllerOptions options = Options();
  options.Clock = nullptr;  // the real debounce
  StartController(std::move(options));
  // A file replaced before the watch is in place could go unnoticed.
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Config watcher started") == 1; }));
  // Written beside and renamed into place, as editors and the companion app do.
  WriteConfig(kOneProject);
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "running"; }));
  // A second replace is needed, because a watch tied to the first file itself would be lost with
  // the first rename. The added table joins acme, the last team in the text.
  WriteConfig(std::string(kOneProject) + "[[teams.projects]]\nname = \"api\"\nenabled = true\n");
  ASSERT_TRUE(Eventually([&] { return StateOf("acme/api") == "running"; }));
  // A broken file is reported and changes nothing.
  WriteConfig("[[teams");
  // At least one, since a single replace may lead to more than one reload attempt.
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Config reload failed") >= 1; }));
  EXPECT_EQ(StateOf("acme/web"), "running");
}

TEST_F(ControllerTest, ASecondControllerFailsAndLeavesTheFirstsFiles) {
  WriteConfig(kOneProject);
  StartController();
  std::string pid = *base::ReadFile(root_ + "/.mpd.pid");
  auto second = NewController(root_, Options());
  ASSERT_TRUE(second);
  // Building a second controller on the same folder works; the conflict shows only when Start
  // tries to take the socket.
  auto started = (*second)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "start control plane RPC: socket " + root_ + "/.mpd.sock is already in use");
  // Destroys the failed controller, which must not remove files that belong to the running one.
  second->reset();
  EXPECT_EQ(base::ReadFile(root_ + "/.mpd.pid").value_or("<gone>"), pid);
  EXPECT_TRUE(base::FileExists(root_ + "/.mpd.sock"));
}

TEST_F(ControllerTest, ALeftoverSocketFileIsReplaced) {
  WriteConfig("");
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.mpd.sock", "", 0600));
  StartController();
  // Fails only if Start has already come back with an error; while the controller runs, Start has
  // not returned.
  EXPECT_TRUE(start_result_ || !start_returned_);
  EXPECT_EQ(logs_.Count("Control plane RPC listening"), 1u);
}

TEST_F(ControllerTest, NewControllerNeedsTheFile) {
  auto made = NewController(root_);
  ASSERT_FALSE(made);
  // Only the two nested prefixes are compared, as the rest of the message depends on the system.
  EXPECT_THAT(made.error().message(), ::testing::StartsWith("load MPD config: read MPD config: "));
}

}  // namespace
}  // namespace quirn::mpd
