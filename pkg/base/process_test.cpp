/*
 * Runs real programs such as sh, cat and sleep to check how child processes are started, waited
 * for, killed and detached, and how program names are looked up. One-shot cases go through
 * base::Run, while tests that need the pid, a signal or a kill call Process::Start and then Wait.
 * Small builders fill in single option sets, and the probes ask the kernel whether a pid still
 * exists or which session it is in. Some tests change state of the whole process or thread (PATH,
 * the standard streams, the signal mask) and put it back before they end.
 */
#include "pkg/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/base/files.h"

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that would otherwise hang a broken test.
constexpr auto kPatience = 10s;

// GCC 12 warns about designated initializers that leave fields out.
ProcessOptions Input(std::string input) {
  ProcessOptions options;
  options.input = std::move(input);
  return options;
}
ProcessOptions Env(std::vector<std::string> env) {
  ProcessOptions options;
  options.env = std::move(env);
  return options;
}
ProcessOptions Dir(std::string dir) {
  ProcessOptions options;
  options.dir = std::move(dir);
  return options;
}
ProcessOptions Combined() {
  ProcessOptions options;
  options.combined_output = true;
  return options;
}
ProcessOptions Logged(std::string dir, std::string log) {
  ProcessOptions options;
  options.dir = std::move(dir);
  options.log_path = std::move(log);
  return options;
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so true
// means the child was reaped, not merely that it exited.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until `pid` no longer exists (reaped); false if it is still there at the bound.
bool WaitUntilGone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The session id field of /proc/<pid>/stat.
pid_t SessionOf(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
  size_t close = stat->rfind(')');
  int ppid = 0, pgrp = 0, session = 0;
  char state = 0;
  // The leading space in the format matters, since %c does not skip white space by itself. Fewer
  // than four fields counts as a failure.
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) {
    return -1;
  }
  return session;
}

