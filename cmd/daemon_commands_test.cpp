// The daemon commands, status and reset, run as the built program with a
// temporary HOME against real daemon children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/daemon_control.h"
#include "cmd/reset.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/time.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

extern char** environ;

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Polls the condition about every 50 ms until it holds or the limit passes. The limit is checked
// only between polls, so a condition that itself runs the program can push the total wait past it.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests it once.
  return condition();
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. The pid > 0 test comes
// first because kill reads 0 and negative numbers as process groups, so a pid that could not be
// read (0) would otherwise look alive. An exited child that has not been waited for still counts
// as alive.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A pid that named a process of ours and names none now.
pid_t DeadPid() {
  // The shell prints its own pid and has finished by the time its output is used here. stoi stops
  // at the trailing newline. If the shell cannot be run, a fixed high number stands in.
  auto r = base::Run(base::Context::Background(), {"/bin/sh", "-c", "echo $$"});
  return r ? static_cast<pid_t>(std::stoi(r->stdout_text)) : 999999;
}

// Fixture that gives each test its own HOME under a temporary folder. Tests drive the built
// program through Run and then look at the files it leaves there: each project's pid file and the
// registry in HOME. Daemons outlive the command that starts them, so a test must list its project
// in started_ for TearDown to stop it.
class DaemonCommandsTest : public testing::Test {
 protected:
  // Runs before each test, so registry entries and projects from one test cannot show up in
  // another.
  void SetUp() override {
    home_ = *base::MakeTempDir("", "quirn-daemon-cmd-");
    // Canonical, so project roots compare byte for byte.
    home_ = std::filesystem::canonical(home_).string();
  }
  void TearDown() override {
    // Daemons are stopped while their project folders still exist, since stop runs inside the
    // project; removing HOME first would leave them running. Many tests have already stopped
    // theirs, so a failing exit code is ignored here.
    for (const std::string& project : started_) (void)Run({"service", "stop"}, project);
    (void)base::RemoveAll(home_);
  }

  // Variables for a child process: the test's HOME plus TERM=dumb, with any extras appended after
  // it.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> vars = {"TERM=dumb"};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return quirn::testsupport::ChildEnv(home_, vars);
  }

  // Runs the program in dir to its end and returns its output and exit code. A non-zero exit is an
  // ordinary result that callers check themselves; only a failure to run it at all fails the test,
  // and then an empty result comes back so the caller can go on.
  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir,
                          std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    options.env = Env();
    // No value and an empty string are kept apart: the reset test passes both, one as input that
    // was never given and one as input that ends at once.
    options.input = std::move(input);
    // The time limit keeps a hung command from blocking the whole test run; cancel releases the
    // context once the command is done.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  // Sets up a project folder under HOME and returns its root. No daemon is started, so a test can
  // look at the stopped state first.
  std::string Project(std::string_view name) {
    const std::string root = base::path::Join(home_, name);
    EXPECT_TRUE(testsupport::MakeDaemonProject(root));
    return root;
  }

  // `service start` there; stopped again at the end of the test.
  pid_t Start(const std::string& project) {
    // Returns the pid read from the project's pid file, or 0 if that file cannot be read. Alive(0)
    // is false, so the callers' liveness assertions catch that case. The checks here are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const auto r = Run({"service", "start"}, project);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    // Listed even when the start reported a failure, so that TearDown still tries to stop whatever
    // may be running.
    started_.push_back(project);
    auto text = base::ReadFile(base::path::Join(project, ".quirn/service.pid"));
    return text ? static_cast<pid_t>(std::stoi(*text)) : 0;
  }

  // Parses the command's standard output. Text that is not JSON fails the test and yields a
  // default value, so the caller's later checks still run.
  base::json::Json Json(const base::ProcessResult& r) {
    auto parsed = base::json::Parse(r.stdout_text);
    EXPECT_TRUE(parsed) << r.stdout_text;
    return parsed ? *parsed : base::json::Json();
  }

  base::json::Json Registry() {
    // A missing file reads as an empty object, because no registry simply means no daemons. Text
    // that does not parse gives a default value instead, which tells the two apart.
    auto text = base::ReadFile(base::path::Join(home_, ".quirn/daemons.json"));
    if (!text) return base::json::Json::object();
    auto parsed = base::json::Parse(*text);
    return parsed ? *parsed : base::json::Json();
  }

  // Replaces the whole registry, so a caller that wants to keep entries must read them with
  // Registry first. A failed ASSERT leaves only this helper; the calling test continues.
  void WriteRegistry(const base::json::Json& registry) {
    ASSERT_TRUE(base::MakeDirs(base::path::Join(home_, ".quirn"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(home_, ".quirn/daemons.json"),
                                      registry.dump(2), 0644));
  }

  // Canonical path of the temporary HOME, without symbolic links. Expected output is built from
  // it, so it must match the paths the program prints.
  std::string home_;
  // Project roots whose daemons TearDown stops. An entry may stay after its daemon has ended.
  std::vector<std::string> started_;
};

