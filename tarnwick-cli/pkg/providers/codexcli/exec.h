// Running Codex CLI in the foreground of this terminal.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnwick::codexcli {

// Runs the custom command (or the default program), with "resume" and the id
// after its arguments when `resume_session_id` is set, and waits for it. A
// failure status is "codex execution failed: " around spi::ErrAgentExit. When
// `ctx` ends first the agent is killed.
quirn::Status ExecuteCodex(const quirn::base::Context& ctx, const std::string& custom_command,
                           const std::string& resume_session_id);

}  // namespace tarnwick::codexcli
