// `quirn service run-daemon`: the command line the daemon process runs on.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quirn::cmd {

// Runs the project's daemon until it stops. The caller has blocked SIGINT
// and SIGTERM before any thread started.
Status RunServiceDaemon(const std::string& project_root, const std::string& log_file, bool debug);

}  // namespace quirn::cmd
