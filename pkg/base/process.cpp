/*
 * Starts child processes with posix_spawnp, exchanges data with them over pipes and collects how
 * they ended. Process::Start prepares the descriptors, spawns and hands the parent's pipe ends to
 * a State; Process::Wait then feeds the input, gathers the output and reaps the child, giving way
 * to the context while it waits. State owns the pid and descriptors, and its destructor kills and
 * reaps a child not yet reaped. Signals go through a pidfd where the kernel has one, otherwise
 * through the pid guarded by the reaped flag. StartDetached shares the spawning but leaves reaping
 * to a thread.
 */
#include "pkg/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/base/files.h"

extern char** environ;

namespace quirn::base {

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel offers no pidfd
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string input;
  // Atomic because Signal may read it from one thread while Wait sets it on another.
  std::atomic<bool> reaped{false};
  bool waited = false;

  ~State() {
    // pid stays -1 until the spawn succeeds, so a failed spawn leaves only descriptors to close
    // here. The signal has to come before Reap, which blocks until the child has ended.
    if (pid > 0 && !reaped) {
      SendSignal(SIGKILL);
      CloseStreams();
      int status = 0;
      Reap(&status);
    }
    CloseStreams();
    if (pidfd >= 0) ::close(pidfd);
  }

  // Returns 0 or an errno value. A pidfd keeps naming this very child even after its pid is
  // reused; with kill the number alone could hit a stranger, hence the reaped check.
  int SendSignal(int sig) {
    if (pidfd >= 0) {
      if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
      return errno;
    }
    if (reaped) return ESRCH;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }

