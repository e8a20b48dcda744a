// How the Codex CLI program is found and a custom command is split.
#pragma once

#include <string>
#include <utility>

#include "tarnwick-cli/pkg/spi/agent_command.h"

namespace tarnwick::codexcli {

// The look-ups of the default search and of the tilde expansion; tests
// replace them.
spi::SystemOps& systemOps();

// "~" is the home folder, "~/rest" and "~\rest" lie under it; "~user" and
// every text without a home folder stay as they are.
std::string expandTilde(const std::string& path);

spi::AgentCommand parseCodexCommand(const std::string& custom_command);

// An existing file, not a folder, with an execute bit.
bool isExecutable(const std::string& path);

// $HOMEBREW_PREFIX/bin/codex, `brew --prefix`/bin/codex, /opt/homebrew/bin/codex.
std::pair<std::string, bool> findHomebrewCodex();
// $NVM_BIN/codex, `npm bin -g`/codex (or `npm prefix -g`/bin/codex where npm
// has no "bin"), $NVM_DIR/versions/node/current/bin/codex.
std::pair<std::string, bool> findNpmCodex();

// The Homebrew search, then the npm search, then the bare "codex".
std::string getDefaultCodexCommand();

}  // namespace tarnwick::codexcli