// Follows one daemon through its whole life: start, status, a refused second start, stop, a
// refused second stop, and restart from stopped. The steps build on each other, so their order
// matters.
TEST_F(DaemonCommandsTest, StartStatusStopOfARealDaemon) {
  const std::string project = Project("app");
  const std::string pid_file = base::path::Join(project, ".quirn/service.pid");
  const auto start = Run({"service", "start"}, project);
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  // Added by hand because this test calls Run directly to check the start messages. The entry also
  // covers the daemon that the restart at the end leaves running.
  started_.push_back(project);
  EXPECT_EQ(start.stderr_text,
            "⚡ Starting background service...\n✓ Background service started\n"
            "ℹ️ Log file: " +
                project + "/.quirn/service.log\nℹ️ PID file: " + pid_file + "\n");

  const std::string pid_text = base::ReadFile(pid_file).value_or("");
  ASSERT_FALSE(pid_text.empty());
  // The file must hold digits alone, without even a newline; stoi would quietly accept trailing
  // text.
  EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos) << pid_text;
  const pid_t pid = static_cast<pid_t>(std::stoi(pid_text));
  EXPECT_TRUE(Alive(pid));
  const auto registry = Registry();
  // Registry entries are keyed by project root, so this lookup needs the canonical HOME from
  // SetUp.
  ASSERT_TRUE(registry.contains(project)) << registry.dump();
  EXPECT_EQ(registry[project]["pid"], pid);
  EXPECT_EQ(registry[project]["pid_file"], pid_file);

  // The socket answers once the daemon's services are up.
  base::json::Json status;
  // Start returns before the socket is sure to answer, so status is asked repeatedly. The last
  // answer is kept for the checks below, which therefore see a daemon that is ready.
  ASSERT_TRUE(Eventually([&] {
    status = Json(Run({"service", "status", "--json"}, project));
    return status.value("rpcReady", false);
  })) << status.dump();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], pid);
  EXPECT_EQ(status["socketExists"], true);
  EXPECT_FALSE(status.contains("rpcError"));

  const auto text = Run({"service", "status"}, project);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.stderr_text, "");
  EXPECT_EQ(text.stdout_text, fmt::format("✓ Service is running (PID: {})\n"
                                          "  Project: {}\n  PID file: {}\n"
                                          "  Log file: {}/.quirn/service.log\n"
                                          "  Socket: {}/.quirn/daemon.sock\n  RPC ready: yes\n",
                                          pid, project, pid_file, project, project));

  const auto overview = Run({"status"}, project);
  EXPECT_EQ(overview.exit_code, 0);
  // The view is the result; the tip after it a hint.
  EXPECT_EQ(overview.stderr_text, "\n💡 Tip: Use 'quirn show <file>' to view any version\n");
  const std::string& o = overview.stdout_text;
  EXPECT_THAT(o, HasSubstr(fmt::format("✓ Quirn Service • Running (PID: {})\n", pid)));
  EXPECT_THAT(o, HasSubstr(fmt::format("  PID: {} • Uptime: ", pid)));
  for (const char* section : {"⚡ Outbox\n", "⏱️ Automerge Jobs\n", "🔄 Remote Sync\n",
                              "📊 Project Overview\n", "📜 Build Info\n", "  Version: "}) {
    EXPECT_THAT(o, HasSubstr(section));
  }
  // renderStatusView prints this heading when it is given a path, as StatusViewTest shows; a plain
  // status run inside the project does without it.
  EXPECT_THAT(o, Not(HasSubstr("Connected to Quirn daemon at")));

  const auto json_run = Run({"status", "--json"}, project);
  // Compared as raw text because parsing would lose the order of the keys. It also shows that
  // running and connected are separate facts: a daemon that runs and answers does not by itself
  // make connected true.
  EXPECT_THAT(json_run.stdout_text, ::testing::StartsWith(R"({"running":true,"connected":false,)"));
  const auto json = Json(json_run);
  EXPECT_EQ(json["projectRoot"], project);
  EXPECT_EQ(json["episodeName"], "main");

  // A second start must refuse and name the running pid, not launch another daemon for the same
  // project.
  const auto again = Run({"service", "start"}, project);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(
      again.stderr_text,
      HasSubstr(fmt::format("failed to start service: service already running with PID {}", pid)));

  const auto stop = Run({"service", "stop"}, project);
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  EXPECT_EQ(stop.stderr_text, "⚡ Stopping background service...\n✓ Background service stopped\n");
  // The pid file and the registry entry are gone as soon as stop returns, so they are checked at
  // once. The process itself may need a moment more to end, hence the polling below.
  EXPECT_FALSE(base::FileExists(pid_file));
  EXPECT_FALSE(Registry().contains(project));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));

  const auto stopped = Run({"service", "stop"}, project);
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.stderr_text, HasSubstr("failed to stop service: service is not running"));

  // Unlike stop, restart does not treat a stopped service as an error: it says so and goes on to
  // start.
  const auto restart = Run({"service", "restart"}, project);
  EXPECT_EQ(restart.exit_code, 0) << restart.stderr_text;
  EXPECT_EQ(restart.stderr_text,
            "⚡ Stopping background service...\n"
            "ℹ️ Service was not running; starting fresh\n"
            "⚡ Starting background service...\n✓ Background service started\n"
            "ℹ️ Log file: " +
                project + "/.quirn/service.log\nℹ️ PID file: " + pid_file + "\n");
  EXPECT_TRUE(base::FileExists(pid_file));
}