  void CloseStreams() {
    for (int* fd : {&stdin_fd, &stdout_fd, &stderr_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Blocks until the child ends. Must not run again after that, since a reaped pid may be reused.
  void Reap(int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

namespace {

// Descriptors closed on scope exit.
class FdList {
 public:
  int Add(int fd) {
    fds_.emplace_back(fd);
    return fd;
  }

 private:
  std::vector<UniqueFd> fds_;
};

Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return Ok();
}

// /dev/null for a child's standard streams; closed on exec.
Result<int> OpenNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", "/dev/null", errno));
  return fd;
}

// The pointers refer into the given strings, which must outlive the result unchanged. The closing
// nullptr marks the end of the array for posix_spawnp.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attributes and file actions, released on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  // The child starts with no blocked signals and default handling of the
  // signals a daemon blocks or ignores (dispositions set to ignore survive exec).
  void ResetSignals(short extra_flags) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  }
  // The copy stays open across exec, while the close-on-exec original does not reach the new
  // program.
  void Dup(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void Chdir(const std::string& dir) {
    ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  Result<pid_t> Spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) return Fail("start process: empty command");
    if (!options.dir.empty()) {
      // Checked here so a bad folder is reported as a chdir error naming it; posix_spawnp gives
      // one error number for the whole start.
      struct stat st {};
      if (::stat(options.dir.c_str(), &st) != 0)
        return Fail(PathError("chdir", options.dir, errno));
      if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", options.dir, ENOTDIR));
      Chdir(options.dir);
    }
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> env;
    if (options.env) env = CStrings(*options.env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions_, &attr_, args.data(),
                            options.env ? env.data() : environ);
    if (rc != 0) {
      // posix_spawnp returns the error number instead of setting errno. ENOENT for a bare name is
      // reported as a failed search; with a "/" it is reported against that path.
      if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
        return Fail(Error(ErrExecutableNotFound, fmt::format("exec: \"{}\": {}", argv[0],
                                                             ErrExecutableNotFound.message())));
      }
      return Fail(PathError("start", argv[0], rc));
    }
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", errno));
  }
  return Ok();
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this
// process: the signal is blocked on this thread and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  // Only a SIGPIPE raised by this write is consumed; one already pending before it is left for its
  // receiver. The zero timeout takes the signal without waiting.
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The caller tells EAGAIN from a real failure by errno, which the calls since the write may have
  // changed.
  errno = saved;
  return n;
}

// Gives -1 on a kernel without pidfd_open; State then falls back to kill, and Wait to polling with
// waitpid.
int PidfdOpen(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

Status ProcessResult::ExitStatus() const {
  if (signal != 0) {
    const char* description = ::sigdescr_np(signal);  // thread-safe, unlike strsignal
    std::string name = description != nullptr ? description : fmt::format("signal {}", signal);
    // Lowercases an ASCII capital by adding 32, so signal 9, "Killed", reads "signal: killed".
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return Failf("signal: {}", name);
  }
  if (exit_code != 0) return Failf("exit status {}", exit_code);
  return Ok();
}

// Defined here, where State is complete, because unique_ptr needs that to destroy it.
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

Result<Process> Process::Start(const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  // Closes this process's copies of the child's ends on return. A write end left open here would
  // keep Wait from ever seeing the end of the output.
  FdList child_ends;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Takes each parent end as soon as its pipe exists, so an early return below closes it, and
  // after the spawn also ends the child.
  auto state = std::make_unique<State>();

  SpawnSetup setup;
  setup.ResetSignals(0);
  // With inherited streams all three descriptors stay -1, and Wait goes straight to the exit.
  if (!options.inherit_stdio) {
    if (options.input) {
      QUIRN_RETURN_IF_ERROR(MakePipe(in));
      child_ends.Add(in[0]);
      state->stdin_fd = in[1];
      state->input = *options.input;
      setup.Dup(in[0], STDIN_FILENO);
    } else {
      QUIRN_ASSIGN_OR_RETURN(int null_fd, OpenNull(O_RDONLY));
      setup.Dup(child_ends.Add(null_fd), STDIN_FILENO);
    }
    if (options.discard_output) {
      QUIRN_ASSIGN_OR_RETURN(int null_fd, OpenNull(O_WRONLY));
      setup.Dup(child_ends.Add(null_fd), STDOUT_FILENO);
      setup.Dup(null_fd, STDERR_FILENO);
    } else {
      QUIRN_RETURN_IF_ERROR(MakePipe(out));
      child_ends.Add(out[1]);
      state->stdout_fd = out[0];
      setup.Dup(out[1], STDOUT_FILENO);
      if (options.combined_output) {
        setup.Dup(out[1], STDERR_FILENO);
      } else {
        QUIRN_RETURN_IF_ERROR(MakePipe(err));
        child_ends.Add(err[1]);
        state->stderr_fd = err[0];
        setup.Dup(err[1], STDERR_FILENO);
      }
    }
  }
  QUIRN_ASSIGN_OR_RETURN(state->pid, setup.Spawn(argv, options));
  state->pidfd = PidfdOpen(state->pid);
  // Wait serves up to three pipes from one thread, so a blocking write to a child that is itself
  // blocked on output would stall both.
  for (int fd : {state->stdin_fd, state->stdout_fd, state->stderr_fd}) {
    if (fd >= 0) QUIRN_RETURN_IF_ERROR(SetNonBlocking(fd));
  }
  // With nothing to send, the child sees the end of its input at once instead of when Wait runs.
  if (state->stdin_fd >= 0 && state->input.empty()) {
    ::close(state->stdin_fd);
    state->stdin_fd = -1;
  }
  return Process(std::move(state));
}

Result<ProcessResult> Process::Wait(const Context& ctx) {
  if (!state_ || state_->waited) return Fail(ErrProcessDone);
  State& s = *state_;
  // Set before any work, so after a failed poll a second Wait is refused and the destructor ends
  // the child.
  s.waited = true;
  ProcessResult result;
  size_t input_offset = 0;

  // Output collected so far is dropped. The kill comes first, as the blocking Reap would otherwise
  // wait for a child that may never end.
  auto cancel = [&]() -> Result<ProcessResult> {
    s.SendSignal(SIGKILL);
    s.CloseStreams();
    int status = 0;
    s.Reap(&status);
    return Fail(ctx.Err().error());
  };

  // Output first: a process is finished for us once both streams end.
  char buffer[65536];
  while (s.stdin_fd >= 0 || s.stdout_fd >= 0 || s.stderr_fd >= 0) {
    // poll ignores negative descriptors and leaves their revents 0, so closed streams keep their
    // slots.
    pollfd fds[4] = {
        {s.stdin_fd, POLLOUT, 0},
        {s.stdout_fd, POLLIN, 0},
        {s.stderr_fd, POLLIN, 0},
        {ctx.Fd(), POLLIN, 0},
    };
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (fds[3].revents != 0 || ctx.Done()) return cancel();
    if (fds[0].revents != 0) {
      ssize_t n =
          WriteNoSigpipe(s.stdin_fd, s.input.data() + input_offset, s.input.size() - input_offset);
      // A pipe may take only part of the data; the offset carries the rest to the next round.
      if (n > 0) input_offset += static_cast<size_t>(n);
      bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
      // A child that stops reading early just loses the rest of its input.
      if (failed || input_offset == s.input.size()) {
        ::close(s.stdin_fd);
        s.stdin_fd = -1;
      }
    }
    for (auto [index, fd, text] : {std::tuple{1, &s.stdout_fd, &result.stdout_text},
                                   std::tuple{2, &s.stderr_fd, &result.stderr_text}}) {
      // Any event counts, not just POLLIN: when the last writer is gone poll may report only
      // POLLHUP, and the read then returns 0 and closes the stream.
      if (fds[index].revents == 0) continue;
      ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  // Then the exit, still giving way to the context.
  if (s.pidfd >= 0) {
    for (;;) {
      pollfd fds[2] = {{s.pidfd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll", errno));
      }
      // The exit is looked at first, so a process that ended together with the context still
      // yields its result.
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0 || ctx.Done()) return cancel();
    }
  } else {
    // No pidfd: check for the exit between short waits on the context.
    for (;;) {
      // A successful waitpid has reaped the child, so the result is built here and Reap is not
      // called again.
      int status = 0;
      pid_t done = ::waitpid(s.pid, &status, WNOHANG);
      if (done == s.pid) {
        s.reaped = true;
        if (WIFSIGNALED(status)) {
          result.signal = WTERMSIG(status);
        } else {
          result.exit_code = WEXITSTATUS(status);
        }
        return result;
      }
      if (ctx.WaitFor(std::chrono::milliseconds(5))) return cancel();
    }
  }
  int status = 0;
  s.Reap(&status);
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

Status Process::Signal(int sig) {
  if (!state_) return Fail(ErrProcessDone);
  int rc = state_->SendSignal(sig);
  if (rc == ESRCH && state_->reaped) return Fail(ErrProcessDone);
  // ESRCH before reaping: the process has exited but is not reaped yet.
  if (rc != 0 && rc != ESRCH) return Fail(SysError("kill", rc));
  return Ok();
}

Result<ProcessResult> Run(const Context& ctx, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  QUIRN_ASSIGN_OR_RETURN(Process process, Process::Start(argv, options));
  return process.Wait(ctx);
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(std::string_view name) {
  const std::string program(name);
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
      return Fail(Wrapf(PathError("stat", program, errno), "exec: \"{}\"", program));
    }
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
      return Fail(Wrapf(PathError("stat", program, S_ISDIR(st.st_mode) ? EISDIR : EACCES),
                        "exec: \"{}\"", program));
    }
    return program;
  }
  if (!program.empty()) {
    const char* path_env = std::getenv("PATH");
    // An unset PATH acts like one empty entry, so the current folder is tried. "/bin:" gives /bin
    // and then ".".
    std::string_view dirs = path_env != nullptr ? path_env : "";
    while (true) {
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      if (IsExecutable(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(Error(ErrExecutableNotFound,
                    fmt::format("exec: \"{}\": {}", program, ErrExecutableNotFound.message())));
}

Result<pid_t> StartDetached(const std::vector<std::string>& argv, const ProcessOptions& options) {
  FdList fds;
  SpawnSetup setup;
  setup.ResetSignals(POSIX_SPAWN_SETSID);
  QUIRN_ASSIGN_OR_RETURN(int null_fd, OpenNull(O_RDWR));
  fds.Add(null_fd);
  int out_fd = null_fd;
  if (!options.log_path.empty()) {
    out_fd = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out_fd < 0) return Fail(PathError("open", options.log_path, errno));
    fds.Add(out_fd);
  }
  setup.Dup(null_fd, STDIN_FILENO);
  setup.Dup(out_fd, STDOUT_FILENO);
  setup.Dup(out_fd, STDERR_FILENO);
  // The descriptors in fds are closed here on return; the child keeps its own copies.
  QUIRN_ASSIGN_OR_RETURN(pid_t pid, setup.Spawn(argv, options));
  // Nobody else waits for it: reap it when it ends so it never lingers as a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace quirn::base
