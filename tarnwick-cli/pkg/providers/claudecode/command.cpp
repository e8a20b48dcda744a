/*
 * Settles which program stands for Claude Code and which arguments it gets. parseClaudeCommand
 * leaves the splitting to SplitAgentCommand and hands it expandTilde and getDefaultClaudeCommand
 * as helpers. The default search makes its file and PATH look-ups through the shared systemOps
 * object.
 */
#include "tarnwick-cli/pkg/providers/claudecode/command.h"

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace tarnwick::claudecode {
namespace {
constexpr std::string_view kComponent = "claudecode";
}  // namespace

// One object serves the whole process, so a look-up replaced through this reference stays replaced
// until it is set back.
spi::SystemOps& systemOps() {
  static spi::SystemOps ops = spi::DefaultSystemOps();
  return ops;
}

std::string expandTilde(const std::string& path) {
  return spi::ExpandHomeSlash(path, quirn::base::HomeDir());
}

spi::AgentCommand parseClaudeCommand(const std::string& custom_command,
                                     const std::string& resume_session_id) {
  spi::AgentCommand command =
      spi::SplitAgentCommand(custom_command, expandTilde, getDefaultClaudeCommand);
  // Option and id are added as two separate elements: arguments {"-x"} with id "abc" become {"-x",
  // "--resume", "abc"}. An empty id adds neither.
  if (!resume_session_id.empty()) {
    command.args.push_back("--resume");
    command.args.push_back(resume_session_id);
  }
  return command;
}

std::string getDefaultClaudeCommand() {
  const spi::SystemOps& ops = systemOps();
  const auto home = ops.home_dir();
  // Without a home folder both candidates below it are skipped, which leaves only PATH and the
  // fallback.
  if (home) {
    const std::string local = quirn::base::path::Join(*home, ".local/bin/claude");
    if (ops.exists(local)) {
      quirn::log::Info("Found Claude Code", {{"component", kComponent}, {"path", local}});
      return local;
    }
  }
  if (const auto found = ops.look_path("claude")) {
    quirn::log::Info("Found Claude Code on PATH", {{"component", kComponent}, {"path", *found}});
    // Gives back the bare name, not the path found, which is only logged; Check therefore looks
    // the name up again for its location.
    return "claude";
  }
  if (home) {
    const std::string bundled = quirn::base::path::Join(*home, ".claude/local/claude");
    if (ops.exists(bundled)) {
      quirn::log::Info("Found Claude Code", {{"component", kComponent}, {"path", bundled}});
      return bundled;
    }
  }
  // Nothing was found, yet a name is still returned, so the result is never empty and a missing
  // program shows up when it is run.
  quirn::log::Info("Using Claude Code bare fallback", {{"component", kComponent}});
  return "claude";
}

}  // namespace tarnwick::claudecode
