/*
 * Starts, stops and queries a project's daemon from outside, and runs the daemon process itself.
 * StartDaemon holds the daemon lock while it checks for a running daemon, spawns the program with
 * run-daemon arguments and writes the pid file; it then checks that the child survived and
 * registers it. StopDaemon and GetDaemonStatus both begin with checkRunning, which turns the pid
 * file into a verified process and deletes a stale file on the way. The registry is secondary
 * throughout: a failure to update it is logged and changes no result.
 */
#include "pkg/service/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "pkg/log/setup.h"
#include "pkg/service/daemon_identity.h"
#include "pkg/service/daemon_lock.h"
#include "pkg/service/daemon_registry.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

// The log names files, prompts and errors of the project: the owner's only.
constexpr mode_t kLogFileMode = 0600;
// With a check every 100 ms, SIGTERM gets about 5 s (50 checks) to work and SIGKILL about 2 s (20
// checks).
constexpr int kTermChecks = 50;
constexpr int kKillChecks = 20;
constexpr auto kCheckInterval = std::chrono::milliseconds(100);

log::Logger DaemonLog() { return log::Default().With("component", "daemon"); }

// The project a pid file belongs to: <root>/.quirn/service.pid.
std::string ProjectRootOfPidFile(const std::string& pid_file) {
  return std::filesystem::path(pid_file).parent_path().parent_path().string();
}

// Returns -1 with errno set on failure. The kernel marks a pidfd close-on-exec, so spawned
// programs do not inherit it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal 0 delivers nothing and only tests whether the process could be signalled; checkRunning
// uses it that way.
Status PidfdSignal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return Ok();
  return Fail(base::SysError("pidfd_send_signal", errno));
}

// A pidfd turns readable once its process has ended (a zombie has ended too,
// where signal 0 would still reach it).
bool ProcessEnded(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  int n;
  do {
    // Timeout 0 makes this a look, not a wait. A poll that fails for a reason other than EINTR
    // counts as "not ended".
    n = ::poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// A file that is already gone is the wanted outcome, so ENOENT passes silently; other failures are
// only logged, and the caller still reports no daemon.
void RemoveStalePidFile(const std::string& pid_file) {
  if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
    DaemonLog().Warn(
        "Failed to remove stale PID file",
        {{"pidFile", pid_file}, {"error", base::PathError("remove", pid_file, errno)}});
  }
}

// Up to `checks` checks, waiting between those that find the process alive.
// True when one found it gone.
bool WaitForExit(base::Clock& clock, int pidfd, int checks) {
  for (int i = 0; i < checks; ++i) {
    if (ProcessEnded(pidfd)) return true;
    (void)clock.SleepFor(base::Context::Background(), kCheckInterval);
  }
  return false;
}

Result<std::string> ExecutablePath(const DaemonOptions& options) {
  if (!options.Executable.empty()) return options.Executable;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(base::PathError("readlink", "/proc/self/exe", ec.value()));
  return exe.string();
}

// The launcher's hold on the daemon lock: "already running" when another
// launcher or a daemon keeps it.
Result<base::UniqueFd> LockForStart(const std::string& pid_file) {
  auto lock = AcquireDaemonLock(DaemonLockPath(pid_file));
  if (lock) return lock;
  if (!lock.error().Is(ErrDaemonLockBusy)) {
    return Fail(Wrap(lock.error(), "failed to take daemon lock"));
  }
  // The id is only for the message and is not verified. It can be missing, because another
  // launcher holds the lock before it has written the pid file.
  if (auto pid = ReadPidFile(pid_file)) return Failf("service already running with PID {}", *pid);
  return Fail("service already running");
}

}  // namespace

