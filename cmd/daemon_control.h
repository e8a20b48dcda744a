// Helpers the daemon commands share: the multi-project guard of the commands
// that stop a project's daemon, and the uptime text.
#pragma once

#include <string>

#include "pkg/base/time.h"

namespace quirn::cmd {

// True when `dir` lies in the multi-project tree and `pid_file` names a live
// multi-project daemon (not a project's own daemon).
bool PidFileNamesMPD(const std::string& dir, const std::string& pid_file);

// Time since `start` as "%dd %dh %dm", "%dh %dm", "%dm" or "< 1m".
std::string formatUptime(base::Time start, base::Time now);
std::string formatUptime(base::Time start);

}  // namespace quirn::cmd