// A child that ran and failed is still a result: exit 3 gives a value with exit_code 3, and only
// ExitStatus turns it into an error.
TEST(ProcessTest, RunCapturesOutputAndExitStatus) {
  struct Case {
    std::string label;
    std::vector<std::string> argv;
    ProcessOptions options;
    int exit_code;
    std::string out;
    std::string err;
    std::string status;
  };
  // The environment case expects "bar:" because the given list replaces the whole environment,
  // which leaves HOME unset. The combined case expects a, b, c in the order written, with nothing
  // left for stderr_text.
  const std::vector<Case> cases = {
      {"both streams and an exit code",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       {},
       3,
       "out\n",
       "err\n",
       "exit status 3"},
      {"success", {"echo", "hello", "world"}, {}, 0, "hello world\n", "", ""},
      {"input is fed to the child",
       {"cat"},
       Input("line one\nline two"),
       0,
       "line one\nline two",
       "",
       ""},
      {"no input reads as empty", {"cat"}, {}, 0, "", "", ""},
      {"environment replaced",
       {"sh", "-c", "echo \"$FOO:$HOME\""},
       Env({"FOO=bar"}),
       0,
       "bar:\n",
       "",
       ""},
      {"working folder", {"pwd"}, Dir("/"), 0, "/\n", "", ""},
      {"combined output",
       {"sh", "-c", "echo a; echo b >&2; echo c"},
       Combined(),
       0,
       "a\nb\nc\n",
       "",
       ""},
      {"arguments are not interpreted by a shell",
       {"echo", "$HOME; rm -rf /"},
       {},
       0,
       "$HOME; rm -rf /\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    auto result = base::Run(Context::Background(), c.argv, c.options);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().message();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.label;
    EXPECT_EQ(result->stdout_text, c.out) << c.label;
    EXPECT_EQ(result->stderr_text, c.err) << c.label;
    auto status = result->ExitStatus();
    // Success has no message, so an empty status in the table stands for a clean exit.
    EXPECT_EQ(status.has_value() ? "" : status.error().message(), c.status) << c.label;
  }
}

// Both sizes are far beyond what a pipe holds by default. A parent that read stdout to its end
// first would hang: the second head blocks on a full stderr while the shell keeps stdout open.
TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto result = base::Run(Context::Background(),
                          {"sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text.size(), 1000000u);
  EXPECT_EQ(result->stderr_text.size(), 700000u);

  // Here cat writes back while its input is still being fed, so the parent has to write and read
  // by turns; sending all 2 MiB before reading would block both sides.
  std::string big(2 * 1024 * 1024, 'x');
  auto echoed = base::Run(Context::Background(), {"cat"}, Input(big));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->stdout_text, big);
}

// The child exits without reading, so most of the 4 MiB meets a closed pipe. That must neither
// raise a fatal SIGPIPE here nor turn the run into an error.
TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotKillUs) {
  std::string big(4 * 1024 * 1024, 'x');
  auto result = base::Run(Context::Background(), {"true"}, Input(big));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessTest, SignalEndIsReported) {
  auto result = base::Run(Context::Background(), {"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(result.has_value());
  // There is no exit code after a signal, so -1 takes its place and the signal field holds the
  // number.
  EXPECT_EQ(result->exit_code, -1);
  EXPECT_EQ(result->signal, SIGTERM);
  EXPECT_EQ(result->ExitStatus().error().message(), "signal: terminated");
}

// Each cause keeps its own error: a bare name fails in the $PATH search, a name with a slash fails
// as a path, and a bad working folder is reported as a chdir failure instead of being blamed on
// the program.
TEST(ProcessTest, StartFailures) {
  auto missing = base::Run(Context::Background(), {"quirn-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrExecutableNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"quirn-no-such-program\": executable file not found in $PATH");

  auto missing_path = base::Run(Context::Background(), {"/nonexistent/prog"});
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_TRUE(missing_path.error().Is(ErrNotExist));
  EXPECT_EQ(missing_path.error().message(), "start /nonexistent/prog: no such file or directory");

  auto bad_dir = base::Run(Context::Background(), {"pwd"}, Dir("/nonexistent"));
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "chdir /nonexistent: no such file or directory");

  // An empty argument list names no program and must come back as an error.
  EXPECT_FALSE(base::Run(Context::Background(), {}).has_value());
}

TEST(ProcessTest, CancelKillsTheChildAndReturnsTheContextError) {
  auto process = Process::Start({"sleep", "30"});
  ASSERT_TRUE(process.has_value());
  pid_t pid = process->pid();
  // The 50 ms deadline is far shorter than the child's 30 s, so only the context can end this
  // wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto result = process->Wait(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(Gone(pid)) << "child still exists after Wait returned";
  // Once Wait has reaped the child, the pid may be reused by the kernel, so later calls must
  // report ErrProcessDone instead of acting on it.
  EXPECT_TRUE(process->Wait(Context::Background()).error().Is(ErrProcessDone));
  EXPECT_TRUE(process->Kill().error().Is(ErrProcessDone));
}

TEST(ProcessTest, CancelWhileTheChildIsQuietButHoldsItsOutputOpen) {
  // The child closes nothing and writes nothing: only the context can end the wait.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // With exec the shell becomes sleep, so the process that gets killed is also the one holding the
  // output. A separate sleep could outlive its shell and keep the pipe open.
  auto result = base::Run(ctx, {"sh", "-c", "exec sleep 30"});
  // Join before the assertions: a fatal one returns from the test, and destroying a joinable
  // std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrCanceled));
}

TEST(ProcessTest, DiscardedOutputEndsTheWaitWhenTheChildExits) {
  // The child exits at once but leaves a descendant holding its output, as a
  // clipboard owner does: with the output discarded the wait ends with the
  // child, not with the descendant.
  ProcessOptions options;
  options.input = "text";
  options.discard_output = true;
  // The limit is below the descendant's 30 s, so a wait that followed the descendant would fail
  // with a deadline error instead of passing late.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto result = base::Run(ctx, {"sh", "-c", "cat; echo out; sleep 30 & exit 3"}, options);
  cancel();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_text, "");
}

TEST(ProcessTest, KillFromAnotherThreadEndsTheWait) {
  auto process = Process::Start({"sleep", "30"});
  ASSERT_TRUE(process.has_value());
  // The child sleeps for 30 s, so Kill finds it alive whether it runs before or after Wait begins.
  // With no context ending, the kill is reported as a normal result carrying SIGKILL.
  std::thread killer([&] { EXPECT_TRUE(process->Kill().has_value()); });
  auto result = process->Wait(Context::Background());
  killer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_EQ(result->ExitStatus().error().message(), "signal: killed");
}

TEST(ProcessTest, DroppedProcessIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto process = Process::Start({"sleep", "30"});
    ASSERT_TRUE(process.has_value());
    // Keep the pid, because the process object is destroyed at the end of this block.
    pid = process->pid();
  }
  // Checked once without polling: the destructor itself must have reaped the child by the time it
  // returns.
  EXPECT_TRUE(Gone(pid));
}

TEST(ProcessTest, ChildDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A signal mask passes through fork and exec, so SIGTERM is blocked just around the start to
  // give the child a mask it must not keep.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto process = Process::Start({"sleep", "30"});
  // Restore the mask before any assertion can return and leave SIGTERM blocked in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(process->Signal(SIGTERM).has_value());
  // If the child had kept the mask, SIGTERM would stay pending; this 10 s bound then fails the
  // test well before the sleep ends.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  auto result = process->Wait(ctx);
  ASSERT_TRUE(result.has_value()) << "SIGTERM did not end the child";
  EXPECT_EQ(result->signal, SIGTERM);
}

