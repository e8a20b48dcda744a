// Whether a process id still names a daemon of a project. A pid file outlives
// a crashed daemon, and the kernel hands its id to other programs later, so a
// live process proves nothing by itself: its command line must be the
// daemon's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::service {

// Pid files are readable by everyone, so status works for any user.
inline constexpr mode_t kPidFileMode = 0644;

// The process id in a pid file's text; surrounding white space is allowed.
Result<pid_t> ParsePid(std::string_view text);

// The process id a pid file names; none when it is missing or unreadable.
std::optional<pid_t> ReadPidFile(const std::string& pid_file);

// True when, after the program path, the arguments are "service run-daemon"
// with "--project-root" naming `project_root` (compared canonically; a
// relative root is taken from `cwd`, the process's working folder), or
// "mpd run-daemon" (the multi-project daemon writes its own id into the pid
// files of the projects it serves).
bool IsDaemonCommandLine(const std::vector<std::string>& args, std::string_view project_root,
                         std::string_view cwd);

// True when, after the program path, the arguments are "mpd run-daemon":
// the one command line the multi-project daemon runs on.
bool IsMPDCommandLine(const std::vector<std::string>& args);
// IsMPDCommandLine over /proc/<pid>/cmdline; unreadable counts as no.
bool IsMPDProcess(pid_t pid);

// IsDaemonCommandLine over /proc/<pid>/cmdline and /proc/<pid>/cwd. A
// process whose command line cannot be read (gone, a zombie, not ours) is no
// daemon.
bool IsDaemonProcess(pid_t pid, std::string_view project_root);

}  // namespace quirn::service
