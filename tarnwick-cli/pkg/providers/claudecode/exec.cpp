/*
 * Runs the agent in the foreground, either alone or with a watch on the project folder around it.
 * ExecuteClaude builds the command line and blocks until the agent ends. ExecAgentAndWatch checks
 * the resume id, sets the callback and debug flag, starts the watch, calls ExecuteClaude, then
 * stops the watch and clears the callback. A refused id returns before any watcher state is
 * touched, so that early return has nothing to clean up.
 */
#include "tarnwick-cli/pkg/providers/claudecode/exec.h"

#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/command.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/claudecode/setup_watcher.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"

namespace tarnwick::claudecode {
namespace {

namespace base = quirn::base;
constexpr std::string_view kComponent = "claudecode";

}  // namespace

quirn::Status ExecuteClaude(const base::Context& ctx, const std::string& custom_command,
                            const std::string& resume_session_id) {
  spi::AgentCommand command = parseClaudeCommand(custom_command, resume_session_id);
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecuteClaude: Resuming session",
                     {{"component", kComponent}, {"sessionId", resume_session_id}});
  }
  return spi::RunAgent(ctx, command, {"ExecuteClaude", "Claude Code", "claude", kComponent});
}

quirn::Status Provider::ExecAgentAndWatch(const base::Context& ctx, const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  quirn::log::Info("ExecAgentAndWatch: Starting Claude Code execution and monitoring",
                   {{"component", kComponent},
                    {"projectPath", project_path},
                    {"customCommand", custom_command},
                    {"resumeSessionID", resume_session_id},
                    {"debugRaw", debug_raw}});
  std::string resume_id;
  if (!resume_session_id.empty()) {
    resume_id = std::string(base::TrimSpace(resume_session_id));
    // Only the length and the presence of a hyphen are checked, not the hex digits. An id of three
    // blanks trims to an empty string and is refused here, not taken as a fresh start.
    if (resume_id.size() != 36 || resume_id.find('-') == std::string::npos) {
      return quirn::Failf("invalid session ID format for Claude Code: {} (must be a UUID)",
                          resume_id);
    }
    quirn::log::Info("Resuming Claude Code session",
                     {{"component", kComponent}, {"sessionId", resume_id}});
  }
  // Set before the watch starts, so that the receiver is in place before anything can be found.
  SetWatcherCallback(std::move(callback));
  SetWatcherDebugRaw(debug_raw);
  quirn::log::Info("Initializing project directory monitoring...", {{"component", kComponent}});
  // A watch that cannot start is only logged: the agent still runs, and the cleanup below still
  // happens.
  if (quirn::Status watching = WatchForProjectDir(); !watching) {
    quirn::log::Error("Failed to start project directory watcher",
                      {{"component", kComponent}, {"error", watching.error()}});
  }
  quirn::log::Info("Executing Claude Code",
                   {{"component", kComponent}, {"command", custom_command}});
  quirn::Status ran = ExecuteClaude(ctx, custom_command, resume_id);
  quirn::log::Info("Claude Code has exited, stopping watcher", {{"component", kComponent}});
  // Both cleanup calls come before `ran` is looked at, so a failed run stops the watch too.
  StopWatcher();
  ClearWatcherCallback();
  if (!ran) return quirn::Fail(quirn::Wrap(ran.error(), "claude Code execution failed"));
  return quirn::Ok();
}

}  // namespace tarnwick::claudecode
