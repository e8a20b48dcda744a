// What the agent providers share to start their agent's program: a custom
// command split into program and arguments, the "~/" expansion, the system
// look-ups the default searches go through, and the version run of the
// installation check.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"

namespace tarnwick::spi {

// A program (a bare name searched on $PATH when started, or a path) and its
// arguments.
struct AgentCommand {
  std::string program;
  std::vector<std::string> args;
};

// The system operations a provider's default search uses; each provider
// package keeps its own set, which tests replace.
struct SystemOps {
  std::function<quirn::Result<std::string>()> home_dir;
  // Whether a status query on the path (symbolic links followed) succeeds.
  std::function<bool(const std::string&)> exists;
  std::function<quirn::Result<std::string>(std::string_view)> look_path;
  std::function<bool(const std::string&)> is_executable;
};
SystemOps DefaultSystemOps();

// Splits `custom_command` into words (SplitCommandLine); the program is
// `expand` of the first word and the arguments the rest. Without a word the
// program is `default_program()` and there are no arguments.
AgentCommand SplitAgentCommand(const std::string& custom_command,
                               const std::function<std::string(std::string)>& expand,
                               const std::function<std::string()>& default_program);

// "~/rest" becomes the home folder joined with rest (cleaned; "~/" alone is
// the home folder); any other text, and every text without a home folder,
// stays as it is.
std::string ExpandHomeSlash(const std::string& path, const quirn::Result<std::string>& home);

// The installation check's bound on one version run.
inline constexpr std::chrono::seconds kVersionRunLimit{10};
// A version run that outlived kVersionRunLimit (killed and reaped).
inline const quirn::ErrorKind ErrVersionRunTimedOut{"timed out after 10s"};

// One run of `argv` with standard input from /dev/null and both streams
// captured, killed after `limit`. `status` holds the start failure, the
// failure exit status ("exit status 3") or ErrVersionRunTimedOut.
struct ProgramRun {
  quirn::Status status;
  std::string stdout_text;
  std::string stderr_text;
};
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = kVersionRunLimit,
                      const quirn::base::ProcessOptions& options = {});

// The first file named `program` in a folder of $PATH, whether it may be
// run or not: what a start refused for permission met. Empty when there is
// none or `program` names a path.
std::string FileOnPath(std::string_view program);

// The class of a failed run: "not_found" when the program was not on $PATH
// (or, with `missing_file_is_not_found`, a named file does not exist),
// "permission_denied" for a refused permission at any depth, else `general`.
std::string ClassifyRunFailure(const quirn::Error& error, bool missing_file_is_not_found,
                               std::string_view general);

}  // namespace tarnwick::spi
