// Running Claude Code in the foreground of this terminal.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnwick::claudecode {

// Runs the custom command (or the default program) with "--resume" and the
// id when `resume_session_id` is set (parseClaudeCommand), and waits for it.
// A failure status comes back as spi::ErrAgentExit; start and wait failures
// are "failed to start claude: %v" and "claude execution failed: %v". When
// `ctx` ends first the agent is killed.
quirn::Status ExecuteClaude(const quirn::base::Context& ctx, const std::string& custom_command,
                            const std::string& resume_session_id);

}  // namespace tarnwick::claudecode
