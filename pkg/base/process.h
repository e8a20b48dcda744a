// Child processes: started with posix_spawnp from an argument vector (never
// through a shell), with captured output, killed when their context ends.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::base {

// The program name has no "/" and is not on the search path.
inline const ErrorKind ErrExecutableNotFound{"executable file not found in $PATH"};
// Wait or Kill on a process that has already been waited for.
inline const ErrorKind ErrProcessDone{"process already finished"};

struct ProcessOptions {
  // Working folder of the child; empty: this process's.
  std::string dir;
  // The child's whole environment as "KEY=value" entries; unset: this process's.
  std::optional<std::vector<std::string>> env;
  // Standard input; unset: /dev/null.
  std::optional<std::string> input;
  // Standard error goes into stdout_text, interleaved as written.
  bool combined_output = false;
  // Process::Start only: the child shares this process's standard input,
  // output and error instead of pipes (input and combined_output do not
  // apply; the result's texts stay empty).
  bool inherit_stdio = false;
  // Process::Start only: standard output and error go to /dev/null, so a
  // child that leaves a descendant holding them (a clipboard owner) does not
  // keep Wait reading; the result's texts stay empty.
  bool discard_output = false;
  // StartDetached only: standard output and error are appended to this file
  // (created with mode 0600); empty: /dev/null.
  std::string log_path;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;      // the signal that ended it, or 0
  std::string stdout_text;
  std::string stderr_text;

  bool Success() const { return exit_code == 0; }
  // Empty on success, else "exit status 2" or "signal: killed".
  Status ExitStatus() const;
};

class Process {
 public:
  // Starts `argv` with its standard output and error captured through pipes.
  static Result<Process> Start(const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process never waited for is killed and reaped, so none is left behind.
  ~Process();

  pid_t pid() const;

  // Feeds the input, collects the output until both streams end, then reaps
  // the process. When `ctx` ends first the process gets SIGKILL, is reaped,
  // and the context's error is returned. Only the first call waits.
  Result<ProcessResult> Wait(const Context& ctx);

  // Sends SIGKILL (or `sig`); safe against a reused pid. May be called from
  // another thread while Wait runs; ErrProcessDone once reaped.
  Status Kill() { return Signal(SIGKILL); }
  Status Signal(int sig);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Starts `argv`, waits for it and returns its exit status and output. A
// non-zero exit is a result, not an error; failing to start is an error.
Result<ProcessResult> Run(const Context& ctx, const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// Whether `path` (symbolic links followed) is a file other than a folder
// with at least one execute bit (mask 0111).
bool IsExecutable(const std::string& path);

// Where `name` would be started from: a name with "/" is checked as a path
// itself; otherwise the folders of $PATH are searched in order (an empty
// entry is the current folder). A hit must be an IsExecutable file. Fails
// with ErrExecutableNotFound for a bare name, or with the path's own error
// (ErrNotExist, ErrPermission) for a path.
Result<std::string> LookPath(std::string_view name);

// Starts `argv` in a new session, detached from this process's terminal and
// signals, with standard input from /dev/null and output appended to
// options.log_path (options.input and combined_output do not apply). Returns its pid; the process
// is reaped in the background when it ends, so a liveness check with kill(pid, 0) stays truthful.
Result<pid_t> StartDetached(const std::vector<std::string>& argv,
                            const ProcessOptions& options = {});

}  // namespace quirn::base
