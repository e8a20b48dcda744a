/*
 * Runs Gemini CLI in the foreground, alone or with a watcher beside it that hands the project's
 * sessions to a callback. ExecAgentAndWatch starts the watcher, blocks in ExecuteGemini until the
 * agent ends, then stops the watcher and returns the agent's status. A watcher that cannot start
 * is logged and does not prevent the run.
 */
#include "tarnwick-cli/pkg/providers/geminicli/exec.h"

#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/command.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/watch.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
constexpr std::string_view kComponent = "geminicli";

}  // namespace

quirn::Status ExecuteGemini(const base::Context& ctx, const std::string& custom_command,
                            const std::string& resume_session_id) {
  spi::AgentCommand command = parseGeminiCommand(custom_command);
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecuteGemini: Passing resume argument",
                     {{"component", kComponent}, {"sessionId", resume_session_id}});
    // A resume the user typed wins over the given id: "gemini -r abc" with the id X runs as "-r
    // abc", while "gemini -m pro" becomes "-m pro --resume X".
    if (!spi::NamesResume(command.args)) {
      command.args.push_back("--resume");
      command.args.push_back(resume_session_id);
    }
  }
  return spi::RunAgent(ctx, command, {"ExecuteGemini", "Gemini CLI", "gemini", kComponent});
}

quirn::Status Provider::ExecAgentAndWatch(const base::Context& ctx, const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  quirn::log::Info("ExecAgentAndWatch: Starting Gemini CLI",
                   {{"component", kComponent}, {"project", project_path}});
  // Stays null when the watcher fails to start, which is why the stop below is guarded.
  std::shared_ptr<geminiWatch> watch;
  // Started ahead of the agent so that chat files written early in the run are already being
  // watched for.
  if (auto started = WatchGeminiProject(project_path, std::move(callback), debug_raw)) {
    watch = std::move(*started);
  } else {
    quirn::log::Error("Failed to start watcher",
                      {{"component", kComponent}, {"error", started.error()}});
  }
  if (!resume_session_id.empty()) {
    quirn::log::Info("Attempting to resume Gemini CLI session",
                     {{"component", kComponent}, {"sessionId", resume_session_id}});
  }
  // The status is held while the watcher is stopped, so the stop has no influence on what the
  // caller gets.
  quirn::Status ran = ExecuteGemini(ctx, custom_command, resume_session_id);
  if (watch) StopWatcher(watch);
  return ran;
}

}  // namespace tarnwick::geminicli