TEST_F(DaemonCommandsTest, StoppedProjectsReportNotRunning) {
  const std::string project = Project("idle");
  const std::string pid_file = base::path::Join(project, ".quirn/service.pid");

  // Checks the exact text, key order included. Doubled braces are literal braces to fmt, and {0}
  // puts the same project root in every place. With no socket file there is no rpcError key
  // either.
  EXPECT_EQ(
      Run({"service", "status", "--json"}, project).stdout_text,
      fmt::format(R"({{"running":false,"projectRoot":"{0}","pidFile":"{0}/.quirn/service.pid",)"
                  R"("logFile":"{0}/.quirn/service.log","socketPath":"{0}/.quirn/daemon.sock",)"
                  R"("socketExists":false,"rpcReady":false}})"
                  "\n",
                  project));

  // A socket file nobody listens on.
  const std::string sock = base::path::Join(project, ".quirn/daemon.sock");
  {
    // bind creates the socket file and close leaves it on disk. As listen was never called, a
    // connection is refused, so status sees a file that exists but cannot be reached.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct was zeroed and the copy stops one byte short of its end, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // A pid file naming a process that is gone.
  ASSERT_TRUE(base::WriteFileAtomic(pid_file, std::to_string(DeadPid()), 0644));
  // The stale pid file must not make the project look running, and asking for status also deletes
  // it, as the check below shows. The refused socket is reported in rpcError and does not fail the
  // command.
  auto json = Json(Run({"service", "status", "--json"}, project));
  EXPECT_EQ(json["running"], false);
  EXPECT_EQ(json["socketExists"], true);
  EXPECT_EQ(json["rpcReady"], false);
  EXPECT_THAT(json.value("rpcError", ""), Not(::testing::IsEmpty()));
  EXPECT_FALSE(base::FileExists(pid_file));
  EXPECT_EQ(Run({"service", "status"}, project).stdout_text, "ℹ️ Service is not running\n");

  // Written again because the service status call above removed it; this time the top-level status
  // command has to notice the dead pid and clean up.
  ASSERT_TRUE(base::WriteFileAtomic(pid_file, std::to_string(DeadPid()), 0644));
  const auto status = Run({"status"}, project);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.stdout_text,
            "✗ Quirn Service • Not Running\n"
            "  Run 'quirn service start' to enable automatic versioning\n\n");
  EXPECT_EQ(status.stderr_text, "\n💡 Tip: Run 'quirn service start' to begin tracking changes\n");
  EXPECT_FALSE(base::FileExists(pid_file));
  EXPECT_EQ(Run({"status", "--json"}, project).stdout_text,
            fmt::format(R"({{"running":false,"connected":false,"synced":false,"projectRoot":"{}"}})"
                        "\n",
                        project));

  const auto sub = base::path::Join(project, "sub");
  ASSERT_TRUE(base::MakeDirs(sub, 0755));
  // A subfolder is in the project: the same answers as at its root.
  const auto in_sub = Run({"status", "--json"}, sub);
  EXPECT_EQ(in_sub.exit_code, 0) << in_sub.stderr_text;
  EXPECT_EQ(in_sub.stdout_text,
            fmt::format(R"({{"running":false,"connected":false,"synced":false,"projectRoot":"{}"}})"
                        "\n",
                        project));
  EXPECT_EQ(Run({"service", "status"}, sub).stdout_text, "ℹ️ Service is not running\n");

  // The parent folder is the temporary HOME, which was never made a project. The search for a
  // project goes up from a subfolder but must not come down into one. Standard output stays empty,
  // so a script reading JSON gets no half answer.
  const auto outside = Run({"status", "--json"}, std::filesystem::path(project).parent_path().string());
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.stdout_text, "");
  EXPECT_THAT(outside.stderr_text, HasSubstr("Not initialized in this directory"));
  const auto start_outside = Run({"service", "start"}, std::filesystem::path(project).parent_path().string());
  EXPECT_EQ(start_outside.exit_code, 1);
  EXPECT_THAT(start_outside.stderr_text, HasSubstr("not initialized. Run 'quirn init' first"));
}

TEST_F(DaemonCommandsTest, RunDaemonNeedsItsPaths) {
  // The two paths are checked in turn: with neither given the project root is reported, and only
  // once that is present does the missing log file come up.
  const auto none = Run({"service", "run-daemon"}, home_);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.stderr_text, HasSubstr("--project-root is required"));
  const auto no_log = Run({"service", "run-daemon", "--project-root", home_}, home_);
  EXPECT_EQ(no_log.exit_code, 1);
  EXPECT_THAT(no_log.stderr_text, HasSubstr("--log-file is required"));
}

