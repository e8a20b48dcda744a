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
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::claudecode {

class Provider : public spi::Provider {
 public:
  // Whether the agent's program runs and which version it reports (see
  // check.h); never fails as a whole.
  spi::CheckResult Check(const std::string& custom_command) override;
  // Runs Claude Code in the foreground (exec.h) while the project watch
  // (WatchForProjectDir) delivers the sessions of the working directory;
  // the watch is stopped and its callback slot cleared before it returns. A
  // resume id must be 36 bytes with a "-" after trimming.
  quirn::Status ExecAgentAndWatch(const quirn::base::Context& ctx, const std::string& project_path,
                                  const std::string& custom_command,
                                  const std::string& resume_session_id, bool debug_raw,
                                  spi::SessionCallback callback) override;
  std::string Name() const override;
  // Whether ~/.claude/projects holds the project's folder; with `help_output`
  // and none, tells the user how to make one.
  bool DetectAgent(const std::string& project_path, bool help_output) override;
  // One row per transcript file of the project, read only as far as needed.
  quirn::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(
      const std::string& project_path) override;
  quirn::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(
      const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) override;
  quirn::Result<std::optional<spi::AgentChatSession>> GetAgentChatSession(
      const std::string& project_path, const std::string& session_id, bool debug_raw) override;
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

// The listing row of one transcript file, or none for a file without a line
// outside side conversations (warm-up only).
quirn::Result<std::optional<spi::SessionMetadata>> extractSessionMetadata(const std::string& path);

// One parsed session as fetched: records dumped first with `debug_raw`;
// none for a warm-up-only session or one whose first kept record has no
// timestamp.
std::optional<spi::AgentChatSession> processSession(const std::string& session_id,
                                                    std::vector<JSONLRecord> records,
                                                    const std::string& workspace_root,
                                                    bool debug_raw);

// The package-wide slots that give the callback and debug flag of the next
// watch startProjectWatcher starts.
void SetWatcherCallback(spi::SessionCallback callback);
void ClearWatcherCallback();
void SetWatcherDebugRaw(bool debug_raw);

// Creates the change watcher and starts a watch of `project_dir` with the
// slots' callback and debug flag; returns at once.
quirn::Status startProjectWatcher(const std::string& project_dir);
// Stops every running watch, set-up tasks included, and returns once their
// tasks and the callbacks they started have ended.
void StopWatcher();

}  // namespace tarnwick::claudecode
