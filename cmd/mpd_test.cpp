// The mpd commands: the control client against small responders of the test,
// the row rendering, and the built program driving a real daemon in a
// temporary HOME.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mpd_client.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/socket.h"
#include "pkg/log/user_message.h"
#include "pkg/ui/ui.h"
#include "tests/support/child_env.h"

// Covers three layers in turn: mpdRPCCall in process against a one-shot socket, the conversion and
// rendering of project rows on plain values, and QUIRN_BINARY run as child processes. Both
// fixtures make a fresh directory for each test, so sockets, pid files, configs and logs of
// different tests do not meet. In the command tests the files under root_ are the shared state:
// the children write them, and the test reads them back through checkMPDRunning,
// fetchProjectRowsFromMPD and ReadFile. Order counts there: the config comes before a start,
// Serving before row checks, and the daemon's end before the folder is removed.
extern char** environ;

namespace quirn::cmd {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Polls every 10 ms. The last call after the loop catches a condition that came true during the
// final sleep. The deadline is looked at only between calls, so a slow `done` can overrun the
// timeout, and `done` must stand being called many times.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A Unix socket at `path` that takes one connection, reads the request line
// and answers with `reply` (nothing when it is empty, holding the connection
// open until `hold` passes), then closes.
class Responder {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. When listening fails, the test is marked failed and no thread exists,
  // which is why the other methods ask joinable() first.
  Responder(const std::string& path, std::string reply, std::chrono::milliseconds hold = 0ms) {
    auto fd = base::ListenUnix(path, 0600);
    EXPECT_TRUE(fd) << fd.error().message();
    if (!fd) return;
    listen_ = std::move(*fd);
    // The thread holds `this`, so the object has to stay at its address until the join.
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      // One accept serves one call, so a test needs a new Responder for each call it makes.
      base::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) return;
      char c;
      // Reading byte by byte stops exactly at the newline, which stays part of request_. A client
      // that closes early ends the loop too, leaving what had arrived.
      while (::read(conn.get(), &c, 1) == 1) {
        request_ += c;
        if (c == '\n') break;
      }
      // The send result is dropped because the client may have stopped reading already; the test
      // judges the client's result instead.
      if (!reply.empty()) (void)base::SendAll(conn.get(), reply);
      std::this_thread::sleep_for(hold);
    });
  }
  ~Responder() {
    if (thread_.joinable()) thread_.join();
  }
  // The request as received; valid once the call has returned.
  std::string Request() {
    // The join makes reading request_ free of a race with the thread that fills it. A second call
    // finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  base::UniqueFd listen_;
  std::thread thread_;
  std::string request_;
};

// The temporary directory plays the part of the Quirn root: mpdRPCCall gets only root_ and finds
// the socket in it under the name that Sock() builds.
class MPDClientTest : public testing::Test {
 protected:
  void SetUp() override { root_ = *base::MakeTempDir("", "mpd-client-"); }
  void TearDown() override { (void)base::RemoveAll(root_); }
  std::string Sock() const { return root_ + "/.mpd.sock"; }
  std::string root_;
};

// Compares the exact bytes sent. Without params the key is left out rather than sent as null. With
// params, the expected text has "project" before "team" although the call lists them the other way
// round.
TEST_F(MPDClientTest, RequestIsOneLineWithIdOneAndParamsOnlyWhenGiven) {
  {
    Responder r(Sock(), R"({"jsonrpc":"2.0","result":"ok","id":1})"
                        "\n");
    auto result = mpdRPCCall(root_, "mpd.reload");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "ok");
    EXPECT_EQ(r.Request(), "{\"jsonrpc\":\"2.0\",\"method\":\"mpd.reload\",\"id\":1}\n");
  }
  // The socket file outlives the closed descriptor, so the path is cleared before the next
  // Responder binds it.
  ASSERT_TRUE(base::RemoveAll(Sock()));
  {
    // The first value counts even without a newline, and what follows is not read.
    Responder r(Sock(), R"({"result":{"a":[1,2.5,null,true]},"id":7} {"result":2})");
    // The reply carries id 7 while the request has id 1, and the call still succeeds: the client
    // does not match the ids.
    auto result = mpdRPCCall(root_, "mpd.projects.enable", Json{{"team", "t"}, {"project", "p"}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, Json::parse(R"({"a":[1,2.5,null,true]})"));
    EXPECT_EQ(r.Request(),
              "{\"jsonrpc\":\"2.0\",\"method\":\"mpd.projects.enable\","
              "\"params\":{\"project\":\"p\",\"team\":\"t\"},\"id\":1}\n");
  }
}

