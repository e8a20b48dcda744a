// Helpers the daemon commands share: the multi-project guard of the commands
// that stop a project's daemon, and the uptime text.
#pragma once

#include <string>

#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::cmd {

// True when `dir` lies in the multi-project tree and `pid_file` names a live
// multi-project daemon (not a project's own daemon).
bool PidFileNamesMPD(const std::string& dir, const std::string& pid_file);

// Time since `start` as "%dd %dh %dm", "%dh %dm", "%dm" or "< 1m".
std::string formatUptime(base::Time start, base::Time now);
std::string formatUptime(base::Time start);

// `status --json` from the daemon's getStatus result (null: none).
base::json::OrderedJson statusOutputJSON(bool running, const std::string& project_root,
                                         const base::json::Json* status);
// The text view of `status`, its result on standard output; `connected_dir`
// is set when the daemon that answered belongs to another directory than the
// working one.
std::string renderStatusView(bool running, int64_t pid, const std::string& connected_dir,
                             const base::json::Json* status);
// The tip printed after the view, a hint on standard error.
std::string statusTip(bool running);

}  // namespace quirn::cmd
