// A real daemon child for tests: the built `quirn` binary started with
// `service run-daemon` on a project and HOME of the test's own, waited for
// until it is up, and stopped with SIGTERM.
//
// The test target needs the binary's path, e.g. in CMake:
//   add_dependencies(<target> quirn)
//   target_compile_definitions(<target> PRIVATE QUIRN_BINARY="$<TARGET_FILE:quirn>")
// and links quirn_base (and quirn_service for MakeDaemonProject).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "tests/support/child_env.h"

extern char** environ;

namespace quirn::testsupport {

struct DaemonChildOptions {
#ifdef QUIRN_BINARY
  std::string Binary = QUIRN_BINARY;
#else
  std::string Binary;
#endif
  // The child's HOME; empty: this process's.
  std::string Home;
  bool Debug = false;
  // Extra "KEY=value" entries of the child's environment.
  std::vector<std::string> Env;
  // How long Start waits for the daemon to come up.
  std::chrono::seconds StartTimeout{60};
};

// A project folder the daemon accepts: <root>/.quirn/config.json holding `config`
// (an empty settings object by default).
inline Status MakeDaemonProject(const std::string& root, std::string_view config = "{}") {
  QUIRN_RETURN_IF_ERROR(base::MakeDirs(base::path::Join(root, ".quirn"), 0755));
  return base::WriteFileAtomic(base::path::Join(root, ".quirn/config.json"), config, 0600);
}

class DaemonChild {
 public:
  // Starts the daemon on `root` and returns once its pid file names it, which
  // the daemon writes after its services have started. Fails when the child
  // exits first (its output in the error) or does not come up in time.
  static Result<DaemonChild> Start(const std::string& root,
                                   const DaemonChildOptions& options = {}) {
    if (options.Binary.empty()) return Fail("daemon child: no binary (define QUIRN_BINARY)");
    std::vector<std::string> argv = {options.Binary,   "service",    "run-daemon",
                                     "--project-root", root,         "--pid-file",
                                     PidFile(root),    "--log-file", LogFile(root)};
    if (options.Debug) argv.emplace_back("--debug");
    base::ProcessOptions spawn;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!options.Home.empty() && entry.starts_with("HOME=")) continue;
      if (IsLLMSetting(entry)) continue;
      env.emplace_back(entry);
    }
    if (!options.Home.empty()) env.push_back("HOME=" + options.Home);
    for (const std::string& extra : options.Env) env.push_back(extra);
    spawn.env = std::move(env);
    spawn.combined_output = true;
    QUIRN_ASSIGN_OR_RETURN(base::Process process, base::Process::Start(argv, spawn));
    DaemonChild child(root, std::move(process));
    const auto deadline = std::chrono::steady_clock::now() + options.StartTimeout;
    for (;;) {
      if (child.PidFileNamesChild()) return child;
      if (child.Exited()) {
        auto result = child.process_->Wait(base::Context::Background());
        std::string output = result ? result->stdout_text : result.error().message();
        return Failf("daemon child exited before it was up: {}", base::TrimSpace(output));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail("daemon child did not come up in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static std::string PidFile(const std::string& root) {
    return base::path::Join(root, ".quirn/service.pid");
  }
  static std::string LogFile(const std::string& root) {
    return base::path::Join(root, ".quirn/service.log");
  }

  DaemonChild(DaemonChild&&) = default;
  DaemonChild& operator=(DaemonChild&&) = default;
  // A child never stopped is killed and reaped.
  ~DaemonChild() = default;

  pid_t pid() const { return process_->pid(); }
  const std::string& root() const { return root_; }

  // Sends SIGTERM and waits (at most `timeout`) for the daemon to end; the
  // exit code and its output in the result.
  Result<base::ProcessResult> Stop(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (!process_) return Fail("daemon child already stopped");
    (void)process_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto result = process_->Wait(ctx);
    cancel();
    process_.reset();
    return result;
  }

  // True once the process has ended (it may be waiting to be reaped).
  bool Exited() const {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid()) + "/stat");
    if (!stat) return true;
    size_t paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
  }

 private:
  DaemonChild(std::string root, base::Process process)
      : root_(std::move(root)), process_(std::move(process)) {}

  bool PidFileNamesChild() const {
    auto text = base::ReadFile(PidFile(root_));
    return text && base::TrimSpace(*text) == std::to_string(pid());
  }

  std::string root_;
  std::optional<base::Process> process_;
};

}  // namespace quirn::testsupport