std::optional<RunningDaemon> checkRunning(const std::string& pid_file) {
  std::optional<pid_t> pid = ReadPidFile(pid_file);
  if (!pid) return std::nullopt;
  base::UniqueFd pidfd(PidfdOpen(*pid));
  if (pidfd.get() < 0) {
    RemoveStalePidFile(pid_file);
    return std::nullopt;
  }
  // The pidfd came first: if the id was handed on before the command line
  // was read, the process the pidfd holds is gone and the last test fails.
  if (!IsDaemonProcess(*pid, ProjectRootOfPidFile(pid_file)) || ProcessEnded(pidfd.get()) ||
      !PidfdSignal(pidfd.get(), 0)) {
    RemoveStalePidFile(pid_file);
    return std::nullopt;
  }
  // The caller now owns the pidfd and should signal through it, not through the bare id, which may
  // be reused once the process is gone.
  return RunningDaemon{.PID = *pid, .Pidfd = std::move(pidfd)};
}

Status StartDaemon(const std::string& project_root, const std::string& log_file,
                   const std::string& pid_file, bool debug, const DaemonOptions& options) {
  // Held until the pid file is written, so two launchers cannot both pass the check below and
  // spawn; an early return releases it.
  QUIRN_ASSIGN_OR_RETURN(base::UniqueFd lock, LockForStart(pid_file));
  // The lock alone does not settle it: checkRunning also accepts a multi-project daemon, and it
  // clears a stale pid file before a new one is written.
  if (auto running = checkRunning(pid_file)) {
    return Failf("service already running with PID {}", running->PID);
  }
  auto exe = ExecutablePath(options);
  if (!exe) return Fail(Wrap(exe.error(), "failed to get executable path"));

  // Created here with its final mode; the child appends to it.
  base::UniqueFd log_fd(
      ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
  if (log_fd.get() < 0) {
    return Fail(Wrap(base::PathError("open", log_file, errno), "failed to create log file"));
  }

  // IsDaemonCommandLine depends on this layout: "service" and "run-daemon" must be arguments 1 and
  // 2, with --project-root after them. Otherwise checkRunning would take the new child for a
  // foreign process and delete its pid file.
  std::vector<std::string> argv = {*exe,         "service",    "run-daemon", "--project-root",
                                   project_root, "--pid-file", pid_file,     "--log-file",
                                   log_file};
  if (debug) argv.emplace_back("--debug");
  base::ProcessOptions spawn;
  spawn.log_path = log_file;
  auto child = base::StartDetached(argv, spawn);
  if (!child) return Fail(Wrap(child.error(), "failed to start daemon"));
  const pid_t pid = *child;

  // Without a pid file no later stop or status could find the child, so it is killed when the
  // write fails. If the kill fails too, both errors are returned, since a daemon may be left
  // running.
  if (Status st = base::WriteFileAtomic(pid_file, std::to_string(pid), kPidFileMode); !st) {
    Error err = Wrap(st.error(), "failed to write PID file");
    if (::kill(pid, SIGKILL) != 0) {
      Error kill_err = Wrap(base::SysError("kill", errno), "kill daemon");
      return Fail(Error(err.message() + "\n" + kill_err.message()));
    }
    return Fail(err);
  }
  lock.Reset();  // the child takes it over for its life

  std::this_thread::sleep_for(options.StartSettle);
  // A child that has died by now counts as ended even as a zombie, and this check also removes the
  // pid file just written for it.
  if (!checkRunning(pid_file)) return Fail("daemon exited immediately after starting");

  // A failed registration is no failed start: stop and status work from the pid file.
  if (Status st = Register(project_root, pid, pid_file, log_file, base::Now()); !st) {
    DaemonLog().Warn("Failed to register daemon", {{"error", st.error()}});
  }
  log::Default().Info("Started daemon", {{"pid", pid}});
  return Ok();
}

Status StopDaemon(const std::string& pid_file, const DaemonOptions& options) {
  std::optional<RunningDaemon> daemon = checkRunning(pid_file);
  if (!daemon) {
    // No live process is left to compare with, so the entry is removed whatever id it names; the 0
    // is ignored.
    unregisterFromPIDFileWithPID(pid_file, 0, false);
    return Fail(ErrServiceNotRunning);
  }
  const pid_t pid = daemon->PID;
  const int pidfd = daemon->Pidfd.get();
  base::Clock& clock = options.Clock ? *options.Clock : base::RealClock();

  // SIGKILL is tried at once if SIGTERM cannot be sent; only when both fail does the stop give up
  // here.
  if (Status st = PidfdSignal(pidfd, SIGTERM); !st) {
    if (Status killed = PidfdSignal(pidfd, SIGKILL); !killed) {
      return Fail(Wrap(killed.error(), "failed to stop process"));
    }
  }
  if (!WaitForExit(clock, pidfd, kTermChecks)) {
    DaemonLog().Warn("Daemon did not exit after SIGTERM; forcing SIGKILL", {{"pid", pid}});
    // Called directly because errno is needed: ESRCH means the daemon ended after the last check,
    // which is success.
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return Fail(Wrap(base::SysError("pidfd_send_signal", errno), "failed to force stop process"));
    }
    if (!WaitForExit(clock, pidfd, kKillChecks)) {
      // Returning here keeps the pid file and the registry entry, so the daemon can still be found
      // and stopped again.
      return Failf("process {} is still running after SIGKILL", pid);
    }
  }

  if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
    log::Default().Warn(
        "Failed to remove PID file",
        {{"pidFile", pid_file}, {"error", base::PathError("remove", pid_file, errno)}});
  }
  // The id is compared so that an entry written meanwhile for a newer daemon survives.
  unregisterFromPIDFileWithPID(pid_file, pid, true);
  log::Default().Info("Stopped daemon", {{"pid", pid}});
  return Ok();
}

