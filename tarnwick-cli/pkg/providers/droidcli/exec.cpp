/*
 * Runs the droid agent as a child process and waits for it, with or without a session watcher
 * beside it. ExecAgentAndWatch puts the watcher on its own thread, runs the agent on the calling
 * thread through ExecuteDroid, then cancels and joins the watcher before it reads either outcome.
 * The agent's outcome decides the returned status, while a watcher failure is only logged.
 */
#include "tarnwick-cli/pkg/providers/droidcli/exec.h"

#include <thread>

#include "pkg/base/channel.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/droidcli/command.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/droidcli/watch.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
constexpr std::string_view kComponent = "droidcli";

}  // namespace

quirn::Status ExecuteDroid(const base::Context& ctx, const std::string& custom_command,
                           const std::string& resume_session_id) {
  spi::AgentCommand command = parseDroidCommand(custom_command);
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecuteDroid: resuming session",
                     {{"component", kComponent}, {"sessionId", resume_session_id}});
    // A command such as "droid --resume=abc" keeps its own session; a bare "droid -r" names none,
    // so the pair is still appended.
    if (!spi::NamesResume(command.args)) {
      command.args.push_back("--resume");
      command.args.push_back(resume_session_id);
    }
  }
  QUIRN_ASSIGN_OR_RETURN(base::Process agent, spi::StartAgent(command));
  QUIRN_ASSIGN_OR_RETURN(base::ProcessResult result, agent.Wait(ctx));
  if (!result.Success()) return quirn::Fail(spi::AgentExitError(result));
  return quirn::Ok();
}

quirn::Status Provider::ExecAgentAndWatch(const base::Context& ctx, const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  if (!callback) return ExecuteDroid(ctx, custom_command, resume_session_id);

  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  base::Channel<quirn::Status> watch_result(1);
  // The thread borrows the channel, path and callback by reference, which holds because it is
  // joined before this function returns.
  std::thread watch([&, watch_ctx = watch_ctx] {
    (void)watch_result.TryPush(watchSessions(watch_ctx, project_path, debug_raw, callback));
  });
  quirn::Status ran = ExecuteDroid(ctx, custom_command, resume_session_id);
  // The cancel has to precede the join, which would otherwise wait on a watcher nobody told to
  // stop.
  cancel();
  watch.join();
  // ErrCanceled is the normal result of the cancel above, so it is not logged.
  if (std::optional<quirn::Status> watched = watch_result.TryReceive();
      watched && !*watched && !watched->error().Is(base::ErrCanceled)) {
    quirn::log::Warn("droidcli: watcher stopped with error",
                     {{"component", kComponent}, {"error", watched->error()}});
  }
  if (!ran) return quirn::Fail(quirn::Wrap(ran.error(), "factory droid CLI execution failed"));
  return quirn::Ok();
}

}  // namespace tarnwick::droidcli
