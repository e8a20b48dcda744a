/*
 * Runs an agent in the foreground and turns its end into a status the caller can inspect. RunAgent
 * starts the child through StartAgent, waits, and hands the finished result to AgentEnded, which
 * logs it and wraps a failure with AgentExitError. AgentExitStatus later recovers the number from
 * that error. NamesResume and EnvironWith stand apart from this path, working on an argument list
 * and on the inherited environment.
 */
#include "tarnwick-cli/pkg/spi/agent_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "pkg/log/log.h"

extern char** environ;

namespace tarnwick::spi {

namespace base = quirn::base;

quirn::Error AgentExitError(const base::ProcessResult& result) {
  quirn::Status status = result.ExitStatus();
  std::string text = status ? "exit status 0" : status.error().message();
  quirn::Error error(ErrAgentExit, std::move(text));
  // The number travels as an attachment beside the text, so callers need not parse the message.
  // With a signal, exit_code is ignored and -1 stored.
  error.Attach(AgentExit{result.signal != 0 ? -1 : result.exit_code});
  return error;
}

std::optional<int> AgentExitStatus(const quirn::Error& error) {
  if (const AgentExit* exit = error.Find<AgentExit>()) return exit->status;
  return std::nullopt;
}

quirn::Result<base::Process> StartAgent(const AgentCommand& command,
                                        std::optional<std::vector<std::string>> env) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  // The program goes first, as argument zero, and the arguments follow unsplit, so spaces or
  // quotes in them need no escaping.
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  base::ProcessOptions options;
  options.inherit_stdio = true;
  options.env = std::move(env);
  return base::Process::Start(argv, options);
}

quirn::Status RunAgent(const base::Context& ctx, const AgentCommand& command,
                       const AgentRunTexts& texts) {
  quirn::log::Info(fmt::format("{}: Starting {} process", texts.function, texts.agent),
                   {{"component", texts.component}});
  quirn::Result<base::Process> agent = StartAgent(command);
  if (!agent) return quirn::Failf("failed to start {}: {}", texts.program, agent.error().message());
  quirn::log::Info(fmt::format("{}: Waiting for {} to exit", texts.function, texts.agent),
                   {{"component", texts.component}});
  quirn::Result<base::ProcessResult> result = agent->Wait(ctx);
  if (!result) {
    // Only the message is carried over, without an AgentExit, so AgentExitStatus yields none here:
    // the agent's own status is not known.
    return quirn::Failf("{} execution failed: {}", texts.program, result.error().message());
  }
  return AgentEnded(*result, texts);
}

quirn::Status AgentEnded(const base::ProcessResult& result, const AgentRunTexts& texts) {
  if (!result.Success()) {
    const int status = result.signal != 0 ? -1 : result.exit_code;
    quirn::log::Info(fmt::format("{}: {} exited", texts.function, texts.agent),
                     {{"component", texts.component}, {"exitCode", status}});
    return quirn::Fail(AgentExitError(result));
  }
  quirn::log::Info(fmt::format("{}: {} exited normally", texts.function, texts.agent),
                   {{"component", texts.component}, {"exitCode", 0}});
  return quirn::Ok();
}

bool NamesResume(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The flag needs a following word, whatever it is: {"-r", "abc"} counts, a final "-r" does
    // not.
    if ((args[i] == "--resume" || args[i] == "-r") && i + 1 < args.size()) return true;
    if (args[i].starts_with("--resume=")) return true;
  }
  return false;
}

std::vector<std::string> EnvironWith(const std::string& key, const std::string& value) {
  std::vector<std::string> env;
  // The "=" keeps longer names apart: for key "HOME", "HOME=/x" is dropped but "HOMEPAGE=y" stays.
  const std::string prefix = key + "=";
  // An inherited entry of the key is dropped: a child reads the first one.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) env.emplace_back(*entry);
  }
  env.push_back(key + "=" + value);
  return env;
}

}  // namespace tarnwick::spi
