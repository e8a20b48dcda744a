#include "cmd/service_run_daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cmd/daemon_stdin.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/service/daemon.h"

namespace quirn::cmd {

Status RunServiceDaemon(const std::string& project_root, const std::string& log_file, bool debug) {
  DetachStandardInput();
  if (project_root.empty()) return Fail("--project-root is required");
  if (log_file.empty()) return Fail("--log-file is required");
  // --pid-file is accepted and not used: the daemon derives its pid file
  // from the project root.
  return service::RunDaemon(project_root, log_file, debug);
}

}  // namespace quirn::cmd
