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
    if (!spi::NamesResume(command.args)) {
      command.args.push_back("--resume");
      command.args.push_back(resume_session_id);
    }
  }
  quirn::log::Info("ExecuteGemini: Starting Gemini CLI process", {{"component", kComponent}});
  quirn::Result<base::Process> agent = spi::StartAgent(command);
  if (!agent) return quirn::Failf("failed to start gemini: {}", agent.error().message());
  quirn::log::Info("ExecuteGemini: Waiting for Gemini CLI to exit", {{"component", kComponent}});
  quirn::Result<base::ProcessResult> result = agent->Wait(ctx);
  if (!result) return quirn::Failf("gemini execution failed: {}", result.error().message());
  if (!result->Success()) {
    const int status = result->signal != 0 ? -1 : result->exit_code;
    quirn::log::Info("ExecuteGemini: Gemini CLI exited",
                     {{"component", kComponent}, {"exitCode", status}});
    return quirn::Fail(spi::AgentExitError(*result));
  }
  quirn::log::Info("ExecuteGemini: Gemini CLI exited normally",
                   {{"component", kComponent}, {"exitCode", 0}});
  return quirn::Ok();
}

quirn::Status Provider::ExecAgentAndWatch(const base::Context& ctx, const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  quirn::log::Info("ExecAgentAndWatch: Starting Gemini CLI",
                   {{"component", kComponent}, {"project", project_path}});
  std::shared_ptr<geminiWatch> watch;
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
  quirn::Status ran = ExecuteGemini(ctx, custom_command, resume_session_id);
  if (watch) StopWatcher(watch);
  return ran;
}

}  // namespace tarnwick::geminicli