TEST_F(MPDClientTest, FailuresCarryTheirStep) {
  struct Case {
    std::string name;
    std::string reply;  // empty: no responder at all
    std::string want;   // the message, or its start when it ends in "…"
  };
  // The prefix of each message tells which step failed: connecting, reading, or the daemon's own
  // error. The second case pins that an error object wins even when a result stands beside it.
  const Case cases[] = {
      {"error object",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: x"},"id":1})",
       "RPC error -32601: unknown method: x"},
      {"error beside a result", R"({"result":"ok","error":{"code":-32000,"message":"boom"}})",
       "RPC error -32000: boom"},
      {"malformed answer", "{\"result\":}\n", "read RPC response: …"},
      {"closed unanswered", "", "connect to MPD: …"},
      {"not an object", "[1]\n", "read RPC response: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(Sock());
    // Optional, so that a case with an empty reply leaves no socket at the path and fails while
    // connecting. Otherwise the Responder lives until the end of the round, where its destructor
    // joins the thread before the next round clears the path.
    std::optional<Responder> r;
    if (!c.reply.empty()) r.emplace(Sock(), c.reply);
    auto result = mpdRPCCall(root_, "mpd.status");
    ASSERT_FALSE(result);
    if (c.want.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so cutting three drops just the mark: the 19 bytes of
      // "connect to MPD: …" leave the 16 of "connect to MPD: ".
      EXPECT_THAT(result.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
}

TEST_F(MPDClientTest, SilencePastTheReadDeadlineAndAnEarlyCloseAreReadFailures) {
  {
    // The connection is held for 2 s against a read limit of 200 ms, so the deadline passes while
    // the peer is still open. A shorter hold would end in a close and test the other failure. The
    // block still lasts the full hold, since the destructor joins the thread.
    Responder r(Sock(), "", 2s);
    auto result = mpdRPCCall(root_, "mpd.status", nullptr, {.ReadTimeout = 200ms});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "read RPC response: i/o timeout");
  }
  ASSERT_TRUE(base::RemoveAll(Sock()));
  {
    // The text stops inside the object and the connection closes at once, so the end of input
    // falls in the middle of a value.
    Responder r(Sock(), "{\"result\"");
    auto result = mpdRPCCall(root_, "mpd.status");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "read RPC response: unexpected EOF");
  }
}

// Only a result that is not an object is an error. An object without "projects", or with one that
// is not an array, counts as having no projects.
TEST(ProjectRowsTest, StatusResultsConvertAsReceived) {
  EXPECT_EQ(projectRowsFromStatus(Json::array()).error().message(),
            "unexpected status response shape");
  EXPECT_EQ(projectRowsFromStatus("ok").error().message(), "unexpected status response shape");
  EXPECT_TRUE(projectRowsFromStatus(Json::object())->empty());
  EXPECT_TRUE(projectRowsFromStatus(Json{{"projects", "x"}})->empty());

  // Four entries give three rows, because the bare 7 is skipped. The count 3.9 is cut to 3. The
  // entry with wrong types keeps its row, and its bad fields fall back to empty, zero or false.
  auto rows = projectRowsFromStatus(Json::parse(R"({"uptime":5,"projects":[
    {"key":"a/b","state":"error","error":"boom","retryCount":3.9,"maxRetryCount":8,
     "currentBackoff":"8s","retryScheduled":true,"lastFailureAt":"2026-01-02T03:04:05Z"},
    7,
    {"state":"running","error":5,"retryCount":"3","retryScheduled":"yes","currentBackoff":8},
    {"key":null,"state":2}
  ]})"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const projectRow& full = (*rows)[0];
  EXPECT_EQ(full.key, "a/b");
  EXPECT_EQ(full.state, "error");
  EXPECT_EQ(full.err, "boom");
  EXPECT_EQ(full.retryCount, 3);
  EXPECT_EQ(full.maxRetryCount, 8);
  EXPECT_EQ(full.currentBackoff, "8s");
  EXPECT_TRUE(full.retryScheduled);
  EXPECT_EQ(full.lastFailureAt, "2026-01-02T03:04:05Z");
  const projectRow& wrong_types = (*rows)[1];
  // Key and state are turned into text instead of being dropped: a missing or null key reads
  // "<nil>", and the number 2 as a state reads "2".
  EXPECT_EQ(wrong_types.key, "<nil>");
  EXPECT_EQ(wrong_types.err, "");
  EXPECT_EQ(wrong_types.retryCount, 0);
  EXPECT_FALSE(wrong_types.retryScheduled);
  EXPECT_EQ(wrong_types.currentBackoff, "");
  EXPECT_EQ((*rows)[2].key, "<nil>");
  EXPECT_EQ((*rows)[2].state, "2");
}

// Returns what renderProjectRows prints. The colour switches outlast the call, so both are set
// before rendering and colours are turned off again for the next test. Googletest allows one
// capture of standard output at a time, so the captured text must be fetched before another
// capture begins.
std::string Rendered(const std::vector<projectRow>& rows, bool colour) {
  ui::SetColorsEnabled(colour);
  log::SetLabelColour(false);
  testing::internal::CaptureStdout();
  renderProjectRows(rows);
  std::string out = testing::internal::GetCapturedStdout();
  ui::SetColorsEnabled(false);
  return out;
}

TEST(RenderProjectRowsTest, HeadRetryAndFailureLines) {
  struct Case {
    std::string name;
    projectRow row;
    std::string want;
  };
  // The retry line depends on a count above zero: a limit, a backoff and a scheduled retry with
  // count 0 print nothing. The backoff shows only when a retry is scheduled, so 2/8 with "2s" but
  // no schedule prints the bare count, and 8/8 reads as exhausted.
  const Case cases[] = {
      {"error with backoff",
       {.key = "t/a",
        .state = "error",
        .err = "boom",
        .retryCount = 3,
        .maxRetryCount = 8,
        .currentBackoff = "8s",
        .retryScheduled = true,
        .lastFailureAt = "2026-01-02T03:04:05Z"},
       "Error: ✗   t/a — error (boom)\n"
       "    retries: 3/8 (next backoff: 8s)\n"
       "    last failure: 2026-01-02T03:04:05Z\n"},
      {"retries exhausted",
       {.key = "t/a", .state = "error", .retryCount = 8, .maxRetryCount = 8},
       "Error: ✗   t/a — error\n    retries: 8/8 (retries exhausted)\n"},
      {"backoff text without a scheduled retry",
       {.key = "t/a",
        .state = "starting",
        .retryCount = 2,
        .maxRetryCount = 8,
        .currentBackoff = "2s"},
       "  · t/a — starting\n    retries: 2/8\n"},
      {"running", {.key = "t/a", .state = "running"}, "✓   t/a — running\n"},
      {"disabled", {.key = "t/b", .state = "disabled"}, "  – t/b — disabled\n"},
      {"not running", {.key = "t/b", .state = "not running"}, "  – t/b — not running\n"},
      {"another state", {.key = "<nil>", .state = "cloning"}, "  · <nil> — cloning\n"},
      {"no retry line without a count",
       {.key = "t/a",
        .state = "running",
        .maxRetryCount = 8,
        .currentBackoff = "1s",
        .retryScheduled = true},
       "✓   t/a — running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rendered({c.row}, false), c.want);
  }
  // Each line is coloured by itself, with the reset before its newline. The row also shows that a
  // last failure is printed without any error text or retry count.
  EXPECT_EQ(Rendered({{.key = "t/b", .state = "disabled", .lastFailureAt = "x"}}, true),
            "\033[90m  – t/b — disabled\033[0m\n\033[90m    last failure: x\033[0m\n");
}

// The built program on a temporary HOME holding ~/Quirn.
class MPDCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = *base::MakeTempDir("", "mpd-cmd-");
    root_ = home_ + "/Quirn";
    // The program under test finds its root through HOME, so the folder must exist before a config
    // is written or a command runs.
    ASSERT_TRUE(base::MakeDirs(root_, 0755));
  }
  void TearDown() override {
    // Whatever a test left running goes with SIGKILL.
    if (auto pid = base::ReadFile(root_ + "/.mpd.pid")) {
      // The signal goes to the pid that checkMPDRunning accepts, not to the raw number in the
      // file, so a file naming something it refuses kills nothing. This has to come before the
      // folder is removed, as the pid file is the way to find the daemon.
      if (auto daemon = checkMPDRunning(root_ + "/.mpd.pid")) ::kill(daemon->PID, SIGKILL);
    }
    (void)base::RemoveAll(home_);
  }
  // A failed ASSERT in a helper leaves only the helper; the test that called it goes on, already
  // marked as failed.
  void WriteConfig(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.config.toml", text, 0644));
  }
  // Holds one project for each way the flags combine: acme/web is enabled with its team, acme/api
  // is disabled itself, and old/site is enabled inside a disabled team and so must show as
  // disabled.
  void WriteTree() {
    WriteConfig(R"(
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "web"
enabled = true
[[teams.projects]]
name = "api"
enabled = false

[[teams]]
name = "old"
enabled = false
[[teams.projects]]
name = "site"
enabled = true
)");
  }
  // HOME points at the temporary folder, which keeps the child away from the real ~/Quirn.
  // NO_COLOR keeps escape codes out of the output that the tests compare byte for byte.
  base::ProcessOptions Options() {
    base::ProcessOptions options;
    options.env = quirn::testsupport::ChildEnv(home_, {"NO_COLOR=1"});
    options.dir = home_;
    return options;
  }
  // The setting goes last because the sanitizer lets a later option override an earlier one. With
  // "a=1" inherited, the result is "ASAN_OPTIONS=a=1:detect_leaks=0".
  static std::string LeaklessAsanOptions() {
    const char* found = ::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (found ? std::string(found) + ":" : "") +
           "detect_leaks=0";
  }
  // A command that cannot be run marks the test failed and yields an empty result, so the caller's
  // checks still run. EXPECT is used because ASSERT does not compile in a function that returns a
  // value.
  base::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), QUIRN_BINARY);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto result = base::Run(ctx, args, Options());
    cancel();
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : base::ProcessResult{};
  }
  std::string PidFile() const { return root_ + "/.mpd.pid"; }
  // Once the daemon answers on its control socket with the project running.
  bool Serving() {
    // A failed fetch means "not yet" rather than an error: the daemon may not have opened its
    // socket, or may still be starting the project.
    return Eventually(
        [&] {
          auto rows = fetchProjectRowsFromMPD(root_);
          if (!rows) return false;
          for (const projectRow& r : *rows) {
            if (r.key == "acme/web" && r.state == "running") return true;
          }
          return false;
        },
        120s);
  }

  std::string home_;
  std::string root_;
};

