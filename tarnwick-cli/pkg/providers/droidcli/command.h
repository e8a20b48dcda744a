// How a custom Factory Droid command is split; the default is the bare "droid".
#pragma once

#include <string>

#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::droidcli {

// "~/rest" under the home folder; anything else unchanged.
std::string expandTilde(const std::string& path);

spi::AgentCommand parseDroidCommand(const std::string& custom_command);

}  // namespace tarnwick::droidcli
