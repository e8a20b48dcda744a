// Stand-ins for the Claude Code, Cursor CLI and Codex CLI providers until
// their packages exist: each holds the watch open and delivers nothing.
#pragma once

#include <memory>
#include <string>

#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::factory {

std::shared_ptr<spi::Provider> NewPendingProvider(std::string name);

}  // namespace tarnwick::factory
