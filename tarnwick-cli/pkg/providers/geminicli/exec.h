// Running Gemini CLI in the foreground of this terminal.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnwick::geminicli {

// Runs the custom command (or "gemini"), with "--resume" and the id appended
// unless the arguments already ask for a resume, and waits for it. A failure
// status comes back as spi::ErrAgentExit; start and wait failures are
// "failed to start gemini: %v" and "gemini execution failed: %v". When `ctx`
// ends first the agent is killed.
quirn::Status ExecuteGemini(const quirn::base::Context& ctx, const std::string& custom_command,
                            const std::string& resume_session_id);

}  // namespace tarnwick::geminicli