TEST(ProcessTest, InheritedStreamsAreThisProcesssOwn) {
  auto dir = MakeTempDir("", "process-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string out_path = *dir + "/out";
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(out.get(), 0);
  // Flush first, or text already buffered by this process could land in the file once the
  // descriptors are switched.
  std::fflush(stdout);
  std::fflush(stderr);
  // These duplicates keep the real streams reachable. They are put back before the assertions, so
  // that failure messages do not go into the file.
  UniqueFd saved_out(::dup(STDOUT_FILENO));
  UniqueFd saved_err(::dup(STDERR_FILENO));
  ::dup2(out.get(), STDOUT_FILENO);
  ::dup2(out.get(), STDERR_FILENO);
  ProcessOptions options;
  options.inherit_stdio = true;
  options.input = "ignored";
  auto result = base::Run(Context::Background(),
                          {"sh", "-c", "echo to-out; echo to-err >&2; exit 3"}, options);
  ::dup2(saved_out.get(), STDOUT_FILENO);
  ::dup2(saved_err.get(), STDERR_FILENO);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_text, "");
  // Both streams were duplicated from one descriptor and share its file offset, so the second line
  // follows the first instead of overwriting it.
  EXPECT_EQ(ReadFile(out_path).value_or(""), "to-out\nto-err\n");
  ASSERT_TRUE(RemoveAll(*dir).has_value());
}

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("", "process-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).has_value()); }
  std::string dir_;
};

TEST_F(DetachedTest, RunsInANewSessionAndIsReapedWhenKilled) {
  auto pid = StartDetached({"sleep", "30"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // A process that starts a session becomes its leader, and the session id is then its own pid. A
  // failed lookup gives -1 and fails here too.
  EXPECT_EQ(SessionOf(*pid), *pid) << "the child leads its own session";
  EXPECT_NE(SessionOf(*pid), ::getsid(0));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The test never waits for the child itself, so the pid disappears only if the reaping is done
  // elsewhere.
  EXPECT_TRUE(WaitUntilGone(*pid)) << "killed child left as a zombie";
}

TEST_F(DetachedTest, AppendsOutputToTheLogFile) {
  const std::string log = dir_ + "/service.log";
  for (std::string word : {"first", "second"}) {
    auto pid = StartDetached({"sh", "-c", "echo " + word + "; echo " + word + "-err >&2"},
                             Logged(dir_, log));
    ASSERT_TRUE(pid.has_value());
    // Wait for the first child to end before starting the second, so the order of lines in the log
    // is fixed. The second start must append, not truncate.
    ASSERT_TRUE(WaitUntilGone(*pid));
  }
  EXPECT_EQ(ReadFile(log).value(), "first\nfirst-err\nsecond\nsecond-err\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the log is for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DetachedTest, StartErrorsAreReported) {
  auto missing = StartDetached({"quirn-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrExecutableNotFound));
  // The program is a valid one, so the error can come only from the log path, whose folder does
  // not exist.
  auto bad_log = StartDetached({"true"}, Logged("", dir_ + "/missing/log"));
  ASSERT_FALSE(bad_log.has_value());
  EXPECT_TRUE(bad_log.error().Is(ErrNotExist));
}

// A folder of entries for the search, set as $PATH (with an empty entry and a
// missing folder first) for the test's life.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *MakeTempDir("", "lookpath-");
    // Copy the value now, since the setenv below may invalidate the pointer that getenv returned.
    if (const char* path = std::getenv("PATH")) saved_ = path;
    ::setenv("PATH", (dir_ + "/missing::" + dir_ + "/a:" + dir_ + "/b").c_str(), 1);
    ASSERT_TRUE(MakeDirs(dir_ + "/a", 0755));
    ASSERT_TRUE(MakeDirs(dir_ + "/b", 0755));
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
    (void)RemoveAll(dir_);
  }
  // Writes a small script under the test folder and returns its full path, the form LookPath is
  // expected to give. The parent folder must already exist.
  std::string Make(const std::string& rel, mode_t mode) {
    const std::string path = dir_ + "/" + rel;
    EXPECT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n", mode));
    return path;
  }
  std::string dir_;
  std::string saved_;
};

TEST_F(LookPathTest, SearchesThePathInOrderForExecutableFiles) {
  Make("a/tool", 0644);                        // no execute bit: passed over
  ASSERT_TRUE(MakeDirs(dir_ + "/a/other", 0755));  // a folder: passed over
  const std::string tool = Make("b/tool", 0755);
  const std::string other = Make("b/other", 0700);
  EXPECT_EQ(LookPath("tool"), tool);
  EXPECT_EQ(LookPath("other"), other);
  EXPECT_TRUE(IsExecutable(tool));
  EXPECT_FALSE(IsExecutable(dir_ + "/a/tool"));
  // A folder with mode 0755 has execute bits as well, so the mode alone does not decide.
  EXPECT_FALSE(IsExecutable(dir_ + "/a"));

  auto missing = LookPath("nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrExecutableNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"nothing-here\": executable file not found in $PATH");
  EXPECT_TRUE(LookPath("").error().Is(ErrExecutableNotFound));
}

// A slash turns the $PATH search off, so the error can tell a missing file from one that lacks the
// execute bit.
TEST_F(LookPathTest, ANameWithASlashIsCheckedAsAPath) {
  const std::string tool = Make("a/tool", 0755);
  const std::string plain = Make("a/plain", 0644);
  EXPECT_EQ(LookPath(tool), tool);
  EXPECT_TRUE(LookPath(dir_ + "/a/none").error().Is(ErrNotExist));
  EXPECT_TRUE(LookPath(plain).error().Is(ErrPermission));
  EXPECT_FALSE(LookPath(dir_ + "/a"));
}

}  // namespace
}  // namespace quirn::base
