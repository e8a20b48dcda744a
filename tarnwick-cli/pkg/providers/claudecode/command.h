// How the Claude Code program is found and a custom command is split.
#pragma once

#include <string>

#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::claudecode {

// The look-ups of the default search; tests replace them.
spi::SystemOps& systemOps();

// "~/rest" under the home folder; anything else unchanged.
std::string expandTilde(const std::string& path);

// The custom command's program (tilde expanded) and arguments, or the default
// program; a resume id appends "--resume" and the id whatever the arguments
// already hold.
spi::AgentCommand parseClaudeCommand(const std::string& custom_command,
                                     const std::string& resume_session_id);

// ~/.local/bin/claude, then "claude" on PATH, then ~/.claude/local/claude,
// then the bare "claude".
std::string getDefaultClaudeCommand();

}  // namespace tarnwick::claudecode