TEST_F(MPDCommandTest, ProjectsWithoutADaemonListTheFileInOrder) {
  WriteTree();
  auto r = Run({"mpd", "projects"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.stdout_text,
            "  – acme/web — not running\n"
            "  – acme/api — disabled\n"
            "  – old/site — disabled\n");
  // A team without projects is a valid config: no rows, no message, and success.
  WriteConfig("[[teams]]\nname = \"empty\"\nenabled = true\n");
  r = Run({"mpd", "projects"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");

  // A file that cannot be parsed and a file that is absent both exit with 1, but the message
  // separates "parse" from "read".
  WriteConfig("[[teams]\nname = ");
  r = Run({"mpd", "projects"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, StartsWith("load config: parse MPD config: "));
  ASSERT_TRUE(base::RemoveAll(root_ + "/.config.toml"));
  r = Run({"mpd", "projects"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, StartsWith("load config: read MPD config: "));
}

TEST_F(MPDCommandTest, CommandsWithoutTheirFilesFailWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string want;  // the whole output, or its start when it ends in "…"
    bool result = false;  // on standard output
  };
  // No config is written here, so the root starts empty. The same fact is a failure for stop, with
  // code 1 on standard error, and an answer for status, with code 0 on standard output.
  const Case cases[] = {
      {{"mpd", "start"},
       1,
       "no MPD config found at " + root_ +
           "/.config.toml — create it first using a Quirn desktop app\n"},
      {{"mpd", "stop"}, 1, "MPD is not running\n"},
      {{"mpd", "status"}, 0, "ℹ️ MPD is not running\n", true},
      {{"mpd", "logs"}, 1, "no log file at " + root_ + "/.service.log\n"},
      {{"mpd", "reload"}, 1, "reload: connect to MPD: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The other stream has to stay empty, so text that goes to the wrong stream fails the case.
    const std::string& out = c.result ? r.stdout_text : r.stderr_text;
    EXPECT_EQ(c.result ? r.stderr_text : r.stdout_text, "");
    if (c.want.ends_with("…")) {
      EXPECT_THAT(out, StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST_F(MPDCommandTest, StartStatusReloadStopAndRestartDriveARealDaemon) {
  WriteTree();
  auto started = Run({"mpd", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.stderr_text;
  // The pid file has to be in place by the time start returns, since it is read here without
  // waiting.
  auto daemon = checkMPDRunning(PidFile());
  ASSERT_TRUE(daemon);
  EXPECT_EQ(
      started.stderr_text,
      fmt::format("✓ MPD started (PID {})\nℹ️ Log: {}/.service.log\n", daemon->PID, root_));
  // The project starts after the command has returned, so the row checks below need this wait. On
  // failure the daemon's log is printed with the assertion.
  ASSERT_TRUE(Serving()) << base::ReadFile(root_ + "/.service.log").value_or("");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/.service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A refused second start must leave the first daemon and its pid file as they were, which the
  // check of PidFile() confirms.
  auto second = Run({"mpd", "start"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.stderr_text, fmt::format("MPD already running with PID {}\n", daemon->PID));
  EXPECT_TRUE(checkMPDRunning(PidFile()));

  auto status = Run({"mpd", "status"});
  EXPECT_EQ(status.exit_code, 0);
  // The daemon sends the zero time for projects that never failed: no line.
  const std::string rows =
      "✓   acme/web — running\n  – acme/api — disabled\n  – old/site — disabled\n";
  // The rows of status are the same text that projects prints, after the head line and one blank
  // line.
  EXPECT_EQ(status.stdout_text, fmt::format("✓ MPD is running (PID: {})\n\n", daemon->PID) + rows);
  // With a daemon, projects come from it.
  EXPECT_EQ(Run({"mpd", "projects"}).stdout_text, rows);

  auto reload = Run({"mpd", "reload"});
  EXPECT_EQ(reload.exit_code, 0);
  EXPECT_EQ(reload.stderr_text, "✓ Config reloaded\n");

  auto stop = Run({"mpd", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  EXPECT_EQ(stop.stderr_text, "✓ MPD stopped\n");
  EXPECT_FALSE(base::FileExists(PidFile()));
  // Signal 0 sends nothing and only asks whether the pid exists. It is polled because a process
  // that has ended keeps its pid until it is reaped, which may be shortly after stop returns.
  EXPECT_TRUE(Eventually([&] { return ::kill(daemon->PID, 0) != 0; }));
  // RunMPDDaemon logs this line only after the controller's Start has returned without error, so
  // it tells an orderly stop from a kill.
  EXPECT_THAT(base::ReadFile(root_ + "/.service.log").value_or(""),
              HasSubstr("=== MPD Exiting ==="));

  auto restart = Run({"mpd", "restart"});
  EXPECT_EQ(restart.exit_code, 0) << restart.stderr_text;
  EXPECT_THAT(restart.stderr_text,
              StartsWith("ℹ️ MPD was not running; starting fresh\n✓ MPD started (PID "));
  auto fresh = checkMPDRunning(PidFile());
  ASSERT_TRUE(fresh);
  // Waiting here lets the next restart meet a daemon that is fully up, not one still starting.
  ASSERT_TRUE(Serving());
  // A running one is stopped and replaced.
  auto again = Run({"mpd", "restart"});
  EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
  EXPECT_THAT(again.stderr_text, StartsWith("✓ MPD stopped\n✓ MPD started (PID "));
  auto replaced = checkMPDRunning(PidFile());
  ASSERT_TRUE(replaced);
  // A differing pid shows that the old process was replaced, not kept under the same messages.
  EXPECT_NE(replaced->PID, fresh->PID);
  EXPECT_EQ(Run({"mpd", "stop"}).exit_code, 0);
}

TEST_F(MPDCommandTest, ADaemonThatDiesAtOnceIsReported) {
  // Parses as TOML, but the controller refuses it: a team list that is not a list.
  WriteConfig("teams = 5\n");
  // A sanitized child's leak check at exit can outlast the settle time on a
  // busy machine; the dying daemon is checked here, not its leaks.
  base::ProcessOptions options = Options();
  // The inherited entry is removed before the new one is added; with two entries of one name,
  // which of them the child sees would depend on the lookup.
  std::erase_if(*options.env, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
  options.env->push_back(LeaklessAsanOptions());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto run = base::Run(ctx, {QUIRN_BINARY, "mpd", "start"}, options);
  cancel();
  ASSERT_TRUE(run) << run.error().message();
  const base::ProcessResult& r = *run;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "MPD exited immediately — check " + root_ + "/.service.log\n");
  // The failed start must take its pid file along, or later commands would find the id of a dead
  // process.
  EXPECT_FALSE(base::FileExists(PidFile()));
}

TEST_F(MPDCommandTest, APidFileNamingAnotherProgramIsNoDaemon) {
  WriteTree();
  // A live process that is no daemon: its pid is valid, so a check for existence alone would
  // accept it.
  auto sleeper = base::Process::Start({"sleep", "300"});
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string(sleeper->pid()), 0644));
  auto r = Run({"mpd", "stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "MPD is not running\n");
  EXPECT_EQ(::kill(sleeper->pid(), 0), 0) << "the other program was signalled";
  // A pid file that parses but names another program is stale, and stop removes it.
  EXPECT_FALSE(base::FileExists(PidFile()));

  // A real daemon's id followed by a newline is not a pid file of a live
  // daemon; the unparsable file is left alone.
  ASSERT_EQ(Run({"mpd", "start"}).exit_code, 0);
  auto daemon = checkMPDRunning(PidFile());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string(daemon->PID) + "\n", 0644));
  EXPECT_FALSE(checkMPDRunning(PidFile()));
  EXPECT_EQ(Run({"mpd", "status"}).stdout_text, "ℹ️ MPD is not running\n");
  EXPECT_TRUE(base::FileExists(PidFile()));
  // Writing the bare number back makes the daemon findable again, for this stop and for TearDown.
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string(daemon->PID), 0644));
  EXPECT_EQ(Run({"mpd", "stop"}).exit_code, 0);
}

TEST_F(MPDCommandTest, StatusWithAnOddControlSocketWarnsAndSucceeds) {
  WriteTree();
  ASSERT_EQ(Run({"mpd", "start"}).exit_code, 0);
  ASSERT_TRUE(Serving());
  // The daemon stays; its socket is replaced by one that answers a text.
  ASSERT_TRUE(base::RemoveAll(root_ + "/.mpd.sock"));
  {
    // The reply is valid JSON-RPC whose result is a string, so the call succeeds and the
    // conversion to rows fails. It serves one connection, enough for the one status command.
    Responder odd(root_ + "/.mpd.sock", R"({"jsonrpc":"2.0","result":"up","id":1})"
                                        "\n");
    auto r = Run({"mpd", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.stderr_text, HasSubstr("Warning: ⚠️ Could not connect to MPD control plane: "
                                         "unexpected status response shape\n"));
  }
  ASSERT_TRUE(base::RemoveAll(root_ + "/.mpd.sock"));
  // No socket at all: projects fall back to the file.
  auto projects = Run({"mpd", "projects"});
  EXPECT_EQ(projects.exit_code, 0);
  EXPECT_THAT(projects.stderr_text,
              HasSubstr("Could not connect to MPD control plane: connect to MPD: "));
  // The daemon and its project are still alive, but the config file knows only what is enabled, so
  // the fallback shows the project as "not running".
  EXPECT_THAT(projects.stdout_text, HasSubstr("  – acme/web — not running\n"));
  // Stop succeeds although the socket is gone, so it does not depend on the control connection.
  EXPECT_EQ(Run({"mpd", "stop"}).exit_code, 0);
}

TEST_F(MPDCommandTest, LogsFollowTheFileUntilInterrupted) {
  const std::string log = root_ + "/.service.log";
  ASSERT_TRUE(base::WriteFileAtomic(log, "first line\n", 0644));
  auto tail = base::Process::Start({QUIRN_BINARY, "mpd", "logs"}, Options());
  ASSERT_TRUE(tail);
  // The output is read by Wait only; a second process appends meanwhile.
  std::thread appender([&] {
    // Gives the command time to start and print the first line before the file grows.
    std::this_thread::sleep_for(500ms);
    base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    constexpr std::string_view kLine = "appended later\n";
    EXPECT_EQ(::write(fd.get(), kLine.data(), kLine.size()), static_cast<ssize_t>(kLine.size()));
    // Longer than the one second that tail waits between looks when it polls, so the new line is
    // out before the interrupt ends the command.
    std::this_thread::sleep_for(1500ms);
    (void)tail->Signal(SIGINT);
  });
  auto result = tail->Wait(base::Context::Background());
  // Joined before the assertion: leaving the test early with a joinable thread would terminate the
  // whole test program.
  appender.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_text, "first line\nappended later\n");
  // tail's end by the signal is the command's failure.
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->stderr_text, "signal: interrupt\n");
}

}  // namespace
}  // namespace quirn::cmd
