// How the Cursor CLI program is found and a custom command is split.
#pragma once

#include <string>

#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::cursorcli {

// The look-ups of the default search and of the tilde expansion; tests
// replace them.
spi::SystemOps& systemOps();

// "~/rest" under the home folder; anything else unchanged.
std::string expandTilde(const std::string& path);

spi::AgentCommand parseCursorCommand(const std::string& custom_command);

// "cursor-agent" on PATH, then ~/.cursor/bin/cursor-agent, then
// ~/.local/bin/cursor-agent, then the bare "cursor-agent".
std::string getDefaultCursorCommand();

}  // namespace tarnwick::cursorcli
