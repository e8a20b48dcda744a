// Whether a process id still names a daemon of a project. A pid file outlives
// a crashed daemon, and the kernel hands its id to other programs later, so a
// live process proves nothing by itself: its command line must be the
// daemon's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quirn::service {

// True when, after the program path, the arguments are "service run-daemon"
// with "--project-root" naming `project_root` (compared canonically; a
// relative root is taken from `cwd`, the process's working folder), or
// "mpd run-daemon" (the multi-project daemon writes its own id into the pid
// files of the projects it serves).
bool IsDaemonCommandLine(const std::vector<std::string>& args, std::string_view project_root,
                         std::string_view cwd);

// IsDaemonCommandLine over /proc/<pid>/cmdline and /proc/<pid>/cwd. A
// process whose command line cannot be read (gone, a zombie, not ours) is no
// daemon.
bool IsDaemonProcess(pid_t pid, std::string_view project_root);

}  // namespace quirn::service
