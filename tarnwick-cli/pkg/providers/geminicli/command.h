// How a custom Gemini CLI command is split (no tilde expansion); the default
// is the bare "gemini".
#pragma once

#include <string>

#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::geminicli {

// The PATH look-up of the default; tests replace it.
spi::SystemOps& systemOps();

spi::AgentCommand parseGeminiCommand(const std::string& custom_command);

// "gemini", with a log line saying whether PATH has it.
std::string getDefaultGeminiCommand();

}  // namespace tarnwick::geminicli