// Not purely a read: checkRunning may delete a stale pid file. The pidfd closes on return, so the
// id is a snapshot and no hold on the process.
DaemonStatus GetDaemonStatus(const std::string& pid_file) {
  DaemonStatus status;
  if (auto daemon = checkRunning(pid_file)) {
    status.Running = true;
    status.PID = daemon->PID;
  }
  return status;
}

void unregisterFromPIDFileWithPID(const std::string& pid_file, pid_t pid, bool compare_pid) {
  std::filesystem::path dir = std::filesystem::path(pid_file).parent_path();
  // For "/p/.quirn/service.pid" the folder is "/p/.quirn" and the root "/p"; in any other folder
  // the root cannot be derived, and nothing is unregistered.
  if (dir.filename() != ".quirn") return;
  const std::string root = dir.parent_path().string();
  Status st = compare_pid ? UnregisterIfPID(root, pid) : Unregister(root);
  if (!st) {
    DaemonLog().Warn("Failed to unregister daemon", {{"projectRoot", root}, {"error", st.error()}});
  }
}

Status RunDaemon(const std::string& project_root, const std::string& log_file, bool debug) {
  if (project_root.empty()) return Fail("project root is required");
  if (log_file.empty()) return Fail("log file is required");
  if (Status st = log::SetupLogger(false, true, debug, log_file); !st) {
    return Fail(Wrap(st.error(), "failed to initialize daemon logger"));
  }
  log::Default().Info("=== Quirn Daemon Starting ===",
                      {{"projectRoot", project_root}, {"logFile", log_file}, {"debug", debug}});

  // Shared by the failed and the normal exit, as the launcher may have registered this process
  // before the manager was built. The log closes last because unregistering can still write a
  // warning.
  auto exit_steps = [&] {
    const pid_t self = ::getpid();
    if (Status st = UnregisterIfPID(project_root, self); !st) {
      DaemonLog().Warn("Failed to unregister daemon during process exit",
                       {{"projectRoot", project_root}, {"pid", self}, {"error", st.error()}});
    }
    log::CloseLogger();
  };

  auto manager = NewManager(project_root);
  if (!manager) {
    exit_steps();
    return Fail(manager.error());
  }
  Status result = (*manager)->Start();
  if (!result) {
    log::Default().Error("Quirn daemon exiting with error", {{"error", result.error()}});
  } else {
    log::Default().Info("=== Quirn Daemon Exiting ===");
  }
  // The manager is destroyed while the log is still open, so its teardown can write to it.
  manager->reset();
  exit_steps();
  return result;
}

}  // namespace quirn::service