TEST_F(DaemonCommandsTest, RegistryCommandsOverTwoDaemons) {
  // b is created and started before a, so that the list below, which shows a first, cannot merely
  // be following the start order.
  const std::string b = Project("b");
  const std::string a = Project("a");
  const pid_t pid_b = Start(b);
  const pid_t pid_a = Start(a);
  ASSERT_TRUE(Alive(pid_a) && Alive(pid_b));

  const auto list = Run({"service", "daemon", "list"}, home_);
  EXPECT_EQ(list.exit_code, 0);
  // Paths under HOME are shortened to ~ in the headings, while the log paths stay absolute. Both
  // daemons have just started, so their uptime falls in the lowest bucket.
  EXPECT_EQ(list.stdout_text,
            fmt::format("\n⚡ Running Quirn Daemons\n\n"
                        "→ ~/a\n  PID: {}\n  Uptime: < 1m\n  Log: {}/.quirn/service.log\n\n"
                        "→ ~/b\n  PID: {}\n  Uptime: < 1m\n  Log: {}/.quirn/service.log\n\n",
                        pid_a, a, pid_b, b));
  // The hint is a message.
  EXPECT_EQ(list.stderr_text,
            "Use 'quirn service daemon kill <project-path>' to stop a daemon\n\n");

  // No shell is involved, so the program itself has to expand the tilde. The next kill uses a path
  // relative to the working folder, and its error names the full root, which shows that both forms
  // lead to the same key.
  const auto kill = Run({"service", "daemon", "kill", "~/b"}, home_);
  EXPECT_EQ(kill.exit_code, 0) << kill.stderr_text;
  EXPECT_EQ(kill.stderr_text, "⚡ Stopping daemon for " + b + "\n✓ Daemon stopped successfully\n");
  EXPECT_TRUE(Eventually([&] { return !Alive(pid_b); }));
  EXPECT_FALSE(Registry().contains(b));
  const auto gone = Run({"service", "daemon", "kill", "./b"}, home_);
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.stderr_text, HasSubstr("daemon not found for project: " + b));

  // An entry naming a live process that is no daemon: its stop fails and the
  // process lives on.
  auto sleeper = base::Process::Start({"sleep", "120"});
  ASSERT_TRUE(sleeper);
  const std::string fake = base::path::Join(home_, "fake");
  ASSERT_TRUE(testsupport::MakeDaemonProject(fake));
  const std::string fake_pid_file = base::path::Join(fake, ".quirn/service.pid");
  // The pid file and the registry entry name the same live process, so the refusal cannot come
  // from a missing file or a dead pid.
  ASSERT_TRUE(base::WriteFileAtomic(fake_pid_file, std::to_string(sleeper->pid()), 0644));
  // Read, extended and written back so that the entry for a stays. With b already killed, the
  // registry then holds exactly two entries, a and fake.
  auto registry = Registry();
  registry[fake] = {{"project_root", fake},
                    {"pid", sleeper->pid()},
                    {"pid_file", fake_pid_file},
                    {"log_file", fake + "/.quirn/service.log"},
                    {"start_time", "2026-01-01T00:00:00Z"}};
  WriteRegistry(registry);

  const auto kill_all = Run({"service", "daemon", "kill-all"}, home_);
  EXPECT_EQ(kill_all.exit_code, 1);
  // One of the two stops works and the other fails. The summary counts both, and the single
  // failure is enough to make the command exit with 1.
  EXPECT_THAT(kill_all.stderr_text, HasSubstr("⚡ Stopping 2 daemon(s)\n\n"
                                              "  → Stopping ~/a ✓\n"
                                              "  → Stopping ~/fake ✗\n"
                                              "Error: ✗   Failed: service is not running\n"
                                              "\n✓ Stopped 1 of 2 daemon(s)\n"));
  EXPECT_THAT(kill_all.stderr_text, HasSubstr("failed to stop 1 daemon(s)"));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid_a); }));
  // The most important check here: a wrong registry entry must never cost an unrelated process its
  // life.
  EXPECT_TRUE(Alive(sleeper->pid()));
  (void)sleeper->Kill();
}

TEST_F(DaemonCommandsTest, CleanAllDropsOnlyDeadEntries) {
  auto sleeper = base::Process::Start({"sleep", "120"});
  ASSERT_TRUE(sleeper);
  // Builds a registry entry only; the folders and pid files it names are never created. What
  // clean-all keeps or drops here therefore depends on the pid, not on files.
  auto entry = [](const std::string& root, int64_t pid) {
    return base::json::Json{{"project_root", root},
                            {"pid", pid},
                            {"pid_file", root + "/.quirn/service.pid"},
                            {"log_file", root + "/.quirn/service.log"},
                            {"start_time", "2026-01-01T00:00:00Z"}};
  };
  const std::string live = home_ + "/live";
  WriteRegistry({{live, entry(live, sleeper->pid())}});
  const std::string path = base::path::Join(home_, ".quirn/daemons.json");
  // The exact bytes are kept so that the check after clean-all can show that a run with nothing to
  // clean leaves the file as it was.
  const std::string before = *base::ReadFile(path);
  auto healthy = Run({"service", "daemon", "clean-all"}, home_);
  EXPECT_EQ(healthy.exit_code, 0);
  EXPECT_THAT(healthy.stderr_text,
              HasSubstr("✅ Keeping ~/live (PID " + std::to_string(sleeper->pid()) + " - running)"));
  EXPECT_THAT(healthy.stderr_text, HasSubstr("All daemons are healthy, nothing to clean"));
  EXPECT_EQ(*base::ReadFile(path), before);

  // One entry for each case: a live pid, a pid that has ended, and pid 0, which names no process.
  // That gives 3 checked, 2 cleaned and 1 still running.
  WriteRegistry({{live, entry(live, sleeper->pid())},
                 {"/elsewhere/dead", entry("/elsewhere/dead", DeadPid())},
                 {home_ + "/zero", entry(home_ + "/zero", 0)}});
  const auto clean = Run({"service", "daemon", "clean-all"}, home_);
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_THAT(clean.stderr_text, HasSubstr("⚡ Checking 3 daemon(s) for cleanup\n\n"));
  // Stops at the opening of the pid because DeadPid's value was not kept; the next check can match
  // its whole line, since 0 is known.
  EXPECT_THAT(clean.stderr_text, HasSubstr("✗ Removing /elsewhere/dead (PID "));
  EXPECT_THAT(clean.stderr_text, HasSubstr("✗ Removing ~/zero (PID 0 - stopped)\n"));
  EXPECT_THAT(clean.stderr_text, HasSubstr("✓ Cleaned 2 dead daemon(s), 1 still running\n"));
  const auto after = Registry();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.contains(live));
  // The pid-0 entry is dead for list too.
  EXPECT_THAT(Run({"service", "daemon", "list"}, home_).stdout_text, Not(HasSubstr("zero")));
  (void)sleeper->Kill();

  (void)base::RemoveAll(path);
  // A missing registry file is treated as empty by both commands. Each says so in its own words
  // and neither reports an error.
  EXPECT_EQ(Run({"service", "daemon", "clean-all"}, home_).stderr_text,
            "ℹ️ Registry is empty, nothing to clean\n");
  EXPECT_EQ(Run({"service", "daemon", "kill-all"}, home_).stderr_text,
            "ℹ️ No Quirn daemons are currently running\n");
}

