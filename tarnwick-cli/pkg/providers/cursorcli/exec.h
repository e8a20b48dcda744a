// Running Cursor CLI in the foreground of this terminal, with SIGINT and
// SIGTERM passed on to it.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnwick::cursorcli {

// Runs the custom command (or the default program), with "--resume" and the
// id when `resume_session_id` is set and FORCE_COLOR=1 in its environment,
// and waits for it. A failure status comes back as spi::ErrAgentExit. While
// it waits, SIGINT and SIGTERM do not end this process: the agent gets
// SIGINT, is killed when it has not ended within 2 seconds, is reaped, and
// the result is "process interrupted by signal: %v". When `ctx` ends first
// the agent is killed.
quirn::Status ExecuteCursorCLI(const quirn::base::Context& ctx, const std::string& custom_command,
                               const std::string& resume_session_id);

}  // namespace tarnwick::cursorcli
