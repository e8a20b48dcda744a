// The Codex CLI installation check's parts: the version run with its "-V"
// retry and the classification of a failure.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace tarnwick::codexcli {

// A run that succeeded with only white space on standard output.
inline const quirn::ErrorKind ErrCodexNoOutput{"codex CLI version command produced no output"};

struct CodexVersionRun {
  std::string version;  // standard output trimmed
  std::string flag;     // the flag of the last run
  std::string stderr_text;  // the last run's standard error trimmed
  quirn::Status status;
};

// "--version", then "-V" once when the first failure classifies as
// "unknown" (not after a time-out, which ends the attempts).
CodexVersionRun runCodexVersionCommand(const std::string& program);

// "not_found", "permission_denied", "no_output" or "unknown".
std::string classifyCheckError(const quirn::Error& error);

}  // namespace tarnwick::codexcli
