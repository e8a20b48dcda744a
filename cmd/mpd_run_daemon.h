// `quirn mpd run-daemon`: the command line the multi-project daemon runs on.
#pragma once

#include "pkg/base/error.h"

namespace quirn::cmd {

// Runs the multi-project daemon until SIGINT or SIGTERM. The caller has
// blocked both before any thread started.
Status RunMPDDaemon(bool debug);

}  // namespace quirn::cmd
