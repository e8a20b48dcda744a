// Running Factory Droid in the foreground of this terminal.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnwick::droidcli {

// Runs the custom command (or "droid"), with "--resume" and the id appended
// unless the arguments already ask for a resume, and waits for it. The start
// failure and the failure status (spi::ErrAgentExit) come back unwrapped.
// When `ctx` ends first the agent is killed.
quirn::Status ExecuteDroid(const quirn::base::Context& ctx, const std::string& custom_command,
                           const std::string& resume_session_id);

}  // namespace tarnwick::droidcli
