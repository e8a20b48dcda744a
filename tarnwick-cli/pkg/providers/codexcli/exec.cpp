/*
 * Launches the Codex command line as a child process, blocks until it ends, and turns each way it
 * can fail into one wrapped error. ExecAgentAndWatch surrounds that run with session monitoring:
 * it stores the callback and debug flag, starts the watch, hands over to ExecuteCodex, then stops
 * the watch and clears the callback. The callback and flag live outside the functions shown here,
 * in state the watcher shares, so the set, watch, run, stop, clear order matters.
 */
#include "tarnwick-cli/pkg/providers/codexcli/exec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/codexcli/command.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/watcher.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"

namespace tarnwick::codexcli {
namespace {

constexpr std::string_view kComponent = "codexcli";

// Start, wait and exit failures all pass through here, so they share one log entry and one message
// prefix. The cause stays inside the wrap, which lets callers still test for spi::ErrAgentExit.
quirn::Error ExecutionFailed(const quirn::Error& cause) {
  quirn::log::Error("ExecuteCodex: Codex execution failed",
                    {{"component", kComponent}, {"error", cause}});
  return quirn::Wrap(cause, "codex execution failed");
}

}  // namespace

quirn::Status ExecuteCodex(const quirn::base::Context& ctx, const std::string& custom_command,
                           const std::string& resume_session_id) {
  spi::AgentCommand command = parseCodexCommand(custom_command);
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecuteCodex: Resuming Codex session",
                     {{"component", kComponent},
                      {"command", command.program},
                      {"sessionID", resume_session_id},
                      {"customArgs", fmt::format("{}", fmt::join(command.args, " "))}});
    // Appended after the custom arguments, so "codex --model o3" with id "abc" runs with --model
    // o3 resume abc.
    command.args.push_back("resume");
    command.args.push_back(resume_session_id);
  } else {
    quirn::log::Info("ExecuteCodex: Starting new Codex session",
                     {{"component", kComponent},
                      {"command", command.program},
                      {"args", fmt::format("{}", fmt::join(command.args, " "))}});
  }
  quirn::log::Info("ExecuteCodex: Executing Codex CLI (blocking until exit)",
                   {{"component", kComponent}});
  quirn::Result<quirn::base::Process> agent = spi::StartAgent(command);
  if (!agent) return quirn::Fail(ExecutionFailed(agent.error()));
  quirn::Result<quirn::base::ProcessResult> result = agent->Wait(ctx);
  if (!result) return quirn::Fail(ExecutionFailed(result.error()));
  // A process that ran and exited nonzero still gives a successful Wait, so its exit status needs
  // this check of its own.
  if (!result->Success()) return quirn::Fail(ExecutionFailed(spi::AgentExitError(*result)));
  quirn::log::Info("ExecuteCodex: Codex CLI exited successfully", {{"component", kComponent}});
  return quirn::Ok();
}

quirn::Status Provider::ExecAgentAndWatch(const quirn::base::Context& ctx,
                                          const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  quirn::log::Info("ExecAgentAndWatch: Starting Codex CLI execution and monitoring",
                   {{"component", kComponent},
                    {"projectPath", project_path},
                    {"customCommand", custom_command},
                    {"resumeSessionID", resume_session_id},
                    {"debugRaw", debug_raw}});
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecAgentAndWatch: Will resume specific Codex session",
                     {{"component", kComponent}, {"sessionID", resume_session_id}});
  }
  // Stored before the watch starts, so that its first delivery already has a callback and the
  // right debug setting.
  SetWatcherCallback(std::move(callback));
  SetWatcherDebugRaw(debug_raw);
  quirn::log::Info("Initializing Codex session monitoring...", {{"component", kComponent}});
  // A failed watch is logged but does not stop the run: the user still gets the agent, and the
  // status returned at the end reflects the agent alone.
  if (quirn::Status watching = WatchForCodexSessions(project_path, resume_session_id); !watching) {
    quirn::log::Error("Failed to start Codex session watcher",
                      {{"component", kComponent}, {"error", watching.error()}});
  }
  quirn::log::Info("Executing Codex CLI", {{"component", kComponent},
                                           {"command", custom_command},
                                           {"resumeSessionID", resume_session_id}});
  // The status is held rather than returned at once, so a failed run also reaches the watcher
  // cleanup below.
  quirn::Status ran = ExecuteCodex(ctx, custom_command, resume_session_id);
  quirn::log::Info("Codex CLI has exited, stopping watcher", {{"component", kComponent}});
  StopWatcher();
  ClearWatcherCallback();
  // Adds a second prefix: exit code 3 reads "codex CLI execution failed: codex execution failed:
  // exit status 3".
  if (!ran) return quirn::Fail(quirn::Wrap(ran.error(), "codex CLI execution failed"));
  return quirn::Ok();
}

}  // namespace tarnwick::codexcli
