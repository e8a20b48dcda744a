// What the providers share to run their agent in the foreground: a child that
// shares this process's standard streams, working folder and environment,
// and the error that carries the agent's exit status back to the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Whether `args` already ask for a resume: "--resume" or "-r" followed by a
// value, or "--resume=…" (bare "--resume=" included).
bool NamesResume(const std::vector<std::string>& args);

// This process's environment with `key` set to `value`: an inherited entry
// of the key is left out and the new one appended last.
std::vector<std::string> EnvironWith(const std::string& key, const std::string& value);

}  // namespace tarnwick::spi
