/*
 * Turns a configured or default command into a program to start, runs short bounded commands with
 * captured output, and sorts their failures into class names. SplitAgentCommand takes its
 * expansion and fallback as callables, so home lookup and default search stay with the caller.
 * Nothing here keeps state between calls.
 */
#include "tarnwick-cli/pkg/spi/agent_command.h"

#include <sys/stat.h>

#include <cstdlib>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "tarnwick-cli/pkg/spi/path_hints.h"

namespace tarnwick::spi {

namespace base = quirn::base;

SystemOps DefaultSystemOps() {
  return SystemOps{
      .home_dir = [] { return base::HomeDir(); },
      .exists = [](const std::string& path) { return base::FileExists(path); },
      .look_path = [](std::string_view name) { return base::LookPath(name); },
      .is_executable = [](const std::string& path) { return base::IsExecutable(path); },
  };
}

AgentCommand SplitAgentCommand(const std::string& custom_command,
                               const std::function<std::string(std::string)>& expand,
                               const std::function<std::string()>& default_program) {
  std::vector<std::string> words = SplitCommandLine(custom_command);
  // default_program is called only here, so a custom command never triggers the default search.
  if (words.empty()) return AgentCommand{default_program(), {}};
  // Only the first word goes through expand; a "~/" in an argument is passed on unchanged.
  AgentCommand command{expand(std::move(words.front())), {}};
  command.args.assign(std::make_move_iterator(words.begin() + 1),
                      std::make_move_iterator(words.end()));
  return command;
}

std::string ExpandHomeSlash(const std::string& path, const quirn::Result<std::string>& home) {
  // "~" alone and "~name/x" fail the prefix test and stay as given.
  if (!path.starts_with("~/") || !home) return path;
  return base::path::Join(*home, path.substr(2));
}

ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const base::ProcessOptions& options) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  ProgramRun run;
  auto result = base::Run(ctx, argv, options);
  // Read before cancel(), which would itself end the context and make any failure look like a
  // timeout. A run that did finish keeps its result even if the limit has passed since.
  const bool timed_out = !result && ctx.Done();
  cancel();
  if (!result) {
    run.status = timed_out ? quirn::Fail(ErrVersionRunTimedOut) : quirn::Fail(result.error());
    return run;
  }
  run.stdout_text = std::move(result->stdout_text);
  run.stderr_text = std::move(result->stderr_text);
  run.status = result->ExitStatus();
  return run;
}

std::string FileOnPath(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return "";
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty $PATH entry means the working folder: "/a::/b" tries "/a", "." and "/b".
    if (dir.empty()) dir = ".";
    const std::string candidate = base::path::Join(dir, program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

std::string ClassifyRunFailure(const quirn::Error& error, bool missing_file_is_not_found,
                               std::string_view general) {
  // Order matters: a missing program is reported as such before the permission test.
  if (error.Is(base::ErrExecutableNotFound)) return "not_found";
  if (missing_file_is_not_found && error.Is(base::ErrNotExist)) return "not_found";
  if (error.Is(base::ErrPermission)) return "permission_denied";
  return std::string(general);
}

}  // namespace tarnwick::spi
