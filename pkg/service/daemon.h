// Daemon process control: the operations the command line uses to start,
// stop and query a project's daemon, and the body of the daemon process.
//
// The pid file is the one fact shared between the processes. A live process
// whose id it holds counts as the daemon only when its command line is a
// daemon's of this project (or the multi-project daemon's); every signal goes
// through a pidfd opened before that test, so the test and the signals
// concern one process even when the id is reused meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::service {

inline const ErrorKind ErrServiceNotRunning{"service is not running"};

struct DaemonOptions {
  // The program started as the daemon; empty: this one (/proc/self/exe).
  std::string Executable;
  // How long StartDaemon waits before checking that the child still lives.
  std::chrono::milliseconds StartSettle{100};
  // How long StartDaemon then waits for the daemon's socket to take a
  // connection (the watches are in place by then); zero: no wait. A daemon
  // slower than this is left starting.
  std::chrono::milliseconds AnswerWait{0};
  // The clock of StopDaemon's checks. Null: the real clock.
  std::shared_ptr<base::Clock> Clock;
};

// What `init` and `service start` start a daemon with: they return once it
// answers, so that a change made after they return is never missed.
DaemonOptions LauncherOptions();

// A live daemon named by a pid file.
struct RunningDaemon {
  pid_t PID = 0;
  // Refers to that very process for as long as it is open.
  base::UniqueFd Pidfd;
};

// The liveness check: the daemon named by the pid file, or none. A file
// naming a gone process or another program is deleted; one whose content is
// not a process id is left in place.
std::optional<RunningDaemon> checkRunning(const std::string& pid_file);

Status StartDaemon(const std::string& project_root, const std::string& log_file,
                   const std::string& pid_file, bool debug, const DaemonOptions& options = {});
// ErrServiceNotRunning when no daemon runs (its registry entry is removed).
Status StopDaemon(const std::string& pid_file, const DaemonOptions& options = {});

struct DaemonStatus {
  bool Running = false;
  pid_t PID = 0;  // when running
};
DaemonStatus GetDaemonStatus(const std::string& pid_file);

// The daemon process: sets up the log, builds the project's manager and runs
// it until SIGINT, SIGTERM or a failed health check.
Status RunDaemon(const std::string& project_root, const std::string& log_file, bool debug);

// The registry step after a stop: only for a pid file inside a ".quirn"
// folder, whose parent is the project root; with `compare_pid` only while the
// entry names `pid`.
void unregisterFromPIDFileWithPID(const std::string& pid_file, pid_t pid, bool compare_pid);

}  // namespace quirn::service
