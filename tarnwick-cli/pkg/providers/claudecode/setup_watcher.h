// Starting the Claude Code project watch on a machine where Claude Code has
// not yet made its folders: ~/.claude and ~/.claude/projects are waited for,
// then the project watcher (startProjectWatcher) starts.
#pragma once

#include <cstddef>

#include "pkg/base/error.h"

namespace tarnwick::claudecode {

// Starts the project watcher for the current working directory, or the
// set-up watch when ~/.claude/projects is missing.
quirn::Status WatchForProjectDir();

// Starts a task that waits for ~/.claude, then ~/.claude/projects, and then
// starts the project watcher; returns once the task runs. StopWatcher ends
// and joins it, so no project watcher starts after the watch was stopped.
quirn::Status WatchForClaudeSetup();

// Ends every running set-up task and waits for it (called by StopWatcher).
void stopSetupWatchers();

// The set-up tasks started and not yet joined by StopWatcher.
size_t setupWatchersRunning();

}  // namespace tarnwick::claudecode
