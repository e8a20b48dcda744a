// What the providers share to run their agent in the foreground: a child that
// shares this process's standard streams, working folder and environment,
// and the error that carries the agent's exit status back to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::spi {

// The agent ended with a non-zero status or by a signal. The run returns it
// instead of ending this process, so that its caller can stop the watch and
// deliver the last sessions first; AgentExitStatus reads the status back.
inline const quirn::ErrorKind ErrAgentExit{"agent exited with a failure status"};

// The exit status an ErrAgentExit carries: the agent's own, or -1 when a
// signal ended it.
struct AgentExit {
  int status = 0;
};

// An ErrAgentExit error for a finished, failed run; its text is the run's
// exit status ("exit status 3", "signal: killed").
quirn::Error AgentExitError(const quirn::base::ProcessResult& result);

// The status of the first ErrAgentExit in the chain, or none.
std::optional<int> AgentExitStatus(const quirn::Error& error);

// Starts the agent from its argument vector (never a shell), sharing this
// process's standard input, output and error, working folder and, unless
// `env` is given, environment.
quirn::Result<quirn::base::Process> StartAgent(
    const AgentCommand& command, std::optional<std::vector<std::string>> env = std::nullopt);

// The texts a provider's foreground run logs and fails with, e.g. function
// "ExecuteClaude", agent "Claude Code", program "claude".
struct AgentRunTexts {
  std::string_view function;   // prefix of every log line
  std::string_view agent;      // the agent's display name in log lines
  std::string_view program;    // "failed to start <program>", "<program> execution failed"
  std::string_view component;  // the log lines' component
};

// Starts the agent and waits for it, logging its start, wait and end. A
// failed start or wait is an error naming the program; a failed run is an
// AgentExitError.
quirn::Status RunAgent(const quirn::base::Context& ctx, const AgentCommand& command,
                       const AgentRunTexts& texts);

// The end of a finished run: logged with its exit code, and an
// AgentExitError unless it succeeded.
quirn::Status AgentEnded(const quirn::base::ProcessResult& result, const AgentRunTexts& texts);

// Whether `args` already ask for a resume: "--resume" or "-r" followed by a
// value, or "--resume=…" (bare "--resume=" included).
bool NamesResume(const std::vector<std::string>& args);

// This process's environment with `key` set to `value`: an inherited entry
// of the key is left out and the new one appended last.
std::vector<std::string> EnvironWith(const std::string& key, const std::string& value);

}  // namespace tarnwick::spi