TEST_F(DaemonCommandsTest, ResetRemovesTheRecordAndNamesWhatItKeeps) {
  const std::string project = Project("r");
  const std::string q = base::path::Join(project, ".quirn");
  // Fills the project with something for nearly every item reset removes, plus a backup it must
  // keep. It can be called again after a reset, which the loop below relies on. The config file is
  // not written here; it belongs to the project set-up.
  auto populate = [&] {
    ASSERT_TRUE(base::MakeDirs(q + "/episodes/main", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(q + "/episodes/main/journal.db", "x", 0644));
    ASSERT_TRUE(base::MakeDirs(q + "/state", 0755));
    // Includes files that sit beside a main one, such as episodes.db-wal and service.log.1. Reset
    // prints one line per item, but these companions have to go with it.
    for (const char* f : {"episodes.db", "episodes.db-wal", "active-episode", "service.log",
                          "service.log.1", "ambrel.db", "ambrel.db-shm"}) {
      ASSERT_TRUE(base::WriteFileAtomic(q + "/" + f, "x", 0644));
    }
    ASSERT_TRUE(base::MakeDirs(q + "/blobs/ab", 0755));
    ASSERT_TRUE(base::MakeDirs(q + "/backups", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(q + "/backups/a.txt.20260101-000000.backup", "old", 0600));
  };
  populate();
  const pid_t pid = Start(project);
  ASSERT_TRUE(Alive(pid));

  const auto reset = Run({"reset", "--force"}, project);
  EXPECT_EQ(reset.exit_code, 0) << reset.stderr_text;
  // The service is stopped before anything is deleted, and stopping removes the pid file, which is
  // why that item shows as not needed although the daemon was running a moment ago.
  EXPECT_EQ(reset.stderr_text,
            "\nResetting Quirn data...\n\n  ✅ Stopped background service\n\n"
            "  ✅ Removed Episodes directory\n  ✅ Removed Episode metadata database\n"
            "  ✅ Removed Active episode marker\n  ✅ Removed State directory\n"
            "  ✅ Removed Service log\n  🚫 Service PID file (not needed)\n"
            "  ✅ Removed Trace database (prompts and replies)\n  ✅ Removed Blob cache\n"
            "  ℹ️ Kept Project configuration (.quirn/config.json)\n"
            "  ℹ️ Kept Restore backups (.quirn/backups)\n\n"
            "✓ Quirn data has been reset\n\nNext step:\n  → quirn service start\n\n");
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  EXPECT_TRUE(base::FileExists(q + "/config.json"));
  EXPECT_TRUE(base::FileExists(q + "/backups/a.txt.20260101-000000.backup"));
  // The main files and their companions are checked one by one, since the output above names only
  // the main ones.
  for (const char* f : {"episodes", "episodes.db", "episodes.db-wal", "active-episode", "state",
                        "service.log", "service.log.1", "service.pid", "ambrel.db",
                        "ambrel.db-shm", "blobs"}) {
    EXPECT_FALSE(base::FileExists(q + "/" + f)) << f;
  }

  // Without the command's own log file, which its logging set-up creates.
  const auto second = Run({"--log=false", "reset", "-f"}, project);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.stderr_text, HasSubstr("  🚫 Service was not running\n"));
  size_t not_needed = 0;
  // Counts how often the phrase occurs. The ++at moves past the start of the last match, without
  // which find would return the same place forever.
  for (size_t at = 0; (at = second.stderr_text.find("(not needed)", at)) != std::string::npos;
       ++at) {
    ++not_needed;
  }
  // All eight items are absent the second time: episodes, their database, the active marker,
  // state, service log, pid file, trace database and blob cache.
  EXPECT_EQ(not_needed, 8u);

  // Only one word, exactly "yes", confirms; anything else changes nothing
  // and fails, so a script does not go on as if the reset had happened.
  struct Answer {
    // Text for the prompt; no value means that no input was supplied at all.
    std::optional<std::string> input;
    bool proceeds;
  };
  // Case matters and extra words are refused, but blanks around the word are dropped and a final
  // newline is not required. Empty input counts as a refusal, not as consent.
  for (const Answer& answer : std::vector<Answer>{{"YES\n", false},
                                                  {"y\n", false},
                                                  {"yes please\n", false},
                                                  {"\n", false},
                                                  {"", false},
                                                  {std::nullopt, false},
                                                  {" yes\n", true},
                                                  {"yes", true}}) {
    SCOPED_TRACE(answer.input.value_or("<closed>"));
    // Needed in every round: the resets above have emptied the project, so without it the checks
    // that a cancelled reset keeps the files would fail.
    populate();
    const auto r = Run({"reset"}, project, answer.input);
    EXPECT_EQ(r.exit_code, answer.proceeds ? 0 : 1);
    EXPECT_THAT(r.stderr_text,
                HasSubstr("Warning: ⚠️ WARNING: This will permanently delete all "
                          "Quirn data\n\nThe following will be removed:\n"
                          "  • Episodes directory (.quirn/episodes)\n"));
    EXPECT_THAT(r.stderr_text, HasSubstr("  • Blob cache (.quirn/blobs)\n\n"
                                         "The following will be kept:\n"
                                         "  • Project configuration (.quirn/config.json)\n"
                                         "  • Restore backups (.quirn/backups)\n"
                                         "  • Exchange exports (.quirn/exports)\n\n"
                                         "Type 'yes' to confirm reset: "));
    if (answer.proceeds) {
      EXPECT_THAT(r.stderr_text, HasSubstr("✓ Quirn data has been reset"));
      EXPECT_FALSE(base::FileExists(q + "/episodes"));
    } else {
      EXPECT_THAT(r.stderr_text, HasSubstr("\nℹ️ Reset cancelled\n"));
      // A refusal must leave both folders and single files in place, so one of each is checked.
      EXPECT_TRUE(base::FileExists(q + "/episodes/main/journal.db"));
      EXPECT_TRUE(base::FileExists(q + "/ambrel.db"));
    }
  }
}

// Calls ResetProject directly instead of running the program, because the hook lets one removal
// fail on demand.
TEST(ResetProjectTest, AFailedRemovalIsReportedAndFailsTheReset) {
  auto dir = base::MakeTempDir("", "quirn-reset-");
  ASSERT_TRUE(dir);
  const std::string q = *dir + "/.quirn";
  ASSERT_TRUE(base::MakeDirs(q + "/episodes", 0755));
  ASSERT_TRUE(base::MakeDirs(q + "/state", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(q + "/episodes.db", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(q + "/config.json", "{}", 0600));
  ResetHooks hooks;
  hooks.Remove = [](const std::string& path, bool folder) -> Status {
    // Matches only the folder: a path ending in /episodes.db does not end in /episodes. All other
    // paths are really deleted, so the test can tell what was still done after the failure.
    if (path.ends_with("/episodes")) return Fail("remove episodes: device or resource busy");
    std::error_code ec;
    // Folders need the recursive call. With an error code passed in, neither call throws, and a
    // path that does not exist sets no error.
    if (folder)
      std::filesystem::remove_all(path, ec);
    else
      std::filesystem::remove(path, ec);
    if (ec) return Fail(ec.message());
    return Ok();
  };
  // Left empty on purpose: the reset goes ahead although no yes can be read, so the true argument
  // skips the question.
  std::istringstream in;
  testing::internal::CaptureStderr();
  Status st = ResetProject(*dir, true, in, hooks);
  // Ends the capture, and does so before the first ASSERT, which could otherwise leave the test
  // with standard error still redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  // The total is the full list of eight items, though only three of them exist here; absent ones
  // are not counted as failures.
  EXPECT_EQ(st.error().message(), "reset incomplete: 1 of 8 items could not be removed");
  // The failure comes first and the database is still removed after it, so one stuck item does not
  // end the reset. The success message must then be missing.
  EXPECT_THAT(err, HasSubstr("  ✗ Failed to remove Episodes directory: remove episodes: device "
                             "or resource busy\n  ✅ Removed Episode metadata database\n"));
  EXPECT_THAT(err, HasSubstr("  ✅ Removed State directory\n"));
  EXPECT_THAT(err, Not(HasSubstr("has been reset")));
  EXPECT_TRUE(base::FileExists(q + "/episodes"));
  EXPECT_FALSE(base::FileExists(q + "/state"));
  EXPECT_TRUE(base::FileExists(q + "/config.json"));
  (void)base::RemoveAll(*dir);
}

TEST(FormatUptimeTest, Buckets) {
  // Taken once and passed in, so the results do not depend on how long the loop takes.
  const base::Time now = base::Now();
  using namespace std::chrono;
  struct Case {
    system_clock::duration ago;
    std::string want;
  };
  // Parts are cut off, not rounded: 90 seconds gives 1m. Once a larger unit appears the smaller
  // ones stay, even at zero, so 25 hours gives 1d 1h 0m. A start time ten minutes in the future
  // falls into the lowest bucket instead of giving a negative value.
  for (const Case& c : std::vector<Case>{{seconds(59), "< 1m"},
                                         {seconds(90), "1m"},
                                         {hours(2) + minutes(5), "2h 5m"},
                                         {hours(25), "1d 1h 0m"},
                                         {hours(24 * 3 + 4) + minutes(7), "3d 4h 7m"},
                                         {-minutes(10), "< 1m"}}) {
    EXPECT_EQ(formatUptime(now - c.ago, now), c.want);
  }
  // The figure grows with today's date, so only the ending is checked.
  EXPECT_THAT(formatUptime(base::kZeroTime, now), testing::EndsWith("m"));
}

TEST(StatusViewTest, ReadsTheDaemonStatusByType) {
  // The views are compared as exact text, which colour codes would break.
  ui::SetColorsEnabled(false);
  // Mixes good values with null, empty and wrongly typed ones. A field of the wrong type is left
  // out of the view: the text "yes" for automerge's enabled gives no line, and neither does the
  // number given as url.
  auto status = base::json::Parse(R"({
    "stats": {"uptime": "", "filesTracked": 1500000.0, "filesWatched": 12, "changesTracked": null},
    "episode": {"active": "main"},
    "outbox": {"enabled": true, "workerCount": 4, "pending": 0, "lastError": "disk full"},
    "automerge": {"enabled": "yes"},
    "remote": {"enabled": true, "connected": true, "state": "connected", "lastCursor": 7,
               "lastConnectAt": "2026-01-01T00:00:00Z", "url": 5},
    "build": {"version": "1.2.3", "gitSHA": ""}
  })");
  ASSERT_TRUE(status);
  const std::string view = renderStatusView(true, 42, "/p", &*status);
  // An empty uptime becomes "just started" and an empty gitSHA prints nothing. The Automerge
  // heading stays even with no usable field below it. The fractional count shows as 1.5e+06 here
  // but as 1500000 in the JSON form.
  EXPECT_EQ(view,
            "Connected to Quirn daemon at: /p\n\n"
            "✓ Quirn Service • Running (PID: 42)\n"
            "\n  PID: 42 • Uptime: just started\n"
            "\n⚡ Outbox\n  Enabled: yes\n  Workers: 4\n  Pending messages: 0\n"
            "  Last error: disk full\n"
            "\n⏱️ Automerge Jobs\n\n"
            "\n🔄 Remote Sync\n  Enabled: yes\n  State: connected\n  Connected: yes\n"
            "  Last cursor: 7\n  Last connect: 2026-01-01T00:00:00Z\n"
            "\n📊 Project Overview\n  Files tracked: 1.5e+06\n  Directories watched: 12\n"
            "\n📜 Build Info\n  Version: 1.2.3\n");
  EXPECT_EQ(
      base::json::Encode(statusOutputJSON(true, "/w<&>", &*status)),
      R"({"running":true,"connected":true,"synced":true,"projectRoot":"/w\u003c\u0026\u003e",)"
      R"("episodeName":"main","documentCount":1500000,)"
      R"("lastSyncAt":"2026-01-01T00:00:00Z","remoteState":"connected"})");
  // Any pending message or remote error means not synced.
  (*status)["outbox"]["pending"] = 2.9;
  // A fractional count is cut to a whole number, so 2.9 is reported as 2 and still blocks synced.
  auto pending = statusOutputJSON(true, "/w", &*status);
  EXPECT_EQ(pending["synced"], false);
  EXPECT_EQ(pending["pendingCount"], 2);
  (*status)["outbox"]["pending"] = 0;
  (*status)["remote"]["error"] = "refused";
  // Pending was set back to 0 just above, so the remote error alone must turn synced off.
  EXPECT_EQ(statusOutputJSON(true, "/w", &*status)["synced"], false);
  // No daemon data: the running line alone.
  EXPECT_EQ(renderStatusView(true, 42, "", nullptr), "✓ Quirn Service • Running (PID: 42)\n\n");
  EXPECT_EQ(statusTip(true), "\n💡 Tip: Use 'quirn show <file>' to view any version\n");
  // Files the daemon cannot record are counted with the reason.
  (*status)["stats"]["filesNotRecorded"] = 3;
  (*status)["stats"]["filesNotRecordedReason"] = "names not valid UTF-8";
  EXPECT_THAT(renderStatusView(true, 42, "", &*status),
              testing::HasSubstr("  Directories watched: 12\n"
                                 "  Not recorded: 3 (names not valid UTF-8)\n"));
  // Without a model the user is told how to get decision cards.
  (*status)["llm"] = base::json::Json{{"enabled", false}, {"notice", "cards are off: set a key"}};
  EXPECT_THAT(renderStatusView(true, 42, "", &*status),
              testing::HasSubstr("  Not recorded: 3 (names not valid UTF-8)\n"
                                 "  cards are off: set a key\n\n📜 Build Info"));
}

TEST(StatusViewTest, ListsFilesMergedFromSameLineEdits) {
  ui::SetColorsEnabled(false);
  // Only the first and third entries can be shown. The second has an empty path and the last is
  // not an object, and both are skipped without losing the rest. The third has no time, which is
  // allowed.
  auto status = base::json::Parse(R"({
    "stats": {"filesTracked": 2},
    "sameLineEdits": [
      {"filePath": "conf/app.toml", "documentId": "d1", "detectedAt": "2026-01-02T03:04:05Z",
       "regions": 1},
      {"filePath": "", "documentId": "d2"},
      {"filePath": "b.txt"},
      "not an entry"
    ]
  })");
  ASSERT_TRUE(status);
  EXPECT_THAT(renderStatusView(true, 42, "", &*status),
              testing::HasSubstr("\n⚠️ Same-Line Edits\n"
                                 "  conf/app.toml • 2026-01-02T03:04:05Z\n"
                                 "  b.txt\n"
                                 "  Edited on two machines at once and merged: check these files. "
                                 "Editing one clears it.\n"));
  // The JSON form filters the same way and passes on only the path and, where present, the time;
  // documentId and regions are left out.
  EXPECT_EQ(base::json::Encode(statusOutputJSON(true, "/w", &*status)["sameLineEdits"]),
            R"([{"filePath":"conf/app.toml","detectedAt":"2026-01-02T03:04:05Z"},)"
            R"({"filePath":"b.txt"}])");
  // None listed: neither the section nor the key.
  status->erase("sameLineEdits");
  EXPECT_THAT(renderStatusView(true, 42, "", &*status),
              testing::Not(testing::HasSubstr("Same-Line Edits")));
  EXPECT_FALSE(statusOutputJSON(true, "/w", &*status).contains("sameLineEdits"));
}

// Checks that a project served by the shared daemon cannot be stopped or reset on its own, and
// that merely lying inside the same folder tree does not cause the refusal.
TEST_F(DaemonCommandsTest, StopAndResetRefuseTheMultiProjectDaemon) {
  const std::string root = base::path::Join(home_, "Quirn");
  ASSERT_TRUE(base::MakeDirs(root, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      root + "/.config.toml",
      "[[teams]]\nname = \"acme\"\nenabled = true\n[[teams.projects]]\nname = \"web\"\n"
      "enabled = true\n",
      0644));
  base::ProcessOptions options;
  options.env = Env();
  auto mpd = base::Process::Start({QUIRN_BINARY, "mpd", "run-daemon"}, options);
  ASSERT_TRUE(mpd);
  const std::string project = root + "/acme/web";
  const std::string pid_file = project + "/.quirn/service.pid";
  // The shared daemon writes its own pid into the project's pid file. Waiting for that exact value
  // shows that it has taken the project on; before then the refusals below would not be tested. If
  // the wait fails, the daemon's log is printed.
  ASSERT_TRUE(Eventually(
      [&] { return base::ReadFile(pid_file).value_or("") == std::to_string(mpd->pid()); },
      std::chrono::seconds(120)))
      << base::ReadFile(root + "/.service.log").value_or("");
  // Gives the refused reset something it would have deleted; the check further down confirms that
  // it is still there.
  ASSERT_TRUE(base::MakeDirs(project + "/.quirn/state", 0755));

  const auto stop = Run({"service", "stop"}, project);
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.stderr_text,
            "this project is inside ~/Quirn/ and is managed by the Multi-Project Daemon. "
            "Use 'quirn mpd stop' instead\n");
  const auto reset = Run({"reset", "--force"}, project);
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_EQ(reset.stderr_text,
            "this project is inside ~/Quirn/ and is managed by the Multi-Project Daemon. "
            "Stop it with 'quirn mpd stop' first\n");
  // A refusal must have no side effects: the daemon lives, the pid file still names it and the
  // data remains.
  EXPECT_TRUE(Alive(mpd->pid()));
  EXPECT_EQ(base::ReadFile(pid_file).value_or(""), std::to_string(mpd->pid()));
  EXPECT_TRUE(base::FileExists(project + "/.quirn/state"));
  const auto start = Run({"service", "start"}, project);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_THAT(start.stderr_text, HasSubstr("Use 'quirn mpd start' instead"));

  (void)mpd->Signal(SIGTERM);
  // The shared daemon is given time to exit before the next part, so that it is out of the way
  // when a project in the same tree runs its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  (void)mpd->Wait(ctx);
  cancel();

  // A project's own daemon inside the tree still stops.
  const std::string own = root + "/acme/own";
  ASSERT_TRUE(testsupport::MakeDaemonProject(own));
  testsupport::DaemonChildOptions child_options;
  child_options.Home = home_;
  // This daemon serves just the one project, so although the folder lies under the same tree,
  // service stop has to accept it.
  auto child = testsupport::DaemonChild::Start(own, child_options);
  ASSERT_TRUE(child) << child.error().message();
  const auto own_stop = Run({"service", "stop"}, own);
  EXPECT_EQ(own_stop.exit_code, 0) << own_stop.stderr_text;
  // Here the daemon is started by the test itself, so after it exits its pid can still answer kill
  // until it is waited for. Alive alone could then stay true, hence the second condition.
  EXPECT_TRUE(Eventually([&] { return !Alive(child->pid()) || child->Exited(); }));
}

}  // namespace
}  // namespace quirn::cmd
