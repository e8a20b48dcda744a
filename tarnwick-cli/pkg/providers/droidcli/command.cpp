/*
 * Splits a custom command into an agent command, expanding the home folder shorthand and supplying
 * "droid" as the default.
 */
#include "tarnwick-cli/pkg/providers/droidcli/command.h"

#include "pkg/base/files.h"

namespace tarnwick::droidcli {

std::string expandTilde(const std::string& path) {
  return spi::ExpandHomeSlash(path, quirn::base::HomeDir());
}

spi::AgentCommand parseDroidCommand(const std::string& custom_command) {
  return spi::SplitAgentCommand(custom_command, expandTilde, [] { return std::string("droid"); });
}

}  // namespace tarnwick::droidcli
