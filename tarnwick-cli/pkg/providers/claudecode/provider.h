// The Claude Code provider (registry id claude): finds the folder in which
// Claude Code keeps a project's transcripts, watches it, and delivers a
// session whole each time one of its transcripts is created or written.
// Nothing is read at start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::claudecode {

class Provider : public spi::WatchOnlyProvider {
 public:
  // Whether the agent's program runs and which version it reports (see
  // check.h); never fails as a whole.
  spi::CheckResult Check(const std::string& custom_command) override;
  std::string Name() const override;
  // Blocks until the context ends, then stops its watch, waits for the
  // callbacks it started and returns the context's error. Fails at once only
  // when the project folder's path cannot be made or no watcher can be
  // created. A missing ~/.claude/projects (or project folder) is waited for.
  quirn::Status WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                           bool debug_raw, spi::SessionCallback callback) override;
};

std::shared_ptr<spi::Provider> NewProvider();

// The folder name Claude Code gives a working directory: every character
// other than an ASCII letter, digit or "-" becomes "-", and a "-" leads.
std::string ProjectFolderName(std::string_view working_dir);

// <home>/.claude/projects, which must exist.
quirn::Result<std::string> GetClaudeCodeProjectsDir();
// The projects folder joined with the folder name of `working_dir` (empty:
// the current directory) with symbolic links resolved; the project folder
// itself need not exist.
quirn::Result<std::string> GetClaudeCodeProjectDir(const std::string& working_dir);

// The package-wide slots that give the callback and debug flag of the next
// watch startProjectWatcher starts.
void SetWatcherCallback(spi::SessionCallback callback);
void ClearWatcherCallback();
void SetWatcherDebugRaw(bool debug_raw);

// Creates the change watcher and starts a watch of `project_dir` with the
// slots' callback and debug flag; returns at once.
quirn::Status startProjectWatcher(const std::string& project_dir);
// Stops every running watch and returns once their tasks and the callbacks
// they started have ended.
void StopWatcher();

}  // namespace tarnwick::claudecode
